// SPDX-License-Identifier: GPL-2.0 OR MIT
//
// The closed hash table's library side: storage, and the exported insert
// and lookup as instances of the probe of <linux/chash.h>.
//
// Freestanding C++: it is compiled both into the userspace libraries and into
// the kernel module, so it uses no library beyond <stddef.h>/<stdint.h>, no
// exceptions, RTTI, static constructors or floating point, and reaches every
// kernel service through lib/services.h.

#include "services.h"

#include "chash_copy.h"
#include "chash_internal.h"

#ifndef CHASH_OWN_BUILD
#error "the table's own sources are built with ZULCHASH_LIBRARY (or in the kernel)"
#endif

#define CHASH_EXPORT __attribute__((visibility("default")))

static_assert(sizeof(size_t) == 8, "64-bit targets only");

CHASH_EXPORT int32_t chash_table_alloc(chash_table *table, uint8_t bits,
				       uint8_t key_size, uint32_t value_size,
				       gfp_t gfp_mask)
{
	if (bits > 31 || !chash_key_size_ok(key_size))
		return -CHASH_EINVAL;

	const chash_layout l = chash_table_layout(bits, key_size, value_size);

	// 8 * words bytes must fit in 64 bits.
	if (l.words >= uint64_t(1) << 61) {
		table->storage = nullptr;
		return -CHASH_ENOMEM;
	}
	uint64_t *block = static_cast<uint64_t *>(chash_kzalloc(size_t(l.words * 8), gfp_mask));
	table->storage = block;
	if (!block)
		return -CHASH_ENOMEM;

	chash_table_point(table, bits, key_size, value_size, block);
	return 0;
}

// The record keeps no pointer to the block it gave back: a second free, or
// any call on the record, sees a table with no storage.
CHASH_EXPORT void chash_table_free(chash_table *table)
{
	chash_kfree(table->storage);
	table->storage = nullptr;
}

int32_t chash_broken_record(const chash_table *table)
{
	CHASH_BUG_ON(!chash_key_size_ok(table->key_size) || !chash_geometry_ok(table));
	__builtin_unreachable();
}

#if defined(__KERNEL__) || defined(CHASH_NO_SIMD)
// One build of the key compare: the kernel's scalar one.
CHASH_EXPORT int32_t __chash_table_copy_in(chash_table *table, uint64_t key,
					   const void *value)
{
	return chash_copy_in(table, key, value);
}

CHASH_EXPORT int32_t __chash_table_copy_out(chash_table *table, uint64_t key,
					    void *value, bool remove)
{
	return chash_copy_out(table, key, value, remove);
}
#else
// Userspace chooses its key compare once, at load (lib/chash_dispatch.cpp);
// this is the build for baseline x86-64.
int32_t chash_copy_in_sse2(chash_table *table, uint64_t key, const void *value)
{
	return chash_copy_in(table, key, value);
}

int32_t chash_copy_out_sse2(chash_table *table, uint64_t key, void *value, bool remove)
{
	return chash_copy_out(table, key, value, remove);
}
#endif
