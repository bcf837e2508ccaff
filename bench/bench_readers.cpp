// Read throughput with several reader threads beside one writer thread:
// zulchash against concurrent hash maps a user would otherwise pick.
//
// Every map holds 0.75 x 2^bits entries (bits 16 and 22), 8-byte keys to
// 8-byte values.  Readers look up random present keys; each found value is
// checked against the key (value_of) and summed, so no lookup can be
// optimised away and a reader that sees a torn or foreign entry is counted.
// The one writer
//   idle   does nothing (no writer thread),
//   paced  removes and re-inserts keys of a churn subset, 10^5 pairs/s,
//   flat   does the same as fast as it can; flat with 0 readers is the
//          writer's rate alone, which the other flat cells compare with.
// Removal then re-insertion of the same key keeps the load at 0.75; a reader
// that looks a key up between the two finds it absent (a miss, counted).
//
// Each cell runs for a fixed time; every reader counts its own lookups, so
// the slowest reader's count, and its share of the readers' mean
// (slowest_share), show whether one starves.  Threads are pinned
// to distinct CPUs when the machine has enough for all of them.  One JSON
// object per line on stdout: a "machine" line, then one per cell
// (bench/report_readers.py turns them into tables).
//
//   bench_readers [--quick] [--seconds S] [--threads 1,2,4] [--bits 16,22]
//                 [--maps NAME,NAME] [--modes idle,paced,flat] [--list]
//   --quick: 0.2 s cells, reader counts 1, 4 and the machine's thread count
//
// The zulchash rows: zulchash+shared_mutex (the table under a reader-writer
// lock), and, where <linux/chash.h> has the sequence-counted reader
// (CHASH_HAVE_SEQ_READER), zulchash-seq (the C functions: a mutex and the
// write side of the sequence counter around the writer's calls, readers
// retrying a lookup a writer overlapped), zulchash-stripes (the C
// functions over the striped counts: a mutex and chash_stripes_write_begin()
// /_end() around the writer's calls, chash_stripes_read() for readers),
// zulchash-stripes-kernel-style (the same as a kernel client writes it: a
// spinning lock for the writer, as spin_lock_bh(), and readers that read the
// widths off the record at run time) and zulchash-concurrent (the C++ class
// over the striped counts).
#define _LGPL_SOURCE // liburcu: the read-side lock inline, as its README recommends for speed
#include <urcu/urcu-memb.h>
#include <urcu/rculfhash.h>

#include "readers_ck.h"
#ifdef READERS_HAVE_RTE_HASH
#include "readers_rte.h"
#endif

#include <linux/chash.h>
#include <zulchash/table.hpp>
#if defined(CHASH_HAVE_SEQ_READER) && __has_include(<zulchash/concurrent.hpp>)
#include <zulchash/concurrent.hpp>
#define READERS_HAVE_CONCURRENT 1
#endif

#include <boost/unordered/unordered_flat_map.hpp>
#include <libcuckoo/cuckoohash_map.hh>
#include <tbb/concurrent_hash_map.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using std::uint32_t;
using std::uint64_t;

// The value stored for a key: readers check it, so an entry read half
// written, or another key's, shows.
inline uint64_t value_of(uint64_t key) { return key * 0x9E3779B97F4A7C15ull + 1; }

// splitmix64: a bijection, so distinct inputs give distinct keys.
inline uint64_t mix(uint64_t x)
{
	x += 0x9E3779B97F4A7C15ull;
	x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
	x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
	return x ^ (x >> 31);
}

// A reader's random index below n: xorshift64* and a multiply-shift,
// a few cycles, so the lookups dominate.
struct rng {
	uint64_t s;
	uint64_t below(uint64_t n)
	{
		s ^= s >> 12;
		s ^= s << 25;
		s ^= s >> 27;
		return uint64_t((unsigned __int128)(s * 0x2545F4914F6CDD1Dull) * n >> 64);
	}
};

// ---------------------------------------------------------------------------
// Adapters.  One shape for every map:
//   Map(bits, n)       an empty map for n entries at 2^bits slots; ok()
//   Map::reader(map)   a reader thread's handle (registration where the
//                      library wants it), find(key, value) -> bool, and
//                      retries: lookups it had to repeat because a writer
//                      overlapped them (0 where the library does not say)
//   Map::writer(map)   the writer thread's handle: insert(key, value) of an
//                      absent key, erase(key) of a present one
// Handles live on their thread's stack for the cell.

