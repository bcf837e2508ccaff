/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The table's internal routines.  None is exported from the shared library
 * or the kernel module.
 */
#ifndef ZULCHASH_LIB_CHASH_INTERNAL_H
#define ZULCHASH_LIB_CHASH_INTERNAL_H

#include "services.h"

#ifdef __cplusplus
extern "C" {
#endif
/*
 * A call on a record whose key width is neither 4 nor 8: @no_storage for a
 * record with no storage; a broken record stops.
 */
int32_t chash_copy_other_width(const struct chash_table *table, int32_t no_storage);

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
