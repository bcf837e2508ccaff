// Lock-free readers beside one writer, on several CPUs.
//
// One writer updates, inserts, removes and looks up (through the copy
// functions, which move entries) as fast as it can; reader threads, one
// per CPU where there are enough, look keys up without a lock.  Every value
// is 24 bytes: its key, a version the writer never reuses and a check word
// computed from both, so a value torn between two stores, or mixed from two
// entries, fails the check.  The keys of one half of the set ("stable") are
// updated but never removed: a lookup that misses one is a false miss.
// Each reader also checks that the versions it sees of a key never go
// backwards, which a lookup answered from a state older than one it has
// already seen would break.
//
//   zulchash_seq_stress [--api c|stripes|cpp] [--lookups N] [--readers R] [--bits B]
//                       [--load PCT] [--clustered] [--gap P]
//                       [--read checked|unchecked|odd-start|no-ask]
//                       [--write checked|quiet-removals|quiet-puts]
//     --api       c: chash_table_read_seq() beside __chash_table_copy_in/out
//                 under chash_seq_write_begin/end; stripes: chash_stripes_read()
//                 beside them under chash_stripes_write_begin/end, on counts
//                 in zero-filled memory; cpp: concurrent_table
//     --lookups   the lookups of all readers together (default 10^8)
//     --bits      log2 of the table's slots (default 12)
//     --load      the most the table is filled, in percent (default 63):
//                 higher loads make long runs, across concurrent_table's
//                 stripes
//     --clustered every key's home slot in the first eighth of the table
//     --gap       pause instructions between the writer's calls (default 16)
//                 when the readers are the checked ones
//     --read      checked (default): the real readers, which must see no
//                 error; unchecked (no sequence check at all) and, for the C
//                 APIs, odd-start (a retry that accepts a start while a writer
//                 is inside): broken readers, which must be caught; for the
//                 stripes, no-ask (retries that never ask the writer for a
//                 pause), a broken reader that must starve beside the
//                 clustered writer
//     --write     checked (default): the stripes' writer calls as they are,
//                 which hold no count odd for a call that stores one bit
//                 of the valid map; for --api stripes, two broken writers
//                 whose readers must be caught: quiet-removals holds no
//                 count for any removal (not even one that moves entries
//                 back into tombstones), quiet-puts none for an insert into
//                 a tombstone that holds its key (whatever the value)
//
// A lookup repeated kStarved times or more is starved: an error of the
// real readers (whose asks give them a pause within a few repeats), and
// what a reader that never asks is caught by (it then gives that lookup up).
//
// Half the inserts of an absent churn key put back the record it held last,
// which readers have seen already: into its own tombstone, such an insert
// stores only the entry's bit.
//
// Exit status 0 when the real readers and writer saw no error, or a broken
// reader or writer was caught at least once; 1 otherwise; 2 for bad
// arguments.
#include <zulchash/concurrent.hpp>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct record {
	std::uint64_t key;
	std::uint64_t version;
	std::uint64_t check;
};
static_assert(sizeof(record) == 24, "three words");

// A check word that depends on every bit of the key and of the version
// (splitmix64's finaliser over a combination of both).
std::uint64_t check_of(std::uint64_t key, std::uint64_t version)
{
	std::uint64_t x = key * 0x9E3779B97F4A7C15ull ^ (version + 0x632BE59BD9B4E019ull);
	x ^= x >> 30;
	x *= 0xBF58476D1CE4E5B9ull;
	x ^= x >> 27;
	x *= 0x94D049BB133111EBull;
	x ^= x >> 31;
	return x;
}

record make_record(std::uint64_t key, std::uint64_t version)
{
	return record{key, version, check_of(key, version)};
}

struct rng {
	std::uint64_t s;
	std::uint64_t next()
	{
		s += 0x9E3779B97F4A7C15ull;
		std::uint64_t z = s;
		z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
		z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
		return z ^ (z >> 31);
	}
	std::size_t below(std::size_t n) { return std::size_t(next() % n); }
};

enum class api { c, stripes, cpp };
enum class read_mode { checked, unchecked, odd_start, no_ask };
enum class write_mode { checked, quiet_removals, quiet_puts };

constexpr std::uint32_t kStarved = 10000;

// By default 4096 slots; a quarter of them stable keys and churn keys up
// to 0.63 full (--bits and --load change both), with the churn's removals
// leaving tombstones for the probes to reuse, relocate into and clear.
// Random keys, so that runs form.
unsigned kBits = 12;
std::size_t kStable = 1000;
std::size_t kChurn = 1600;

