// The floor of zulchash's layout: the least a lookup or an insert can cost
// in a table laid out as zulchash's block is (occupied map, valid map, keys,
// values, each array apart, no tag bytes), with zulchash's hash and linear
// probing, and nothing else.  The floor of a cell is the fastest of the
// probes below that runs on this machine in this build.
//
// The probes are not usable tables.  They check nothing and tidy nothing,
// but they answer as a table must: a hit finds the key's slot and (in a
// map) its value, a miss ends at the first empty slot of the run, which
// takes the occupied map (a slot that is not live may be a tombstone, and a
// walk goes on past tombstones; the floor's cells have none, so that branch
// never runs), and an insert places the key at that empty slot.
//   floor-loop    one slot at a time: valid bit, key, and the occupied bit
//                 where the live run ends, as a C programmer would write it
//   floor-word    the kernel's kind of scalar probe: the live run from one
//                 unaligned 8-byte load of the valid map at the home slot's
//                 byte, its keys compared one by one
//   floor-sse2    the grouped probe (below) with 128-bit compares, for a
//                 baseline x86-64 build
//   floor-avx2    the grouped probe with one 256-bit compare per group
//                 (floor_avx2.cpp, run where the CPU has AVX2)
//   floor-avx512  the grouped probe with one 512-bit compare per group
//                 (floor_avx512.cpp, run where the CPU has AVX-512)
//   floor-home    floor-sse2 after a look at the home slot alone, as
//                 floor-loop's first: a hit there, or an empty home, settles
//                 on a branch instead of waiting for the groups' compare
// No one of them is the fastest in every cell: the branches of floor-loop,
// floor-word and floor-home let the CPU run on to the next keys before a
// slot's line arrives, where a branch-free probe waits for it; they
// mispredict where the groups do not.
//
// floor-call is no floor of the layout but of the library's exported pair:
// floor-avx2's groups (for lookups) and floor-home's look (for inserts)
// behind a call with the exported functions' arguments (below), called as
// the benchmark calls the library's.
// The grouped probe does not wait for the run's length on a hit: it
// compares the first group of keys from the home slot (32 bytes, 64 for
// AVX-512) and masks the matches with the live run read from the valid
// map at the home slot's byte; a match inside the run is final, since no
// slot before it is a tombstone.  Only then does it find where the run
// ends, read the occupied bit there, and compare the next two groups
// without a branch on the run's length (lanes past the run are masked
// off), then two groups per step for the rest of a long run.  A map's
// probe prefetches the home slot's value line first (floor-word too).
//
// Reads past the arrays: floor-word's 8-byte load of the valid map starts
// at most at the map's last word (bits past the last slot are zero), so
// its run never passes the table's end.  The grouped probe loads at the
// home slot's byte, as zulchash does, and may read the key array's first
// word as bits past the last slot: its groups stop at the table's end,
// and the walk goes on from slot 0.  A group probe whose home slot is
// within three groups of the end takes the slot-by-slot walk, so that no
// key load passes the key array (a set's keys end the block).
//
// Only plain C headers and file-local functions: floor_avx2.cpp and
// floor_avx512.cpp include this file built for their instruction sets, and
// no function they compile may be the one the linker keeps for the rest of
// the benchmark.
#pragma once

#include <linux/chash.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(__SSE2__) && !defined(CHASH_NO_SIMD)
#include <emmintrin.h>
#define FLOOR_HAVE_SSE2 1
#endif

#define FLOOR_INLINE static inline __attribute__((__always_inline__))

