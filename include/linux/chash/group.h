/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * zulchash layer 2: the key group, one file per instruction set behind one
 * interface, chosen by the platform layer:
 *
 *   CHASH_GROUP_BYTES        the bytes of keys one compare reads (0: one key)
 *   chash_group_match(at, key, key_size)
 *                            bit i set where the i-th key of the whole group
 *                            at @at equals @key; the caller has proven the
 *                            group lies inside the key array
 *   chash_group_lanes(key_size, once)
 *                            the keys of a group; 1 for a reader beside a
 *                            writer, whose key loads are single accesses
 */
#ifndef _LINUX_CHASH_GROUP_H
#define _LINUX_CHASH_GROUP_H

#include "slots.h"

#if defined(CHASH_GROUP_AVX512)
#include "group_avx512.h"
#elif defined(CHASH_GROUP_AVX2)
#include "group_avx2.h"
#elif defined(CHASH_GROUP_SSE2)
#include "group_sse2.h"
#else
#include "group_scalar.h"
#endif

CHASH_FAST uint32_t chash_group_lanes(uint32_t key_size, bool once)
{
	return once || CHASH_GROUP_BYTES == 0 ? 1 : CHASH_GROUP_BYTES / key_size;
}

#endif /* _LINUX_CHASH_GROUP_H */
