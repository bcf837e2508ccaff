/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * zulchash layer 4: the probe, written once.
 *
 * Every insert, lookup and removal walks the slots from the key's home slot
 * by linear probing: to the key, to the first empty slot, or once around
 * the table.  The walk is a sequence of steps over a cursor:
 *
 *   cursor   the next slot to look at and how many the walk has looked
 *            at; wraps at the table's end, and a walk ends when it has
 *            looked at every slot
 *   chunk    the slots from the cursor to the end of its bitmap word: the
 *            unit of every scan of a bitmap
 *   step     the live run from the cursor, read from the valid map's bits,
 *            its keys compared a group at a time; it stops at the key, at
 *            the slot that ends the run (empty or a tombstone), or where
 *            the bits it read end
 *
 * A lookup that writes nothing (and a reader beside a writer, whose loads
 * are single accesses) takes steps, walking past tombstones.  A writer
 * takes the same steps up to the walk's second tombstone (its first, for a
 * removal): until then no entry can move.  From there on every live slot it
 * passes is offered to relocation, and an unsuccessful walk clears the
 * tombstones behind its end.  So a writer call that meets no tombstone
 * writes nothing but its own entry, and the first step, expanded into the
 * caller, settles most calls; the writer's walk goes on out of line.
 *
 * Nothing here checks the record: the public calls check it once per call
 * (or its owner did, once), and every slot is taken modulo the slot count.
 */
#ifndef _LINUX_CHASH_PROBE_H
#define _LINUX_CHASH_PROBE_H

#include "widths.h"

CHASH_C_BEGIN

/* The probe sequence: the next slot to look at and how many were looked at. */
struct chash_cursor {
	uint32_t pos;
	uint32_t walked;
};

/* The walk from @home: every slot, once. */
CHASH_FAST struct chash_cursor chash_cursor_at(const struct chash_table *t, uint32_t home)
{
	struct chash_cursor c;

	(void)t;
	c.pos = home;
	c.walked = 0;
	return c;
}

/* The slots the walk has yet to look at: 2^31 at most. */
CHASH_FAST uint32_t chash_cursor_left(const struct chash_table *t, struct chash_cursor c)
{
	return t->size_mask + 1 - c.walked;
}

CHASH_FAST void chash_cursor_skip(const struct chash_table *t, struct chash_cursor *c,
				  uint32_t n)
{
	c->pos = (c->pos + n) & t->size_mask;
	c->walked += n;
}

/* The forward distance from slot @from to slot @to. */
CHASH_FAST uint32_t chash_distance(const struct chash_table *t, uint32_t from, uint32_t to)
{
	return (to - from) & t->size_mask;
}

/*
 * The chunk at @pos: the slots from there to the end of its bitmap word,
 * cut at the table's end and at @limit (1 or more).
 */
CHASH_FAST uint32_t chash_chunk(const struct chash_table *t, uint32_t pos, uint32_t limit)
{
	uint32_t n = 64 - (pos & 63);

	if (n > t->size_mask - pos + 1)
		n = t->size_mask - pos + 1;
	return n < limit ? n : limit;
}

/* The bits of the chunk of @n slots at @pos, within its word. */
CHASH_FAST uint64_t chash_chunk_bits(uint32_t pos, uint32_t n)
{
	return (n >= 64 ? ~(uint64_t)0 : ((uint64_t)1 << n) - 1) << (pos & 63);
}

/*
 * The offset from @from of the first of the next @count slots whose bit in
 * @map is clear, or @count: the first slot that is not live (the valid
 * map) or that is empty (the occupied map).
 */
CHASH_FAST uint32_t chash_first_clear(const struct chash_table *t, const uint64_t *map,
				      uint32_t from, uint32_t count, bool once)
{
	uint32_t done, pos, n;
	uint64_t clear;

	for (done = 0; done < count; done += n) {
		pos = (from + done) & t->size_mask;
		n = chash_chunk(t, pos, count - done);
		clear = ~chash_map_word(map, pos >> 6, once) & chash_chunk_bits(pos, n);
		if (clear)
			return done + (uint32_t)__builtin_ctzll(clear) - (pos & 63);
	}
	return count;
}

/* Empties every slot that is not live among the @count slots from @from. */
CHASH_FAST void chash_clear_tombstones(struct chash_table *t, uint32_t from, uint32_t count)
{
	uint32_t done, pos, n;

	for (done = 0; done < count; done += n) {
		pos = (from + done) & t->size_mask;
		n = chash_chunk(t, pos, count - done);
		chash_map_store(t->occupied_map, pos >> 6,
				t->occupied_map[pos >> 6] &
					(t->valid_map[pos >> 6] | ~chash_chunk_bits(pos, n)));
	}
}

