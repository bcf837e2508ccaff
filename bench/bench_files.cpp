// Table files against their alternatives, side by side in one process:
//   open   opening a table file and its first lookup, against loading the
//          same pairs from a binary file into boost::unordered_flat_map
//   lmdb   point lookups of 8-byte keys in a mapped table file, against
//          LMDB (mdb_get in one read transaction) on the same keys
//   procs  8 reader processes beside a writer process, against 8 reader
//          threads beside a writer thread, on one shared file
// Prints rows of a Markdown table.
//   zulchash_bench_files DIR [ENTRIES...]   (default 1000000 10000000; 0: procs alone)
#include <zulchash/file.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <lmdb.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t)
{
	return std::chrono::duration<double>(clock_type::now() - t).count();
}

uint64_t key_of(uint64_t i)
{
	uint64_t z = i * 0x9E3779B97F4A7C15ull + 1;
	z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ull;
	return z ^ (z >> 29);
}

void die(const char *what, int code)
{
	fprintf(stderr, "bench_files: %s: %s\n", what, chash_file_strerror(code));
	exit(1);
}

// The table file and the binary pairs file of n entries.
void make_files(const std::string &table, const std::string &pairs, uint64_t n)
{
	chash_table t{};
	const int32_t bits = chash_table_bits_for(n, 75);
	if (bits < 0 || chash_table_alloc(&t, uint8_t(bits), 8, 8, 0))
		die("alloc", -ENOMEM);
	FILE *out = fopen(pairs.c_str(), "wb");
	for (uint64_t i = 0; i < n; i++) {
		const uint64_t rec[2] = {key_of(i), i};
		__chash_table_copy_in(&t, rec[0], &rec[1]);
		fwrite(rec, sizeof rec, 1, out);
	}
	fclose(out);
	const int32_t r = chash_file_save(&t, table.c_str(), nullptr, 0);
	chash_table_free(&t);
	if (r)
		die("save", r);
}

void bench_open(const std::string &table, const std::string &pairs, uint64_t n)
{
	// Page cache warm for both: the file was just written.
	double best_open = 1e9;
	for (int rep = 0; rep < 5; rep++) {
		const auto t0 = clock_type::now();
		chash_file f;
		const int32_t r = chash_file_open(&f, table.c_str(), 0);
		uint64_t v = 0;
		if (r || chash_file_read(&f, key_of(n / 2), &v) < 0 || v != n / 2)
			die("open", r);
		const double s = seconds_since(t0);
		chash_file_close(&f);
		best_open = s < best_open ? s : best_open;
	}
	const auto t0 = clock_type::now();
	boost::unordered_flat_map<uint64_t, uint64_t> m;
	FILE *in = fopen(pairs.c_str(), "rb");
	uint64_t rec[2 * 4096];
	size_t got;
	while ((got = fread(rec, 16, 4096, in)) > 0)
		for (size_t i = 0; i < got; i++)
			m.emplace(rec[2 * i], rec[2 * i + 1]);
	fclose(in);
	const bool found = m.find(key_of(n / 2)) != m.end();
	const double load = seconds_since(t0);
	printf("| open and first lookup | %llu | %.3f ms | boost::unordered_flat_map from binary pairs: %.1f ms%s |\n",
	       (unsigned long long)n, best_open * 1e3, load * 1e3, found ? "" : " (key missing!)");
}

void bench_lmdb(const std::string &dir, const std::string &table, uint64_t n)
{
	const std::string db = dir + "/lmdb-" + std::to_string(n);
	mkdir(db.c_str(), 0755);
	MDB_env *env;
	mdb_env_create(&env);
	mdb_env_set_mapsize(env, size_t(n) * 200 + (size_t(64) << 20));
	if (mdb_env_open(env, db.c_str(), MDB_NOSYNC | MDB_WRITEMAP, 0644)) {
		fprintf(stderr, "bench_files: lmdb open failed\n");
		exit(1);
	}
	MDB_txn *txn;
	MDB_dbi dbi;
	mdb_txn_begin(env, nullptr, 0, &txn);
	mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi);
	for (uint64_t i = 0; i < n; i++) {
		uint64_t k = key_of(i), v = i;
		MDB_val mk{8, &k}, mv{8, &v};
		mdb_put(txn, dbi, &mk, &mv, 0);
	}
	mdb_txn_commit(txn);

	std::vector<uint64_t> probe(1000000);
	std::mt19937_64 rng(7);
	for (uint64_t &k : probe)
		k = key_of(rng() % n);

	chash_file f;
	const int32_t r = chash_file_open(&f, table.c_str(), 0);
	if (r)
		die("open", r);
	uint64_t sum = 0;
	double zul = 1e9, lm = 1e9;
	for (int rep = 0; rep < 3; rep++) {
		auto t0 = clock_type::now();
		for (uint64_t k : probe) {
			uint64_t v;
			if (chash_file_read(&f, k, &v) >= 0)
				sum += v;
		}
		double s = seconds_since(t0);
		zul = s < zul ? s : zul;
		mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
		t0 = clock_type::now();
		for (uint64_t k : probe) {
			MDB_val mk{8, &k}, mv;
			if (!mdb_get(txn, dbi, &mk, &mv)) {
				uint64_t v;
				memcpy(&v, mv.mv_data, 8);
				sum += v;
			}
		}
		s = seconds_since(t0);
		mdb_txn_abort(txn);
		lm = s < lm ? s : lm;
	}
	chash_file_close(&f);
	mdb_env_close(env);
	printf("| point lookups, 8-byte keys | %llu | %.1f ns | LMDB mdb_get: %.1f ns (%.1fx)%s |\n",
	       (unsigned long long)n, zul * 1e9 / double(probe.size()), lm * 1e9 / double(probe.size()),
	       lm / zul, sum ? "" : " ");
}

