/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The exported insert and lookup, written once for every build of the key
 * compare: the header's read-only window (<linux/chash.h>), and where that
 * does not settle the call, the exact walk of lib/chash.cpp from where the
 * window stopped.  Included by lib/chash.cpp (the kernel's build and
 * userspace's baseline one) and by lib/chash_simd.cpp (userspace's AVX2 and
 * AVX-512 builds); each compiles it for its own target.
 *
 * Each key width, and the value sizes 0, 4 and 8, get their own
 * expansions, so that the common tables compare keys of one width and copy
 * values with fixed-size moves.
 */
#ifndef ZULCHASH_LIB_CHASH_COPY_H
#define ZULCHASH_LIB_CHASH_COPY_H

#include "services.h"

#include <linux/chash.h>

#include "chash_internal.h"

namespace {

// One geometry per function.  The calls that end at the home slot are
// settled in a function that keeps few registers; the rest of the window
// and the walk follow in another.  ValueSize 1 stands for "any other size".
template <typename Key, uint32_t ValueSize>
__attribute__((noinline)) int32_t copy_in_rest(chash_table *table, uint64_t key, const void *value)
{
	const uint32_t value_size = ValueSize == 1 ? table->value_size : ValueSize;
	const chash_window w = chash_table_window_run(table, key, 1, sizeof(Key));
	if (w.outcome != CHASH_WINDOW_WALK)
		return chash_table_settle_in(table, w, key, value, value_size);
	return chash_table_walk_in(table, key, value, uint32_t(w.slot));
}

template <typename Key, uint32_t ValueSize>
__attribute__((noinline)) int32_t copy_out_rest(chash_table *table, uint64_t key, void *value,
						 bool remove)
{
	const uint32_t value_size = ValueSize == 1 ? table->value_size : ValueSize;
	const chash_window w = chash_table_window_run(table, key, 1, sizeof(Key));
	if (w.outcome != CHASH_WINDOW_WALK)
		return chash_table_settle_out(table, w, value, remove, value_size);
	return chash_table_walk_out(table, key, value, remove, uint32_t(w.slot));
}

template <typename Key, uint32_t ValueSize>
__attribute__((noinline)) int32_t copy_in_for(chash_table *table, uint64_t key, const void *value)
{
	const uint32_t value_size = ValueSize == 1 ? table->value_size : ValueSize;
	const chash_window w = chash_table_window_home(table, key, sizeof(Key),
						       value ? value_size : 0);
	if (w.outcome != CHASH_WINDOW_WALK)
		return chash_table_settle_in(table, w, key, value, value_size);
	if (w.slot == 0) // a tombstone at home, or a key too wide
		return chash_table_walk_in(table, key, value, 0);
	return copy_in_rest<Key, ValueSize>(table, key, value);
}

template <typename Key, uint32_t ValueSize>
__attribute__((noinline)) int32_t copy_out_for(chash_table *table, uint64_t key, void *value,
						bool remove)
{
	const uint32_t value_size = ValueSize == 1 ? table->value_size : ValueSize;
	const chash_window w = chash_table_window_home(table, key, sizeof(Key),
						       value ? value_size : 0);
	if (w.outcome != CHASH_WINDOW_WALK)
		return chash_table_settle_out(table, w, value, remove, value_size);
	if (w.slot == 0)
		return chash_table_walk_out(table, key, value, remove, 0);
	return copy_out_rest<Key, ValueSize>(table, key, value, remove);
}

template <typename Key>
inline int32_t copy_in_keyed(chash_table *table, uint64_t key, const void *value)
{
	switch (table->value_size) {
	case 0:
		return copy_in_for<Key, 0>(table, key, value);
	case 4:
		return copy_in_for<Key, 4>(table, key, value);
	case 8:
		return copy_in_for<Key, 8>(table, key, value);
	default:
		return copy_in_for<Key, 1>(table, key, value);
	}
}

template <typename Key>
inline int32_t copy_out_keyed(chash_table *table, uint64_t key, void *value, bool remove)
{
	switch (table->value_size) {
	case 0:
		return copy_out_for<Key, 0>(table, key, value, remove);
	case 4:
		return copy_out_for<Key, 4>(table, key, value, remove);
	case 8:
		return copy_out_for<Key, 8>(table, key, value, remove);
	default:
		return copy_out_for<Key, 1>(table, key, value, remove);
	}
}

// A key width other than 4 or 8 goes to the walk, which stops on it
// before any slot is read.
inline int32_t chash_copy_in(chash_table *table, uint64_t key, const void *value)
{
	if (table->key_size == 4)
		return copy_in_keyed<uint32_t>(table, key, value);
	if (table->key_size == 8)
		return copy_in_keyed<uint64_t>(table, key, value);
	return chash_table_walk_in(table, key, value, 0);
}

inline int32_t chash_copy_out(chash_table *table, uint64_t key, void *value, bool remove)
{
	if (table->key_size == 4)
		return copy_out_keyed<uint32_t>(table, key, value, remove);
	if (table->key_size == 8)
		return copy_out_keyed<uint64_t>(table, key, value, remove);
	return chash_table_walk_out(table, key, value, remove, 0);
}

} // namespace

#endif /* ZULCHASH_LIB_CHASH_COPY_H */
