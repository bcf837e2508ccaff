// Table files against their alternatives, side by side in one process:
//   open   opening a table file and its first lookup, against loading the
//          same pairs from a binary file into boost::unordered_flat_map
//   lmdb   point lookups of 8-byte keys in a mapped table file, against
//          LMDB (mdb_get and a reused cursor in one read transaction) on
//          the same keys
//   procs  8 reader processes beside a writer process, against 8 reader
//          threads beside a writer thread, on one shared file
// Prints rows of a Markdown table.
//   zulchash_bench_files [--random-puts] [--no-readers] DIR [ENTRIES...]
// (--help says more).
#include <zulchash/file.h>

#include <boost/unordered/unordered_flat_map.hpp>
#include <lmdb.h>

#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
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

void lmdb_ok(int rc, const char *what)
{
	if (rc) {
		fprintf(stderr, "bench_files: lmdb %s: %s\n", what, mdb_strerror(rc));
		exit(1);
	}
}

// The process's resident memory on standard error, its own (anonymous) and
// its mapped files' apart, the most of its own at these reports and the
// kernel's peak of both (which catches a map's rehash between reports): the
// runs at 10^8 entries must leave room for the other programs on the machine.
void report_memory(uint64_t n, const char *phase)
{
	static unsigned long long most_anon;
	unsigned long long anon = 0, file = 0, peak = 0;
	FILE *in = fopen("/proc/self/status", "r");
	if (!in)
		return;
	char line[256];
	while (fgets(line, sizeof line, in)) {
		sscanf(line, "RssAnon: %llu", &anon);
		sscanf(line, "RssFile: %llu", &file);
		sscanf(line, "VmHWM: %llu", &peak);
	}
	fclose(in);
	most_anon = anon > most_anon ? anon : most_anon;
	fprintf(stderr, "bench_files: %llu entries, %s: resident %llu MiB own (%llu MiB at most so far), %llu MiB of mapped files, peak of both %llu MiB\n",
		(unsigned long long)n, phase, anon >> 10, most_anon >> 10, file >> 10, peak >> 10);
}

// The table file and the binary pairs file of n entries.
void make_files(const std::string &table, const std::string &pairs, uint64_t n)
{
	chash_table t{};
	const int32_t bits = chash_table_bits_for(n, 75);
	if (bits < 0 || chash_table_alloc(&t, uint8_t(bits), 8, 8, 0))
		die("alloc", -ENOMEM);
	FILE *out = fopen(pairs.c_str(), "wb");
	if (!out)
		die(pairs.c_str(), -errno);
	for (uint64_t i = 0; i < n; i++) {
		const uint64_t rec[2] = {key_of(i), i};
		if (__chash_table_copy_in(&t, rec[0], &rec[1]) < 0)
			die("insert", -ENOSPC);
		fwrite(rec, sizeof rec, 1, out);
	}
	if (fclose(out))
		die(pairs.c_str(), -errno);
	report_memory(n, "table built");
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
	report_memory(n, "boost's map loaded");
	printf("| open and first lookup | %llu | %.3f ms | boost::unordered_flat_map from binary pairs: %.1f ms%s |\n",
	       (unsigned long long)n, best_open * 1e3, load * 1e3, found ? "" : " (key missing!)");
	fflush(stdout);
}

