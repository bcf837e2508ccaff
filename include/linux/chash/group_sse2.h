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

CHASH_FAST uint32_t chash_group_match_half(const void *at, uint64_t key, uint32_t key_size)
{
	const __m128i have = _mm_loadu_si128((const __m128i *)at);
	__m128i eq;

	if (key_size == 4)
		return (uint32_t)_mm_movemask_ps(_mm_castsi128_ps(
			_mm_cmpeq_epi32(have, _mm_set1_epi32((int)(uint32_t)key))));
	/* SSE2 compares 32-bit lanes: a key matches where both halves do. */
	eq = _mm_cmpeq_epi32(have, _mm_set1_epi64x((long long)key));
	eq = _mm_and_si128(eq, _mm_shuffle_epi32(eq, _MM_SHUFFLE(2, 3, 0, 1)));
	return (uint32_t)_mm_movemask_pd(_mm_castsi128_pd(eq));
}

CHASH_FAST uint32_t chash_group_match(const void *at, uint64_t key, uint32_t key_size)
{
	return chash_group_match_half(at, key, key_size) |
	       chash_group_match_half((const uint8_t *)at + 16, key, key_size) << (16 / key_size);
}

#endif /* _LINUX_CHASH_GROUP_SSE2_H */
