// The floor-simd lookup (floor.h), in a file of its own because it is
// built for AVX-512.  Only C headers and file-local functions here, so
// that nothing built for AVX-512 can stand in for code that runs
// everywhere; it runs only where floor_simd_supported().
#include "floor.h"

#include <immintrin.h>

namespace bench {
namespace {

template <typename Key>
bool find(const chash_table &t, Key k)
{
	constexpr uint32_t lanes = 64 / sizeof(Key);
	const uint32_t home = floor_home(t, k);
	uint64_t valid;
	uint32_t run;

	// The 8-byte load from the home slot's byte must stay in the bitmap.
	if (home + 64 > t.size_mask + 1)
		return floor_walk(t, home, k);
	memcpy(&valid, reinterpret_cast<const uint8_t *>(t.valid_map) + home / 8, 8);
	valid >>= home % 8;
	run = ~valid ? uint32_t(__builtin_ctzll(~valid)) : 64;
	const uint32_t on = run >= lanes ? (1u << lanes) - 1 : (1u << run) - 1;
	uint32_t hit;
	if constexpr (sizeof(Key) == 4)
		hit = _mm512_mask_cmpeq_epi32_mask(__mmask16(on),
			_mm512_maskz_loadu_epi32(__mmask16(on), t.keys.u32 + home),
			_mm512_set1_epi32(int(k)));
	else
		hit = _mm512_mask_cmpeq_epi64_mask(__mmask8(on),
			_mm512_maskz_loadu_epi64(__mmask8(on), t.keys.u64 + home),
			_mm512_set1_epi64((long long)k));
	if (hit)
		return true;
	if (run < lanes)
		return false;
	return floor_walk(t, (home + lanes) & t.size_mask, k);
}

template <typename Key>
size_t lookups(const chash_table &t, const uint64_t *probe, size_t size, size_t &cursor,
	       size_t count)
{
	size_t found = 0;
	for (size_t b = 0; b < count; b++) {
		found += find(t, Key(probe[cursor]));
		if (++cursor == size)
			cursor = 0;
	}
	return found;
}

} // namespace

size_t floor_simd_lookups(const chash_table &t, const uint64_t *probe, size_t size,
			  size_t &cursor, size_t count)
{
	if (t.key_size == 4)
		return lookups<uint32_t>(t, probe, size, cursor, count);
	return lookups<uint64_t>(t, probe, size, cursor, count);
}

} // namespace bench
