/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/* zulchash layer 2, AVX-512: 64 bytes of keys in one compare. */
#ifndef _LINUX_CHASH_GROUP_AVX512_H
#define _LINUX_CHASH_GROUP_AVX512_H

#include "slots.h"

#include <immintrin.h>

#define CHASH_GROUP_BYTES 64

CHASH_FAST uint32_t chash_group_match(const void *at, uint64_t key, uint32_t key_size)
{
	const __m512i have = _mm512_loadu_si512(at);

	if (key_size == 4)
		return _mm512_cmpeq_epi32_mask(have, _mm512_set1_epi32((int)(uint32_t)key));
	return _mm512_cmpeq_epi64_mask(have, _mm512_set1_epi64((long long)key));
}

#endif /* _LINUX_CHASH_GROUP_AVX512_H */