/* The group of keys at @pos against @key; one key, as a single access, beside a writer. */
CHASH_FAST uint32_t chash_group_at(const struct chash_table *t, uint32_t pos, uint64_t key,
				   uint32_t key_size, bool once)
{
	if (once)
		return chash_slot_key(t, pos, key_size, true) == key;
	return chash_group_match(chash_slot_key_at(t, pos, key_size), key, key_size);
}

/*
 * The offset of the first of the @count slots from @pos whose key is @key,
 * or @count; @pos + @count lies within the table.  A group that would
 * reach past the key array's end is compared key by key.
 */
CHASH_FAST uint32_t chash_match(const struct chash_table *t, uint32_t pos, uint32_t count,
				uint64_t key, uint32_t key_size, bool once)
{
	const uint32_t lanes = chash_group_lanes(key_size, once);
	uint32_t i, j, hit;

	for (i = 0; i < count; i += lanes) {
		if (pos + i + lanes - 1 <= t->size_mask) {
			hit = chash_group_at(t, pos + i, key, key_size, once);
		} else {
			hit = 0;
			for (j = 0; pos + i + j <= t->size_mask && j < lanes; j++)
				hit |= (uint32_t)(chash_slot_key(t, pos + i + j, key_size, once) == key) << j;
		}
		if (count - i < lanes)
			hit &= (1u << (count - i)) - 1;
		if (hit)
			return i + (uint32_t)__builtin_ctz(hit);
	}
	return count;
}

/*
 * The valid map's bits from slot @pos on, bit 0 being @pos's.  For a
 * writer (or a reader with the table to itself): one 8-byte load from
 * @pos's byte of the map, 57 to 64 bits, the bits past them zero.  A load
 * from the map's last word reads into the first word of the next array,
 * inside the block: the bits past the table's last slot hold other data,
 * and the run is cut at the table's end.  Beside a writer, @pos's word
 * alone: a single access.
 */
CHASH_FAST uint64_t chash_valid_bits(const struct chash_table *t, uint32_t pos, bool once)
{
	uint64_t bits;

	if (once)
		return CHASH_LOAD(t->valid_map[pos >> 6]) >> (pos & 63);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	__builtin_memcpy(&bits, (const uint8_t *)t->valid_map + (pos >> 3), 8);
	return bits >> (pos & 7);
#else
	bits = t->valid_map[pos >> 6];
	return (bits >> (pos & 63)) | ((t->valid_map[(pos >> 6) + 1] << 1) << (63 - (pos & 63)));
#endif
}

/* A step's three groups of 4-byte keys lie inside the fewest bits a load gives. */
CHASH_STATIC_ASSERT(3 * (CHASH_GROUP_BYTES / 4) <= 57, "three groups fit the valid bits read");

/* How many of the bits chash_valid_bits() gives are the map's. */
CHASH_FAST uint32_t chash_valid_len(uint32_t pos, bool once)
{
	if (once)
		return 64 - (pos & 63);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	return 64 - (pos & 7);
#else
	return 64;
#endif
}

/* Where a step stopped. */
enum chash_stop_kind {
	CHASH_STOP_FOUND,     /* @slot holds the key */
	CHASH_STOP_EMPTY,     /* @slot is the empty slot that ends the walk */
	CHASH_STOP_TOMBSTONE, /* @slot, the cursor's, is a tombstone */
	CHASH_STOP_ON,        /* the run goes on past the bits read: step again */
};

struct chash_stop {
	enum chash_stop_kind kind;
	uint32_t slot;
};

CHASH_FAST struct chash_stop chash_stop_at(enum chash_stop_kind kind, uint32_t slot)
{
	struct chash_stop s;

	s.kind = kind;
	s.slot = slot;
	return s;
}

/*
 * The run of live slots in @live, the valid bits from the cursor, cut at
 * the end of the bits read, the table's and the walk's: *@len.
 */
CHASH_FAST uint32_t chash_run_length(const struct chash_table *t, const struct chash_cursor *c,
				     uint64_t live, uint32_t *len, bool once)
{
	const uint32_t run = ~live ? (uint32_t)__builtin_ctzll(~live) : 64;

	*len = chash_valid_len(c->pos, once);
	if (*len > t->size_mask - c->pos + 1)
		*len = t->size_mask - c->pos + 1;
	/* A first step (known to the compiler) is cut at the table's end alone. */
	if (!(__builtin_constant_p(c->walked) && c->walked == 0) &&
	    *len > chash_cursor_left(t, *c))
		*len = chash_cursor_left(t, *c);
	return run < *len ? run : *len;
}

/* The stop at @pos, a slot that is not live: the empty slot that ends the walk, or a tombstone. */
CHASH_FAST struct chash_stop chash_stop_not_live(const struct chash_table *t, uint32_t pos,
						 bool once)
{
	return chash_stop_at(chash_slot_empty(t, pos, once) ? CHASH_STOP_EMPTY : CHASH_STOP_TOMBSTONE,
			     pos);
}

