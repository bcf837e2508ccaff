/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/* zulchash layer 2, AVX2: 32 bytes of keys in one compare. */
#ifndef _LINUX_CHASH_GROUP_AVX2_H
#define _LINUX_CHASH_GROUP_AVX2_H

#include "slots.h"

#include <immintrin.h>

#define CHASH_GROUP_BYTES 32

CHASH_FAST uint32_t chash_group_match(const void *at, uint64_t key, uint32_t key_size)
{
	const __m256i have = _mm256_loadu_si256((const __m256i *)at);

	if (key_size == 4)
		return (uint32_t)_mm256_movemask_ps(_mm256_castsi256_ps(
			_mm256_cmpeq_epi32(have, _mm256_set1_epi32((int)(uint32_t)key))));
	return (uint32_t)_mm256_movemask_pd(_mm256_castsi256_pd(
		_mm256_cmpeq_epi64(have, _mm256_set1_epi64x((long long)key))));
}

#endif /* _LINUX_CHASH_GROUP_AVX2_H */