// zulchash under a reader-writer lock: const lookups are the reads that
// may run together; every other call needs the table to itself.
struct zulchash_shared {
	static constexpr const char *name = "zulchash+shared_mutex";
	std::optional<zulchash::table<uint64_t, uint64_t>> t;
	mutable std::shared_mutex lock;
	zulchash_shared(unsigned bits, size_t) : t(zulchash::table<uint64_t, uint64_t>::create(bits)) {}
	bool ok() const { return t.has_value(); }
	struct reader {
		const zulchash_shared &m;
		uint64_t retries = 0;
		explicit reader(const zulchash_shared &map) : m(map) {}
		bool find(uint64_t k, uint64_t &v)
		{
			std::shared_lock<std::shared_mutex> g(m.lock);
			const std::optional<uint64_t> got = std::as_const(*m.t).find(k);
			if (!got)
				return false;
			v = *got;
			return true;
		}
	};
	struct writer {
		zulchash_shared &m;
		explicit writer(zulchash_shared &map) : m(map) {}
		void insert(uint64_t k, uint64_t v)
		{
			std::unique_lock<std::shared_mutex> g(m.lock);
			(void)m.t->insert_or_assign(k, v);
		}
		void erase(uint64_t k)
		{
			std::unique_lock<std::shared_mutex> g(m.lock);
			m.t->erase(k);
		}
	};
};

#ifdef CHASH_HAVE_SEQ_READER
// zulchash's lock-free reader through the C functions.  Writers take a
// mutex (one writer at a time) and mark their change with the sequence
// counter; a reader's lookup counts only if no writer ran while it looked,
// and is repeated otherwise (each repeat counted in retries).
struct zulchash_seq {
	static constexpr const char *name = "zulchash-seq";
	chash_table t{};
	chash_seq seq{};
	std::mutex lock;
	bool made;
	zulchash_seq(unsigned bits, size_t) : made(chash_table_alloc(&t, uint8_t(bits), 8, 8, 0) == 0) {}
	~zulchash_seq()
	{
		if (made)
			chash_table_free(&t);
	}
	zulchash_seq(const zulchash_seq &) = delete;
	zulchash_seq &operator=(const zulchash_seq &) = delete;
	bool ok() const { return made; }
	struct reader {
		const zulchash_seq &m;
		uint64_t retries = 0;
		explicit reader(const zulchash_seq &map) : m(map) {}
		bool find(uint64_t k, uint64_t &v)
		{
			for (;;) {
				uint64_t got = 0;
				const uint32_t start = chash_seq_read_begin(&m.seq);
				const int32_t slot = chash_table_read(&m.t, k, &got);
				if (!chash_seq_read_retry(&m.seq, start)) {
					if (slot < 0)
						return false;
					v = got;
					return true;
				}
				retries++;
			}
		}
	};
	struct writer {
		zulchash_seq &m;
		explicit writer(zulchash_seq &map) : m(map) {}
		void insert(uint64_t k, uint64_t v)
		{
			std::lock_guard<std::mutex> g(m.lock);
			chash_seq_write_begin(&m.seq);
			(void)__chash_table_copy_in(&m.t, k, &v);
			chash_seq_write_end(&m.seq);
		}
		void erase(uint64_t k)
		{
			std::lock_guard<std::mutex> g(m.lock);
			chash_seq_write_begin(&m.seq);
			__chash_table_copy_out(&m.t, k, nullptr, true);
			chash_seq_write_end(&m.seq);
		}
	};
};
#endif

