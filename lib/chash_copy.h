/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The exported insert and lookup, written once for every build of the key
 * compare: the record checked once, then the probe of <linux/chash.h> for
 * the record's key width, one instance per width of the width table.
 * Included by lib/chash.cpp (the kernel's build and userspace's baseline
 * one) and by lib/chash_simd.cpp (userspace's AVX2 and AVX-512 builds);
 * each compiles it for its own target.
 */
#ifndef ZULCHASH_LIB_CHASH_COPY_H
#define ZULCHASH_LIB_CHASH_COPY_H

#include "services.h"

namespace {

// A record with storage whose geometry or key width is broken stops here,
// before any slot is read.
inline void check_record(const chash_table *table)
{
	chash_table_check(table);
}

template <uint32_t KeySize>
int32_t copy_in_for(chash_table *table, uint64_t key, const void *value)
{
	if (!chash_key_fits(key, KeySize))
		return -CHASH_EINVAL;
	const int32_t r = chash_probe_copy_in(table, chash_key_hash(key, KeySize, table->bits),
					      key, value, KeySize, table->value_size);
	if (__builtin_expect(r == -CHASH_ENOMEM, 0))
		chash_log_error("Hash table overflow");
	return r;
}

template <uint32_t KeySize>
int32_t copy_out_for(chash_table *table, uint64_t key, void *value, bool remove)
{
	if (!chash_key_fits(key, KeySize))
		return CHASH_ABSENT;
	return chash_probe_copy_out(table, chash_key_hash(key, KeySize, table->bits), key, value,
				    remove, KeySize, table->value_size);
}

inline int32_t chash_copy_in(chash_table *table, uint64_t key, const void *value)
{
	if (!chash_table_has_storage(table))
		return -CHASH_ENOMEM;
	check_record(table);
#define CHASH_COPY_IN_FOR(ks)                                                \
	if (table->key_size == ks)                                           \
		return copy_in_for<ks>(table, key, value);
	CHASH_FOR_EACH_KEY_SIZE(CHASH_COPY_IN_FOR)
#undef CHASH_COPY_IN_FOR
	__builtin_unreachable();
}

inline int32_t chash_copy_out(chash_table *table, uint64_t key, void *value, bool remove)
{
	if (!chash_table_has_storage(table))
		return CHASH_ABSENT;
	check_record(table);
#define CHASH_COPY_OUT_FOR(ks)                                               \
	if (table->key_size == ks)                                           \
		return copy_out_for<ks>(table, key, value, remove);
	CHASH_FOR_EACH_KEY_SIZE(CHASH_COPY_OUT_FOR)
#undef CHASH_COPY_OUT_FOR
	__builtin_unreachable();
}

} // namespace

#endif /* ZULCHASH_LIB_CHASH_COPY_H */