namespace bench {

// The value stored with the i-th insertion: all 64 bits in use, as a
// pointer or a counter would be (GHashTable keeps 4-byte values while
// every value fits).
FLOOR_INLINE uint64_t floor_value_of(size_t i)
{
	return ~uint64_t(i);
}

template <typename Key>
FLOOR_INLINE uint32_t floor_home(const chash_table &t, Key k)
{
	return chash_key_hash(k, sizeof(Key), t.bits);
}

FLOOR_INLINE bool floor_bit(const uint64_t *map, uint32_t s)
{
	return (map[s >> 6] >> (s & 63)) & 1;
}

template <typename Key>
FLOOR_INLINE const Key *floor_keys(const chash_table &t)
{
	if constexpr (sizeof(Key) == 4)
		return t.keys.u32;
	else
		return t.keys.u64;
}

// Where a probe ends: the key's slot (>= 0), or ~slot of the empty slot
// that ended the run (< 0); ~2^bits when every slot was walked.
using floor_result = int64_t;

// The slot-by-slot walk from slot s on, wrapping at the table's end.
template <typename Key>
FLOOR_INLINE floor_result floor_walk(const chash_table &t, uint32_t s, Key k)
{
	const Key *keys = floor_keys<Key>(t);
	for (uint64_t n = uint64_t(t.size_mask) + 1; n; n--, s = (s + 1) & t.size_mask) {
		if (floor_bit(t.valid_map, s)) {
			if (keys[s] == k)
				return s;
		} else if (!floor_bit(t.occupied_map, s)) {
			return ~floor_result(s);
		}
	}
	return ~floor_result(uint64_t(t.size_mask) + 1);
}

template <typename Key>
FLOOR_INLINE floor_result floor_probe_loop(const chash_table &t, Key k)
{
	return floor_walk(t, floor_home(t, k), k);
}

// The valid map's bits from slot home on, from one unaligned 8-byte load
// that starts at the home slot's byte but never after the map's last
// word; *len is how many of them the load holds (at least 57 unless the
// table ends first, and the bits past the table's end are zero).
FLOOR_INLINE uint64_t floor_window(const chash_table &t, uint32_t home, uint32_t *len)
{
	const uint32_t last = (t.size_mask >> 6) << 3;
	const uint32_t byte = (home >> 3) < last ? home >> 3 : last;
	const uint32_t shift = home - byte * 8;
	uint64_t bits;
	memcpy(&bits, reinterpret_cast<const uint8_t *>(t.valid_map) + byte, 8);
	*len = 64 - shift;
	return bits >> shift;
}

// The valid map's bits from slot home on, from one unaligned 8-byte load
// at the home slot's byte, unclamped: 57 to 64 of them (*len).  Past the
// map's last word it reads the key array's first word, inside the block,
// so the bits past the table's last slot hold other data: the grouped
// probe's homes lie three groups inside the table, and its groups stop at
// the table's end, where a longer run goes on from slot 0.
FLOOR_INLINE uint64_t floor_window_inside(const chash_table &t, uint32_t home, uint32_t *len)
{
	uint64_t bits;
	memcpy(&bits, reinterpret_cast<const uint8_t *>(t.valid_map) + (home >> 3), 8);
	*len = 64 - (home & 7);
	return bits >> (home & 7);
}

// The live run from home ended after run slots: a miss at the empty slot
// there, or the walk goes on (a tombstone, the table's end, or a run as
// long as the window).
template <typename Key>
FLOOR_INLINE floor_result floor_run_end(const chash_table &t, uint32_t home, uint32_t run,
					uint32_t len, Key k)
{
	const uint32_t end = home + run;
	if (run < len && end <= t.size_mask && !floor_bit(t.occupied_map, end))
		return ~floor_result(end);
	return floor_walk(t, end & t.size_mask, k);
}

FLOOR_INLINE uint32_t floor_run_length(uint64_t valid)
{
	return ~valid ? uint32_t(__builtin_ctzll(~valid)) : 64;
}

template <bool IsMap>
FLOOR_INLINE void floor_prefetch_value(const chash_table &t, uint32_t home)
{
	if constexpr (IsMap)
		__builtin_prefetch(t.values + size_t(home) * 8);
}

// The kernel's kind of scalar probe: the run from the valid map's window,
// its keys one at a time.
template <typename Key, bool IsMap>
FLOOR_INLINE floor_result floor_probe_word(const chash_table &t, Key k)
{
	const uint32_t home = floor_home(t, k);
	floor_prefetch_value<IsMap>(t, home);
	uint32_t len;
	const uint64_t valid = floor_window(t, home, &len);
	const uint32_t run = floor_run_length(valid);
	const Key *keys = floor_keys<Key>(t) + home;
	for (uint32_t i = 0; i < run; i++)
		if (keys[i] == k)
			return home + i;
	return floor_run_end(t, home, run, len, k);
}

// The grouped probe over G, a group of G::lanes keys compared at once:
// G::eq(keys, k) has bit i set when keys[i] == k.
template <typename Key, bool IsMap, typename G>
FLOOR_INLINE floor_result floor_probe_groups(const chash_table &t, Key k)
{
	constexpr uint32_t L = G::lanes;
	static_assert(3 * L <= 57 && 2 * L <= 32, "three groups fit any window");
	const uint32_t home = floor_home(t, k);
	floor_prefetch_value<IsMap>(t, home);
	if (home + 3 * L > t.size_mask + 1)
		return floor_walk(t, home, k);
	uint32_t len;
	const uint64_t valid = floor_window_inside(t, home, &len);
	const uint64_t live = valid & ~(valid + 1); // the run from home, as a mask
	const Key *keys = floor_keys<Key>(t) + home;
	uint64_t m = uint64_t(G::eq(keys, k)) & live;
	if (m)
		return home + uint32_t(__builtin_ctzll(m));
	const uint32_t run = floor_run_length(valid);
	m = (uint64_t(G::eq(keys + L, k)) | uint64_t(G::eq(keys + 2 * L, k)) << L) & (live >> L);
	if (m)
		return home + L + uint32_t(__builtin_ctzll(m));
	uint32_t i = 3 * L;
	for (; i < run; i += 2 * L) {
		if (i + 2 * L > len || home + i + 2 * L > t.size_mask + 1)
			return floor_walk(t, (home + i) & t.size_mask, k);
		m = (uint64_t(G::eq(keys + i, k)) | uint64_t(G::eq(keys + i + L, k)) << L) & (live >> i);
		if (m)
			return home + i + uint32_t(__builtin_ctzll(m));
	}
	return floor_run_end(t, home, run, len, k);
}

// The grouped probe after a look at the home slot alone: a hit there, or a
// miss or an insert at an empty home, settles on one key and branches the
// CPU predicts and runs past; anything else takes the grouped probe.
template <typename Key, bool IsMap, typename G>
FLOOR_INLINE floor_result floor_probe_home(const chash_table &t, Key k)
{
	const uint32_t home = floor_home(t, k);
	if (floor_bit(t.valid_map, home)) {
		if (floor_keys<Key>(t)[home] == k)
			return home;
	} else if (!floor_bit(t.occupied_map, home)) {
		return ~floor_result(home);
	}
	return floor_probe_groups<Key, IsMap, G>(t, k);
}

#ifdef FLOOR_HAVE_SSE2
// 32 bytes as two 128-bit compares.  SSE2 has no 64-bit compare: the two
// 32-bit halves of a lane must both be equal.  The halves' answers packed
// (signed saturation keeps 0 and -1) put each key's two in one 32-bit lane,
// all ones where both matched.
template <typename Key>
struct floor_group_sse2;

template <>
struct floor_group_sse2<uint64_t> {
	static constexpr uint32_t lanes = 4;
	FLOOR_INLINE uint32_t eq(const uint64_t *p, uint64_t k)
	{
		const __m128i want = _mm_set1_epi64x((long long)k);
		const __m128i lo = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), want);
		const __m128i hi = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 2)), want);
		return uint32_t(_mm_movemask_ps(_mm_castsi128_ps(
			_mm_cmpeq_epi32(_mm_packs_epi32(lo, hi), _mm_set1_epi32(-1)))));
	}
};

