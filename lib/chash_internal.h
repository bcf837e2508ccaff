/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The table's internal routines.  Userspace's builds of the exported
 * insert and lookup, one per key compare: baseline x86-64 (lib/chash.cpp),
 * AVX2 and AVX-512 (lib/chash_simd.cpp); lib/chash_dispatch.cpp exports the
 * one the CPU runs.  None of them is exported from the shared library or
 * the module.
 */
#ifndef ZULCHASH_LIB_CHASH_INTERNAL_H
#define ZULCHASH_LIB_CHASH_INTERNAL_H

#include "services.h"

/* X(name, level): the builds, by the chash_simd_level() each needs. */
#define CHASH_FOR_EACH_BUILD(X) X(sse2, 0) X(avx2, 1) X(avx512, 2)

/*
 * What runs while the dynamic loader relocates the program (the resolvers
 * of the exported pair and the seam's chash_simd_level()): before any
 * sanitizer's runtime is up, so not instrumented by it.
 */
#define CHASH_EARLY __attribute__((no_sanitize("address", "undefined")))

CHASH_C_BEGIN
/*
 * A record with storage whose key width or geometry is broken stops here
 * (lib/chash.cpp), before any slot is read.  It never returns; declared
 * with a result, so that the calls to it are tail calls: a call that
 * returned would cost the functions that make it a frame (with AVX, one
 * aligned to 32 bytes) on every call.
 */
__attribute__((__cold__)) int32_t chash_broken_record(const struct chash_table *table);

#define CHASH_DECLARE_BUILD(name, level)                                            \
	int32_t chash_copy_in_##name(struct chash_table *table, uint64_t key,       \
				     const void *value);                             \
	int32_t chash_copy_out_##name(struct chash_table *table, uint64_t key, void *value, \
				      bool remove);
CHASH_FOR_EACH_BUILD(CHASH_DECLARE_BUILD)
#undef CHASH_DECLARE_BUILD
CHASH_C_END

#endif /* ZULCHASH_LIB_CHASH_INTERNAL_H */
