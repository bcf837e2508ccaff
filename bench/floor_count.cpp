// Instructions per operation, for callgrind: one probe over a 2^16-slot
// table at load 0.75, its hits, its misses or the inserts that fill it from
// empty.  Only bench_counted() is meant to be counted:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect=bench_counted
//            zulchash_floor_count PROBE hit|miss|insert|hit-churned|miss-churned map|set
// (scripts/bench-count.sh runs them all).  PROBE:
//   loop            the benchmark's loops around no table: what every other
//                   row's count holds besides its operations
//   floor-loop, floor-word, floor-sse2, floor-avx2, floor-home   the layout's floors (floor.h)
//   floor-call      floor-avx2's probe behind a call as the C functions' (floor.h)
//   zulchash        the C++ interface: find() on a non-const table (a set:
//                   contains()), insert_or_assign() (a set: insert())
//   zulchash-const  std::as_const(t).find() (a set: contains()); no inserts
//   zulchash-tidy   find_and_tidy() (a set: contains_and_tidy()); no inserts
//   zulchash-c      __chash_table_copy_out(), __chash_table_copy_in()
//   boost           boost::unordered_flat_map / unordered_flat_set
//   absl            absl::flat_hash_map / flat_hash_set
// Every probe goes through the same table types and loops as the timed
// benchmark's cells (maps.h).  It prints the operations made (the count to
// divide callgrind's total by) and what they found: all of them for hits
// and after inserts, none for misses.
#include "maps.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

constexpr int kBits = 16;
constexpr size_t kLookups = size_t(1) << 16;

} // namespace

// The counted region: everything the operations execute, and nothing else.
extern "C" __attribute__((noinline)) void bench_counted(void (*body)(void *), void *ctx)
{
	body(ctx);
}

namespace {

template <typename F>
void counted(F f)
{
	bench_counted([](void *p) { (*static_cast<F *>(p))(); }, &f);
}

// zulchash's C++ lookups that write nothing: the same table, looked up
// through a const reference.
template <typename Key, bool IsSet>
struct ZulchashConstTable : bench::ZulchashCppTable<Key, IsSet> {
	using bench::ZulchashCppTable<Key, IsSet>::ZulchashCppTable;
	BENCH_INLINE bool find(Key k, uint64_t &sum)
	{
		const auto &t = std::as_const(this->t);
		if constexpr (IsSet) {
			return t.contains(k);
		} else {
			const std::optional<uint64_t> v = t.find(k);
			if (v)
				sum += *v;
			return v.has_value();
		}
	}
};

struct ZulchashConst {
	using Map = ZulchashConstTable<uint64_t, false>;
	using Set = ZulchashConstTable<uint32_t, true>;
};

// zulchash's C++ lookups that tidy: find_and_tidy(), contains_and_tidy().
template <typename Key, bool IsSet>
struct ZulchashTidyTable : bench::ZulchashCppTable<Key, IsSet> {
	using bench::ZulchashCppTable<Key, IsSet>::ZulchashCppTable;
	BENCH_INLINE bool find(Key k, uint64_t &sum)
	{
		if constexpr (IsSet) {
			return this->t.contains_and_tidy(k);
		} else {
			const std::optional<uint64_t> v = this->t.find_and_tidy(k);
			if (v)
				sum += *v;
			return v.has_value();
		}
	}
};

struct ZulchashTidy {
	using Map = ZulchashTidyTable<uint64_t, false>;
	using Set = ZulchashTidyTable<uint32_t, true>;
};

// The benchmark's loops with no table in them: the same loops
// (bench::lookups_in(), bench::fill_table()) around calls that cost
// nothing beyond the loop's own handling of their answers.  A lookup's
// answer is the cell's (found in a hit cell, not in a miss cell), read and
// tested after each key as a table's answer is (an empty asm says it may
// have changed, so the compiler cannot take the test out of the loop at
// -O3, and it costs no instruction); a map's
// value is the key, unknown to the compiler, so that the loop still loads
// each key and adds each value.  An
// insert takes its key and value and does nothing with them.  Its count is
// what every other row's count holds besides the operations themselves.
template <typename Key, bool IsSet>
struct NoTable {
	bool hits = true; // set before the lookups: the cell's answer
	NoTable(uint8_t, size_t) {}
	BENCH_INLINE void insert(Key k, uint64_t v)
	{
		if constexpr (IsSet)
			asm volatile("" : : "r"(k));
		else
			asm volatile("" : : "r"(k), "r"(v));
	}
	BENCH_INLINE bool find(Key k, uint64_t &sum)
	{
		uint64_t v = k;
		asm volatile("" : "+r"(v), "+m"(hits));
		if (!hits)
			return false;
		if constexpr (!IsSet)
			sum += v;
		return true;
	}
	void erase(Key) {}
};

struct NoTables {
	using Map = NoTable<uint64_t, false>;
	using Set = NoTable<uint32_t, true>;
};

// hit and miss; the churned ones on the table after half its entries were
// removed (a tombstone for each), looking up the other half or absent keys.
enum class Op { hit, miss, insert, hit_churned, miss_churned };

// n distinct random keys of the shape's width to insert, and n others never inserted.
void make_keys(bool wide, size_t n, std::vector<uint64_t> &present, std::vector<uint64_t> &absent)
{
	std::mt19937_64 rng(42);
	std::vector<uint64_t> all;
	while (all.size() < 2 * n) {
		while (all.size() < 2 * n + 4096)
			all.push_back(wide ? rng() : uint32_t(rng()));
		std::sort(all.begin(), all.end());
		all.erase(std::unique(all.begin(), all.end()), all.end());
	}
	std::shuffle(all.begin(), all.end(), rng);
	present.assign(all.begin(), all.begin() + n);
	absent.assign(all.begin() + n, all.begin() + 2 * n);
}

template <typename Table, typename Key>
int run(Op op)
{
	const size_t n = size_t(0.75 * double(size_t(1) << kBits));
	std::vector<uint64_t> present, absent;
	make_keys(sizeof(Key) == 8, n, present, absent);
	Table t(kBits, n);
	const bool churned = op == Op::hit_churned || op == Op::miss_churned;
	const bool misses = op == Op::miss || op == Op::miss_churned;
	if constexpr (std::is_same_v<Table, typename NoTables::Map> || std::is_same_v<Table, typename NoTables::Set>)
		t.hits = !misses;
	const std::vector<uint64_t> &probe = misses ? absent : present;
	const size_t ops = op == Op::insert ? n : kLookups;
	const size_t keys = churned && !misses ? n / 2 : n;
	size_t found = 0, cursor = 0;
	uint64_t sum = 0;
	auto look = [&] { found = bench::lookups_in<Key>(t, probe.data(), keys, cursor, ops, sum); };
	if (op == Op::insert) {
		counted([&] { bench::fill_table<Key>(t, present.data(), n); });
		look();
	} else {
		bench::fill_table<Key>(t, present.data(), n);
		if (churned)
			for (size_t i = n / 2; i < n; i++)
				t.erase(Key(present[i]));
		counted(look);
	}
	printf("ops %zu found %zu sum %llu\n", ops, found, (unsigned long long)sum);
	return found == (misses ? 0 : ops) ? 0 : 1;
}

template <typename M>
int run_shape(Op op, bool set)
{
	return set ? run<typename M::Set, uint32_t>(op) : run<typename M::Map, uint64_t>(op);
}

} // namespace