/*
 * The end of a step whose @run of live slots from the cursor was compared:
 * the cursor moves past them to the slot that ends the run (empty or a
 * tombstone), or, where the run goes on past the bits read, to the next.
 */
CHASH_FAST struct chash_stop chash_step_end(const struct chash_table *t, struct chash_cursor *c,
					    uint32_t run, uint32_t len, bool once)
{
	chash_cursor_skip(t, c, run);
	if (run == len)
		return chash_stop_at(CHASH_STOP_ON, c->pos);
	return chash_stop_not_live(t, c->pos, once);
}

/*
 * Whether a step from @pos compares groups: three whole groups from @pos
 * lie inside the table, so that no key load reaches past the key array.
 * Groups that reach past the word of valid bits read compare keys that the
 * run's mask leaves out.
 */
CHASH_FAST bool chash_step_grouped(const struct chash_table *t, uint32_t pos, uint32_t key_size,
				   bool once)
{
	const uint32_t lanes = chash_group_lanes(key_size, once);

	/*
	 * Slots and the slot mask lie below 2^31.  Signed, the bound is the
	 * record's alone, which a caller's loop holds in a register.
	 */
	return lanes > 1 &&
	       __builtin_expect((int32_t)pos <= (int32_t)t->size_mask - (int32_t)(3 * lanes - 1), 1);
}

/*
 * A step of groups from the cursor.  The first is compared before the
 * run's length is known: a match inside the live run is the answer, since
 * no slot before it in the run is a tombstone.  The next two follow without
 * a branch on the run's length; a run that goes on past them is compared on
 * (below), and one past the word of valid bits read goes on in the next
 * step.
 *
 * The groups are not cut at the walk's end: past it lie only slots this
 * walk has already compared (it wrapped), and since no entry moves before a
 * walk's second tombstone, none of them holds the key live.
 */

/* The first group's matches inside the run of @live, the valid bits from @pos. */
CHASH_FAST uint64_t chash_first_group_hits(const struct chash_table *t, uint32_t pos,
					   uint64_t live, uint64_t key, uint32_t key_size)
{
	return chash_group_at(t, pos, key, key_size, false) & live & ~(live + 1);
}

/* The next two groups' matches inside the run of @live, bit 0 being @pos + lanes's. */
CHASH_FAST uint64_t chash_next_groups_hits(const struct chash_table *t, uint32_t pos,
					   uint64_t live, uint64_t key, uint32_t key_size)
{
	const uint32_t lanes = chash_group_lanes(key_size, false);

	return ((uint64_t)chash_group_at(t, pos + lanes, key, key_size, false) |
		(uint64_t)chash_group_at(t, pos + 2 * lanes, key, key_size, false) << lanes) &
	       ((live & ~(live + 1)) >> lanes);
}

/*
 * The step's rest, where the first group held no match: the next two
 * groups, then the run's end.  A call's first step (@first: from the home
 * slot, nothing looked at) stops a run longer than its three groups after
 * them, and the rest of the walk, out of line, goes on from there; a run of
 * three groups or fewer ends inside the bits read and long before the
 * walk's end, so only the table's end can cut it.  A later step compares
 * the rest of its run within the bits read as well, two groups at a time
 * while they lie inside the table: a long run is one step.
 */
CHASH_FAST struct chash_stop chash_step_groups_on(const struct chash_table *t,
						  struct chash_cursor *c, uint64_t live,
						  uint64_t key, uint32_t key_size, bool first)
{
	const uint32_t lanes = chash_group_lanes(key_size, false);
	const uint32_t pos = c->pos;
	uint64_t hit = chash_next_groups_hits(t, pos, live, key, key_size);
	uint32_t len, run, i;

	if (hit)
		return chash_stop_at(CHASH_STOP_FOUND, pos + lanes + (uint32_t)__builtin_ctzll(hit));
	if (first) {
		/* The bits read are at most 64: a run through all of them is long. */
		run = (uint32_t)__builtin_ctzll(~live | (uint64_t)1 << 63);
		if (__builtin_expect(run > 3 * lanes, 0)) {
			chash_cursor_skip(t, c, 3 * lanes);
			return chash_stop_at(CHASH_STOP_ON, c->pos);
		}
		chash_cursor_skip(t, c, run);
		/* A run to the table's last slot goes on from slot 0. */
		if (pos + run > t->size_mask)
			return chash_stop_at(CHASH_STOP_ON, c->pos);
		return chash_stop_not_live(t, c->pos, false);
	}
	run = chash_run_length(t, c, live, &len, false);
	if (__builtin_expect(run > 3 * lanes, 0)) {
		for (i = 3 * lanes; i < run; i += 2 * lanes) {
			if (t->size_mask - pos < i + 2 * lanes - 1) {
				chash_cursor_skip(t, c, i);
				return chash_stop_at(CHASH_STOP_ON, c->pos);
			}
			hit = ((uint64_t)chash_group_at(t, pos + i, key, key_size, false) |
			       (uint64_t)chash_group_at(t, pos + i + lanes, key, key_size, false)
				       << lanes) &
			      ((live & ~(live + 1)) >> i);
			if (hit)
				return chash_stop_at(CHASH_STOP_FOUND,
						     pos + i + (uint32_t)__builtin_ctzll(hit));
		}
	}
	return chash_step_end(t, c, run, len, false);
}