template <>
struct floor_group_sse2<uint32_t> {
	static constexpr uint32_t lanes = 8;
	FLOOR_INLINE uint32_t eq(const uint32_t *p, uint32_t k)
	{
		const __m128i want = _mm_set1_epi32(int(k));
		const __m128i lo = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), want);
		const __m128i hi = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4)), want);
		// Packed twice to a byte a key (zero above), for one byte mask.
		return uint32_t(_mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(lo, hi), _mm_setzero_si128())));
	}
};
#endif

// The lookup loop of the benchmark's cells around a probe: how many of
// the count keys from probe[cursor] on (wrapping at size) are present, the
// values found added to sum (a map), the cursor left after them.  The loop
// works on copies of cursor and sum: two references to 64-bit words may
// alias each other, and the loop would store both at every step.
template <typename Key, bool IsMap, floor_result (*Probe)(const chash_table &, Key)>
FLOOR_INLINE size_t floor_lookups_with(const chash_table &t, const uint64_t *probe, size_t size,
				       size_t &cursor, size_t count, uint64_t &sum)
{
	size_t found = 0, c = cursor;
	uint64_t s = sum;
	for (size_t b = 0; b < count; b++) {
		const floor_result r = Probe(t, Key(probe[c]));
		if (r >= 0) {
			found++;
			if constexpr (IsMap) {
				uint64_t v;
				memcpy(&v, t.values + size_t(r) * 8, 8);
				s += v;
			}
		}
		if (++c == size)
			c = 0;
	}
	cursor = c;
	sum = s;
	return found;
}