// 8 readers beside one writer on a shared file, as processes or threads:
// lookups per second, all readers together, over @secs.
double readers_rate(const std::string &path, bool processes, double secs)
{
	auto *shared = static_cast<std::atomic<uint64_t> *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
								 MAP_SHARED | MAP_ANONYMOUS, -1, 0));
	std::atomic<uint64_t> &stop = shared[0], &total = shared[1];
	stop = 0;
	total = 0;
	constexpr uint64_t kKeys = 1 << 18;
	auto read_loop = [&](int id) {
		chash_file f;
		if (chash_file_open(&f, path.c_str(), 0))
			return;
		std::mt19937_64 rng{uint64_t(id)};
		uint64_t n = 0;
		while (!stop.load(std::memory_order_relaxed)) {
			for (int i = 0; i < 1024; i++) {
				uint64_t v;
				chash_file_read(&f, key_of(rng() % kKeys), &v);
			}
			n += 1024;
		}
		total += n;
		chash_file_close(&f);
	};
	auto write_loop = [&] {
		chash_file f;
		if (chash_file_open(&f, path.c_str(), CHASH_FILE_WRITE))
			return;
		std::mt19937_64 rng(99);
		while (!stop.load(std::memory_order_relaxed)) {
			const uint64_t k = key_of(kKeys + rng() % 4096);
			if (rng() & 1)
				chash_file_insert(&f, k, &k);
			else
				chash_file_remove(&f, k, nullptr);
		}
		chash_file_close(&f);
	};
	std::vector<pid_t> pids;
	std::vector<std::thread> threads;
	if (processes) {
		for (int i = 0; i < 9; i++) {
			const pid_t p = fork();
			if (p == 0) {
				if (i == 8)
					write_loop();
				else
					read_loop(i);
				_exit(0);
			}
			pids.push_back(p);
		}
	} else {
		for (int i = 0; i < 8; i++)
			threads.emplace_back(read_loop, i);
		threads.emplace_back(write_loop);
	}
	usleep(useconds_t(secs * 1e6));
	stop = 1;
	for (pid_t p : pids)
		waitpid(p, nullptr, 0);
	for (std::thread &t : threads)
		t.join();
	const double rate = double(total.load()) / secs;
	munmap(shared, 4096);
	return rate;
}

void bench_procs(const std::string &dir)
{
	const std::string path = dir + "/shared.zch";
	if (int32_t r = chash_file_create(path.c_str(), 20, 8, 8, nullptr))
		die("create", r);
	{
		chash_file f;
		if (int32_t r = chash_file_open(&f, path.c_str(), CHASH_FILE_WRITE))
			die("writer", r);
		for (uint64_t i = 0; i < (1 << 18); i++)
			chash_file_insert(&f, key_of(i), &i);
		chash_file_close(&f);
	}
	double procs = 0, threads = 0;
	for (int rep = 0; rep < 3; rep++) {
		procs += readers_rate(path, true, 1.0);
		threads += readers_rate(path, false, 1.0);
	}
	printf("| 8 readers beside a writer, 2^20 slots | 262144 | processes: %.1f M lookups/s | threads: %.1f M lookups/s (processes / threads %.2f) |\n",
	       procs / 3e6, threads / 3e6, procs / threads);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: zulchash_bench_files DIR [ENTRIES...]\n");
		return 2;
	}
	const std::string dir = argv[1];
	std::vector<uint64_t> sizes;
	for (int i = 2; i < argc; i++)
		sizes.push_back(strtoull(argv[i], nullptr, 10));
	if (sizes.empty())
		sizes = {1000000, 10000000};
	if (sizes.size() == 1 && sizes[0] == 0) // "0": the readers' row alone
		sizes.clear();
	printf("| row | entries | zulchash table file | against |\n|---|---:|---:|---|\n");
	for (uint64_t n : sizes) {
		const std::string table = dir + "/t-" + std::to_string(n) + ".zch";
		const std::string pairs = dir + "/p-" + std::to_string(n) + ".bin";
		make_files(table, pairs, n);
		bench_open(table, pairs, n);
		bench_lmdb(dir, table, n);
		unlink(pairs.c_str());
		unlink(table.c_str());
	}
	bench_procs(dir);
	return 0;
}