// Stable keys are even, churn keys odd.
bool is_churn(std::uint64_t key)
{
	return key & 1;
}

struct counts {
	std::uint64_t lookups = 0, found = 0, torn = 0, false_misses = 0, backwards = 0,
		      retries = 0, most_retries = 0, starved = 0;
	std::uint64_t errors() const { return torn + false_misses + backwards + starved; }
};

struct shared_state {
	api which;
	read_mode mode;
	write_mode writes = write_mode::checked;
	chash_table c_table{};
	chash_seq c_seq{};
	chash_stripes *c_stripes = nullptr; // zero-filled, for api::stripes
	std::optional<zulchash::concurrent_table<std::uint64_t, record>> cpp_table;
	std::vector<std::uint64_t> keys; // stable first, then churn
	std::atomic<bool> stop{false};
	std::atomic<unsigned> ready{0};
};

// One lookup the way the mode says; true when found, the value in @out.
bool look_up(const shared_state &s, std::uint64_t key, record &out, std::uint32_t &retries)
{
	const chash_table *t = s.which == api::cpp ? s.cpp_table->native() : &s.c_table;
	const chash_seq *seq = &s.c_seq; // the C API's; odd-start is a C reader
	switch (s.mode) {
	case read_mode::checked:
		if (s.which == api::c)
			return chash_table_read_seq(t, seq, key, &out, &retries) >= 0;
		else if (s.which == api::stripes)
			return chash_stripes_read(s.c_stripes, t, key, &out, &retries) >= 0;
		else {
			const std::optional<record> got = s.cpp_table->find(key, &retries);
			if (got)
				out = *got;
			return got.has_value();
		}
	case read_mode::unchecked:
		return chash_table_read(t, key, &out) >= 0;
	case read_mode::no_ask:
		for (;;) {
			// Broken: overlapped again and again, it never asks the
			// writer for a pause.
			const int32_t slot = chash_stripes_try_read(s.c_stripes, t, key, &out);
			if (slot != -CHASH_EAGAIN || ++retries == kStarved)
				return slot >= 0;
		}
	case read_mode::odd_start:
		if (s.which == api::stripes)
			for (;;) {
				// Broken the same way: the counts of the key's two
				// stripes as they are, odd or not.
				const std::uint32_t home = chash_table_hash(t, key);
				const std::uint32_t shift = t->bits - chash_stripes_log2(t->bits);
				const std::uint32_t mask = chash_stripes_count(t->bits) - 1;
				const chash_stripe *a = chash_stripe_at(s.c_stripes, home >> shift);
				const chash_stripe *b =
					chash_stripe_at(s.c_stripes, ((home >> shift) + 1) & mask);
				const std::uint32_t sa = chash_stripe_peek(a), sb = chash_stripe_peek(b);
				const int32_t slot = chash_table_read(t, key, &out);
				if (!chash_stripe_moved(a, sa) && !chash_stripe_moved(b, sb))
					return slot >= 0;
				retries++;
			}
		for (;;) {
			// Broken: takes the count as it is, odd or not, so a read
			// that runs wholly inside one writer call passes the check.
			const std::uint32_t start = __atomic_load_n(&seq->sequence, __ATOMIC_ACQUIRE);
			const int32_t slot = chash_table_read(t, key, &out);
			if (!chash_seq_read_retry(seq, start))
				return slot >= 0;
			retries++;
		}
	}
	return false;
}

void pause()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#endif
}

void pin(int cpu)
{
	if (cpu < 0)
		return;
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	sched_setaffinity(0, sizeof set, &set);
}

void reader(shared_state &s, std::uint64_t share, std::uint64_t seed, int cpu, counts &out)
{
	pin(cpu);
	rng g{seed};
	// The newest version this reader has seen of each key.
	std::vector<std::uint64_t> newest(s.keys.size(), 0);
	s.ready.fetch_add(1);
	counts c;
	std::uint64_t i = 0;
	// A broken reader or writer stops the readers at the first error it
	// causes: the run has shown what it is for, and a run on a loaded
	// machine, where reader and writer seldom overlap, may take its whole
	// budget of lookups to show it.
	const bool broken = s.mode != read_mode::checked || s.writes != write_mode::checked;
	for (; i < share && !(broken && s.stop.load(std::memory_order_relaxed)); i++) {
		const std::size_t at = g.below(s.keys.size());
		const std::uint64_t key = s.keys[at];
		record v{};
		std::uint32_t retries = 0;
		const bool found = look_up(s, key, v, retries);
		c.retries += retries;
		c.most_retries = std::max<std::uint64_t>(c.most_retries, retries);
		if (retries >= kStarved) {
			c.starved++;
			s.stop.store(true, std::memory_order_relaxed);
			continue;
		}
		const std::uint64_t errors = c.errors();
		c.found += found;
		if (!found)
			c.false_misses += at < kStable;
		else if (v.key != key || v.check != check_of(v.key, v.version))
			c.torn++;
		else if (v.version < newest[at])
			c.backwards++;
		else
			newest[at] = v.version;
		if (broken && c.errors() != errors)
			s.stop.store(true, std::memory_order_relaxed);
	}
	c.lookups = i;
	out = c;
}