int main(int argc, char **argv)
{
	using namespace bench;
	if (argc != 4) {
		fprintf(stderr, "usage: %s PROBE hit|miss|insert|hit-churned|miss-churned map|set\n",
			argv[0]);
		return 2;
	}
	const std::string probe = argv[1];
	const Op op = strcmp(argv[2], "hit") == 0 ? Op::hit
		    : strcmp(argv[2], "miss") == 0 ? Op::miss
		    : strcmp(argv[2], "hit-churned") == 0 ? Op::hit_churned
		    : strcmp(argv[2], "miss-churned") == 0 ? Op::miss_churned : Op::insert;
	const bool set = strcmp(argv[3], "set") == 0;
	if (probe == "loop")
		return run_shape<NoTables>(op, set);
	if (probe == "floor-loop")
		return run_shape<FloorMaps<FloorKind::loop>>(op, set);
	if (probe == "floor-word")
		return run_shape<FloorMaps<FloorKind::word>>(op, set);
#ifdef FLOOR_HAVE_SSE2
	if (probe == "floor-sse2")
		return run_shape<FloorMaps<FloorKind::sse2>>(op, set);
	if (probe == "floor-home")
		return run_shape<FloorMaps<FloorKind::home>>(op, set);
	if (probe == "floor-avx2" && floor_avx2_supported())
		return run_shape<FloorMaps<FloorKind::avx2>>(op, set);
	if (probe == "floor-call" && floor_avx2_supported())
		return run_shape<FloorCall>(op, set);
#endif
	if (probe == "zulchash")
		return run_shape<ZulchashMaps>(op, set);
	if (probe == "zulchash-const" && op != Op::insert)
		return run_shape<ZulchashConst>(op, set);
	if (probe == "zulchash-tidy" && op != Op::insert)
		return run_shape<ZulchashTidy>(op, set);
	if (probe == "zulchash-c")
		return run_shape<ZulchashC>(op, set);
	if (probe == "boost")
		return run_shape<Boost>(op, set);
	if (probe == "absl")
		return run_shape<Absl>(op, set);
	fprintf(stderr, "no probe %s for %s in this build on this CPU\n", argv[1], argv[2]);
	return 2;
}