#ifdef CHASH_HAVE_SEQ_READER
// The striped counts through the C functions: one count per stripe of the
// table, so that a writer call holds up only the readers of its stripes;
// removals and inserts that store one bit of the valid map hold none.
// @Lock serialises the writers: a mutex, or a spinning lock as the kernel's
// softirq writers take.  The C row does what concurrent_table does, with
// the widths known on both sides (the _sized calls); the kernel-style row
// calls the module's exported writer calls and reads the widths off the
// record.  Both keep, as the class does, what every lookup reads (the
// table's record, the counts' address) on a line of its own, apart from
// the writers' lock, which every writer call writes.
template <class Lock, bool KernelStyle>
struct zulchash_striped {
	static constexpr const char *name =
		KernelStyle ? "zulchash-stripes-kernel-style" : "zulchash-stripes";
	alignas(64) chash_table t{};
	chash_stripes *stripes = nullptr;
	alignas(64) Lock lock;
	std::unique_ptr<uint64_t[]> lines;
	bool made;
	zulchash_striped(unsigned bits, size_t)
		: made(chash_table_alloc(&t, uint8_t(bits), 8, 8, 0) == 0)
	{
		// Zero-filled 64-byte lines: a ready record of counts.
		lines.reset(new (std::align_val_t(64)) uint64_t[chash_stripes_size(bits) / 8]());
		stripes = reinterpret_cast<chash_stripes *>(lines.get());
	}
	~zulchash_striped()
	{
		if (made)
			chash_table_free(&t);
	}
	zulchash_striped(const zulchash_striped &) = delete;
	zulchash_striped &operator=(const zulchash_striped &) = delete;
	bool ok() const { return made; }
	struct reader {
		const zulchash_striped &m;
		uint64_t retries = 0;
		explicit reader(const zulchash_striped &map) : m(map) {}
		bool find(uint64_t k, uint64_t &v)
		{
			uint32_t again = 0;
			const int32_t slot =
				KernelStyle ? chash_stripes_read(m.stripes, &m.t, k, &v, &again)
					    : chash_stripes_read_sized(m.stripes, &m.t, k, &v, &again, 8, 8);
			retries += again;
			return slot >= 0;
		}
	};
	struct writer {
		zulchash_striped &m;
		explicit writer(zulchash_striped &map) : m(map) {}
		void insert(uint64_t k, uint64_t v)
		{
			std::lock_guard<Lock> g(m.lock);
			const chash_stripe_span span = chash_stripes_write_begin_insert(m.stripes, &m.t, k, &v);
			(void)(KernelStyle ? __chash_table_copy_in(&m.t, k, &v)
					   : chash_table_copy_in_sized(&m.t, k, &v, 8, 8));
			chash_stripes_write_end(m.stripes, span);
		}
		void erase(uint64_t k)
		{
			std::lock_guard<Lock> g(m.lock);
			const chash_stripe_span span = chash_stripes_write_begin_remove(m.stripes, &m.t, k);
			(void)(KernelStyle ? __chash_table_copy_out(&m.t, k, nullptr, true)
					   : chash_table_copy_out_sized(&m.t, k, nullptr, true, 8, 8));
			chash_stripes_write_end(m.stripes, span);
		}
	};
};

// A lock that spins, as the kernel's spinlocks do.
struct spin_lock {
	std::atomic<bool> held{false};
	void lock()
	{
		while (held.exchange(true, std::memory_order_acquire))
			while (held.load(std::memory_order_relaxed))
				__builtin_ia32_pause();
	}
	void unlock() { held.store(false, std::memory_order_release); }
};

using zulchash_stripes = zulchash_striped<std::mutex, false>;
using zulchash_stripes_kernel = zulchash_striped<spin_lock, true>;
#endif

#ifdef READERS_HAVE_CONCURRENT
// The same reader through the C++ class, which serialises its writers
// itself and reports the repeats of each lookup.
struct zulchash_concurrent {
	static constexpr const char *name = "zulchash-concurrent";
	using table_type = zulchash::concurrent_table<uint64_t, uint64_t>;
	std::optional<table_type> t;
	zulchash_concurrent(unsigned bits, size_t) : t(table_type::create(bits)) {}
	bool ok() const { return t.has_value(); }
	struct reader {
		const zulchash_concurrent &m;
		uint64_t retries = 0;
		explicit reader(const zulchash_concurrent &map) : m(map) {}
		bool find(uint64_t k, uint64_t &v)
		{
			std::uint32_t repeats = 0;
			const std::optional<uint64_t> got = std::as_const(*m.t).find(k, &repeats);
			retries += repeats;
			if (!got)
				return false;
			v = *got;
			return true;
		}
	};
	struct writer {
		zulchash_concurrent &m;
		explicit writer(zulchash_concurrent &map) : m(map) {}
		void insert(uint64_t k, uint64_t v) { (void)m.t->insert_or_assign(k, v); }
		void erase(uint64_t k) { m.t->erase(k); }
	};
};
#endif