// The writer's state of the churn keys, and the one version counter.
struct writer_state {
	std::vector<bool> present;
	std::vector<record> last; // of each churn key: the record it held last (key 0: none)
	std::uint64_t version = 0;
	std::uint64_t ops = 0;
};

// Whether an insert of @key lands in a tombstone that holds @key: the key
// is absent and the first slot from its home that is not live is one.
bool into_own_tombstone(chash_table *t, std::uint64_t key)
{
	if (chash_table_lookup(t, key, nullptr) >= 0)
		return false;
	chash_iter it = chash_iter_init(t, int32_t(chash_table_hash(t, key)));
	for (std::uint32_t i = 0; i <= t->size_mask && chash_iter_is_valid(&it); i++)
		chash_iter_advance(&it);
	return !chash_iter_is_valid(&it) && !chash_iter_is_empty(&it) && chash_iter_key(&it) == key;
}

void c_write(shared_state &s, writer_state &w, rng &g)
{
	chash_table *t = &s.c_table;
	const unsigned op = unsigned(g.below(10));
	const std::size_t at = op < 4 ? g.below(kStable) : kStable + g.below(kChurn);
	const std::uint64_t key = s.keys[at];
	const bool churn = at >= kStable;
	const bool insert = op < 4 || (op < 7 && !w.present[at - kStable]);
	// Half the inserts of an absent churn key put its last record back.
	const bool put_back = insert && churn && !w.present[at - kStable] &&
			      w.last[at - kStable].key && (g.next() & 1);
	const record v = put_back ? w.last[at - kStable] : make_record(key, ++w.version);
	chash_stripe_span span{};
	if (s.which == api::stripes) {
		if (insert)
			span = chash_stripes_write_begin_insert(s.c_stripes, t, key, &v);
		else if (op < 9)
			span = chash_stripes_write_begin_remove(s.c_stripes, t, key);
		else
			span = chash_stripes_write_begin(s.c_stripes, t, key);
		// The broken writers: no count odd where one is needed.
		if ((s.writes == write_mode::quiet_removals && !insert && op < 9) ||
		    (s.writes == write_mode::quiet_puts && insert && into_own_tombstone(t, key))) {
			chash_stripes_write_end(s.c_stripes, span);
			span = chash_stripe_span{};
		}
	} else {
		chash_seq_write_begin(&s.c_seq);
	}
	if (insert) {
		// Update a stable key, or insert or update a churn key.
		if (__chash_table_copy_in(t, key, &v) < 0)
			std::abort();
		if (churn) {
			w.present[at - kStable] = true;
			w.last[at - kStable] = v;
		}
	} else if (op < 9) {
		// Remove a churn key, present or not: both probe.
		__chash_table_copy_out(t, key, nullptr, true);
		w.present[at - kStable] = false;
	} else {
		// A lookup through the probe, which may move entries.
		record got;
		__chash_table_copy_out(t, key, &got, false);
	}
	if (s.which == api::stripes)
		chash_stripes_write_end(s.c_stripes, span);
	else
		chash_seq_write_end(&s.c_seq);
	w.ops++;
}

void cpp_write(shared_state &s, writer_state &w, rng &g)
{
	auto &t = *s.cpp_table;
	const unsigned op = unsigned(g.below(100));
	const std::size_t at = op < 40 ? g.below(kStable) : kStable + g.below(kChurn);
	const std::uint64_t key = s.keys[at];
	record *last = at >= kStable ? &w.last[at - kStable] : nullptr;
	if (op < 40) {
		if (t.insert_or_assign(key, make_record(key, ++w.version)) != zulchash::insert_result::assigned)
			std::abort();
	} else if (op < 60) {
		*last = make_record(key, ++w.version);
		(void)t.insert_or_assign(key, *last);
	} else if (op < 65) {
		const record v = make_record(key, ++w.version);
		if (t.try_emplace(key, v) == zulchash::insert_result::inserted)
			*last = v;
	} else if (op < 70) {
		// The record it held last, put back if absent.
		if (last->key)
			(void)t.try_emplace(key, *last);
	} else if (op < 99) {
		t.erase(key);
	} else {
		// Now and then, a walk that removes a few churn keys in place.
		const std::uint64_t pick = g.next();
		t.erase_if([&](const std::pair<std::uint64_t, record> &e) {
			return is_churn(e.first) && e.second.version % 16 == pick % 16;
		});
	}
	w.ops++;
}

