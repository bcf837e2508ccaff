/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The exported insert and lookup, written once for every build of the key
 * compare: instances of the probe of <linux/chash.h>, the window from the
 * key's home slot and, where that does not settle the call, the walk from
 * where it stopped.  Included by lib/chash.cpp (the kernel's build and
 * userspace's baseline one) and by lib/chash_simd.cpp (userspace's AVX2 and
 * AVX-512 builds); each compiles it for its own target.
 *
 * Each key width, and the value sizes 0, 4 and 8, get their own
 * expansions, so that the common tables compare keys of one width and copy
 * values with fixed-size moves.  ValueSize 1 stands for "any other size".
 */
#ifndef ZULCHASH_LIB_CHASH_COPY_H
#define ZULCHASH_LIB_CHASH_COPY_H

#include "services.h"

#include "chash_internal.h"

namespace {

template <uint32_t ValueSize>
inline uint32_t value_size_of(const chash_table *table)
{
	return ValueSize == 1 ? table->value_size : ValueSize;
}

// The calls that end at the home slot are settled in a function that keeps
// few registers; the rest of the window and the walk follow in the
// header's out-of-line walk for the same widths.
template <uint32_t KeySize, uint32_t ValueSize>
__attribute__((noinline)) int32_t copy_in_for(chash_table *table, uint64_t key, const void *value)
{
	const uint32_t value_size = value_size_of<ValueSize>(table);
	const chash_window w = chash_window_scan(table, key, KeySize, value ? value_size : 0);
	if (w.outcome == CHASH_WINDOW_FOUND || w.outcome == CHASH_WINDOW_EMPTY)
		return chash_probe_settle_in(table, w.slot, w.outcome == CHASH_WINDOW_FOUND, key,
					     value, KeySize, value_size);
	return chash_table_walk_in(table, w, key, value, KeySize, ValueSize == 1 ? CHASH_VALUE_SIZE_ANY : ValueSize);
}

template <uint32_t KeySize, uint32_t ValueSize>
__attribute__((noinline)) int32_t copy_out_for(chash_table *table, uint64_t key, void *value,
						bool remove)
{
	const uint32_t value_size = value_size_of<ValueSize>(table);
	const chash_window w = chash_window_scan(table, key, KeySize, value ? value_size : 0);
	if (w.outcome == CHASH_WINDOW_FOUND)
		return chash_probe_settle_out(table, w.slot, value, remove, value_size);
	if (w.outcome == CHASH_WINDOW_EMPTY)
		return CHASH_ABSENT;
	return chash_table_walk_out(table, w, key, value, remove, KeySize,
				    ValueSize == 1 ? CHASH_VALUE_SIZE_ANY : ValueSize);
}

template <uint32_t KeySize>
inline int32_t copy_in_keyed(chash_table *table, uint64_t key, const void *value)
{
	switch (table->value_size) {
	case 0:
		return copy_in_for<KeySize, 0>(table, key, value);
	case 4:
		return copy_in_for<KeySize, 4>(table, key, value);
	case 8:
		return copy_in_for<KeySize, 8>(table, key, value);
	default:
		return copy_in_for<KeySize, 1>(table, key, value);
	}
}

template <uint32_t KeySize>
inline int32_t copy_out_keyed(chash_table *table, uint64_t key, void *value, bool remove)
{
	switch (table->value_size) {
	case 0:
		return copy_out_for<KeySize, 0>(table, key, value, remove);
	case 4:
		return copy_out_for<KeySize, 4>(table, key, value, remove);
	case 8:
		return copy_out_for<KeySize, 8>(table, key, value, remove);
	default:
		return copy_out_for<KeySize, 1>(table, key, value, remove);
	}
}

inline int32_t chash_copy_in(chash_table *table, uint64_t key, const void *value)
{
	if (table->key_size == 4)
		return copy_in_keyed<4>(table, key, value);
	if (table->key_size == 8)
		return copy_in_keyed<8>(table, key, value);
	return chash_copy_other_width(table, -CHASH_ENOMEM);
}

inline int32_t chash_copy_out(chash_table *table, uint64_t key, void *value, bool remove)
{
	if (table->key_size == 4)
		return copy_out_keyed<4>(table, key, value, remove);
	if (table->key_size == 8)
		return copy_out_keyed<8>(table, key, value, remove);
	return chash_copy_other_width(table, CHASH_ABSENT);
}

} // namespace

#endif /* ZULCHASH_LIB_CHASH_COPY_H */
