// SPDX-License-Identifier: GPL-2.0 OR MIT
//
// Userspace only: the exported insert and lookup run the build of the key
// compare that this CPU supports best (AVX-512, AVX2 or baseline x86-64;
// chash_simd_level() of the seam).  The choice is made at the first call
// and kept in a pointer that starts out at the choosing function, so no
// constructor runs and the shared library exports nothing more.  All builds
// leave exactly the same slots, so two threads that race on the first
// call on two different tables may both choose; they choose the same.
// The kernel build has no such choice: lib/chash.cpp defines its exported
// pair directly, with scalar compares.

#ifndef CHASH_NO_SIMD

#include "services.h"

#include <linux/chash.h>

#include "chash_internal.h"

#define CHASH_EXPORT __attribute__((visibility("default")))

namespace {

using copy_in_fn = int32_t(chash_table *, uint64_t, const void *);
using copy_out_fn = int32_t(chash_table *, uint64_t, void *, bool);

int32_t copy_in_first(chash_table *table, uint64_t key, const void *value);
int32_t copy_out_first(chash_table *table, uint64_t key, void *value, bool remove);

copy_in_fn *copy_in_impl = copy_in_first;
copy_out_fn *copy_out_impl = copy_out_first;

void choose()
{
	const int level = chash_simd_level();
	copy_in_fn *in = chash_copy_in_scalar;
	copy_out_fn *out = chash_copy_out_scalar;
	if (level >= 2) {
		in = chash_copy_in_avx512;
		out = chash_copy_out_avx512;
	} else if (level == 1) {
		in = chash_copy_in_avx2;
		out = chash_copy_out_avx2;
	}
	__atomic_store_n(&copy_in_impl, in, __ATOMIC_RELAXED);
	__atomic_store_n(&copy_out_impl, out, __ATOMIC_RELAXED);
}

int32_t copy_in_first(chash_table *table, uint64_t key, const void *value)
{
	choose();
	return __atomic_load_n(&copy_in_impl, __ATOMIC_RELAXED)(table, key, value);
}

int32_t copy_out_first(chash_table *table, uint64_t key, void *value, bool remove)
{
	choose();
	return __atomic_load_n(&copy_out_impl, __ATOMIC_RELAXED)(table, key, value, remove);
}

} // namespace

CHASH_EXPORT int32_t __chash_table_copy_in(chash_table *table, uint64_t key, const void *value)
{
	return __atomic_load_n(&copy_in_impl, __ATOMIC_RELAXED)(table, key, value);
}

CHASH_EXPORT int32_t __chash_table_copy_out(chash_table *table, uint64_t key, void *value,
					    bool remove)
{
	return __atomic_load_n(&copy_out_impl, __ATOMIC_RELAXED)(table, key, value, remove);
}

#endif