CHASH_FAST struct chash_stop chash_step_groups(const struct chash_table *t, struct chash_cursor *c,
					       uint64_t key, uint32_t key_size, bool first)
{
	const uint64_t live = chash_valid_bits(t, c->pos, false);
	const uint64_t hit = chash_first_group_hits(t, c->pos, live, key, key_size);

	if (__builtin_expect(hit != 0, 1))
		return chash_stop_at(CHASH_STOP_FOUND, c->pos + (uint32_t)__builtin_ctzll(hit));
	return chash_step_groups_on(t, c, live, key, key_size, first);
}

/* A step of one key at a time: near the table's end, in the kernel, beside a writer. */
CHASH_FAST struct chash_stop chash_step_keys(const struct chash_table *t, struct chash_cursor *c,
					     uint64_t key, uint32_t key_size, bool once)
{
	uint32_t len, run, at;
	const uint64_t live = chash_valid_bits(t, c->pos, once);

	run = chash_run_length(t, c, live, &len, once);
	at = chash_match(t, c->pos, run, key, key_size, once);
	if (at < run)
		return chash_stop_at(CHASH_STOP_FOUND, c->pos + at);
	return chash_step_end(t, c, run, len, once);
}

/* One step from @c, which it moves past the live slots it compared. */
CHASH_FAST struct chash_stop chash_step(const struct chash_table *t, struct chash_cursor *c,
					uint64_t key, uint32_t key_size, bool once)
{
	if (chash_step_grouped(t, c->pos, key_size, once))
		return chash_step_groups(t, c, key, key_size, false);
	return chash_step_keys(t, c, key, key_size, once);
}

/*
 * A call's first step, expanded into its caller.  Where keys are compared
 * a group at a time, a walk from a slot too near the table's end for three
 * groups takes its first step out of line, as the rest of its walk (a stop
 * "on" at the cursor, nothing looked at): the key-by-key step, rarely
 * taken, stays out of the caller's code and registers.
 */
CHASH_FAST struct chash_stop chash_first_step(const struct chash_table *t, struct chash_cursor *c,
					      uint64_t key, uint32_t key_size, bool once)
{
	if (chash_group_lanes(key_size, once) == 1)
		return chash_step_keys(t, c, key, key_size, once);
	if (chash_step_grouped(t, c->pos, key_size, once))
		return chash_step_groups(t, c, key, key_size, true);
	return chash_stop_at(CHASH_STOP_ON, c->pos);
}

/*
 * An insert's first step from a live home slot, where keys are compared a
 * group at a time and three groups from the cursor lie in the table; @live
 * holds the valid bits read there.  The first group's match in the live
 * run, else the slot that ends a run shorter than three groups (empty, or
 * a tombstone the cursor is moved to): the end of such a run lies inside
 * the table and the bits read, and before the walk's end, so none of the
 * step's cuts apply.  A run of three groups or more goes on out of line
 * from the cursor, with nothing looked at: the walk takes this step again,
 * as near the table's end.
 */
CHASH_FAST struct chash_stop chash_insert_step_groups(const struct chash_table *t,
						      struct chash_cursor *c, uint64_t live,
						      uint64_t key, uint32_t key_size)
{
	const uint32_t lanes = chash_group_lanes(key_size, false);
	const uint32_t pos = c->pos;
	uint64_t hit = chash_first_group_hits(t, pos, live, key, key_size);
	uint32_t run;

	if (hit)
		return chash_stop_at(CHASH_STOP_FOUND, pos + (uint32_t)__builtin_ctzll(hit));
	/* The bits read are at most 64: a run through all of them is long. */
	run = (uint32_t)__builtin_ctzll(~live | (uint64_t)1 << 63);
	if (__builtin_expect(run >= lanes, 0)) {
		hit = chash_next_groups_hits(t, pos, live, key, key_size);
		if (hit)
			return chash_stop_at(CHASH_STOP_FOUND,
					     pos + lanes + (uint32_t)__builtin_ctzll(hit));
		if (run >= 3 * lanes)
			return chash_stop_at(CHASH_STOP_ON, pos);
	}
	chash_cursor_skip(t, c, run);
	return chash_stop_not_live(t, pos + run, false);
}

