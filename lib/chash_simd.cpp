// SPDX-License-Identifier: GPL-2.0 OR MIT
//
// Userspace only: the exported insert and lookup built for one SIMD level
// of the key compare.  Compiled twice, with CHASH_SIMD=1 and -mavx2, and
// with CHASH_SIMD=2 and -mavx512f; lib/chash_dispatch.cpp exports the build
// that the CPU runs.  The table's other sources stay baseline x86-64.

#ifndef CHASH_NO_SIMD

#include "chash_copy.h"
#include "chash_internal.h"

#if CHASH_SIMD == 2
#ifndef CHASH_GROUP_AVX512
#error "the AVX-512 build must be compiled with -mavx512f"
#endif
#define CHASH_SIMD_FN(name) name##_avx512
#elif CHASH_SIMD == 1
#ifndef CHASH_GROUP_AVX2
#error "the AVX2 build must be compiled with -mavx2 and without AVX-512"
#endif
#define CHASH_SIMD_FN(name) name##_avx2
#else
#error "CHASH_SIMD names the build: 1 for AVX2, 2 for AVX-512"
#endif

int32_t CHASH_SIMD_FN(chash_copy_in)(chash_table *table, uint64_t key, const void *value)
{
	return chash_copy_in(table, key, value);
}

int32_t CHASH_SIMD_FN(chash_copy_out)(chash_table *table, uint64_t key, void *value, bool remove)
{
	return chash_copy_out(table, key, value, remove);
}

#endif
