/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * zulchash layer 3: the width table.  The one list of key widths that every
 * per-width instance is generated from: the walks each includer emits, the
 * library's builds of its insert and lookup, and their dispatch.  A value's
 * size is read from the record where it is not a constant of the caller's:
 * a copy of 4 or 8 bytes is a single move either way.
 */
#ifndef _LINUX_CHASH_WIDTHS_H
#define _LINUX_CHASH_WIDTHS_H

#include "group.h"

/* X(key_size) for each key width a table may have. */
#define CHASH_FOR_EACH_KEY_SIZE(X) X(4) X(8)

/* Whether @key_size is one of them. */
CHASH_FAST bool chash_key_size_ok(uint32_t key_size)
{
#define CHASH_KEY_SIZE_IS(width) key_size == (width) ||
	return CHASH_FOR_EACH_KEY_SIZE(CHASH_KEY_SIZE_IS) false;
#undef CHASH_KEY_SIZE_IS
}

#endif /* _LINUX_CHASH_WIDTHS_H */