/*
 * An insert's first step, expanded into its caller; as chash_first_step().
 * It looks at the home slot first: into a filling table most inserts land
 * there, with nothing to compare.  (Lookups do not look first: a miss's
 * home slot is empty as often as not, a branch that would mispredict.)
 * Where groups are compared the look is at the valid bits the step reads,
 * so that an insert that finds its key (counting) loads the map once.
 *
 * @home_key, for a caller that expects its key present (counting): a live
 * home slot's own key is compared before any group.  In a table loaded as
 * such tables are, most entries sit in their home slot, and a key found
 * there is settled with one compare and no group.  The stop is the step's
 * either way: a live home slot opens the run, so a match there is the
 * step's first.
 */
CHASH_FAST struct chash_stop chash_insert_first_step_at(const struct chash_table *t,
							struct chash_cursor *c, uint64_t key,
							uint32_t key_size, bool home_key)
{
	uint64_t live;

	if (chash_group_lanes(key_size, false) == 1) {
		if (!chash_slot_live(t, c->pos, false))
			return chash_stop_not_live(t, c->pos, false);
		return chash_step_keys(t, c, key, key_size, false);
	}
	live = chash_valid_bits(t, c->pos, false);
	if (!(live & 1))
		return chash_stop_not_live(t, c->pos, false);
	if (home_key && chash_slot_key(t, c->pos, key_size, false) == key)
		return chash_stop_at(CHASH_STOP_FOUND, c->pos);
	if (!chash_step_grouped(t, c->pos, key_size, false))
		return chash_stop_at(CHASH_STOP_ON, c->pos);
	return chash_insert_step_groups(t, c, live, key, key_size);
}

CHASH_FAST struct chash_stop chash_insert_first_step(const struct chash_table *t,
						     struct chash_cursor *c, uint64_t key,
						     uint32_t key_size)
{
	return chash_insert_first_step_at(t, c, key, key_size, false);
}

/*
 * The lookup that writes nothing, on from the step @s that stopped at @c:
 * steps past tombstones.  With @once, beside a writer: whatever it sees, it
 * reads inside the block and ends after one walk of the table at most; its
 * answer holds if no writer ran meanwhile.  The slot of @key's entry, or
 * CHASH_ABSENT.
 */
CHASH_FAST int32_t chash_probe_lookup_on(const struct chash_table *t, struct chash_cursor c,
					 struct chash_stop s, uint64_t key, uint32_t key_size,
					 bool once)
{
	for (;;) {
		if (s.kind == CHASH_STOP_FOUND)
			return (int32_t)s.slot;
		if (s.kind == CHASH_STOP_EMPTY)
			return CHASH_ABSENT;
		if (s.kind == CHASH_STOP_TOMBSTONE)
			chash_cursor_skip(t, &c, 1);
		if (c.walked > t->size_mask)
			return CHASH_ABSENT;
		s = chash_step(t, &c, key, key_size, once);
	}
}

/*
 * Its rest out of line, for each key width and access, so that the
 * lookups settled by their first step keep few registers.  Inline only so
 * that an includer that calls none of them emits none.
 */
#define CHASH_LOOKUP_ON_FOR(ks)                                               \
	CHASH_SLOW int32_t chash_lookup_on_##ks(const struct chash_table *t,  \
		struct chash_cursor c, struct chash_stop s, uint64_t key)     \
	{                                                                     \
		return chash_probe_lookup_on(t, c, s, key, ks, false);        \
	}                                                                     \
	CHASH_SLOW int32_t chash_read_on_##ks(const struct chash_table *t,    \
		struct chash_cursor c, struct chash_stop s, uint64_t key)     \
	{                                                                     \
		return chash_probe_lookup_on(t, c, s, key, ks, true);         \
	}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
CHASH_FOR_EACH_KEY_SIZE(CHASH_LOOKUP_ON_FOR)
#pragma GCC diagnostic pop
#undef CHASH_LOOKUP_ON_FOR

/*
 * The rest of the lookup that writes nothing, out of line, on from its
 * first step @s, which stopped at @c neither found nor empty.
 */
CHASH_FAST int32_t chash_lookup_rest(const struct chash_table *t, struct chash_cursor c,
				     struct chash_stop s, uint64_t key, uint32_t key_size, bool once)
{
#define CHASH_LOOKUP_ON_CALL(ks)                                              \
	if (key_size == ks)                                                   \
		return once ? chash_read_on_##ks(t, c, s, key) : chash_lookup_on_##ks(t, c, s, key);
	CHASH_FOR_EACH_KEY_SIZE(CHASH_LOOKUP_ON_CALL)
#undef CHASH_LOOKUP_ON_CALL
	__builtin_unreachable();
}

/*
 * A live entry at @slot met after the walk's first_tomb: move it back,
 * either into first_tomb (if its walk from home passes first_tomb before
 * @slot) or into the first slot that is not live between its home and
 * @slot.  Keeps the invariant that every slot from an entry's home up to
 * the entry is occupied.
 */
