// The floor of zulchash's layout: the least a lookup or an insert can cost
// in a table laid out as zulchash's block is (valid bitmap, then keys, then
// values, each array apart, no tag bytes), with zulchash's hash and linear
// probing, and nothing else.
//
// The two probes below are not usable tables.  They check nothing, never
// meet a tombstone (so they have no churn cells) and tidy nothing: they
// walk from the home slot over live slots to the key or the first slot
// that is not live.  zulchash does all of that and more (its checks, its
// tombstones, the slots it must end in), so a cell where the floor is
// already far behind a peer is lost to the layout, not to the code.
//   floor-loop  one slot at a time, as a C programmer would write it
//   floor-simd  the live run from one 8-byte load of the valid map, its
//               first 8 (8-byte) or 16 (4-byte) keys compared at once
//               with AVX-512 (lookups only; built in floor_simd.cpp and
//               run where the CPU has AVX-512)
// The adapters are in maps.h; this file has what floor_simd.cpp shares.
#pragma once

#include <linux/chash.h>

// Plain C headers only, and file-local helpers: floor_simd.cpp, built for
// AVX-512, includes this file too, and no function it compiles may be the
// one the linker keeps for the rest of the benchmark.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace bench {

template <typename Key>
static inline uint32_t floor_home(const chash_table &t, Key k)
{
	return chash_key_hash(k, sizeof(Key), t.bits);
}

static inline bool floor_live(const chash_table &t, uint32_t s)
{
	return (t.valid_map[s >> 6] >> (s & 63)) & 1;
}

template <typename Key>
static inline Key floor_key(const chash_table &t, uint32_t s)
{
	if constexpr (sizeof(Key) == 4)
		return Key(t.keys.u32[s]);
	else
		return Key(t.keys.u64[s]);
}

// The slot-by-slot walk from slot s on: is the key in the live run?
template <typename Key>
static inline bool floor_walk(const chash_table &t, uint32_t s, Key k)
{
	for (; floor_live(t, s); s = (s + 1) & t.size_mask)
		if (floor_key<Key>(t, s) == k)
			return true;
	return false;
}

// floor_simd.cpp, the one file built for AVX-512: how many of the count
// keys from probe[cursor] on (wrapping at size) are in the table, cursor
// left after them.  The loop of run() with the AVX-512 lookup inlined.
size_t floor_simd_lookups(const chash_table &t, const uint64_t *probe, size_t size,
			  size_t &cursor, size_t count);

inline bool floor_simd_supported()
{
	return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

} // namespace bench
