/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The table's internal routines.  They are not exported from the shared
 * library or the kernel module; the unit tests reach the probe and the
 * relocation through the static library to pin them and the invariant
 * traps, and the kernel death test through a private copy of the table.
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

/*
 * __chash_table_copy_in() and __chash_table_copy_out() from where the
 * header's window stopped undecided: the first @walked slots from the key's
 * home slot are live and do not hold it (0 to start at home).
 */
int32_t chash_table_walk_in(struct chash_table *table, uint64_t key, const void *value,
			    uint32_t walked);
int32_t chash_table_walk_out(struct chash_table *table, uint64_t key, void *value, bool remove,
			     uint32_t walked);

#if !defined(__KERNEL__) && !defined(CHASH_NO_SIMD)
/*
 * Userspace's builds of the exported pair, one per key compare: baseline
 * (lib/chash.cpp), AVX2 and AVX-512 (lib/chash_simd.cpp).
 */
int32_t chash_copy_in_scalar(struct chash_table *table, uint64_t key, const void *value);
int32_t chash_copy_out_scalar(struct chash_table *table, uint64_t key, void *value, bool remove);
int32_t chash_copy_in_avx2(struct chash_table *table, uint64_t key, const void *value);
int32_t chash_copy_out_avx2(struct chash_table *table, uint64_t key, void *value, bool remove);
int32_t chash_copy_in_avx512(struct chash_table *table, uint64_t key, const void *value);
int32_t chash_copy_out_avx512(struct chash_table *table, uint64_t key, void *value, bool remove);
#endif
#ifdef __cplusplus
}
#endif

#endif /* ZULCHASH_LIB_CHASH_INTERNAL_H */