// boost's flat map is not concurrent: its documentation leaves sharing to
// the user, and a reader-writer lock is the usual answer.
struct boost_shared {
	static constexpr const char *name = "boost::unordered_flat_map+shared_mutex";
	boost::unordered_flat_map<uint64_t, uint64_t> t;
	mutable std::shared_mutex lock;
	boost_shared(unsigned, size_t n) { t.reserve(n); }
	bool ok() const { return true; }
	struct reader {
		const boost_shared &m;
		uint64_t retries = 0;
		explicit reader(const boost_shared &map) : m(map) {}
		bool find(uint64_t k, uint64_t &v)
		{
			std::shared_lock<std::shared_mutex> g(m.lock);
			const auto it = m.t.find(k);
			if (it == m.t.end())
				return false;
			v = it->second;
			return true;
		}
	};
	struct writer {
		boost_shared &m;
		explicit writer(boost_shared &map) : m(map) {}
		void insert(uint64_t k, uint64_t v)
		{
			std::unique_lock<std::shared_mutex> g(m.lock);
			m.t.emplace(k, v);
		}
		void erase(uint64_t k)
		{
			std::unique_lock<std::shared_mutex> g(m.lock);
			m.t.erase(k);
		}
	};
};

// TBB: readers hold a const_accessor (a read lock on the element) while
// they copy the value out; writers insert and erase by key.
struct tbb_map {
	static constexpr const char *name = "tbb::concurrent_hash_map";
	using map_type = tbb::concurrent_hash_map<uint64_t, uint64_t>;
	map_type t;
	tbb_map(unsigned, size_t n) : t(n) {}
	bool ok() const { return true; }
	struct reader {
		const tbb_map &m;
		uint64_t retries = 0;
		explicit reader(const tbb_map &map) : m(map) {}
		bool find(uint64_t k, uint64_t &v)
		{
			map_type::const_accessor a;
			if (!m.t.find(a, k))
				return false;
			v = a->second;
			return true;
		}
	};
	struct writer {
		tbb_map &m;
		explicit writer(tbb_map &map) : m(map) {}
		void insert(uint64_t k, uint64_t v) { m.t.insert(map_type::value_type(k, v)); }
		void erase(uint64_t k) { m.t.erase(k); }
	};
};

// libcuckoo: every call takes its buckets' locks itself; find() copies the
// value out.
struct cuckoo_map {
	static constexpr const char *name = "libcuckoo";
	libcuckoo::cuckoohash_map<uint64_t, uint64_t> t;
	cuckoo_map(unsigned, size_t n) : t(n) {}
	bool ok() const { return true; }
	struct reader {
		const cuckoo_map &m;
		uint64_t retries = 0;
		explicit reader(const cuckoo_map &map) : m(map) {}
		bool find(uint64_t k, uint64_t &v) { return m.t.find(k, v); }
	};
	struct writer {
		cuckoo_map &m;
		explicit writer(cuckoo_map &map) : m(map) {}
		void insert(uint64_t k, uint64_t v) { m.t.insert(k, v); }
		void erase(uint64_t k) { m.t.erase(k); }
	};
};

// Concurrency Kit's ck_ht (readers_ck.c): one writer, lock-free readers
// in epoch sections.
struct ck_map {
	static constexpr const char *name = "ck_ht";
	readers_ck *t;
	ck_map(unsigned, size_t n) : t(readers_ck_new(n)) {}
	~ck_map()
	{
		if (t)
			readers_ck_free(t);
	}
	ck_map(const ck_map &) = delete;
	ck_map &operator=(const ck_map &) = delete;
	bool ok() const { return t != nullptr; }
	struct reader {
		readers_ck *t;
		ck_epoch_record *r;
		uint64_t retries = 0;
		explicit reader(const ck_map &map) : t(map.t), r(readers_ck_register(map.t)) {}
		~reader() { readers_ck_unregister(t, r); }
		reader(const reader &) = delete;
		reader &operator=(const reader &) = delete;
		bool find(uint64_t k, uint64_t &v) { return readers_ck_find(t, r, k, &v); }
	};
	struct writer {
		readers_ck *t;
		ck_epoch_record *r;
		explicit writer(ck_map &map) : t(map.t), r(readers_ck_register(map.t)) {}
		~writer() { readers_ck_unregister(t, r); }
		writer(const writer &) = delete;
		writer &operator=(const writer &) = delete;
		void insert(uint64_t k, uint64_t v) { readers_ck_insert(t, r, k, v); }
		void erase(uint64_t k) { readers_ck_erase(t, r, k); }
	};
};

