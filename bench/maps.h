// The maps under comparison, behind one small interface:
//   Adapter<Map>::make(capacity_bits, entries)   reserved, never rehashes
//   insert(k, v) / find(k, sum) -> bool / erase(k)
// Keys are uint64_t (8-byte keys with 8-byte values) or uint32_t (a set).
// find() uses what it finds, as a caller would: a map adds the value it
// found to sum (a set has only the answer).
#pragma once

#include "c_peers.h"
#include "floor.h"

#include <linux/chash.h>
#include <zulchash/table.hpp>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <flat_hash_map.hpp>
#include <sparsehash/dense_hash_map>
#include <sparsehash/dense_hash_set>
#include <tsl/robin_map.h>
#include <tsl/robin_set.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

// Every map's calls expand into the benchmark's loops, as a caller's would
// into its own: the adapters below add no call of their own.
#define BENCH_INLINE __attribute__((__always_inline__)) inline

namespace bench {

// Counts the bytes every container allocates (allocated_bytes), for memory per slot.
template <typename T>
struct Counting {
	using value_type = T;
	// What pre-C++11 containers (dense_hash_map) still ask an allocator for.
	using size_type = size_t;
	using difference_type = ptrdiff_t;
	using pointer = T *;
	using const_pointer = const T *;
	using reference = T &;
	using const_reference = const T &;
	template <typename U>
	struct rebind {
		using other = Counting<U>;
	};
	size_type max_size() const { return size_t(-1) / sizeof(T); }
	Counting() = default;
	template <typename U>
	Counting(const Counting<U> &) {}
	T *allocate(size_t n)
	{
		allocated_bytes += n * sizeof(T);
		return std::allocator<T>().allocate(n);
	}
	void deallocate(T *p, size_t n)
	{
		allocated_bytes -= n * sizeof(T);
		std::allocator<T>().deallocate(p, n);
	}
	template <typename U>
	bool operator==(const Counting<U> &) const { return true; }
	template <typename U>
	bool operator!=(const Counting<U> &) const { return false; }
};

// The two reserved keys dense_hash_map needs; the key generator avoids them.
inline constexpr uint64_t kEmptyKey = ~uint64_t(0), kDeletedKey = ~uint64_t(0) - 1;

// A zulchash table's one block: two bitmaps, the keys, the values, each
// rounded up to 8-byte words.
inline size_t block_bytes(const chash_table &t)
{
	return 8 * chash_table_layout(t.bits, t.key_size, t.value_size).words;
}

// The table behind the C functions, or behind a pair with their arguments.
template <typename Key, bool IsSet, auto CopyIn = __chash_table_copy_in, auto CopyOut = __chash_table_copy_out>
struct ZulchashTable {
	chash_table t{};
	ZulchashTable(uint8_t bits, size_t)
	{
		if (chash_table_alloc(&t, bits, sizeof(Key), IsSet ? 0 : 8, 0) != 0)
			abort();
		allocated_bytes += block_bytes(t);
	}
	~ZulchashTable() { chash_table_free(&t); }
	size_t slots() const { return size_t(t.size_mask) + 1; }
	BENCH_INLINE void insert(Key k, uint64_t v) { (void)CopyIn(&t, k, IsSet ? nullptr : &v); }
	BENCH_INLINE bool find(Key k, uint64_t &sum)
	{
		uint64_t v;
		if (CopyOut(&t, k, IsSet ? nullptr : &v, false) < 0)
			return false;
		if constexpr (!IsSet)
			sum += v;
		return true;
	}
	BENCH_INLINE void erase(Key k) { CopyOut(&t, k, nullptr, true); }
};

// The layout's floors (floor.h) on a block of the library's own making.
// Each runs whole batches (lookups(), fill()), so that a probe built for
// its own instruction set is called once per batch.
enum class FloorKind { loop, word, sse2, avx2, avx512, home };

template <typename Key, bool IsSet, FloorKind Kind>
struct FloorTable : ZulchashTable<Key, IsSet> {
	using ZulchashTable<Key, IsSet>::ZulchashTable;
	using ZulchashTable<Key, IsSet>::t;
	static constexpr bool is_map = !IsSet;
	static_assert(is_map == (sizeof(Key) == 8), "the benchmark's two shapes");
	size_t lookups(const uint64_t *probe, size_t size, size_t &cursor, size_t count, uint64_t &sum)
	{
		if constexpr (Kind == FloorKind::loop)
			return floor_lookups_with<Key, is_map, floor_probe_loop<Key>>(t, probe, size, cursor, count, sum);
		else if constexpr (Kind == FloorKind::word)
			return floor_lookups_with<Key, is_map, floor_probe_word<Key, is_map>>(t, probe, size, cursor, count, sum);
#ifdef FLOOR_HAVE_SSE2
		else if constexpr (Kind == FloorKind::sse2)
			return floor_lookups_with<Key, is_map, floor_probe_groups<Key, is_map, floor_group_sse2<Key>>>(
				t, probe, size, cursor, count, sum);
		else if constexpr (Kind == FloorKind::home)
			return floor_lookups_with<Key, is_map, floor_probe_home<Key, is_map, floor_group_sse2<Key>>>(
				t, probe, size, cursor, count, sum);
#endif
		else if constexpr (Kind == FloorKind::avx2)
			return floor_avx2_lookups(t, probe, size, cursor, count, sum);
		else if constexpr (Kind == FloorKind::avx512)
			return floor_avx512_lookups(t, probe, size, cursor, count, sum);
		else
			abort();
	}
	void fill(const uint64_t *keys, size_t n)
	{
		if constexpr (Kind == FloorKind::loop)
			floor_fill_with<Key, is_map, floor_probe_loop<Key>>(t, keys, n);
		else if constexpr (Kind == FloorKind::word)
			floor_fill_with<Key, is_map, floor_probe_word<Key, is_map>>(t, keys, n);
#ifdef FLOOR_HAVE_SSE2
		else if constexpr (Kind == FloorKind::sse2)
			floor_fill_with<Key, is_map, floor_probe_groups<Key, is_map, floor_group_sse2<Key>>>(t, keys, n);
		else if constexpr (Kind == FloorKind::home)
			floor_fill_with<Key, is_map, floor_probe_home<Key, is_map, floor_group_sse2<Key>>>(t, keys, n);
#endif
		else if constexpr (Kind == FloorKind::avx2)
			floor_avx2_fill(t, keys, n);
		else if constexpr (Kind == FloorKind::avx512)
			floor_avx512_fill(t, keys, n);
		else
			abort();
	}
	void insert(Key, uint64_t) { abort(); } // fill() only
	void erase(Key) { abort(); }             // no churn cells
	// The memory system's share of a hit, with no probe at all: for each
	// key, the valid map's word and the key at its home slot (and the
	// value, in a map), loads that do not wait for each other or for the
	// previous key, summed.  The least a hit that reads the layout costs.
	size_t reads(const uint64_t *probe, size_t size, size_t &cursor, size_t count, uint64_t &sum)
	{
		const Key *keys = floor_keys<Key>(t);
		for (size_t b = 0; b < count; b++) {
			const uint32_t s = floor_home(t, Key(probe[cursor]));
			sum += t.valid_map[s >> 6] + keys[s];
			if constexpr (is_map) {
				uint64_t v;
				memcpy(&v, t.values + size_t(s) * 8, 8);
				sum += v;
			}
			if (++cursor == size)
				cursor = 0;
		}
		return count;
	}
};

template <FloorKind Kind>
struct FloorMaps {
	static constexpr const char *name = Kind == FloorKind::loop ? "floor-loop"
		: Kind == FloorKind::word ? "floor-word"
		: Kind == FloorKind::sse2 ? "floor-sse2"
		: Kind == FloorKind::avx2 ? "floor-avx2"
		: Kind == FloorKind::home ? "floor-home" : "floor-avx512";
	using Map = FloorTable<uint64_t, false, Kind>;
	using Set = FloorTable<uint32_t, true, Kind>;
};

// A peer container with the usual member functions.
template <typename C, typename Key, bool IsSet>
struct Std {
	C c;
	Std(uint8_t, size_t entries) { c.reserve(entries); }
	size_t slots() const { return c.bucket_count(); }
	BENCH_INLINE void insert(Key k, uint64_t v)
	{
		if constexpr (IsSet)
			c.insert(k);
		else
			c.insert_or_assign(k, v);
	}
	BENCH_INLINE bool find(Key k, uint64_t &sum)
	{
		const auto it = c.find(k);
		if (it == c.end())
			return false;
		if constexpr (!IsSet)
			sum += it->second;
		return true;
	}
	BENCH_INLINE void erase(Key k) { c.erase(k); }
};

template <typename C, typename Key, bool IsSet>
struct Dense {
	C c;
	Dense(uint8_t, size_t entries)
	{
		c.set_empty_key(Key(kEmptyKey));
		c.set_deleted_key(Key(kDeletedKey));
		c.resize(entries);
	}
	size_t slots() const { return c.bucket_count(); }
	BENCH_INLINE void insert(Key k, uint64_t v)
	{
		if constexpr (IsSet)
			c.insert(k);
		else
			c[k] = v;
	}
	BENCH_INLINE bool find(Key k, uint64_t &sum)
	{
		const auto it = c.find(k);
		if (it == c.end())
			return false;
		if constexpr (!IsSet)
			sum += it->second;
		return true;
	}
	BENCH_INLINE void erase(Key k) { c.erase(k); }
};

template <typename K>
using Pair = std::pair<const K, uint64_t>;

// Every map in two shapes: Map = 8-byte keys to 8-byte values, Set = 4-byte keys.
template <typename MapT, typename SetT, template <typename, typename, bool> class Wrap>
struct Peer {
	using Map = Wrap<MapT, uint64_t, false>;
	using Set = Wrap<SetT, uint32_t, true>;
};

template <typename K>
using Eq = std::equal_to<K>;

struct Absl : Peer<absl::flat_hash_map<uint64_t, uint64_t, absl::Hash<uint64_t>, Eq<uint64_t>, Counting<Pair<uint64_t>>>,
		   absl::flat_hash_set<uint32_t, absl::Hash<uint32_t>, Eq<uint32_t>, Counting<uint32_t>>, Std> {
	static constexpr const char *name = "absl::flat_hash_map";
};
struct Boost : Peer<boost::unordered_flat_map<uint64_t, uint64_t, boost::hash<uint64_t>, Eq<uint64_t>, Counting<Pair<uint64_t>>>,
		    boost::unordered_flat_set<uint32_t, boost::hash<uint32_t>, Eq<uint32_t>, Counting<uint32_t>>, Std> {
	static constexpr const char *name = "boost::unordered_flat_map";
};
struct Robin : Peer<tsl::robin_map<uint64_t, uint64_t, std::hash<uint64_t>, Eq<uint64_t>, Counting<std::pair<uint64_t, uint64_t>>>,
		    tsl::robin_set<uint32_t, std::hash<uint32_t>, Eq<uint32_t>, Counting<uint32_t>>, Std> {
	static constexpr const char *name = "tsl::robin_map";
};
struct Ska : Peer<ska::flat_hash_map<uint64_t, uint64_t, std::hash<uint64_t>, Eq<uint64_t>, Counting<std::pair<uint64_t, uint64_t>>>,
		  ska::flat_hash_set<uint32_t, std::hash<uint32_t>, Eq<uint32_t>, Counting<uint32_t>>, Std> {
	static constexpr const char *name = "ska::flat_hash_map";
};
struct GoogleDense : Peer<google::dense_hash_map<uint64_t, uint64_t, std::hash<uint64_t>, Eq<uint64_t>, Counting<Pair<uint64_t>>>,
			  google::dense_hash_set<uint32_t, std::hash<uint32_t>, Eq<uint32_t>, Counting<uint32_t>>, Dense> {
	static constexpr const char *name = "google::dense_hash_map";
};
struct StdUnordered : Peer<std::unordered_map<uint64_t, uint64_t, std::hash<uint64_t>, Eq<uint64_t>, Counting<Pair<uint64_t>>>,
			   std::unordered_set<uint32_t, std::hash<uint32_t>, Eq<uint32_t>, Counting<uint32_t>>, Std> {
	static constexpr const char *name = "std::unordered_map";
};

// zulchash through its C functions ("zulchash-c") and through the C++
// interface ("zulchash"), which settles home-slot calls inline.
struct ZulchashC {
	static constexpr const char *name = "zulchash-c";
	using Map = ZulchashTable<uint64_t, false>;
	using Set = ZulchashTable<uint32_t, true>;
};

// floor-call (floor.h): the floor's probes behind a call with the exported
// functions' arguments, called as zulchash-c calls them.
struct FloorCall {
	static constexpr const char *name = "floor-call";
	using Map = ZulchashTable<uint64_t, false, floor_avx2_copy_in, floor_avx2_copy_out>;
	using Set = ZulchashTable<uint32_t, true, floor_avx2_copy_in, floor_avx2_copy_out>;
};

template <typename Key, bool IsSet>
struct ZulchashCppTable {
	using Table = std::conditional_t<IsSet, zulchash::set<Key>, zulchash::table<Key, uint64_t>>;
	Table t;
	ZulchashCppTable(uint8_t bits, size_t) : t(made(bits)) {}
	static Table made(uint8_t bits)
	{
		auto t = Table::create(bits);
		if (!t)
			abort();
		allocated_bytes += block_bytes(*t->native());
		return std::move(*t);
	}
	size_t slots() const { return t.capacity(); }
	BENCH_INLINE void insert(Key k, uint64_t v)
	{
		if constexpr (IsSet)
			(void)t.insert(k);
		else
			(void)t.insert_or_assign(k, v);
	}
	BENCH_INLINE bool find(Key k, uint64_t &sum)
	{
		if constexpr (IsSet) {
			return t.contains(k);
		} else {
			const std::optional<uint64_t> v = t.find(k);
			if (!v)
				return false;
			sum += *v;
			return true;
		}
	}
	BENCH_INLINE void erase(Key k) { t.erase(k); }
	// Looks up a batch with find_many(), which prefetches ahead.
	size_t find_batch(const uint64_t *keys, size_t count, uint64_t &sum)
	{
		Key narrow[256];
		typename Table::found_type out[256];
		size_t found = 0;
		for (size_t i = 0; i < count; i += 256) {
			const size_t n = count - i < 256 ? count - i : 256;
			for (size_t j = 0; j < n; j++)
				narrow[j] = Key(keys[i + j]);
			found += t.find_many(narrow, n, out);
			if constexpr (!IsSet)
				for (size_t j = 0; j < n; j++)
					if (out[j])
						sum += *out[j];
		}
		return found;
	}
};

struct ZulchashMaps {
	static constexpr const char *name = "zulchash";
	using Map = ZulchashCppTable<uint64_t, false>;
	using Set = ZulchashCppTable<uint32_t, true>;
};

// A table whose lookup and insert loops are its own (the floors, some
// built apart for their instruction sets).
template <typename T, typename = void>
struct has_lookups : std::false_type {};
template <typename T>
struct has_lookups<T, std::void_t<decltype(std::declval<T &>().lookups(nullptr, 0,
	std::declval<size_t &>(), 0, std::declval<uint64_t &>()))>> : std::true_type {};

// Inserts keys[0..n), the i-th with floor_value_of(i), into any of the
// tables above: an insert cell's work.
template <typename Key, typename Table>
void fill_table(Table &t, const uint64_t *keys, size_t n)
{
	if constexpr (has_lookups<Table>::value)
		t.fill(keys, n);
	else
		for (size_t i = 0; i < n; i++)
			t.insert(Key(keys[i]), floor_value_of(i));
}

// Looks up count keys from probe[cursor] on (wrapping at size) in any of
// the tables above: how many are present, the values found added to sum
// (a map), the cursor left after them.  A lookup cell's work; on copies of
// cursor and sum, as floor_lookups_with() does.
template <typename Key, typename Table>
size_t lookups_in(Table &t, const uint64_t *probe, size_t size, size_t &cursor, size_t count, uint64_t &sum)
{
	if constexpr (has_lookups<Table>::value) {
		return t.lookups(probe, size, cursor, count, sum);
	} else {
		size_t found = 0, c = cursor;
		uint64_t s = sum;
		for (size_t b = 0; b < count; b++) {
			if (t.find(Key(probe[c]), s))
				found++;
			if (++c == size)
				c = 0;
		}
		cursor = c;
		sum = s;
		return found;
	}
}

} // namespace bench
