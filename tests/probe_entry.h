/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The probe and the relocation on their own (probe_entry.cpp), so that the
 * tests can pin them and their invariant traps.  Valid C, for the kernel's
 * death test too.  It brings the table's seam, trap and <linux/chash.h>.
 *
 * chash_table_find() searches for @key from the slot @iter is set on (its
 * home slot).  Returns 0 with @iter on the entry, or -EINVAL with @iter on
 * the slot where @key would be inserted (-1 if none).  Moves entries and
 * clears tombstones on the way.
 *
 * chash_iter_relocate() moves the live entry at @src to @dst, which may be
 * in another table of the same widths; @src becomes a tombstone.
 */
#ifndef ZULCHASH_TESTS_PROBE_ENTRY_H
#define ZULCHASH_TESTS_PROBE_ENTRY_H

#include "../lib/services.h"

#ifdef __cplusplus
extern "C" {
#endif
int32_t chash_table_find(struct chash_iter *iter, uint64_t key, bool for_removal);
void chash_iter_relocate(struct chash_iter *dst, struct chash_iter *src);
#ifdef __cplusplus
}
#endif

#endif /* ZULCHASH_TESTS_PROBE_ENTRY_H */