// liburcu's lock-free resizable table with the memb flavour, as its
// examples use it: nodes allocated per entry, readers (and the writer's
// lookups) in read-side critical sections, removed nodes freed by call_rcu
// after a grace period.  Every thread that reads registers with RCU.
struct lfht_map {
	static constexpr const char *name = "cds_lfht";
	struct node {
		uint64_t key;
		uint64_t value;
		cds_lfht_node ht;
		rcu_head rcu;
	};
	cds_lfht *t;
	lfht_map(unsigned, size_t n)
	{
		unsigned long size = 1;
		while (size < n)
			size <<= 1;
		t = cds_lfht_new_flavor(size, 1, 0, CDS_LFHT_AUTO_RESIZE | CDS_LFHT_ACCOUNTING,
					&urcu_memb_flavor, nullptr);
	}
	~lfht_map()
	{
		if (!t)
			return;
		// The table must be empty to be destroyed; nobody else runs now.
		urcu_memb_register_thread();
		cds_lfht_iter it;
		node *n;
		urcu_memb_read_lock();
		cds_lfht_for_each_entry(t, &it, n, ht)
		{
			if (cds_lfht_del(t, &n->ht) == 0)
				urcu_memb_call_rcu(&n->rcu, free_node);
		}
		urcu_memb_read_unlock();
		urcu_memb_barrier(); // every node deferred so far is freed
		urcu_memb_unregister_thread();
		cds_lfht_destroy(t, nullptr);
	}
	lfht_map(const lfht_map &) = delete;
	lfht_map &operator=(const lfht_map &) = delete;
	bool ok() const { return t != nullptr; }
	static unsigned long hash(uint64_t k) { return mix(k); }
	static int match(cds_lfht_node *n, const void *key)
	{
		return caa_container_of(n, node, ht)->key == *static_cast<const uint64_t *>(key);
	}
	static void free_node(rcu_head *h) { delete caa_container_of(h, node, rcu); }
	struct registration {
		registration() { urcu_memb_register_thread(); }
		~registration() { urcu_memb_unregister_thread(); }
		registration(const registration &) = delete;
		registration &operator=(const registration &) = delete;
	};
	struct reader {
		registration reg;
		cds_lfht *t;
		uint64_t retries = 0;
		explicit reader(const lfht_map &map) : t(map.t) {}
		bool find(uint64_t k, uint64_t &v)
		{
			cds_lfht_iter it;
			bool found = false;
			urcu_memb_read_lock();
			cds_lfht_lookup(t, hash(k), match, &k, &it);
			if (cds_lfht_node *n = cds_lfht_iter_get_node(&it)) {
				v = caa_container_of(n, node, ht)->value;
				found = true;
			}
			urcu_memb_read_unlock();
			return found;
		}
	};
	struct writer {
		registration reg;
		cds_lfht *t;
		explicit writer(lfht_map &map) : t(map.t) {}
		void insert(uint64_t k, uint64_t v)
		{
			node *n = new node{k, v, {}, {}};
			cds_lfht_node_init(&n->ht);
			urcu_memb_read_lock();
			cds_lfht_add(t, hash(k), &n->ht);
			urcu_memb_read_unlock();
		}
		void erase(uint64_t k)
		{
			cds_lfht_iter it;
			urcu_memb_read_lock();
			cds_lfht_lookup(t, hash(k), match, &k, &it);
			if (cds_lfht_node *n = cds_lfht_iter_get_node(&it))
				if (cds_lfht_del(t, n) == 0)
					urcu_memb_call_rcu(&caa_container_of(n, node, ht)->rcu, free_node);
			urcu_memb_read_unlock();
		}
	};
};

