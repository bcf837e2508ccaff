/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * zulchash layer 2, scalar: a group is one key.  The kernel's build and
 * CHASH_NO_SIMD: most walks end within a slot or two of home, where one
 * compare beats building a mask of several.
 */
#ifndef _LINUX_CHASH_GROUP_SCALAR_H
#define _LINUX_CHASH_GROUP_SCALAR_H

#include "slots.h"

#define CHASH_GROUP_BYTES 0 /* one key of either width */

CHASH_FAST uint32_t chash_group_match(const void *at, uint64_t key, uint32_t key_size)
{
	if (key_size == 4)
		return *(const uint32_t *)at == (uint32_t)key;
	return *(const uint64_t *)at == key;
}

#endif /* _LINUX_CHASH_GROUP_SCALAR_H */