int usage()
{
	std::fputs("usage: zulchash_seq_stress [--api c|stripes|cpp] [--lookups N] [--readers R] [--bits B] [--load PCT] [--clustered] [--gap P] "
		   "[--read checked|unchecked|odd-start|no-ask] [--write checked|quiet-removals|quiet-puts]\n",
		   stderr);
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	shared_state s;
	s.which = api::c;
	s.mode = read_mode::checked;
	std::uint64_t lookups = 100000000;
	unsigned n_readers = 0;
	unsigned gap = 16;
	unsigned load_percent = 63;
	bool clustered = false;
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		if (a == "--clustered") {
			clustered = true;
			continue;
		}
		if (i + 1 >= argc)
			return usage();
		const std::string v = argv[++i];
		if (a == "--api" && (v == "c" || v == "stripes" || v == "cpp"))
			s.which = v == "c" ? api::c : v == "stripes" ? api::stripes : api::cpp;
		else if (a == "--lookups")
			lookups = std::strtoull(v.c_str(), nullptr, 10);
		else if (a == "--bits")
			kBits = unsigned(std::strtoul(v.c_str(), nullptr, 10));
		else if (a == "--load")
			load_percent = unsigned(std::strtoul(v.c_str(), nullptr, 10));
		else if (a == "--gap")
			gap = unsigned(std::strtoul(v.c_str(), nullptr, 10));
		else if (a == "--readers")
			n_readers = unsigned(std::strtoul(v.c_str(), nullptr, 10));
		else if (a == "--read" && v == "checked")
			s.mode = read_mode::checked;
		else if (a == "--read" && v == "unchecked")
			s.mode = read_mode::unchecked;
		else if (a == "--read" && v == "odd-start")
			s.mode = read_mode::odd_start;
		else if (a == "--write" && v == "checked")
			s.writes = write_mode::checked;
		else if (a == "--write" && v == "quiet-removals")
			s.writes = write_mode::quiet_removals;
		else if (a == "--write" && v == "quiet-puts")
			s.writes = write_mode::quiet_puts;
		else if (a == "--read" && v == "no-ask")
			s.mode = read_mode::no_ask;
		else
			return usage();
	}
	if (s.which == api::cpp && s.mode == read_mode::odd_start)
		return usage(); // concurrent_table's counts are its own
	if (s.writes != write_mode::checked && (s.which != api::stripes || s.mode != read_mode::checked))
		return usage(); // a broken writer beside the real striped readers
	if (s.which != api::stripes && s.mode == read_mode::no_ask)
		return usage();
	if (kBits < 4 || kBits > 24 || load_percent < 30 || load_percent > 95)
		return usage();
	kStable = (std::size_t(1) << kBits) / 4;
	kChurn = (std::size_t(1) << kBits) * load_percent / 100 - kStable;

	// The CPUs this process may use: the writer on the first, a reader on
	// each of the others.
	cpu_set_t allowed;
	CPU_ZERO(&allowed);
	std::vector<int> cpus;
	if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
		for (int c = 0; c < CPU_SETSIZE; c++)
			if (CPU_ISSET(c, &allowed))
				cpus.push_back(c);
	if (n_readers == 0)
		n_readers = cpus.size() > 1 ? unsigned(std::min<std::size_t>(cpus.size() - 1, 8)) : 2;
	const bool pinned = cpus.size() >= n_readers + 1;

	rng g{0x5eed};
	while (s.keys.size() < kStable + kChurn) {
		std::uint64_t k = g.next() & ~std::uint64_t(1);
		if (s.keys.size() >= kStable)
			k |= 1;
		// Clustered: every key's home slot in the table's first eighth, so
		// that the runs, and the walks, span many of concurrent_table's
		// stripes.
		if (clustered && chash_key_hash(k, 8, uint8_t(kBits)) >= (uint32_t(1) << kBits) / 8)
			continue;
		if (std::find(s.keys.begin(), s.keys.end(), k) == s.keys.end())
			s.keys.push_back(k);
	}
	writer_state w;
	w.present.assign(kChurn, false);
	w.last.assign(kChurn, record{});
	if (s.which != api::cpp) {
		if (chash_table_alloc(&s.c_table, kBits, 8, sizeof(record), 0) != 0)
			return 1;
		// Zero-filled memory is a ready record of counts.
		s.c_stripes = static_cast<chash_stripes *>(std::calloc(1, chash_stripes_size(kBits)));
		if (!s.c_stripes)
			return 1;
	} else {
		s.cpp_table = zulchash::concurrent_table<std::uint64_t, record>::create(kBits);
		if (!s.cpp_table)
			return 1;
	}
	for (std::size_t i = 0; i < kStable; i++) {
		const record v = make_record(s.keys[i], ++w.version);
		const bool added = s.which != api::cpp
			? __chash_table_copy_in(&s.c_table, s.keys[i], &v) == 0
			: s.cpp_table->insert_or_assign(s.keys[i], v) == zulchash::insert_result::inserted;
		if (!added)
			return 1;
	}

	std::vector<counts> results(n_readers);
	std::vector<std::thread> readers;
	for (unsigned r = 0; r < n_readers; r++)
		readers.emplace_back(reader, std::ref(s), lookups / n_readers + (r < lookups % n_readers),
				     0x1234 + r, pinned ? cpus[1 + r] : -1, std::ref(results[r]));
	while (s.ready.load() != n_readers)
		std::this_thread::yield();

	// The writer runs on this thread until every reader has its share.
	pin(pinned ? cpus[0] : -1);
	const auto t0 = std::chrono::steady_clock::now();
	std::atomic<unsigned> done{0};
	std::thread joiner([&] {
		for (std::thread &t : readers)
			t.join();
		done.store(1, std::memory_order_release);
	});
	while (!done.load(std::memory_order_acquire))
		for (int i = 0; i < 64; i++) {
			if (s.which != api::cpp)
				c_write(s, w, g);
			else
				cpp_write(s, w, g);
			// A breath between writer calls (the C writer takes no lock,
			// and its calls would follow each other so closely that the
			// count is almost never even).  The broken readers wait for
			// nothing, so they get the writer at full speed.
			if (s.mode == read_mode::checked)
				for (unsigned p = 0; p < gap; p++)
					pause();
		}
	joiner.join();
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

	counts total;
	for (const counts &c : results) {
		total.lookups += c.lookups;
		total.found += c.found;
		total.torn += c.torn;
		total.false_misses += c.false_misses;
		total.backwards += c.backwards;
		total.retries += c.retries;
		total.most_retries = std::max(total.most_retries, c.most_retries);
		total.starved += c.starved;
	}
	const char *mode_name = s.writes == write_mode::quiet_removals ? "checked, write quiet-removals"
			      : s.writes == write_mode::quiet_puts   ? "checked, write quiet-puts"
			      : s.mode == read_mode::checked	     ? "checked"
			      : s.mode == read_mode::unchecked	     ? "unchecked"
			      : s.mode == read_mode::odd_start	     ? "odd-start"
								     : "no-ask";
	std::printf("seq_stress: api %s, read %s, %u readers%s, %.2f s: %llu lookups (%.1f M/s), "
		    "%llu found, %llu retries (at most %llu for one lookup); writer %llu calls (%.2f M/s); "
		    "torn %llu, false misses %llu, backwards %llu, starved %llu\n",
		    s.which == api::c ? "c" : s.which == api::stripes ? "stripes" : "cpp", mode_name, n_readers,
		    pinned ? " (pinned, one CPU each)" : " (not pinned)", seconds,
		    (unsigned long long)total.lookups, double(total.lookups) / seconds / 1e6,
		    (unsigned long long)total.found, (unsigned long long)total.retries,
		    (unsigned long long)total.most_retries, (unsigned long long)w.ops, double(w.ops) / seconds / 1e6,
		    (unsigned long long)total.torn, (unsigned long long)total.false_misses,
		    (unsigned long long)total.backwards, (unsigned long long)total.starved);
	if (s.which != api::cpp)
		chash_table_free(&s.c_table);
	std::free(s.c_stripes);
	if (s.mode == read_mode::checked && s.writes == write_mode::checked)
		return total.errors() == 0 ? 0 : 1;
	// A broken reader or writer must have been caught.
	return total.errors() != 0 ? 0 : 1;
}