// LMDB's environment of the same n pairs, built as a bulk load is: keys in
// ascending order with MDB_APPEND, which fills every leaf page, in
// transactions of 2^20 puts.  The pairs are sorted in a copy of 16n bytes,
// freed before the lookups.  With @random_puts, plain mdb_put() calls in
// the keys' own random order instead, as the rows measured before the bulk
// load were built (those in one transaction): leaves about 70 % full.
void build_lmdb(const std::string &db, uint64_t n, bool random_puts)
{
	mkdir(db.c_str(), 0755);
	MDB_env *env;
	lmdb_ok(mdb_env_create(&env), "env");
	// Full leaves take about 26 bytes a pair.  Random puts leave them about
	// 70 % full, and each transaction copies the pages it touches, which
	// become free only after its commit: several times that.
	lmdb_ok(mdb_env_set_mapsize(env, size_t(n) * (random_puts ? 200 : 64) + (size_t(64) << 20)),
		"mapsize");
	lmdb_ok(mdb_env_open(env, db.c_str(), MDB_NOSYNC | MDB_WRITEMAP, 0644), "open");
	std::vector<std::pair<uint64_t, uint64_t>> pairs(n);
	for (uint64_t i = 0; i < n; i++)
		pairs[i] = {key_of(i), i};
	if (!random_puts)
		std::sort(pairs.begin(), pairs.end());
	report_memory(n, random_puts ? "LMDB's pairs made" : "LMDB's pairs sorted");
	MDB_dbi dbi = 0;
	for (uint64_t i = 0; i < n;) {
		MDB_txn *txn;
		lmdb_ok(mdb_txn_begin(env, nullptr, 0, &txn), "write transaction");
		lmdb_ok(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi), "dbi");
		for (const uint64_t end = std::min(n, i + (uint64_t(1) << 20)); i < end; i++) {
			MDB_val mk{8, &pairs[i].first}, mv{8, &pairs[i].second};
			lmdb_ok(mdb_put(txn, dbi, &mk, &mv, random_puts ? 0 : MDB_APPEND), "put");
		}
		lmdb_ok(mdb_txn_commit(txn), "commit");
	}
	lmdb_ok(mdb_env_sync(env, 1), "sync");
	mdb_env_close(env);
}

void remove_lmdb(const std::string &db)
{
	unlink((db + "/data.mdb").c_str());
	unlink((db + "/lock.mdb").c_str());
	rmdir(db.c_str());
}

// Both read as a reader process would: the table file opened read-only, the
// environment opened MDB_RDONLY; LMDB in one read transaction, by mdb_get()
// and by one cursor reused (MDB_SET), the two ways its users look a key up.
void bench_lmdb(const std::string &dir, const std::string &table, uint64_t n, bool random_puts)
{
	const std::string db = dir + "/lmdb-" + std::to_string(n);
	build_lmdb(db, n, random_puts);
	report_memory(n, "LMDB built");
	struct stat zst, lst;
	if (stat(table.c_str(), &zst) == 0 && stat((db + "/data.mdb").c_str(), &lst) == 0)
		fprintf(stderr, "bench_files: %llu entries: table file %.1f MB, LMDB's data.mdb %.1f MB (%.1f MB on disk)\n",
			(unsigned long long)n, double(zst.st_size) / 1e6, double(lst.st_size) / 1e6,
			double(lst.st_blocks) * 512 / 1e6);
	MDB_env *env;
	lmdb_ok(mdb_env_create(&env), "env");
	lmdb_ok(mdb_env_open(env, db.c_str(), MDB_RDONLY, 0644), "open read-only");
	MDB_txn *txn;
	MDB_dbi dbi;
	lmdb_ok(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "read transaction");
	lmdb_ok(mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi), "dbi");
	mdb_txn_abort(txn);

	std::vector<uint64_t> probe(1000000);
	std::mt19937_64 rng(7);
	for (uint64_t &k : probe)
		k = key_of(rng() % n);

	chash_file f;
	if (const int32_t r = chash_file_open(&f, table.c_str(), 0))
		die("open", r);
	// The sums of the values found, which must agree: every probe is present.
	uint64_t want = 0, zul_sum = 0, get_sum = 0, cur_sum = 0;
	for (uint64_t k : probe) {
		uint64_t v;
		if (chash_file_read(&f, k, &v) < 0)
			die("a present key is missing", -EINVAL);
		want += v;
	}
	double zul = 1e9, get = 1e9, cur = 1e9;
	for (int rep = 0; rep < 3; rep++) {
		zul_sum = get_sum = cur_sum = 0;
		auto t0 = clock_type::now();
		for (uint64_t k : probe) {
			uint64_t v;
			if (chash_file_read(&f, k, &v) >= 0)
				zul_sum += v;
		}
		zul = std::min(zul, seconds_since(t0));

		lmdb_ok(mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn), "read transaction");
		t0 = clock_type::now();
		for (uint64_t k : probe) {
			MDB_val mk{8, &k}, mv;
			if (!mdb_get(txn, dbi, &mk, &mv)) {
				uint64_t v;
				memcpy(&v, mv.mv_data, 8);
				get_sum += v;
			}
		}
		get = std::min(get, seconds_since(t0));

		MDB_cursor *c;
		lmdb_ok(mdb_cursor_open(txn, dbi, &c), "cursor");
		t0 = clock_type::now();
		for (uint64_t k : probe) {
			MDB_val mk{8, &k}, mv;
			if (!mdb_cursor_get(c, &mk, &mv, MDB_SET)) {
				uint64_t v;
				memcpy(&v, mv.mv_data, 8);
				cur_sum += v;
			}
		}
		cur = std::min(cur, seconds_since(t0));
		mdb_cursor_close(c);
		mdb_txn_abort(txn);
	}
	report_memory(n, "lookups done");
	chash_file_close(&f);
	mdb_env_close(env);
	remove_lmdb(db);
	const double per = 1e9 / double(probe.size());
	printf("| point lookups, 8-byte keys | %llu | %.1f ns | LMDB mdb_get: %.1f ns (%.1fx); one cursor, MDB_SET: %.1f ns (%.1fx)%s%s |\n",
	       (unsigned long long)n, zul * per, get * per, get / zul, cur * per, cur / zul,
	       random_puts ? "; LMDB built by random-order puts" : "",
	       zul_sum == want && get_sum == want && cur_sum == want ? "" : " (values differ!)");
	fflush(stdout);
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
	unlink(path.c_str());
}

} // namespace