// A new entry for k at slot s, the empty slot a probe ended at.
template <typename Key>
FLOOR_INLINE void floor_place(chash_table &t, uint32_t s, Key k)
{
	t.valid_map[s >> 6] |= uint64_t(1) << (s & 63);
	t.occupied_map[s >> 6] |= uint64_t(1) << (s & 63);
	if constexpr (sizeof(Key) == 4)
		t.keys.u32[s] = k;
	else
		t.keys.u64[s] = k;
}

// Inserts keys[0..n), the i-th with floor_value_of(i): a key found gets
// its value overwritten, a new one goes to the empty slot its probe ended
// at.  The table must not fill up.
template <typename Key, bool IsMap, floor_result (*Probe)(const chash_table &, Key)>
FLOOR_INLINE void floor_fill_with(chash_table &t, const uint64_t *keys, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const Key k = Key(keys[i]);
		const floor_result r = Probe(t, k);
		const uint32_t s = uint32_t(r >= 0 ? r : ~r);
		if (r < 0)
			floor_place(t, s, k);
		if constexpr (IsMap) {
			const uint64_t v = floor_value_of(i);
			memcpy(t.values + size_t(s) * 8, &v, 8);
		}
	}
}

// floor-call: the probes the exported functions take, behind a call with
// their arguments (a lookup's removal flag is ignored: no cell removes):
// a lookup compares groups, an insert looks at the home slot first.  It
// checks what such a call on a record it did not make must check before
// it reads a slot (storage, key width, geometry, the key's width, the
// value's size), and nothing else.  What the exported pair costs a caller
// that knows nothing of the table, less the library's own work: no
// tidying, no broken record reported, no table-full log.  floor_avx2.cpp
// defines it for AVX2.
template <typename Key, bool IsMap, typename G>
FLOOR_INLINE int32_t floor_call_out_with(chash_table *t, uint64_t key, void *value)
{
	if (!chash_geometry_ok(t))
		__builtin_trap();
	if (sizeof(Key) == 4 && (key >> 32))
		return CHASH_ABSENT;
	const floor_result r = floor_probe_groups<Key, IsMap, G>(*t, Key(key));
	if (r < 0)
		return CHASH_ABSENT;
	if constexpr (IsMap)
		memcpy(value, t->values + size_t(r) * 8, 8);
	else if (value && t->value_size)
		memcpy(value, t->values + size_t(r) * t->value_size, t->value_size);
	return 0;
}

template <typename Key, typename G>
FLOOR_INLINE int32_t floor_call_out(chash_table *t, uint64_t key, void *value)
{
	if (value && t->value_size == 8)
		return floor_call_out_with<Key, true, G>(t, key, value);
	return floor_call_out_with<Key, false, G>(t, key, value);
}

template <typename Key, bool IsMap, typename G>
FLOOR_INLINE int32_t floor_call_in_with(chash_table *t, uint64_t key, const void *value)
{
	if (!chash_geometry_ok(t))
		__builtin_trap();
	if (sizeof(Key) == 4 && (key >> 32))
		return -CHASH_EINVAL;
	const floor_result r = floor_probe_home<Key, IsMap, G>(*t, Key(key));
	const uint32_t s = uint32_t(r >= 0 ? r : ~r);
	if (r < 0) {
		if (s > t->size_mask)
			return -CHASH_ENOMEM;
		floor_place(*t, s, Key(key));
	}
	if constexpr (IsMap)
		memcpy(t->values + size_t(s) * 8, value, 8);
	else if (value && t->value_size)
		memcpy(t->values + size_t(s) * t->value_size, value, t->value_size);
	return r >= 0;
}