CHASH_FAST void chash_relocate(struct chash_table *t, uint32_t slot, uint32_t *first_tomb,
			       uint32_t key_size, uint32_t value_size)
{
	const uint32_t home = chash_key_hash(chash_slot_key(t, slot, key_size, false), key_size,
					     t->bits);
	const uint32_t base = (*first_tomb + 1) & t->size_mask;
	uint32_t span, hole;

	if (chash_distance(t, base, home) > chash_distance(t, base, slot)) {
		chash_slot_move(t, *first_tomb, slot, key_size, value_size);
		/* The next slot that is not live; @slot itself at the latest. */
		*first_tomb = (base + chash_first_clear(t, t->valid_map, base,
							chash_distance(t, base, slot) + 1, false)) &
			      t->size_mask;
	} else if (home != slot) {
		span = chash_distance(t, home, slot);
		hole = chash_first_clear(t, t->valid_map, home, span, false);
		if (hole < span)
			chash_slot_move(t, (home + hole) & t->size_mask, slot, key_size, value_size);
	}
}

/* Where a writer's walk ended: @found at @slot, else where the key goes (-1: nowhere). */
struct chash_walked {
	int32_t found;
	int32_t slot;
};

CHASH_FAST struct chash_walked chash_walk_result(int32_t found, int32_t slot)
{
	struct chash_walked w;

	w.found = found;
	w.slot = slot;
	return w;
}

/*
 * The writer's walk, on from the step @s that stopped at @c (a tombstone,
 * or a run past the bits read).  Reserves the first tombstone for the key
 * (first_avail, unless @for_removal), moves the entries it passes back
 * into the tombstones behind them (from first_tomb on), moves a found
 * entry into first_avail, and after an unsuccessful walk clears the
 * tombstones from first_tomb to the empty slot that ended it.  A walk once
 * around the table clears nothing.
 */
CHASH_FAST struct chash_walked chash_probe_walk(struct chash_table *t, struct chash_cursor c,
						struct chash_stop s, uint64_t key, bool for_removal,
						uint32_t key_size, uint32_t value_size)
{
	int32_t first_avail = -1; /* set: 0 or more */
	bool reserving = !for_removal;
	uint32_t first_tomb = 0, n, base, at;
	uint64_t empty, live;

	/* Up to the second tombstone (the first, for a removal) nothing moves. */
	for (;;) {
		if (s.kind == CHASH_STOP_FOUND) {
			at = s.slot;
			goto found;
		}
		if (s.kind == CHASH_STOP_EMPTY)
			return chash_walk_result(0, first_avail >= 0 ? first_avail : (int32_t)s.slot);
		if (s.kind == CHASH_STOP_TOMBSTONE) {
			chash_cursor_skip(t, &c, 1);
			if (!reserving) {
				first_tomb = s.slot;
				break;
			}
			first_avail = (int32_t)s.slot;
			reserving = false;
		}
		if (c.walked > t->size_mask)
			return chash_walk_result(0, first_avail);
		s = chash_step(t, &c, key, key_size, false);
	}

	/*
	 * From first_tomb on, every live slot up to the chunk's first empty
	 * slot is compared and offered to relocation; tombstones are passed.
	 * A relocation writes only slots behind the one it moves, so the
	 * chunk's bits ahead stay as read.
	 */
	while (c.walked <= t->size_mask) {
		n = chash_chunk(t, c.pos, chash_cursor_left(t, c));
		base = c.pos & ~63u;
		empty = ~t->occupied_map[c.pos >> 6] & chash_chunk_bits(c.pos, n);
		live = t->valid_map[c.pos >> 6] & chash_chunk_bits(c.pos, n) &
		       (empty ? (empty & (0 - empty)) - 1 : ~(uint64_t)0);
		for (; live; live &= live - 1) {
			at = base + (uint32_t)__builtin_ctzll(live);
			if (chash_slot_key(t, at, key_size, false) == key)
				goto found;
			chash_relocate(t, at, &first_tomb, key_size, value_size);
		}
		if (empty) {
			at = base + (uint32_t)__builtin_ctzll(empty);
			chash_clear_tombstones(t, first_tomb, chash_distance(t, first_tomb, at));
			return chash_walk_result(0, first_avail >= 0 ? first_avail : (int32_t)at);
		}
		chash_cursor_skip(t, &c, n);
	}
	/* Every slot is occupied: no tombstone is cleared. */
	return chash_walk_result(0, first_avail);

found:
	if (first_avail >= 0) {
		chash_slot_move(t, (uint32_t)first_avail, at, key_size, value_size);
		at = (uint32_t)first_avail;
	}
	return chash_walk_result(1, (int32_t)at);
}

/*
 * The writer's walk out of line, one function per key width, so that the
 * calls settled by their first step keep few registers.  Inline only so
 * that an includer that calls none of them emits none.
 */
