/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * zulchash layer 2, SSE2 (baseline x86-64): 32 bytes of keys as two
 * 128-bit compares, as the AVX2 group compares them in one.
 */
#ifndef _LINUX_CHASH_GROUP_SSE2_H
#define _LINUX_CHASH_GROUP_SSE2_H

#include "slots.h"

#include <emmintrin.h>

#define CHASH_GROUP_BYTES 32

/*
 * SSE2 compares 32-bit lanes.  Eight 4-byte keys: the two compares'
 * answers packed twice (with signed saturation, which keeps 0 and -1) to a
 * byte a key, zero above them, for one byte mask.  Four 8-byte keys: the
 * two halves of each compared, then packed so that each key's two results
 * share one 32-bit lane, all ones where both matched.
 */
CHASH_FAST uint32_t chash_group_match(const void *at, uint64_t key, uint32_t key_size)
{
	const __m128i lo = _mm_loadu_si128((const __m128i *)at);
	const __m128i hi = _mm_loadu_si128((const __m128i *)at + 1);
	__m128i want;

	if (key_size == 4) {
		want = _mm_set1_epi32((int)(uint32_t)key);
		return (uint32_t)_mm_movemask_epi8(_mm_packs_epi16(
			_mm_packs_epi32(_mm_cmpeq_epi32(lo, want), _mm_cmpeq_epi32(hi, want)),
			_mm_setzero_si128()));
	}
	want = _mm_set1_epi64x((long long)key);
	return (uint32_t)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(
		_mm_packs_epi32(_mm_cmpeq_epi32(lo, want), _mm_cmpeq_epi32(hi, want)),
		_mm_set1_epi32(-1))));
}

#endif /* _LINUX_CHASH_GROUP_SSE2_H */