#ifdef READERS_HAVE_RTE_HASH
// DPDK's rte_hash (readers_rte.c) with lock-free readers and one writer;
// 2^bits entries, so its buckets of eight hold the same load as the other
// tables.  A reader reports a quiescent state every 64 lookups, as a packet
// loop does once a burst, so that removed entries' slots come back.
struct rte_map {
	static constexpr const char *name = "rte_hash";
	readers_rte *t;
	rte_map(unsigned bits, size_t) : t(readers_rte_new(bits)) {}
	~rte_map()
	{
		if (!t)
			return;
		if (const uint64_t full = readers_rte_full_inserts(t))
			std::fprintf(stderr, "rte_hash: %llu insert tries found no free slot\n",
				     (unsigned long long)full);
		readers_rte_free(t);
	}
	rte_map(const rte_map &) = delete;
	rte_map &operator=(const rte_map &) = delete;
	bool ok() const { return t != nullptr; }
	struct reader {
		readers_rte *t;
		int id;
		unsigned since_quiescent = 0;
		uint64_t retries = 0;
		explicit reader(const rte_map &map) : t(map.t), id(readers_rte_register(map.t)) {}
		~reader() { readers_rte_unregister(t, id); }
		reader(const reader &) = delete;
		reader &operator=(const reader &) = delete;
		bool find(uint64_t k, uint64_t &v)
		{
			if (++since_quiescent == 64) {
				since_quiescent = 0;
				readers_rte_quiescent(t, id);
			}
			return readers_rte_find(t, k, &v);
		}
	};
	struct writer {
		readers_rte *t;
		explicit writer(rte_map &map) : t(map.t) {}
		void insert(uint64_t k, uint64_t v) { readers_rte_insert(t, k, v); }
		void erase(uint64_t k) { readers_rte_erase(t, k); }
	};
};
#endif

// ---------------------------------------------------------------------------
// The run.

enum class mode { idle, paced, flat };
const char *mode_name(mode m) { return m == mode::idle ? "idle" : m == mode::paced ? "paced" : "flat"; }
constexpr double paced_pairs_per_second = 1e5;

struct options {
	double seconds = 0.5;
	std::vector<unsigned> threads;
	std::vector<unsigned> bits = {16, 22};
	std::vector<mode> modes = {mode::idle, mode::paced, mode::flat};
	std::vector<std::string> maps; // empty: every map
};