const char usage[] =
	"usage: zulchash_bench_files [--random-puts] [--no-readers] DIR [ENTRIES...]\n"
	"Table files against their alternatives, rows of a Markdown table on standard\n"
	"output, the process's resident memory after each step on standard error.\n"
	"  DIR            where the files are written (and removed): on a disk, not a tmpfs\n"
	"  ENTRIES        the sizes to run, each in turn (default 1000000 10000000);\n"
	"                 0 alone: the readers' row alone\n"
	"  --random-puts  build LMDB by mdb_put() in the keys' random order, not by\n"
	"                 MDB_APPEND in ascending order\n"
	"  --no-readers   leave out the row of reader processes against threads\n"
	"At 10^8 entries: 2.2 GB of table file, then 1.6 GB of pairs file, then 2.6 GB\n"
	"of LMDB environment on disk; about 3 GiB resident beside the mappings.\n";

int main(int argc, char **argv)
{
	bool random_puts = false, readers = true;
	int arg = 1;
	for (; arg < argc && argv[arg][0] == '-'; arg++) {
		if (!strcmp(argv[arg], "--random-puts")) {
			random_puts = true;
		} else if (!strcmp(argv[arg], "--no-readers")) {
			readers = false;
		} else if (!strcmp(argv[arg], "--help")) {
			fputs(usage, stdout);
			return 0;
		} else {
			fputs(usage, stderr);
			return 2;
		}
	}
	if (arg >= argc) {
		fputs(usage, stderr);
		return 2;
	}
	const std::string dir = argv[arg++];
	struct statfs fs;
	if (statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC)
		fprintf(stderr, "bench_files: %s is a tmpfs: its files take the machine's memory\n", dir.c_str());
	std::vector<uint64_t> sizes;
	for (; arg < argc; arg++) {
		char *end;
		sizes.push_back(strtoull(argv[arg], &end, 10));
		if (*end || end == argv[arg]) {
			fputs(usage, stderr);
			return 2;
		}
	}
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
		unlink(pairs.c_str());
		bench_lmdb(dir, table, n, random_puts);
		unlink(table.c_str());
	}
	if (readers)
		bench_procs(dir);
	return 0;
}
