// SPDX-License-Identifier: GPL-2.0 OR MIT
//
// Userspace only: the exported insert and lookup are the build of the key
// compare that this CPU runs best (AVX-512, AVX2 or baseline x86-64,
// chash_simd_level() of the seam), chosen once by the dynamic loader when
// it loads the library (a GNU indirect function): a call reaches that
// build directly, with no pointer of the library's to load on the way.
// The kernel build has no such choice: lib/chash.cpp defines its exported
// pair directly, with scalar compares.

#ifndef CHASH_NO_SIMD

#include "chash_internal.h"

#define CHASH_EXPORT __attribute__((visibility("default")))

namespace {

using copy_in_fn = int32_t(chash_table *, uint64_t, const void *);
using copy_out_fn = int32_t(chash_table *, uint64_t, void *, bool);

} // namespace

extern "C" {

// Resolvers run before the program's constructors: the seam's
// chash_simd_level() initialises what it reads of the CPU itself.
#define CHASH_RESOLVER(op)                                                    \
	__attribute__((used)) CHASH_EARLY op##_fn *chash_resolve_##op(void)        \
	{                                                                     \
		const int level = chash_simd_level();                         \
		op##_fn *best = chash_##op##_sse2;                            \
		CHASH_FOR_EACH_BUILD(CHASH_PICK_##op)                         \
		return best;                                                  \
	}
#define CHASH_PICK_copy_in(name, need)                                        \
	if (level >= need)                                                    \
		best = chash_copy_in_##name;
#define CHASH_PICK_copy_out(name, need)                                       \
	if (level >= need)                                                    \
		best = chash_copy_out_##name;
CHASH_RESOLVER(copy_in)
CHASH_RESOLVER(copy_out)

CHASH_EXPORT int32_t __chash_table_copy_in(chash_table *table, uint64_t key, const void *value)
	__attribute__((ifunc("chash_resolve_copy_in")));
CHASH_EXPORT int32_t __chash_table_copy_out(chash_table *table, uint64_t key, void *value,
					    bool remove)
	__attribute__((ifunc("chash_resolve_copy_out")));

} // extern "C"

#endif