std::vector<int> usable_cpus()
{
	cpu_set_t set;
	std::vector<int> cpus;
	if (sched_getaffinity(0, sizeof set, &set) == 0)
		for (int c = 0; c < CPU_SETSIZE; c++)
			if (CPU_ISSET(c, &set))
				cpus.push_back(c);
	return cpus;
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

// Per reader, on its own cache line: the counts the main thread sums.
struct alignas(64) reader_result {
	uint64_t lookups = 0, hits = 0, wrong = 0, retries = 0, sum = 0;
};

struct workload {
	std::vector<uint64_t> keys;  // the present set
	std::vector<uint64_t> churn; // the keys the writer removes and re-inserts, in its order
};

workload make_workload(unsigned bits)
{
	workload w;
	const size_t n = size_t(0.75 * double(size_t(1) << bits));
	w.keys.reserve(n);
	// ck_ht reserves 0 and ~0 as keys; no map gets them.
	for (uint64_t i = uint64_t(bits) << 40; w.keys.size() < n; i++) {
		const uint64_t k = mix(i);
		if (k != 0 && k != ~uint64_t(0))
			w.keys.push_back(k);
	}
	// One key in eight: enough that the writer's keys spread over the
	// table, few enough that readers mostly find what they look for.
	for (size_t i = 0; i < n; i += 8)
		w.churn.push_back(w.keys[size_t(mix(i ^ 0xc4u) % n)]);
	std::sort(w.churn.begin(), w.churn.end());
	w.churn.erase(std::unique(w.churn.begin(), w.churn.end()), w.churn.end());
	rng r{0x1234567u};
	for (size_t i = w.churn.size(); i > 1; i--)
		std::swap(w.churn[i - 1], w.churn[r.below(i)]);
	return w;
}

template <class Map>
void run_cell(Map &map, const workload &w, unsigned bits, mode m, unsigned n_readers, double seconds,
	      const std::vector<int> &cpus)
{
	const bool has_writer = m != mode::idle;
	const unsigned n_threads = n_readers + (has_writer ? 1 : 0);
	const bool pinned = n_threads <= cpus.size();
	std::vector<reader_result> results(n_readers);
	std::atomic<unsigned> ready{0};
	std::atomic<bool> go{false}, stop{false};
	uint64_t pairs = 0;
	double writer_seconds = 0;
	std::vector<std::thread> threads;

	const uint64_t *keys = w.keys.data();
	const uint64_t n = w.keys.size();
	for (unsigned i = 0; i < n_readers; i++)
		threads.emplace_back([&, i] {
			pin(pinned ? cpus[(has_writer ? 1 : 0) + i] : -1);
			typename Map::reader r(map);
			reader_result out;
			rng g{mix(0xfeedu + i) | 1};
			ready.fetch_add(1);
			while (!go.load(std::memory_order_acquire))
				std::this_thread::yield();
			// The stop flag is read once per batch, so the check costs
			// nothing beside the lookups.
			while (!stop.load(std::memory_order_relaxed)) {
				for (int j = 0; j < 64; j++) {
					const uint64_t k = keys[g.below(n)];
					uint64_t v = 0;
					if (r.find(k, v)) {
						out.hits++;
						out.sum += v;
						out.wrong += v != value_of(k);
					}
				}
				out.lookups += 64;
			}
			out.retries = r.retries;
			results[i] = out;
		});
	if (has_writer)
		threads.emplace_back([&] {
			pin(pinned ? cpus[0] : -1);
			typename Map::writer wr(map);
			const uint64_t *churn = w.churn.data();
			const size_t c = w.churn.size();
			size_t next = 0;
			uint64_t done = 0;
			ready.fetch_add(1);
			while (!go.load(std::memory_order_acquire))
				std::this_thread::yield();
			const auto t0 = std::chrono::steady_clock::now();
			auto pair = [&] {
				const uint64_t k = churn[next];
				next = next + 1 == c ? 0 : next + 1;
				wr.erase(k);
				wr.insert(k, value_of(k));
				done++;
			};
			if (m == mode::flat) {
				while (!stop.load(std::memory_order_relaxed))
					for (int j = 0; j < 16; j++)
						pair();
			} else {
				// Paced: catch up with the schedule, then sleep a little;
				// the sleep's granularity only makes the pairs come in
				// small bursts, the rate holds.
				while (!stop.load(std::memory_order_relaxed)) {
					const double due = paced_pairs_per_second *
						std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
					if (double(done) < due)
						for (int j = 0; j < 8 && double(done) < due; j++)
							pair();
					else
						std::this_thread::sleep_for(std::chrono::microseconds(20));
				}
			}
			writer_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
			pairs = done;
		});

	while (ready.load() != n_threads)
		std::this_thread::yield();
	const auto t0 = std::chrono::steady_clock::now();
	go.store(true, std::memory_order_release);
	std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
	stop.store(true, std::memory_order_relaxed);
	const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	for (auto &t : threads)
		t.join();

	uint64_t lookups = 0, hits = 0, wrong = 0, retries = 0, sum = 0;
	uint64_t lo = n_readers ? UINT64_MAX : 0, hi = 0;
	for (const reader_result &r : results) {
		lookups += r.lookups;
		hits += r.hits;
		wrong += r.wrong;
		retries += r.retries;
		sum += r.sum;
		lo = std::min(lo, r.lookups);
		hi = std::max(hi, r.lookups);
	}
	std::printf("{\"map\": \"%s\", \"bits\": %u, \"entries\": %llu, \"mode\": \"%s\", \"readers\": %u, "
		    "\"pinned\": %s, \"seconds\": %.4f, \"lookups\": %llu, \"hits\": %llu, \"wrong\": %llu, "
		    "\"retries\": %llu, \"min_reader\": %llu, \"max_reader\": %llu, \"slowest_share\": %.3f, "
		    "\"writer_pairs\": %llu, "
		    "\"writer_seconds\": %.4f, \"checksum\": %llu}\n",
		    Map::name, bits, (unsigned long long)n, mode_name(m), n_readers, pinned ? "true" : "false",
		    elapsed, (unsigned long long)lookups, (unsigned long long)hits, (unsigned long long)wrong,
		    (unsigned long long)retries, (unsigned long long)lo, (unsigned long long)hi,
		    lookups ? double(lo) * n_readers / double(lookups) : 0.0, (unsigned long long)pairs, writer_seconds, (unsigned long long)(sum & 0xffff));
	std::fflush(stdout);
}

template <class Map>
void run_map(const options &o, const std::vector<int> &cpus)
{
	if (!o.maps.empty() && std::find(o.maps.begin(), o.maps.end(), Map::name) == o.maps.end())
		return;
	for (unsigned bits : o.bits) {
		const workload w = make_workload(bits);
		// One map per size, filled once: the writer's pairs leave the
		// same keys present, so every cell starts from the same set.
		std::unique_ptr<Map> map(new Map(bits, w.keys.size()));
		if (!map->ok()) {
			std::fprintf(stderr, "%s: no map of 2^%u slots\n", Map::name, bits);
			continue;
		}
		{
			typename Map::writer fill(*map);
			for (uint64_t k : w.keys)
				fill.insert(k, value_of(k));
		}
		for (mode m : o.modes) {
			if (m == mode::flat)
				run_cell(*map, w, bits, m, 0, o.seconds, cpus);
			for (unsigned r : o.threads)
				run_cell(*map, w, bits, m, r, o.seconds, cpus);
		}
	}
}

template <class... Maps>
void run_all(const options &o, const std::vector<int> &cpus)
{
	(run_map<Maps>(o, cpus), ...);
}

#define READERS_MAPS                                                                   \
	zulchash_shared READERS_SEQ_MAPS, boost_shared, tbb_map, cuckoo_map, ck_map, lfht_map READERS_RTE_MAPS
#ifdef CHASH_HAVE_SEQ_READER
#ifdef READERS_HAVE_CONCURRENT
#define READERS_SEQ_MAPS , zulchash_seq, zulchash_stripes, zulchash_stripes_kernel, zulchash_concurrent
#else
#define READERS_SEQ_MAPS , zulchash_seq, zulchash_stripes, zulchash_stripes_kernel
#endif
#else
#define READERS_SEQ_MAPS
#endif
#ifdef READERS_HAVE_RTE_HASH
#define READERS_RTE_MAPS , rte_map
#else
#define READERS_RTE_MAPS
#endif

template <class... Maps>
void list_all()
{
	(std::puts(Maps::name), ...);
}

template <class T>
std::vector<T> split(const char *s, T (*parse)(const std::string &))
{
	std::vector<T> out;
	std::string item;
	for (const char *p = s;; p++) {
		if (*p == ',' || *p == '\0') {
			if (!item.empty())
				out.push_back(parse(item));
			item.clear();
			if (*p == '\0')
				break;
		} else {
			item += *p;
		}
	}
	return out;
}

[[noreturn]] void usage()
{
	std::fputs("usage: bench_readers [--quick] [--seconds S] [--threads 1,2,4] [--bits 16,22]\n"
		   "                     [--maps NAME,NAME] [--modes idle,paced,flat] [--list]\n",
		   stderr);
	std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
	const std::vector<int> cpus = usable_cpus();
	const unsigned machine = unsigned(cpus.size());
	options o;
	bool quick = false, timed = false;
	for (int i = 1; i < argc; i++) {
		const std::string a = argv[i];
		const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
		if (a == "--quick") {
			quick = true;
		} else if (a == "--list") {
			list_all<READERS_MAPS>();
			return 0;
		} else if (next && a == "--seconds") {
			o.seconds = std::atof(next), timed = true, i++;
		} else if (next && a == "--threads") {
			o.threads = split<unsigned>(next, [](const std::string &s) { return unsigned(std::stoul(s)); }), i++;
		} else if (next && a == "--bits") {
			o.bits = split<unsigned>(next, [](const std::string &s) { return unsigned(std::stoul(s)); }), i++;
		} else if (next && a == "--maps") {
			o.maps = split<std::string>(next, [](const std::string &s) { return s; }), i++;
		} else if (next && a == "--modes") {
			o.modes = split<mode>(next, [](const std::string &s) {
				if (s == "idle")
					return mode::idle;
				if (s == "paced")
					return mode::paced;
				if (s == "flat")
					return mode::flat;
				usage();
			}), i++;
		} else {
			usage();
		}
	}
	if (quick && !timed)
		o.seconds = 0.2;
	if (o.threads.empty()) {
		o.threads = quick ? std::vector<unsigned>{1, 4} : std::vector<unsigned>{1, 2, 4, 8};
		if (std::find(o.threads.begin(), o.threads.end(), machine) == o.threads.end())
			o.threads.push_back(machine);
	}
	std::printf("{\"machine\": {\"cpus\": %u, \"hardware_concurrency\": %u, \"seconds\": %.3f, "
		    "\"paced_pairs_per_second\": %.0f, \"quick\": %s}}\n",
		    machine, std::thread::hardware_concurrency(), o.seconds, paced_pairs_per_second,
		    quick ? "true" : "false");
	run_all<READERS_MAPS>(o, cpus);
	return 0;
}
