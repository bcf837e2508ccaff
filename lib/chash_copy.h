/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The exported insert and lookup, written once for every build of the key
 * compare: the record checked once, then the probe of <linux/chash.h> for
 * the record's key width, one instance per width of the width table.
 * Included by lib/chash.cpp (the kernel's build and userspace's baseline
 * one) and by lib/chash_simd.cpp (userspace's AVX2 and AVX-512 builds);
 * each compiles it for its own target.
 *
 * Where keys are compared a group at a time, the function for a key width
 * settles the commonest case itself (a lookup's match in the first group,
 * an insert into an empty home slot) with few registers, and hands the
 * others on in a tail call: to the rest of the first step, and from there
 * to the walk, which takes that step again.  In the kernel's scalar build
 * the function for a key width takes the whole first step.
 */
#ifndef ZULCHASH_LIB_CHASH_COPY_H
#define ZULCHASH_LIB_CHASH_COPY_H

#include "services.h"

#include "chash_internal.h"

namespace {

// A value into or out of a slot.  Sizes other than 0, 4 and 8 take a call
// to memcpy: those go on in the rest of the call, out of line.
inline bool value_size_inline(uint32_t value_size)
{
	return value_size == 0 || value_size == 4 || value_size == 8;
}

// The calls that the first step does not settle go on out of line, in the
// writer's walk from the home slot: it takes that step again (the step
// writes nothing) where handing on the cursor and the step's stop would
// keep registers busy in every call.
template <uint32_t KeySize>
CHASH_FAST int32_t walk_from_home(chash_table *table, uint64_t key, bool insert, bool remove,
				  uint32_t *slot)
{
	const uint32_t home = chash_key_hash(key, KeySize, table->bits);
	const chash_cursor c = chash_cursor_at(table, home);
	const chash_stop s = chash_stop_at(CHASH_STOP_ON, home);

	if (insert)
		return chash_probe_insert_on(table, c, s, key, KeySize, slot);
	*slot = uint32_t(chash_probe_find_on(table, c, s, key, remove, KeySize));
	return int32_t(*slot);
}

template <uint32_t KeySize>
__attribute__((noinline)) int32_t copy_in_rest(chash_table *table, uint64_t key, const void *value)
{
	uint32_t slot;
	const int32_t r = walk_from_home<KeySize>(table, key, true, false, &slot);

	if (r == -CHASH_ENOMEM) {
		chash_log_error("Hash table overflow");
	} else if (value) {
		// Only the bytes that differ: a key put back into its own
		// tombstone, or assigned its own value, stores nothing.
		chash_value_update(chash_slot_value(table, slot, table->value_size), value,
				   table->value_size);
	}
	return r;
}

// The first step from @key's home slot, with *@c on it and the value's
// line prefetched when one is copied: an insert's (a run that ends within
// three groups), or three groups, or, in the kernel's build, the run's
// keys one at a time to the end of the bits read; near the table's end
// nothing, and the rest of the call walks on from there.
template <uint32_t KeySize, bool Insert>
CHASH_FAST chash_stop first_step(chash_table *table, chash_cursor *c, uint64_t key,
				 const void *value)
{
	const uint32_t home = chash_key_hash(key, KeySize, table->bits);

	*c = chash_cursor_at(table, home);
	if (value)
		__builtin_prefetch(chash_slot_value(table, home, table->value_size));
	if (Insert)
		return chash_insert_first_step(table, c, key, KeySize);
	if (chash_step_grouped(table, home, KeySize, false))
		return chash_step_groups(table, c, key, KeySize, true);
	if (chash_group_lanes(KeySize, false) == 1)
		return chash_step_keys(table, c, key, KeySize, false);
	return chash_stop_at(CHASH_STOP_ON, home);
}

// The end of an insert whose first step stopped at @s, found or empty, for
// a value size copied inline.
template <uint32_t KeySize>
CHASH_FAST int32_t copy_in_settle(chash_table *table, chash_stop s, uint64_t key,
				  const void *value, uint32_t value_size)
{
	if (s.kind == CHASH_STOP_EMPTY) {
		chash_settle_new(table, s.slot, key, KeySize);
		if (value)
			chash_value_store(chash_slot_value(table, s.slot, value_size), value, value_size);
	} else if (value) {
		chash_value_update(chash_slot_value(table, s.slot, value_size), value, value_size);
	}
	return s.kind == CHASH_STOP_FOUND;
}

// An insert settled by its first step, in the kernel's build.
template <uint32_t KeySize>
CHASH_FAST int32_t copy_in_step(chash_table *table, uint64_t key, const void *value)
{
	const uint32_t value_size = table->value_size;
	chash_cursor c;
	const chash_stop s = first_step<KeySize, true>(table, &c, key, value);
	if (__builtin_expect(s.kind > CHASH_STOP_EMPTY || !value_size_inline(value_size), 0))
		return copy_in_rest<KeySize>(table, key, value);
	return copy_in_settle<KeySize>(table, s, key, value, value_size);
}

// An insert into a home slot that is live, or a tombstone, from its first
// step.
template <uint32_t KeySize>
__attribute__((noinline)) int32_t copy_in_live(chash_table *table, uint64_t key, const void *value)
{
	return copy_in_step<KeySize>(table, key, value);
}

// Where groups are compared, an empty home slot, where most inserts into a
// filling table land, is settled here with the few registers that needs;
// everything else is handed on in a tail call.
template <uint32_t KeySize>
__attribute__((noinline)) int32_t copy_in_for(chash_table *table, uint64_t key, const void *value)
{
	if (!chash_key_fits(key, KeySize))
		return -CHASH_EINVAL;
	if (chash_group_lanes(KeySize, false) == 1)
		return copy_in_step<KeySize>(table, key, value);
	const uint32_t value_size = table->value_size;
	const uint32_t home = chash_key_hash(key, KeySize, table->bits);
	if (__builtin_expect(chash_slot_live(table, home, false) ||
			     !chash_slot_empty(table, home, false) || !value_size_inline(value_size), 0))
		return copy_in_live<KeySize>(table, key, value);
	return copy_in_settle<KeySize>(table, chash_stop_at(CHASH_STOP_EMPTY, home), key, value,
				       value_size);
}

template <uint32_t KeySize>
__attribute__((noinline)) int32_t copy_out_rest(chash_table *table, uint64_t key, void *value,
						bool remove)
{
	uint32_t slot;

	if (walk_from_home<KeySize>(table, key, false, remove, &slot) < 0)
		return CHASH_ABSENT;
	return chash_settle_out(table, slot, value, remove, table->value_size);
}

// A lookup settled by its first step, in the kernel's build.
template <uint32_t KeySize>
CHASH_FAST int32_t copy_out_step(chash_table *table, uint64_t key, void *value, bool remove)
{
	const uint32_t value_size = table->value_size;
	chash_cursor c;
	const chash_stop s = first_step<KeySize, false>(table, &c, key, value);
	if (__builtin_expect(s.kind == CHASH_STOP_EMPTY, 0))
		return CHASH_ABSENT;
	if (__builtin_expect(s.kind != CHASH_STOP_FOUND || !value_size_inline(value_size), 0))
		return copy_out_rest<KeySize>(table, key, value, remove);
	return chash_settle_out(table, s.slot, value, remove, value_size);
}

// The first step's rest, from the @live valid bits read at @home, where
// its first group held no match.
template <uint32_t KeySize>
__attribute__((noinline)) int32_t copy_out_more(chash_table *table, uint64_t key, void *value,
						bool remove, uint32_t home, uint64_t live)
{
	chash_cursor c = chash_cursor_at(table, home);
	const chash_stop s = chash_step_groups_on(table, &c, live, key, KeySize, true);
	if (__builtin_expect(s.kind == CHASH_STOP_EMPTY, 0))
		return CHASH_ABSENT;
	if (__builtin_expect(s.kind != CHASH_STOP_FOUND || !value_size_inline(table->value_size), 0))
		return copy_out_rest<KeySize>(table, key, value, remove);
	return chash_settle_out(table, s.slot, value, remove, table->value_size);
}

// Where groups are compared, the call settles a match in the first group
// itself, with the few registers that needs, and hands everything else on
// in a tail call: the registers of the step's rest are saved only there.
template <uint32_t KeySize>
__attribute__((noinline)) int32_t copy_out_for(chash_table *table, uint64_t key, void *value,
					       bool remove)
{
	if (!chash_key_fits(key, KeySize))
		return CHASH_ABSENT;
	if (chash_group_lanes(KeySize, false) == 1)
		return copy_out_step<KeySize>(table, key, value, remove);
	const uint32_t value_size = table->value_size;
	const uint32_t home = chash_key_hash(key, KeySize, table->bits);
	if (value)
		__builtin_prefetch(chash_slot_value(table, home, value_size));
	if (!chash_step_grouped(table, home, KeySize, false))
		return copy_out_rest<KeySize>(table, key, value, remove);
	const uint64_t live = chash_valid_bits(table, home, false);
	const uint64_t hit = chash_first_group_hits(table, home, live, key, KeySize);
	if (__builtin_expect(hit == 0, 0))
		return copy_out_more<KeySize>(table, key, value, remove, home, live);
	if (__builtin_expect(!value_size_inline(value_size), 0))
		return copy_out_rest<KeySize>(table, key, value, remove);
	return chash_settle_out(table, home + uint32_t(__builtin_ctzll(hit)), value, remove,
				value_size);
}

// A record with no storage is an empty table; one with storage whose
// geometry or key width is broken stops here, before any slot is read.
inline int32_t chash_copy_in(chash_table *table, uint64_t key, const void *value)
{
	if (!chash_table_has_storage(table))
		return -CHASH_ENOMEM;
	if (__builtin_expect(!chash_key_size_ok(table->key_size) || !chash_geometry_ok(table), 0))
		chash_broken_record(table);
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
	if (__builtin_expect(!chash_key_size_ok(table->key_size) || !chash_geometry_ok(table), 0))
		chash_broken_record(table);
#define CHASH_COPY_OUT_FOR(ks)                                               \
	if (table->key_size == ks)                                           \
		return copy_out_for<ks>(table, key, value, remove);
	CHASH_FOR_EACH_KEY_SIZE(CHASH_COPY_OUT_FOR)
#undef CHASH_COPY_OUT_FOR
	__builtin_unreachable();
}

} // namespace

#endif /* ZULCHASH_LIB_CHASH_COPY_H */
