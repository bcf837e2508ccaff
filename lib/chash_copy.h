/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The exported insert and lookup, written once for every build of the key
 * compare: the record's key width dispatched on, then the probe of
 * <linux/chash.h> for that width, one instance per width of the width
 * table, which checks the record's geometry once.  Included by
 * lib/chash.cpp (the kernel's build and userspace's baseline one) and by
 * lib/chash_simd.cpp (userspace's AVX2 and AVX-512 builds); each compiles
 * it for its own target.
 *
 * Where keys are compared a group at a time, the function for a key width
 * settles the commonest case itself (a lookup's match in the first group,
 * an insert into an empty home slot) with few registers, and hands the
 * others on in a tail call: to the rest of the first step, and from there
 * to the writer's walk, a lookup's on from where that step stopped, an
 * insert's from the home slot (it takes that step again, which writes
 * nothing).  In the kernel's scalar build the function for a key width
 * takes the whole first step.  A lookup and a removal are functions of
 * their own.  A value of 4 or 8 bytes (or none) is copied with one move;
 * other sizes take a call to memcpy, out of line.  No function on those
 * settled paths saves a register or makes a frame: each keeps its values
 * in the registers a call may use freely, and every call it makes is a
 * tail call.
 */
#ifndef ZULCHASH_LIB_CHASH_COPY_H
#define ZULCHASH_LIB_CHASH_COPY_H

#include "services.h"

#include "chash_internal.h"

/*
 * Out of line with its arguments as written: GCC would reshape those of a
 * function called from few places, which can cost a caller's fast path a
 * saved register.
 */
#if defined(__clang__)
#define CHASH_AS_WRITTEN __attribute__((noinline))
#else
#define CHASH_AS_WRITTEN __attribute__((noipa))
#endif

