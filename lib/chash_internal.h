/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The table's two internal routines.  They are not exported from the shared
 * library or the kernel module; the unit tests reach them through the
 * static library to pin the probe and the invariant traps, and the kernel
 * death test through a private copy of the table.
 */
#ifndef ZULCHASH_LIB_CHASH_INTERNAL_H
#define ZULCHASH_LIB_CHASH_INTERNAL_H

#include <linux/chash.h>

#ifdef __cplusplus
extern "C" {
#endif
/*
 * Searches for @key from the slot @iter is set on (its home slot).
 * Returns 0 with @iter on the entry, or -EINVAL with @iter on the slot
 * where @key would be inserted (-1 if none).  Moves entries and clears
 * tombstones on the way.
 */
int32_t chash_table_find(struct chash_iter *iter, uint64_t key, bool for_removal);

/* Moves the live entry at @src to @dst; @src becomes a tombstone. */
void chash_iter_relocate(struct chash_iter *dst, struct chash_iter *src);
#ifdef __cplusplus
}
#endif

#endif /* ZULCHASH_LIB_CHASH_INTERNAL_H */