template <typename Key, typename G>
FLOOR_INLINE int32_t floor_call_in(chash_table *t, uint64_t key, const void *value)
{
	if (value && t->value_size == 8)
		return floor_call_in_with<Key, true, G>(t, key, value);
	return floor_call_in_with<Key, false, G>(t, key, value);
}

int32_t floor_avx2_copy_in(chash_table *t, uint64_t key, const void *value);
int32_t floor_avx2_copy_out(chash_table *t, uint64_t key, void *value, bool remove);

#define FLOOR_DEFINE_CALL(isa, G)                                                              \
	__attribute__((noinline)) int32_t floor_##isa##_copy_in(chash_table *t, uint64_t key,   \
								 const void *value)             \
	{                                                                                      \
		if (!t->storage)                                                               \
			return -CHASH_ENOMEM;                                                  \
		if (t->key_size == 8)                                                          \
			return floor_call_in<uint64_t, G<uint64_t>>(t, key, value);            \
		if (t->key_size == 4)                                                          \
			return floor_call_in<uint32_t, G<uint32_t>>(t, key, value);            \
		__builtin_trap();                                                              \
	}                                                                                      \
	__attribute__((noinline)) int32_t floor_##isa##_copy_out(chash_table *t, uint64_t key,  \
								  void *value, bool)            \
	{                                                                                      \
		if (!t->storage)                                                               \
			return CHASH_ABSENT;                                                   \
		if (t->key_size == 8)                                                          \
			return floor_call_out<uint64_t, G<uint64_t>>(t, key, value);           \
		if (t->key_size == 4)                                                          \
			return floor_call_out<uint32_t, G<uint32_t>>(t, key, value);           \
		__builtin_trap();                                                              \
	}

// The probes built apart for their instruction sets, behind plain calls
// that run a whole batch: floor_avx2.cpp and floor_avx512.cpp.
#define FLOOR_DECLARE(isa)                                                                    \
	size_t floor_##isa##_lookups(const chash_table &t, const uint64_t *probe, size_t size, \
				     size_t &cursor, size_t count, uint64_t &sum);             \
	void floor_##isa##_fill(chash_table &t, const uint64_t *keys, size_t n);
FLOOR_DECLARE(avx2)
FLOOR_DECLARE(avx512)

// Defines the two calls above for a group type template G<Key>.
#define FLOOR_DEFINE(isa, G)                                                                   \
	size_t floor_##isa##_lookups(const chash_table &t, const uint64_t *probe, size_t size, \
				     size_t &cursor, size_t count, uint64_t &sum)              \
	{                                                                                      \
		if (t.key_size == 4)                                                           \
			return floor_lookups_with<uint32_t, false,                             \
				floor_probe_groups<uint32_t, false, G<uint32_t>>>(t, probe, size, cursor, count, sum); \
		return floor_lookups_with<uint64_t, true,                                      \
			floor_probe_groups<uint64_t, true, G<uint64_t>>>(t, probe, size, cursor, count, sum); \
	}                                                                                      \
	void floor_##isa##_fill(chash_table &t, const uint64_t *keys, size_t n)                \
	{                                                                                      \
		if (t.key_size == 4)                                                           \
			floor_fill_with<uint32_t, false,                                       \
				floor_probe_groups<uint32_t, false, G<uint32_t>>>(t, keys, n); \
		else                                                                           \
			floor_fill_with<uint64_t, true,                                        \
				floor_probe_groups<uint64_t, true, G<uint64_t>>>(t, keys, n);  \
	}

inline bool floor_avx2_supported()
{
	return __builtin_cpu_supports("avx2");
}

inline bool floor_avx512_supported()
{
	return __builtin_cpu_supports("avx512f");
}

} // namespace bench