namespace {

// The value of an insert into @slot, which its walk or first step settled
// with result @r: stored into a new slot with a plain copy (@fresh), else
// only the bytes that differ (a key put back into its own tombstone, or
// assigned its own value, stores nothing).
CHASH_FAST int32_t put_value(chash_table *table, uint32_t slot, const void *value, bool fresh,
			     int32_t r, uint32_t value_size)
{
	uint8_t *at = chash_slot_value(table, slot, value_size);

	if (fresh)
		chash_value_store(at, value, value_size);
	else
		chash_value_update(at, value, value_size);
	return r;
}

// The same for a value of a size other than 0, 4 or 8 bytes, out of line.
CHASH_AS_WRITTEN int32_t put_value_any(chash_table *table, uint32_t slot, const void *value,
				       bool fresh, int32_t r)
{
	return put_value(table, slot, value, fresh, r, table->value_size);
}

// The same for the record's value size, or nothing for a NULL @value.
CHASH_FAST int32_t copy_in_value(chash_table *table, uint32_t slot, const void *value, bool fresh,
				 int32_t r)
{
	uint32_t value_size;

	if (!value)
		return r;
	value_size = table->value_size;
	if (value_size == 8)
		return put_value(table, slot, value, fresh, r, 8);
	if (value_size == 4)
		return put_value(table, slot, value, fresh, r, 4);
	if (value_size == 0)
		return r;
	return put_value_any(table, slot, value, fresh, r);
}

// An insert that its first step did not settle goes on out of line, in the
// writer's walk from the home slot: it takes that step again (the step
// writes nothing) where handing on the cursor and the step's stop would
// keep registers busy in every call.
template <uint32_t KeySize>
__attribute__((noinline)) int32_t copy_in_rest(chash_table *table, uint32_t home, uint64_t key,
					       const void *value)
{
	uint32_t slot;
	const int32_t r = chash_probe_insert_on(table, chash_cursor_at(table, home),
						chash_stop_at(CHASH_STOP_ON, home), key, KeySize, &slot);

	if (r == -CHASH_ENOMEM) {
		chash_log_error("Hash table overflow");
		return r;
	}
	return copy_in_value(table, slot, value, false, r);
}

// An insert from @home, from its first step: the step's match, or the
// empty slot (or tombstone) that ends a short run; the rest of the call
// walks on from there.
template <uint32_t KeySize>
CHASH_FAST int32_t copy_in_step(chash_table *table, uint32_t home, uint64_t key, const void *value)
{
	chash_cursor c = chash_cursor_at(table, home);
	chash_stop s;

	if (value)
		__builtin_prefetch(chash_slot_value(table, home, table->value_size));
	s = chash_insert_first_step(table, &c, key, KeySize);
	if (__builtin_expect(s.kind == CHASH_STOP_EMPTY, 1)) {
		chash_settle_new(table, s.slot, key, KeySize);
		return copy_in_value(table, s.slot, value, true, 0);
	}
	if (s.kind != CHASH_STOP_FOUND)
		return copy_in_rest<KeySize>(table, home, key, value);
	return copy_in_value(table, s.slot, value, false, 1);
}

// An insert into a home slot that is live, or a tombstone.
template <uint32_t KeySize>
__attribute__((noinline)) int32_t copy_in_live(chash_table *table, uint32_t home, uint64_t key,
					       const void *value)
{
	return copy_in_step<KeySize>(table, home, key, value);
}

// The insert for a key width.  Where groups are compared, an empty home
// slot, where most inserts into a filling table land, is settled here with
// the few registers that needs (an unoccupied slot is never live: one
// bitmap word tells it); everything else is handed on in a tail call.
template <uint32_t KeySize>
__attribute__((noinline)) int32_t copy_in_for(chash_table *table, uint64_t key, const void *value)
{
	uint32_t home;

	if (__builtin_expect(!chash_geometry_ok(table), 0))
		return chash_broken_record(table);
	if (!chash_key_fits(key, KeySize))
		return -CHASH_EINVAL;
	home = chash_key_hash(key, KeySize, table->bits);
	if (chash_group_lanes(KeySize, false) == 1)
		return copy_in_step<KeySize>(table, home, key, value);
	if (__builtin_expect(!chash_slot_empty(table, home, false), 0))
		return copy_in_live<KeySize>(table, home, key, value);
	chash_settle_new(table, home, key, KeySize);
	return copy_in_value(table, home, value, true, 0);
}

// The end of a lookup that found its entry at @slot, for a run-time value
// size.
CHASH_AS_WRITTEN int32_t copy_out_found_any(chash_table *table, uint32_t slot, void *value,
					    bool remove)
{
	return chash_settle_out(table, slot, value, remove, table->value_size);
}

// The same, inline where @value is NULL or of 4 or 8 bytes.
CHASH_FAST int32_t copy_out_found(chash_table *table, uint32_t slot, void *value, bool remove)
{
	uint32_t value_size;

	if (!value)
		return chash_settle_out(table, slot, nullptr, remove, 0);
	value_size = table->value_size;
	if (value_size == 8)
		return chash_settle_out(table, slot, value, remove, 8);
	if (value_size == 4)
		return chash_settle_out(table, slot, value, remove, 4);
	if (value_size == 0)
		return chash_settle_out(table, slot, nullptr, remove, 0);
	return copy_out_found_any(table, slot, value, remove);
}

// A lookup on from its first step @s, which stopped at @c neither found
// nor empty (or, with nothing looked at, from the home slot): the writer's
// walk, out of line.
template <uint32_t KeySize, bool Remove>
__attribute__((noinline)) int32_t copy_out_on(chash_table *table, uint64_t key, void *value,
					      chash_cursor c, chash_stop s)
{
	const int32_t slot = chash_probe_find_on(table, c, s, key, Remove, KeySize);

	if (slot < 0)
		return CHASH_ABSENT;
	return copy_out_found(table, uint32_t(slot), value, Remove);
}

// A lookup settled by its first step, in the kernel's build.
template <uint32_t KeySize, bool Remove>
CHASH_FAST int32_t copy_out_step(chash_table *table, uint32_t home, uint64_t key, void *value)
{
	chash_cursor c = chash_cursor_at(table, home);
	const chash_stop s = chash_step_keys(table, &c, key, KeySize, false);

	if (__builtin_expect(s.kind == CHASH_STOP_EMPTY, 0))
		return CHASH_ABSENT;
	if (__builtin_expect(s.kind != CHASH_STOP_FOUND, 0))
		return copy_out_on<KeySize, Remove>(table, key, value, c, s);
	return copy_out_found(table, s.slot, value, Remove);
}

// The first step's rest, from the @live valid bits read at @home, where
// its first group held no match.
template <uint32_t KeySize, bool Remove>
__attribute__((noinline)) int32_t copy_out_more(chash_table *table, uint64_t key, void *value,
						uint32_t home, uint64_t live)
{
	chash_cursor c = chash_cursor_at(table, home);
	const chash_stop s = chash_step_groups_on(table, &c, live, key, KeySize, true);

	if (__builtin_expect(s.kind == CHASH_STOP_EMPTY, 0))
		return CHASH_ABSENT;
	if (__builtin_expect(s.kind != CHASH_STOP_FOUND, 0))
		return copy_out_on<KeySize, Remove>(table, key, value, c, s);
	return copy_out_found(table, s.slot, value, Remove);
}

// The lookup for a key width.  Where groups are compared, it settles a
// match in the first group itself, with the few registers that needs, and
// hands everything else on in a tail call: the registers of the step's
// rest are saved only there.
template <uint32_t KeySize, bool Remove>
__attribute__((noinline)) int32_t copy_out_for(chash_table *table, uint64_t key, void *value)
{
	uint32_t home;
	uint64_t live, hit;

	if (__builtin_expect(!chash_geometry_ok(table), 0))
		return chash_broken_record(table);
	if (!chash_key_fits(key, KeySize))
		return CHASH_ABSENT;
	home = chash_key_hash(key, KeySize, table->bits);
	if (value)
		__builtin_prefetch(chash_slot_value(table, home, table->value_size));
	if (chash_group_lanes(KeySize, false) == 1)
		return copy_out_step<KeySize, Remove>(table, home, key, value);
	if (!chash_step_grouped(table, home, KeySize, false))
		return copy_out_on<KeySize, Remove>(table, key, value, chash_cursor_at(table, home),
						    chash_stop_at(CHASH_STOP_ON, home));
	live = chash_valid_bits(table, home, false);
	hit = chash_first_group_hits(table, home, live, key, KeySize);
	if (__builtin_expect(hit == 0, 0))
		return copy_out_more<KeySize, Remove>(table, key, value, home, live);
	return copy_out_found(table, home + uint32_t(__builtin_ctzll(hit)), value, Remove);
}

// A record with no storage is an empty table; one with storage whose key
// width is broken stops here, and one whose geometry is broken in the
// function for its width, before any slot is read.
inline int32_t chash_copy_in(chash_table *table, uint64_t key, const void *value)
{
	if (!chash_table_has_storage(table))
		return -CHASH_ENOMEM;
#define CHASH_COPY_IN_FOR(ks)                                                \
	if (table->key_size == ks)                                           \
		return copy_in_for<ks>(table, key, value);
	CHASH_FOR_EACH_KEY_SIZE(CHASH_COPY_IN_FOR)
#undef CHASH_COPY_IN_FOR
	return chash_broken_record(table);
}

inline int32_t chash_copy_out(chash_table *table, uint64_t key, void *value, bool remove)
{
	if (!chash_table_has_storage(table))
		return CHASH_ABSENT;
#define CHASH_COPY_OUT_FOR(ks)                                               \
	if (table->key_size == ks)                                           \
		return remove ? copy_out_for<ks, true>(table, key, value)    \
			      : copy_out_for<ks, false>(table, key, value);
	CHASH_FOR_EACH_KEY_SIZE(CHASH_COPY_OUT_FOR)
#undef CHASH_COPY_OUT_FOR
	return chash_broken_record(table);
}

} // namespace

#endif /* ZULCHASH_LIB_CHASH_COPY_H */