#define CHASH_WALK_FOR(ks)                                                    \
	CHASH_SLOW struct chash_walked chash_walk_##ks(struct chash_table *t,  \
		struct chash_cursor c, struct chash_stop s, uint64_t key,     \
		bool for_removal)                                             \
	{                                                                     \
		return chash_probe_walk(t, c, s, key, for_removal, ks, t->value_size); \
	}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
CHASH_FOR_EACH_KEY_SIZE(CHASH_WALK_FOR)
#pragma GCC diagnostic pop
#undef CHASH_WALK_FOR

/* The writer's walk for @key_size, out of line. */
CHASH_FAST struct chash_walked chash_walk(struct chash_table *t, struct chash_cursor c,
					  struct chash_stop s, uint64_t key, bool for_removal,
					  uint32_t key_size)
{
#define CHASH_WALK_CALL(ks)                                                   \
	if (key_size == ks)                                                   \
		return chash_walk_##ks(t, c, s, key, for_removal);
	CHASH_FOR_EACH_KEY_SIZE(CHASH_WALK_CALL)
#undef CHASH_WALK_CALL
	__builtin_unreachable();
}

/* A new entry at @slot: live, its key stored, its value bytes as the slot held them. */
CHASH_FAST void chash_settle_new(struct chash_table *t, uint32_t slot, uint64_t key,
				 uint32_t key_size)
{
	chash_slot_make_live(t, slot);
	chash_slot_set_key(t, slot, key, key_size);
}

/*
 * The same, for the slot a writer's walk chose: often a tombstone, already
 * occupied and often holding this very key (an entry put back), so only
 * what changes is stored.
 */
CHASH_FAST void chash_settle_walked(struct chash_table *t, uint32_t slot, uint64_t key,
				    uint32_t key_size)
{
	chash_map_set(t->valid_map, slot >> 6, chash_slot_bit(slot));
	chash_map_store(t->occupied_map, slot >> 6, t->occupied_map[slot >> 6] | chash_slot_bit(slot));
	if (chash_slot_key(t, slot, key_size, false) != key)
		chash_slot_set_key(t, slot, key, key_size);
}

/*
 * An insert on from its first step @s, which stopped at @c: 1 with *@slot
 * on the present entry, 0 with *@slot on the new entry, or -ENOMEM when
 * every slot is live, which the caller reports.
 */
CHASH_FAST int32_t chash_probe_insert_on(struct chash_table *t, struct chash_cursor c,
					 struct chash_stop s, uint64_t key, uint32_t key_size,
					 uint32_t *slot)
{
	const struct chash_walked w = chash_walk(t, c, s, key, false, key_size);

	if (w.slot < 0)
		return -CHASH_ENOMEM;
	*slot = (uint32_t)w.slot;
	if (w.found)
		return 1;
	chash_settle_walked(t, *slot, key, key_size);
	return 0;
}

/*
 * A writer's lookup on from its first step: the entry's slot (moved into
 * the first tombstone met, unless @remove), or CHASH_ABSENT.
 */
CHASH_FAST int32_t chash_probe_find_on(struct chash_table *t, struct chash_cursor c,
				       struct chash_stop s, uint64_t key, bool remove,
				       uint32_t key_size)
{
	const struct chash_walked w = chash_walk(t, c, s, key, remove, key_size);

	return w.found ? w.slot : CHASH_ABSENT;
}

/*
 * Starts loading the lines a probe from @home reads first: the bitmap
 * words, the key and (for @value_size bytes) the value of the home slot.
 */
CHASH_FAST void chash_probe_prefetch(const struct chash_table *t, uint32_t home,
				     uint32_t key_size, uint32_t value_size)
{
	__builtin_prefetch(&t->valid_map[home >> 6]);
	__builtin_prefetch(&t->occupied_map[home >> 6]);
	__builtin_prefetch(chash_slot_key_at(t, home, key_size));
	if (value_size)
		__builtin_prefetch(chash_slot_value(t, home, value_size));
}

/*
 * An insert from @home: 1 with *@slot on the present entry, 0 with *@slot
 * on the new entry (live, its key stored), or -ENOMEM when every slot is
 * live, which the caller reports.  The record has storage and the key
 * fits.  @value, if not NULL, is stored as the entry's value: into a slot
 * its first step found empty with a plain store, else only if its bytes
 * differ (an entry put back, an update to the same value); with @value
 * NULL the value bytes stay as the slot held them.  @value_size is the
 * table's, or 0 for a caller that will not touch the value (its line is
 * then not prefetched).  @home_key: as chash_insert_first_step_at().
 */
CHASH_FAST int32_t chash_probe_insert(struct chash_table *t, uint32_t home, uint64_t key,
				      const void *value, uint32_t key_size, uint32_t value_size,
				      bool home_key, uint32_t *slot)
{
	struct chash_cursor c = chash_cursor_at(t, home);
	struct chash_stop s;
	int32_t r = 1;

	if (value_size)
		__builtin_prefetch(chash_slot_value(t, home, value_size));
	s = chash_insert_first_step_at(t, &c, key, key_size, home_key);
	*slot = s.slot;
	if (__builtin_expect(s.kind == CHASH_STOP_EMPTY, 1)) {
		chash_settle_new(t, *slot, key, key_size);
		if (value)
			chash_value_store(chash_slot_value(t, *slot, value_size), value, value_size);
		return 0;
	}
	if (s.kind != CHASH_STOP_FOUND)
		r = chash_probe_insert_on(t, c, s, key, key_size, slot);
	if (r >= 0 && value)
		chash_value_update(chash_slot_value(t, *slot, value_size), value, value_size);
	return r;
}

/*
 * As __chash_table_copy_in(), for a record with storage and a key that
 * fits; a full table is -ENOMEM, which the caller reports.
 */
CHASH_FAST int32_t chash_probe_copy_in(struct chash_table *t, uint32_t home, uint64_t key,
				       const void *value, uint32_t key_size, uint32_t value_size)
{
	uint32_t slot;

	return chash_probe_insert(t, home, key, value, key_size, value ? value_size : 0, false,
				  &slot);
}

/* The end of a writer's lookup that found its entry at @slot. */
CHASH_FAST int32_t chash_settle_out(struct chash_table *t, uint32_t slot, void *value, bool remove,
				    uint32_t value_size)
{
	CHASH_ASSUME(slot <= 0x7FFFFFFFu);
	if (value)
		chash_value_copy(value, chash_slot_value(t, slot, value_size), value_size);
	if (remove)
		chash_slot_make_tombstone(t, slot);
	return (int32_t)slot;
}

/* The end of a lookup that writes nothing and found its entry at @slot. */
CHASH_FAST int32_t chash_read_out(const struct chash_table *t, uint32_t slot, void *value,
				  uint32_t value_size, bool once)
{
	CHASH_ASSUME(slot <= 0x7FFFFFFFu);
	if (value)
		chash_value_load(value, chash_slot_value(t, slot, value_size), value_size, once);
	return (int32_t)slot;
}

/*
 * A lookup from @home: the slot of @key's entry, or CHASH_ABSENT, its value
 * bytes copied to @value.  The writer's (@write: its walk may tidy, and
 * @remove makes the entry a tombstone) or the one that writes nothing
 * (single accesses with @once).  Its first step inline; a match there is
 * settled on a path of its own, where the slot is known to be a slot.
 */
CHASH_FAST int32_t chash_probe_get(struct chash_table *t, uint32_t home, uint64_t key,
				   void *value, bool write, bool remove, uint32_t key_size,
				   uint32_t value_size, bool once)
{
	struct chash_cursor c = chash_cursor_at(t, home);
	struct chash_stop s;
	int32_t slot;

	if (value && value_size)
		__builtin_prefetch(chash_slot_value(t, home, value_size));
	s = chash_first_step(t, &c, key, key_size, once);
	if (__builtin_expect(s.kind == CHASH_STOP_FOUND, 1))
		return write ? chash_settle_out(t, s.slot, value, remove, value_size)
			     : chash_read_out(t, s.slot, value, value_size, once);
	if (__builtin_expect(s.kind == CHASH_STOP_EMPTY, 1))
		return CHASH_ABSENT;
	slot = write ? chash_probe_find_on(t, c, s, key, remove, key_size)
		     : chash_lookup_rest(t, c, s, key, key_size, once);
	if (slot < 0 || !(value || remove))
		return slot;
	return write ? chash_settle_out(t, (uint32_t)slot, value, remove, value_size)
		     : chash_read_out(t, (uint32_t)slot, value, value_size, once);
}

/*
 * As __chash_table_copy_out(), for a record with storage and a key that
 * fits: the entry's slot, or CHASH_ABSENT.
 */
CHASH_FAST int32_t chash_probe_copy_out(struct chash_table *t, uint32_t home, uint64_t key,
					void *value, bool remove, uint32_t key_size,
					uint32_t value_size)
{
	return chash_probe_get(t, home, key, value, true, remove, key_size, value_size, false);
}

/* The lookup that writes nothing, from @home, as chash_probe_get(). */
CHASH_FAST int32_t chash_probe_read(const struct chash_table *t, uint32_t home, uint64_t key,
				    void *value, uint32_t key_size, uint32_t value_size, bool once)
{
	/* Neither its walk nor its end writes: the record is only read. */
	return chash_probe_get((struct chash_table *)(uintptr_t)t, home, key, value, false, false,
			       key_size, value_size, once);
}

CHASH_C_END

#endif /* _LINUX_CHASH_PROBE_H */
