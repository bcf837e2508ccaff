/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * zulchash: a closed hash table with fixed-width integer keys.
 *
 * A table has 2^bits slots in one zero-filled block of storage, laid out in
 * 64-bit words (W = bitmap words, K = key words, V = value words):
 *
 *   storage ─┬─ occupied_map [W]   bit s set: slot s is live or a tombstone
 *            ├─ valid_map    [W]   bit s set: slot s is live
 *            ├─ keys         [K]   2^bits keys of key_size (4 or 8) bytes
 *            └─ values       [V]   2^bits values of value_size bytes
 *
 *   occupied valid  state
 *      0       0    empty      ends every probe
 *      1       0    tombstone  walked past; reused or cleared by probes
 *      1       1    live       holds a key (and a value)
 *
 * Keys are placed by multiplicative hashing and found by linear probing.
 * Every probe, lookups included, tidies the stretch it walks: it reuses the
 * first tombstone on the key's path, moves entries back towards their home
 * slots and clears trailing tombstones.  So every call that probes is a
 * writer: callers serialise writers on one table, and a slot index returned
 * by a lookup is good only until the next writer call.  The read-only calls
 * (chash_table_lookup(), the walks, the counts) probe nothing and may run
 * together.
 *
 * A record with no storage (zero-filled, after a failed allocation, or
 * after chash_table_free()) is an empty table of no slots: lookups and
 * removals find nothing, inserts return -ENOMEM without logging, counts
 * are zero.
 *
 * The header is built in layers, each including the one below it and
 * nothing above: chash/platform.h (where it is compiled), chash/slots.h
 * (the record, its block and one slot's state, key and value),
 * chash/group.h (the key compare of each instruction set), chash/widths.h
 * (the key widths every instance is generated from), chash/probe.h (the
 * walk, written once), chash/stripes.h (the striped sequence counts of
 * readers beside a writer), and this file: what a caller uses.
 *
 * This header is valid C11 and C++.  It is included by the kernel's
 * symbol-version tool as C, so it holds only C declarations.
 */
#ifndef _LINUX_CHASH_H
#define _LINUX_CHASH_H

#include "chash/stripes.h"

CHASH_C_BEGIN

/**
 * struct chash_iter - a position in a table
 * @table: the table
 * @mask: 1 << (@slot % 64) while @slot is a slot index
 * @slot: the slot index, or -1 for no slot
 */
struct chash_iter {
	struct chash_table *table;
	uint64_t mask;
	int32_t slot;
};

/**
 * chash_table_alloc() - set up a table of 2^@bits slots in one zero-filled block
 * @table: the caller's record, filled in on success
 * @bits: log2 of the slot count, 0 to 31
 * @key_size: 4 or 8 bytes
 * @value_size: bytes per value; 0 makes a set of keys
 * @gfp_mask: the kernel's allocation flags, passed on (the storage is
 *	zero-filled whatever they say; beyond kmalloc's ceiling only flags that
 *	may sleep get a table); 0 outside the kernel
 *
 * Return: 0; -EINVAL for @bits above 31 or another @key_size, with the
 * record untouched; -ENOMEM when the storage cannot be had, with
 * @table->storage NULL and the other fields untouched.
 */
CHASH_MUST_CHECK
int32_t chash_table_alloc(struct chash_table *table, uint8_t bits, uint8_t key_size,
			  uint32_t value_size, gfp_t gfp_mask);

/**
 * chash_table_free() - give a table's storage back
 * @table: the record
 *
 * Leaves the record with no storage, so a second call does nothing, as
 * on a record whose allocation failed.  The record may be allocated again.
 * Only for storage of chash_table_alloc(): in userspace, the record of a
 * mapped table file (<zulchash/file.h>) handed to it by mistake stops the
 * program, naming the check and its file and line, before anything is
 * freed or unmapped.
 */
void chash_table_free(struct chash_table *table);

/**
 * __chash_table_copy_in() - insert a key, or overwrite a present key's value
 * @table: the table
 * @key: the key; below 2^32 in a table of 4-byte keys
 * @value: value_size bytes to copy in, or NULL to leave the slot's value
 *	bytes as they are
 *
 * A writer call.
 *
 * Return: 1 if the key was present, 0 if it was added, -ENOMEM if every
 * slot is live ("Hash table overflow" is logged at error level,
 * rate-limited) or the record has no storage (nothing logged), -EINVAL
 * for a key of 2^32 or more in a table of 4-byte keys (nothing changes).
 */
CHASH_MUST_CHECK
int32_t __chash_table_copy_in(struct chash_table *table, uint64_t key, const void *value);

/**
 * __chash_table_copy_out() - look a key up, copy its value out, remove it if asked
 * @table: the table
 * @key: the key
 * @value: a buffer of value_size bytes for the value, or NULL
 * @remove: turn the entry's slot into a tombstone
 *
 * A writer call even without @remove: the probe may move entries and
 * clear tombstones (chash_table_lookup() is the lookup that writes
 * nothing).
 *
 * Return: the entry's slot index (0 or more; good until the next writer
 * call), or -EINVAL if the key is absent or is 2^32 or more in a table of
 * 4-byte keys; the buffer is then not written.
 */
int32_t __chash_table_copy_out(struct chash_table *table, uint64_t key, void *value,
			       bool remove);

/* Whether the record has a block of storage; a record without is empty. */
static inline bool chash_table_has_storage(const struct chash_table *table)
{
	return table->storage != NULL;
}

/*
 * The check of a record that a call with run-time widths makes once: its
 * key width and geometry are whole, so that every masked slot and key lies
 * in the block.  A broken record stops the caller.
 */
static inline void chash_table_check(const struct chash_table *table)
{
	CHASH_BUG_ON(!chash_key_size_ok(table->key_size) || !chash_geometry_ok(table));
}

/**
 * chash_table_hash() - the home slot of @key in @table
 * @table: an allocated table
 * @key: the key
 *
 * Return: the home slot, 0 to 2^bits - 1: the slot the probe for @key starts at.
 */
static inline uint32_t chash_table_hash(const struct chash_table *table, uint64_t key)
{
	CHASH_BUG_ON(!chash_key_size_ok(table->key_size));
	return chash_key_hash(key, table->key_size, table->bits);
}

/* Every bitmap, key or value access through an iterator first proves its slot lies in the table. */
static inline void chash_iter_check(const struct chash_iter *iter)
{
	CHASH_BUG_ON((uint32_t)iter->slot > iter->table->size_mask);
}

/**
 * chash_iter_set() - move @iter to @slot
 * @iter: the iterator
 * @slot: a slot index, or -1
 */
static inline void chash_iter_set(struct chash_iter *iter, int32_t slot)
{
	iter->slot = slot;
	iter->mask = chash_slot_bit((uint32_t)slot);
}

/**
 * chash_iter_init() - an iterator on @slot of @table
 * @table: the table
 * @slot: a slot index, or -1
 *
 * Return: the iterator; on no slot for @slot -1.
 */
static inline struct chash_iter chash_iter_init(struct chash_table *table, int32_t slot)
{
	struct chash_iter iter;

	iter.table = table;
	chash_iter_set(&iter, slot);
	return iter;
}

/**
 * chash_iter_advance() - move @iter to the next slot, wrapping at the table's end
 * @iter: the iterator
 */
static inline void chash_iter_advance(struct chash_iter *iter)
{
	chash_iter_set(iter, (int32_t)(((uint32_t)iter->slot + 1) & iter->table->size_mask));
}

/* The iterator's slot, proven to lie in the table. */
static inline uint32_t chash_iter_slot(const struct chash_iter *iter)
{
	chash_iter_check(iter);
	return (uint32_t)iter->slot;
}

/**
 * chash_iter_is_valid() - whether the slot holds a live entry
 * @iter: an iterator on a slot of the table
 *
 * Return: true when the slot holds a live entry.
 */
static inline bool chash_iter_is_valid(const struct chash_iter *iter)
{
	return chash_slot_live(iter->table, chash_iter_slot(iter), false);
}

/**
 * chash_iter_is_empty() - whether the slot is empty (neither live nor a tombstone)
 * @iter: an iterator on a slot of the table
 *
 * Return: true when the slot is neither live nor a tombstone.
 */
static inline bool chash_iter_is_empty(const struct chash_iter *iter)
{
	return chash_slot_empty(iter->table, chash_iter_slot(iter), false);
}

/**
 * chash_iter_key() - the slot's key, widened to 64 bits
 * @iter: an iterator on a slot of the table
 *
 * Return: the key the slot holds.
 */
static inline uint64_t chash_iter_key(const struct chash_iter *iter)
{
	const uint32_t slot = chash_iter_slot(iter);

	CHASH_BUG_ON(!chash_key_size_ok(iter->table->key_size));
	return chash_slot_key(iter->table, slot, iter->table->key_size, false);
}

/**
 * chash_iter_value() - the address of the slot's value
 * @iter: an iterator on a slot of the table
 *
 * Good, like the slot index, until the next writer call on the table.
 * Writing the value's bytes there is fine.
 *
 * Return: the address of the slot's value_size bytes in the table.
 */
static inline uint8_t *chash_iter_value(const struct chash_iter *iter)
{
	return chash_slot_value(iter->table, chash_iter_slot(iter), iter->table->value_size);
}

/*
 * The slot writers of the iterator: public for callers that keep the
 * table's invariant themselves (every slot from a live entry's home slot up
 * to the entry is occupied).
 */
static inline void chash_iter_set_valid(const struct chash_iter *iter)
{
	chash_slot_make_live(iter->table, chash_iter_slot(iter));
}

static inline void chash_iter_set_invalid(const struct chash_iter *iter)
{
	chash_slot_make_tombstone(iter->table, chash_iter_slot(iter));
}

/* Only for slots that are not live: a live slot is never unoccupied. */
static inline void chash_iter_set_empty(const struct chash_iter *iter)
{
	chash_slot_make_empty(iter->table, chash_iter_slot(iter));
}

static inline void chash_iter_set_key(const struct chash_iter *iter, uint64_t key)
{
	const uint32_t slot = chash_iter_slot(iter);

	CHASH_BUG_ON(!chash_key_size_ok(iter->table->key_size));
	chash_slot_set_key(iter->table, slot, key, iter->table->key_size);
}

/*
 * The inline insert and lookup.
 *
 * The _sized calls are for a record's owner, which checked it once (a
 * record chash_table_alloc() set up with @key_size and @value_size, such as
 * the C++ class's): they take its widths as constants, so that the key
 * compare and the value copy are compiled for those widths only, and do
 * not check them again.  The others read the widths from the record and
 * check it once per call.  Either kind leaves the slots the exported
 * functions leave: the calls settled by the walk's first step run inline,
 * the rest go on out of line.
 */

/*
 * A full table met by an inline insert: the library's insert finds it full
 * again and logs the overflow line, as the exported insert does.
 */
static inline __attribute__((__cold__)) int32_t chash_table_report_full(struct chash_table *table,
								       uint64_t key)
{
	const int32_t again = __chash_table_copy_in(table, key, NULL);

	(void)again;
	return -CHASH_ENOMEM;
}

/**
 * chash_table_copy_in_sized() - __chash_table_copy_in(), inline, for the record's own widths
 * @table: the table
 * @key: the key
 * @value: value_size bytes to copy in, or NULL
 * @key_size: the table's key_size, a constant
 * @value_size: the table's value_size, a constant
 *
 * Return: as __chash_table_copy_in(); a full table is reported by the
 * library's insert.
 */
CHASH_MUST_CHECK
CHASH_FAST int32_t chash_table_copy_in_sized(struct chash_table *table, uint64_t key,
					     const void *value, uint32_t key_size,
					     uint32_t value_size)
{
	int32_t r;

	if (!chash_table_has_storage(table))
		return -CHASH_ENOMEM;
	if (!chash_key_fits(key, key_size))
		return -CHASH_EINVAL;
	r = chash_probe_copy_in(table, chash_key_hash(key, key_size, table->bits), key, value,
				key_size, value_size);
	if (__builtin_expect(r == -CHASH_ENOMEM, 0))
		return chash_table_report_full(table, key);
	return r;
}

/**
 * chash_table_copy_out_from() - chash_table_copy_out_sized() from a home slot computed before
 * @table: the table
 * @home: chash_key_hash(@key, @key_size, @table->bits), computed (and its
 *	lines prefetched, with chash_table_prefetch_home()) a few keys ahead
 *	in a batch
 * @key: the key
 * @value: a buffer of value_size bytes, or NULL
 * @remove: turn the entry's slot into a tombstone
 * @key_size: the table's key_size, a constant
 * @value_size: the table's value_size, a constant
 *
 * Return: as __chash_table_copy_out().
 */
CHASH_FAST int32_t chash_table_copy_out_from(struct chash_table *table, uint32_t home,
					     uint64_t key, void *value, bool remove,
					     uint32_t key_size, uint32_t value_size)
{
	if (!chash_table_has_storage(table) || !chash_key_fits(key, key_size))
		return CHASH_ABSENT;
	CHASH_BUG_ON(home > table->size_mask);
	return chash_probe_copy_out(table, home, key, value, remove, key_size, value_size);
}

/**
 * chash_table_copy_out_sized() - __chash_table_copy_out(), inline, for the record's own widths
 * @table: the table
 * @key: the key
 * @value: a buffer of value_size bytes, or NULL
 * @remove: turn the entry's slot into a tombstone
 * @key_size: the table's key_size, a constant
 * @value_size: the table's value_size, a constant
 *
 * Return: as __chash_table_copy_out().
 */
CHASH_FAST int32_t chash_table_copy_out_sized(struct chash_table *table, uint64_t key,
					      void *value, bool remove, uint32_t key_size,
					      uint32_t value_size)
{
	if (!chash_table_has_storage(table) || !chash_key_fits(key, key_size))
		return CHASH_ABSENT;
	return chash_probe_copy_out(table, chash_key_hash(key, key_size, table->bits), key, value,
				    remove, key_size, value_size);
}

/**
 * chash_table_copy_in() - insert or overwrite, as __chash_table_copy_in(), inline
 * @table: the table
 * @key: the key
 * @value: value_size bytes to copy in, or NULL
 *
 * Return: as __chash_table_copy_in().
 */
CHASH_MUST_CHECK
static inline int32_t chash_table_copy_in(struct chash_table *table, uint64_t key,
					  const void *value)
{
	if (!chash_table_has_storage(table))
		return -CHASH_ENOMEM;
	chash_table_check(table);
	if (table->key_size == 4)
		return chash_table_copy_in_sized(table, key, value, 4, table->value_size);
	return chash_table_copy_in_sized(table, key, value, 8, table->value_size);
}

/**
 * chash_table_copy_out() - look up or remove, as __chash_table_copy_out(), inline
 * @table: the table
 * @key: the key
 * @value: a buffer of value_size bytes, or NULL
 * @remove: turn the entry's slot into a tombstone
 *
 * Return: as __chash_table_copy_out().
 */
static inline int32_t chash_table_copy_out(struct chash_table *table, uint64_t key, void *value,
					   bool remove)
{
	if (!chash_table_has_storage(table))
		return CHASH_ABSENT;
	chash_table_check(table);
	if (table->key_size == 4)
		return chash_table_copy_out_sized(table, key, value, remove, 4, table->value_size);
	return chash_table_copy_out_sized(table, key, value, remove, 8, table->value_size);
}

/**
 * chash_table_prefetch() - start loading what a lookup of @key reads first
 * @table: an allocated table
 * @key: the key
 *
 * The bitmap words, key and value of the key's home slot.  Call it a few
 * keys ahead of the lookups of a batch so that their cache misses overlap.
 * Reads nothing itself.
 */
static inline void chash_table_prefetch(const struct chash_table *table, uint64_t key)
{
	if (chash_table_has_storage(table))
		chash_probe_prefetch(table, chash_table_hash(table, key), table->key_size,
				     table->value_size);
}

/**
 * chash_table_find_or_insert_sized() - chash_table_find_or_insert(), for the record's own widths
 * @table: the table
 * @key: the key
 * @added: as chash_table_find_or_insert()
 * @key_size: the table's key_size, a constant
 * @value_size: the table's value_size, a constant
 *
 * Return: as chash_table_find_or_insert().
 */
CHASH_MUST_CHECK
CHASH_FAST int32_t chash_table_find_or_insert_sized(struct chash_table *table, uint64_t key,
						    bool *added, uint32_t key_size,
						    uint32_t value_size)
{
	uint32_t home, slot;
	int32_t r;

	if (!chash_table_has_storage(table))
		return -CHASH_ENOMEM;
	if (!chash_key_fits(key, key_size))
		return -CHASH_EINVAL;
	home = chash_key_hash(key, key_size, table->bits);
	/*
	 * The caller goes on to the value.  A size read at run time is not
	 * tested first: for a set's none the prefetch is of the value array's
	 * start, and a prefetch never faults.
	 */
	if (!(__builtin_constant_p(value_size) && value_size == 0))
		__builtin_prefetch(chash_slot_value(table, home, value_size));
	r = chash_probe_insert(table, home, key, NULL, key_size, 0, true, &slot);
	if (__builtin_expect(r < 0, 0))
		return chash_table_report_full(table, key);
	if (added)
		*added = r == 0;
	/* A slot of at most 2^31 slots: the caller's test of the result folds away. */
	CHASH_ASSUME(slot <= 0x7FFFFFFFu);
	return (int32_t)slot;
}

/**
 * chash_table_find_or_insert() - insert a key if absent and give its entry's slot
 * @table: the table
 * @key: the key
 * @added: if not NULL, set to whether the entry is new.  A new entry's
 *	value bytes are those its slot held before (zero in a never-used
 *	slot): set them through chash_iter_value().
 *
 * One probe: the way to count occurrences or update a value in place.  It
 * leaves the slots exactly as __chash_table_copy_in(@table, @key, NULL)
 * does.  A writer call.
 *
 * Return: the entry's slot index (good until the next writer call), or
 * -ENOMEM when every slot is live ("Hash table overflow" is logged) or
 * the record has no storage, or -EINVAL for a key of 2^32 or more in a
 * table of 4-byte keys.
 */
CHASH_MUST_CHECK
static inline int32_t chash_table_find_or_insert(struct chash_table *table, uint64_t key,
						 bool *added)
{
	if (!chash_table_has_storage(table))
		return -CHASH_ENOMEM;
	/* The width's test is the check's: a width is one of two, tested once. */
	if (table->key_size == 8) {
		CHASH_BUG_ON(!chash_geometry_ok(table));
		return chash_table_find_or_insert_sized(table, key, added, 8, table->value_size);
	}
	chash_table_check(table);
	return chash_table_find_or_insert_sized(table, key, added, 4, table->value_size);
}

/**
 * chash_table_lookup_walkable_from() - chash_table_lookup_from(), for a record its owner keeps walkable
 * @table: as for chash_table_lookup_walkable(): a record with arrays to
 *	walk, its own or chash_table_point_empty()'s
 * @home: as for chash_table_copy_out_from()
 * @key: the key
 * @value: a buffer of value_size bytes, or NULL
 * @key_size: the table's key_size, a constant
 * @value_size: the table's value_size, a constant
 *
 * For batches whose owner computed (and prefetched) the home slots ahead:
 * no storage test per key.
 *
 * Return: as chash_table_lookup().
 */
CHASH_MUST_CHECK
CHASH_FAST int32_t chash_table_lookup_walkable_from(const struct chash_table *table, uint32_t home,
						    uint64_t key, void *value, uint32_t key_size,
						    uint32_t value_size)
{
	if (!chash_key_fits(key, key_size))
		return CHASH_ABSENT;
	CHASH_BUG_ON(home > table->size_mask);
	return chash_probe_read(table, home, key, value, key_size, value_size, false);
}

/**
 * chash_table_lookup_from() - chash_table_lookup_sized() from a home slot computed before
 * @table: the table
 * @home: as for chash_table_copy_out_from()
 * @key: the key
 * @value: a buffer of value_size bytes, or NULL
 * @key_size: the table's key_size, a constant
 * @value_size: the table's value_size, a constant
 *
 * Return: as chash_table_lookup().
 */
CHASH_MUST_CHECK
CHASH_FAST int32_t chash_table_lookup_from(const struct chash_table *table, uint32_t home,
					   uint64_t key, void *value, uint32_t key_size,
					   uint32_t value_size)
{
	if (!chash_table_has_storage(table))
		return CHASH_ABSENT;
	return chash_table_lookup_walkable_from(table, home, key, value, key_size, value_size);
}

/**
 * chash_table_lookup_sized() - chash_table_lookup(), for the record's own widths
 * @table: the table
 * @key: the key
 * @value: a buffer of value_size bytes, or NULL
 * @key_size: the table's key_size, a constant
 * @value_size: the table's value_size, a constant
 *
 * Return: as chash_table_lookup().
 */
CHASH_MUST_CHECK
CHASH_FAST int32_t chash_table_lookup_sized(const struct chash_table *table, uint64_t key,
					    void *value, uint32_t key_size, uint32_t value_size)
{
	if (!chash_table_has_storage(table) || !chash_key_fits(key, key_size))
		return CHASH_ABSENT;
	return chash_probe_read(table, chash_key_hash(key, key_size, table->bits), key, value,
				key_size, value_size, false);
}

/* The words of the block chash_table_point_empty() points a record at. */
#define CHASH_EMPTY_BLOCK_WORDS 4

/**
 * chash_table_point_empty() - make @table an empty record that lookups can walk
 * @table: the caller's record
 * @key_size: 4 or 8, the widths the owner's calls will pass
 * @value_size: bytes per value
 * @block: CHASH_EMPTY_BLOCK_WORDS words of zeros that nothing writes; any
 *	number of records may share it
 *
 * The record has no storage, as after a failed chash_table_alloc(): every
 * call sees an empty table of no slots and writers refuse it.  Its arrays
 * point into @block, a table of one empty slot, so that
 * chash_table_lookup_walkable() finds nothing in it by the probe's own
 * stop without a storage test.  chash_table_alloc() may fill the record in
 * later; chash_table_free() leaves @block alone.
 */
static inline void chash_table_point_empty(struct chash_table *table, uint8_t key_size,
					   uint32_t value_size, const uint64_t *block)
{
	chash_table_point(table, 0, key_size, value_size, (void *)(uintptr_t)block);
	table->storage = NULL;
}

/**
 * chash_table_lookup_walkable() - chash_table_lookup_sized(), for a record its owner keeps walkable
 * @table: a record that chash_table_alloc() filled in, or that
 *	chash_table_point_empty() made (or both, in turn): never one with no
 *	arrays to walk
 * @key: the key
 * @value: a buffer of value_size bytes, or NULL
 * @key_size: the table's key_size, a constant
 * @value_size: the table's value_size, a constant
 *
 * The owner's guarantee stands in for the storage test: a record without
 * storage is walked as the empty block it points at.
 *
 * Return: as chash_table_lookup().
 */
CHASH_MUST_CHECK
CHASH_FAST int32_t chash_table_lookup_walkable(const struct chash_table *table, uint64_t key,
					       void *value, uint32_t key_size, uint32_t value_size)
{
	if (!chash_key_fits(key, key_size))
		return CHASH_ABSENT;
	return chash_probe_read(table, chash_key_hash(key, key_size, table->bits), key, value,
				key_size, value_size, false);
}

/**
 * chash_table_prefetch_home() - chash_table_prefetch() for a home slot computed before
 * @table: a table with storage
 * @home: a slot index, as for chash_table_copy_out_from()
 * @key_size: the table's key_size
 * @value_size: the table's value_size, or 0 when the value will not be read
 */
CHASH_FAST void chash_table_prefetch_home(const struct chash_table *table, uint32_t home,
					  uint32_t key_size, uint32_t value_size)
{
	chash_probe_prefetch(table, home & table->size_mask, key_size, value_size);
}

/**
 * chash_table_lookup() - look a key up without writing anything
 * @table: the table
 * @key: the key
 * @value: a buffer of value_size bytes for the value, or NULL
 *
 * Finds exactly the entries __chash_table_copy_out() finds, with the same
 * value, but walks past tombstones without reusing, moving or clearing
 * anything.  Read-only.
 *
 * Return: the slot the entry is in now (a writer call may later move it),
 * or -EINVAL if the key is absent or is 2^32 or more in a table of 4-byte
 * keys; the buffer is then not written.
 */
CHASH_MUST_CHECK
static inline int32_t chash_table_lookup(const struct chash_table *table, uint64_t key,
					 void *value)
{
	if (!chash_table_has_storage(table))
		return CHASH_ABSENT;
	chash_table_check(table);
	if (table->key_size == 4)
		return chash_table_lookup_sized(table, key, value, 4, table->value_size);
	return chash_table_lookup_sized(table, key, value, 8, table->value_size);
}

/**
 * chash_table_value_at() - the address of the value of the entry at @slot
 * @table: the table
 * @slot: what the last lookup or insert on the table returned, 0 or more
 * @value_size: the table's value_size
 *
 * For the caller of that call, which proved @slot: not checked again.
 *
 * Return: the address of the entry's value_size bytes in the table.
 */
CHASH_FAST uint8_t *chash_table_value_at(const struct chash_table *table, int32_t slot,
					 uint32_t value_size)
{
	return chash_slot_value(table, (uint32_t)slot, value_size);
}

/**
 * chash_table_first_empty() - how far an empty slot lies from @from
 * @table: a table with storage
 * @from: a slot index
 * @count: the most slots to look at, at most the slot count
 *
 * Every slot a writer call for a key of home slot @from writes lies before
 * the first empty slot at or after @from (the whole table when none is
 * empty).  Reads the occupied map a word at a time, with single accesses,
 * so a reader beside a writer may call it too.
 *
 * Return: the offset from @from of the first empty slot among the next
 * @count slots, or @count.
 */
static inline uint32_t chash_table_first_empty(const struct chash_table *table, uint32_t from,
					       uint32_t count)
{
	chash_table_check(table);
	CHASH_BUG_ON(from > table->size_mask || count > table->size_mask + 1);
	return chash_first_clear(table, table->occupied_map, from, count, true);
}

/*
 * Walking, reading and sizing a table.
 *
 * Everything below except chash_table_find_or_insert(), chash_table_clear()
 * and chash_iter_remove() is read-only: it moves no entry and changes no
 * slot state.  Any number of read-only calls may run at once on one table,
 * for instance each under a lock of the caller's held shared.  Every other
 * call is a writer and needs the table to itself, excluding the readers too:
 * the copy functions (lookups included), chash_table_find_or_insert(),
 * chash_table_clear(), chash_iter_remove(), chash_table_alloc(),
 * chash_table_free() and every write through the slot writers.
 *
 * The table's own build needs none of this section and leaves it out.
 */
#ifndef CHASH_OWN_BUILD

/**
 * chash_table_bits_for() - the bits of the smallest table for @entries at a load
 * @entries: the entries the table must hold
 * @load_percent: the highest load, in percent of the slots (1 to 100)
 *
 * What chash_table_alloc() takes for @entries entries that fill at most
 * @load_percent of the slots: a table stays fast up to a load of about 75.
 *
 * Return: 0 to 31, or -EINVAL when @load_percent is outside 1 to 100 or no
 * table of 2^31 slots or fewer is large enough.
 */
static inline int32_t chash_table_bits_for(uint64_t entries, uint32_t load_percent)
{
	int32_t bits;

	if (load_percent < 1 || load_percent > 100)
		return -CHASH_EINVAL;
	for (bits = 0; bits <= 31; bits++)
		if (entries * 100 <= ((uint64_t)1 << bits) * load_percent)
			return bits;
	return -CHASH_EINVAL;
}

/**
 * chash_table_next_live() - the first live slot at or after slot @from
 * @table: the table
 * @from: a slot index, or the slot count
 *
 * Reads the valid bitmap a word at a time.
 *
 * Return: the slot, or -1 when there is none before the end of the table.
 */
static inline int32_t chash_table_next_live(const struct chash_table *table, uint64_t from)
{
	const uint64_t slots = chash_slots(table);
	uint64_t live;

	if (!chash_table_has_storage(table))
		return -1;
	while (from < slots) {
		live = table->valid_map[from >> 6] >> (from & 63);
		if (live) {
			from += (uint64_t)__builtin_ctzll(live);
			/* bits beyond the last slot stay clear */
			CHASH_BUG_ON(from >= slots);
			return (int32_t)from;
		}
		from = (from | 63) + 1;
	}
	return -1;
}

/**
 * chash_table_first_live() - an iterator on the table's first live slot
 * @table: the table
 *
 * In slot order; slot -1 when the table holds no entry.
 *
 * Return: an iterator on the first live slot, or on slot -1 when there is
 * none.
 */
static inline struct chash_iter chash_table_first_live(struct chash_table *table)
{
	return chash_iter_init(table, chash_table_next_live(table, 0));
}

/**
 * chash_iter_next_live() - move @iter to the next live slot after its own
 * @iter: the iterator
 *
 * In slot order; slot -1 after the last one.
 */
static inline void chash_iter_next_live(struct chash_iter *iter)
{
	chash_iter_set(iter, chash_table_next_live(iter->table, (uint64_t)(uint32_t)iter->slot + 1));
}

/**
 * chash_table_for_each() - visit every live slot of @table once, in slot order
 * @table: the table
 * @iter: a struct chash_iter, on a live slot in the loop's body
 *
 * Skips empty slots and tombstones a bitmap word at a time.  The walk reads
 * only.  In the body, chash_iter_key(&iter) is the entry's key and
 * chash_iter_value(&iter) its value, which may be changed in place;
 * chash_iter_remove(&iter) removes the entry and nothing else.  Any other
 * writer call during the walk may move entries across its position: the
 * walk may then miss an entry or meet one twice.
 *
 *	struct chash_iter it;
 *
 *	chash_table_for_each(&table, it)
 *		if (expired(chash_iter_value(&it)))
 *			chash_iter_remove(&it);
 */
#define chash_table_for_each(table, iter)                                    \
	for ((iter) = chash_table_first_live(table); (iter).slot >= 0;       \
	     chash_iter_next_live(&(iter)))

/**
 * chash_iter_remove() - remove the entry @iter stands on
 * @iter: an iterator on a live slot
 *
 * The slot becomes a tombstone, as after a removal of its key, and no other
 * slot changes: a chash_table_for_each() walk that stands on it goes on to
 * visit every other entry once.  A removal through
 * __chash_table_copy_out() instead may move the entries its probe passes.
 * A writer call.
 */
static inline void chash_iter_remove(struct chash_iter *iter)
{
	CHASH_BUG_ON(!chash_iter_is_valid(iter));
	chash_iter_set_invalid(iter);
}

/*
 * Readers beside one writer.
 *
 * A table never grows and never gives memory back while it lives, so a
 * reader needs no lock to be safe beside a writer: chash_table_read() reads
 * only inside the block and always ends, whatever the writer does.  Its
 * answer is right if no writer call ran meanwhile, which a sequence count
 * tells: writers bump it around each writer call, readers retry when it
 * moved.  Writers still need the table to themselves (one at a time, under
 * a lock of the caller's); only chash_table_read() may run beside one.
 *
 * In the kernel, the sequence count is the kernel's own seqcount_t (or a
 * seqcount_spinlock_t tied to the writers' lock):
 *
 *	writer, under its lock:		reader, any context that cannot
 *					interrupt the writer:
 *	write_seqcount_begin(&seq);
 *	__chash_table_copy_in(...);	slot = chash_table_read_seqcount(
 *	write_seqcount_end(&seq);		&table, &seq, key, &value);
 *
 * and chash_table_try_read_seqcount() for a context that may interrupt a
 * writer on its own CPU (a hard interrupt, an NMI): it never waits, and
 * answers -EAGAIN when a writer is inside or ran meanwhile.  In userspace
 * the header brings a sequence record of its own, struct chash_seq.
 */
#define CHASH_HAVE_SEQ_READER 1

/**
 * chash_table_read_sized() - chash_table_read(), for the record's own widths
 * @table: the table
 * @key: the key
 * @value: a buffer of value_size bytes, or NULL
 * @key_size: the table's key_size, a constant
 * @value_size: the table's value_size, a constant
 *
 * Return: as chash_table_read().
 */
CHASH_MUST_CHECK
CHASH_FAST int32_t chash_table_read_sized(const struct chash_table *table, uint64_t key,
					  void *value, uint32_t key_size, uint32_t value_size)
{
	if (!chash_table_has_storage(table) || !chash_key_fits(key, key_size))
		return CHASH_ABSENT;
	return chash_probe_read(table, chash_key_hash(key, key_size, table->bits), key, value,
				key_size, value_size, true);
}

/**
 * chash_table_read() - look a key up beside a writer, without a lock
 * @table: the table
 * @key: the key
 * @value: a buffer of value_size bytes for the value, or NULL
 *
 * Loads every bitmap word, key and value byte it uses once, as a single
 * access; reads nothing outside the table's block and walks the table once
 * at most, whatever a writer running at the same time does.  The result,
 * and the bytes written to @value, are meaningful only when the caller's
 * sequence count shows that no writer call ran during the call; else retry.
 * Read-only.
 *
 * Return: the slot of the entry, or -EINVAL if the key is absent or is
 * 2^32 or more in a table of 4-byte keys (after an absent answer @value may
 * hold the bytes of an attempt that was retried).
 */
CHASH_MUST_CHECK
static inline int32_t chash_table_read(const struct chash_table *table, uint64_t key,
				       void *value)
{
	if (!chash_table_has_storage(table))
		return CHASH_ABSENT;
	chash_table_check(table);
	if (table->key_size == 4)
		return chash_table_read_sized(table, key, value, 4, table->value_size);
	return chash_table_read_sized(table, key, value, 8, table->value_size);
}

#if defined(__KERNEL__)
/**
 * chash_table_read_seqcount() - chash_table_read(), retried until no writer ran
 * @table: the table
 * @seq: the writers' seqcount_t, or seqcount_LOCKNAME_t such as
 *	seqcount_spinlock_t
 * @key: the key
 * @value: a buffer of value_size bytes, or NULL
 *
 * Waits while a writer is inside: never call it where it may interrupt a
 * writer on the same CPU (use chash_table_try_read_seqcount() there).
 *
 * Return: as chash_table_read(), for a moment when no writer was inside.
 */
#define chash_table_read_seqcount(table, seq, key, value)                    \
	({                                                                   \
		const struct chash_table *__chash_t = CHASH_CHECKED(table, value); \
		unsigned int __chash_start;                                  \
		int32_t __chash_slot;                                        \
		do {                                                         \
			__chash_start = read_seqcount_begin(seq);            \
			__chash_slot = (chash_table_read)(__chash_t, key, value); \
		} while (read_seqcount_retry(seq, __chash_start));           \
		__chash_slot;                                                \
	})

/**
 * chash_table_try_read_seqcount() - chash_table_read() once, never waiting
 * @table: the table
 * @seq: the writers' seqcount_t or seqcount_LOCKNAME_t
 * @key: the key
 * @value: a buffer of value_size bytes, or NULL
 *
 * For contexts that may interrupt a writer on their own CPU (hard
 * interrupts, NMIs), where waiting for the writer would never end.
 *
 * Return: as chash_table_read(), or -EAGAIN when a writer was inside or
 * ran meanwhile (@value may then hold bytes of the attempt).
 */
#define chash_table_try_read_seqcount(table, seq, key, value)                \
	({                                                                   \
		const struct chash_table *__chash_t = CHASH_CHECKED(table, value); \
		const unsigned int __chash_start = raw_read_seqcount(seq);   \
		int32_t __chash_slot = -EAGAIN;                              \
		if (!(__chash_start & 1)) {                                  \
			__chash_slot = (chash_table_read)(__chash_t, key, value); \
			if (read_seqcount_retry(seq, __chash_start))         \
				__chash_slot = -EAGAIN;                      \
		}                                                            \
		__chash_slot;                                                \
	})
#else
/**
 * struct chash_seq - a sequence count for one table's writers and readers
 * @sequence: odd while a writer is inside; zero-initialised is ready
 *
 * Writers (one at a time, under a lock of the caller's) wrap each writer
 * call in chash_seq_write_begin() and chash_seq_write_end(); readers use
 * chash_table_read_seq(), or chash_seq_read_begin() and
 * chash_seq_read_retry() around chash_table_read().
 */
struct chash_seq {
	uint32_t sequence;
};

/**
 * chash_seq_read_begin() - wait until no writer is inside; start a read
 * @seq: the table's sequence count
 *
 * Return: the count to give chash_seq_read_retry().
 */
static inline uint32_t chash_seq_read_begin(const struct chash_seq *seq)
{
	uint32_t start;

	uint32_t spins = 0;

	while ((start = __atomic_load_n(&seq->sequence, __ATOMIC_ACQUIRE)) & 1) {
		/*
		 * A reader that has spun a while gives its CPU up: a writer
		 * preempted inside its call (more threads than CPUs) may be
		 * waiting for this very CPU.
		 */
		if (++spins < 1024) {
#if defined(__x86_64__) || defined(__i386__)
			__builtin_ia32_pause();
#endif
		} else {
			sched_yield();
			spins = 0;
		}
	}
	return start;
}

/**
 * chash_seq_read_retry() - whether a writer ran since chash_seq_read_begin()
 * @seq: the table's sequence count
 * @start: what chash_seq_read_begin() returned
 *
 * Return: true when the read must be retried.
 */
static inline bool chash_seq_read_retry(const struct chash_seq *seq, uint32_t start)
{
	/* The table's loads before, the count's load after. */
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return __atomic_load_n(&seq->sequence, __ATOMIC_RELAXED) != start;
}

/**
 * chash_seq_write_begin() - a writer call on the table starts
 * @seq: the table's sequence count
 *
 * For the one writer at a time, under the writers' lock.
 */
static inline void chash_seq_write_begin(struct chash_seq *seq)
{
	__atomic_store_n(&seq->sequence, seq->sequence + 1, __ATOMIC_RELAXED);
	/* The count's store before the table's stores. */
	__atomic_thread_fence(__ATOMIC_RELEASE);
}

/**
 * chash_seq_write_end() - the writer call on the table has ended
 * @seq: the table's sequence count
 */
static inline void chash_seq_write_end(struct chash_seq *seq)
{
	__atomic_store_n(&seq->sequence, seq->sequence + 1, __ATOMIC_RELEASE);
}

/**
 * chash_table_read_seq() - chash_table_read(), retried until no writer ran
 * @table: the table
 * @seq: the table's sequence count
 * @key: the key
 * @value: a buffer of value_size bytes, or NULL
 * @retries: if not NULL, the number of retries is added to it
 *
 * Return: as chash_table_read(), for a moment when no writer was inside.
 */
static inline int32_t chash_table_read_seq(const struct chash_table *table,
					   const struct chash_seq *seq, uint64_t key,
					   void *value, uint32_t *retries)
{
	uint32_t start, again = 0;
	int32_t slot;

	for (;;) {
		start = chash_seq_read_begin(seq);
		slot = chash_table_read(table, key, value);
		if (!chash_seq_read_retry(seq, start))
			break;
		again++;
	}
	if (retries)
		*retries += again;
	return slot;
}
#endif

/* The number of bitmap words of a table with storage. */
static inline uint64_t chash_table_map_words(const struct chash_table *table)
{
	return chash_table_has_storage(table) ? chash_map_words(chash_slots(table)) : 0;
}

/**
 * chash_table_clear() - empty every slot; the storage stays
 * @table: the table
 *
 * Only the two bitmaps are cleared, a word per 64 slots; key and value
 * bytes stay, as they do in tombstones and cleared slots.  A writer call;
 * each word is cleared with a single store, as the probe's stores are, so
 * that chash_table_read() beside it sees each word before or after (a word
 * already clear is not stored).
 */
static inline void chash_table_clear(struct chash_table *table)
{
	const uint64_t words = chash_table_map_words(table);
	uint64_t w;

	for (w = 0; w < words; w++) {
		chash_map_store(table->valid_map, (uint32_t)w, 0);
		chash_map_store(table->occupied_map, (uint32_t)w, 0);
	}
}

/* The number of bits set in a word, without a library helper. */
static inline uint64_t chash_popcount(uint64_t x)
{
	x = x - ((x >> 1) & 0x5555555555555555ull);
	x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
	x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
	return (x * 0x0101010101010101ull) >> 56;
}

/**
 * chash_table_size() - the number of live entries
 * @table: the table
 *
 * Counted off the valid bitmap, a word per 64 slots.  Read-only.
 *
 * Return: the number of live entries.
 */
static inline uint64_t chash_table_size(const struct chash_table *table)
{
	const uint64_t words = chash_table_map_words(table);
	uint64_t w, live = 0;

	for (w = 0; w < words; w++)
		live += chash_popcount(table->valid_map[w]);
	return live;
}

/**
 * chash_table_is_empty() - whether the table holds no entry
 * @table: the table
 *
 * Stops at the first live bitmap word.  Read-only.
 *
 * Return: true when no slot is live.
 */
static inline bool chash_table_is_empty(const struct chash_table *table)
{
	const uint64_t words = chash_table_map_words(table);
	uint64_t w;

	for (w = 0; w < words; w++)
		if (table->valid_map[w])
			return false;
	return true;
}

/**
 * struct chash_table_stats - what sizes and watches a table that never grows
 * @slots: 2^bits (0 for a record with no storage)
 * @live: entries
 * @tombstones: occupied slots that hold no entry
 * @longest_run: the longest stretch of occupied slots, across the wrap;
 *	@slots if none is empty
 * @displacement_sum: over the entries, the slots from the entry's home
 *	slot forward to its slot
 * @displacement_max: the largest of those
 * @miss_walk_sum: over every slot s, the slots that a lookup of an absent
 *	key with home slot s looks at: the occupied ones from s on and the
 *	empty one that ends the walk, or every slot if none is empty
 *
 * Exact integer counts (the kernel has no floating point): the load factor
 * is @live / @slots, the mean displacement @displacement_sum / @live, the
 * expected walk of a miss @miss_walk_sum / @slots.
 */
struct chash_table_stats {
	uint64_t slots;
	uint64_t live;
	uint64_t tombstones;
	uint64_t longest_run;
	uint64_t displacement_sum;
	uint64_t displacement_max;
	uint64_t miss_walk_sum;
};

/* Adds a stretch of @run occupied slots ended by an empty one. */
static inline void chash_stats_add_run(struct chash_table_stats *stats, uint64_t run)
{
	if (run > stats->longest_run)
		stats->longest_run = run;
	/* A miss starting i slots before the run's end looks at i + 1. */
	stats->miss_walk_sum += run * (run + 1) / 2 + run;
}

/**
 * chash_table_get_stats() - fill @stats for @table
 * @table: the table
 * @stats: the counts
 *
 * Read-only; reads the bitmaps a word at a time and hashes every live key
 * once.
 */
static inline void chash_table_get_stats(const struct chash_table *table,
					 struct chash_table_stats *stats)
{
	const uint64_t words = chash_table_map_words(table);
	const uint64_t slots = words ? chash_slots(table) : 0;
	struct chash_iter iter;
	struct chash_cursor c;
	uint64_t w, bits, occupied = 0, run, n, state;
	uint32_t chunk;

	stats->slots = slots;
	stats->live = 0;
	stats->tombstones = 0;
	stats->longest_run = 0;
	stats->displacement_sum = 0;
	stats->displacement_max = 0;
	stats->miss_walk_sum = 0;
	if (!slots)
		return;
	iter.table = (struct chash_table *)table; /* only read through */

	for (w = 0; w < words; w++) {
		occupied += chash_popcount(table->occupied_map[w]);
		for (bits = table->valid_map[w]; bits; bits &= bits - 1) {
			chash_iter_set(&iter, (int32_t)(w * 64 + (uint64_t)__builtin_ctzll(bits)));
			n = ((uint64_t)iter.slot - chash_table_hash(table, chash_iter_key(&iter))) &
			    table->size_mask;
			stats->live++;
			stats->displacement_sum += n;
			if (n > stats->displacement_max)
				stats->displacement_max = n;
		}
	}
	stats->tombstones = occupied - stats->live;

	if (occupied == slots) {
		stats->longest_run = slots;
		stats->miss_walk_sum = slots * slots;
		return;
	}
	/* Start just after an empty slot, so that no run crosses the start. */
	c = chash_cursor_at(table, (chash_first_clear(table, table->occupied_map, 0,
							(uint32_t)slots, false) + 1) &
					   table->size_mask);
	run = 0;
	while (c.walked < slots) {
		/* The stretch of slots in the cursor's state, within its chunk. */
		state = table->occupied_map[c.pos >> 6] >> (c.pos & 63);
		bits = state & 1 ? ~state : state;
		chunk = chash_chunk(table, c.pos, chash_cursor_left(table, c));
		n = bits ? (uint32_t)__builtin_ctzll(bits) : 64;
		if (n > chunk)
			n = chunk;
		if (state & 1) {
			run += n;
		} else {
			chash_stats_add_run(stats, run);
			run = 0;
		}
		chash_cursor_skip(table, &c, (uint32_t)n);
	}
	/* The walk ended on the empty start slot, which closed the last run. */
	stats->miss_walk_sum += slots - occupied; /* a miss at an empty slot */
}

/*
 * Value buffers, checked at the call where the compiler knows the size of
 * what @value points to (an array, a variable, an allocation of a known
 * size): a buffer smaller than the table's value_size is refused at
 * compile time when both sizes are constants (the _sized calls, whose
 * value_size is one), and otherwise stops the caller, naming the caller's
 * file and line, before a byte is read or written.  A size the compiler
 * does not know is not checked, and a check that the compiler can decide
 * costs nothing.  Each call below is its function, with the check made once
 * on the way in; the unchecked function is (name)(...).
 */
#if defined(__has_builtin)
#if __has_builtin(__builtin_dynamic_object_size)
#define CHASH_VALUE_ROOM(value) __builtin_dynamic_object_size(value, 0)
#endif
#endif
#ifndef CHASH_VALUE_ROOM
#define CHASH_VALUE_ROOM(value) __builtin_object_size(value, 0)
#endif

#if defined(__OPTIMIZE__) && defined(__has_attribute)
#if __has_attribute(__error__)
void chash_value_buffer_too_small(void)
	__attribute__((__error__("zulchash: the value buffer is smaller than the table's value_size")));
#define CHASH_VALUE_REFUSE(room, size)                                       \
	do {                                                                 \
		if (__builtin_constant_p((room) < (size)) && (room) < (size)) \
			chash_value_buffer_too_small();                      \
	} while (0)
#endif
#endif
#ifndef CHASH_VALUE_REFUSE
#define CHASH_VALUE_REFUSE(room, size) do { } while (0)
#endif

/*
 * @table, once evaluated, after the check of @value against @size when
 * @live holds (expressions that may name the table as __chash_checked).
 * A record with no storage writes no value, and its value_size is
 * whatever it was before: it is not checked.
 */
#define CHASH_CHECKED_VALUE(table, value, size, live)                        \
	(__extension__({                                                     \
		__typeof__(table) __chash_checked = (table);                 \
		const size_t __chash_room = CHASH_VALUE_ROOM(value);         \
		CHASH_VALUE_REFUSE(__chash_room, (size_t)(size));            \
		if (__builtin_expect(__chash_room < (size_t)(size), 0) && (live)) \
			CHASH_TRAP("the value buffer is smaller than the table's value_size"); \
		__chash_checked;                                             \
	}))
#define CHASH_CHECKED(table, value)                                          \
	CHASH_CHECKED_VALUE(table, value, __chash_checked->value_size,       \
			    __chash_checked->storage != NULL)
#define CHASH_CHECKED_SIZED(table, value, value_size)                        \
	CHASH_CHECKED_VALUE(table, value, value_size, 1)

#define __chash_table_copy_in(table, key, value)                             \
	__chash_table_copy_in(CHASH_CHECKED(table, value), key, value)
#define __chash_table_copy_out(table, key, value, remove)                    \
	__chash_table_copy_out(CHASH_CHECKED(table, value), key, value, remove)
#define chash_table_copy_in(table, key, value)                               \
	chash_table_copy_in(CHASH_CHECKED(table, value), key, value)
#define chash_table_copy_out(table, key, value, remove)                      \
	chash_table_copy_out(CHASH_CHECKED(table, value), key, value, remove)
#define chash_table_lookup(table, key, value)                                \
	chash_table_lookup(CHASH_CHECKED(table, value), key, value)
#define chash_table_read(table, key, value)                                  \
	chash_table_read(CHASH_CHECKED(table, value), key, value)
#define chash_table_copy_in_sized(table, key, value, key_size, value_size)   \
	chash_table_copy_in_sized(CHASH_CHECKED_SIZED(table, value, value_size), key, value, \
				  key_size, value_size)
#define chash_table_copy_out_sized(table, key, value, remove, key_size, value_size) \
	chash_table_copy_out_sized(CHASH_CHECKED_SIZED(table, value, value_size), key, value, \
				   remove, key_size, value_size)
#define chash_table_copy_out_from(table, home, key, value, remove, key_size, value_size) \
	chash_table_copy_out_from(CHASH_CHECKED_SIZED(table, value, value_size), home, key, \
				  value, remove, key_size, value_size)
#define chash_table_lookup_sized(table, key, value, key_size, value_size)    \
	chash_table_lookup_sized(CHASH_CHECKED_SIZED(table, value, value_size), key, value, \
				 key_size, value_size)
#define chash_table_lookup_from(table, home, key, value, key_size, value_size) \
	chash_table_lookup_from(CHASH_CHECKED_SIZED(table, value, value_size), home, key, value, \
				key_size, value_size)
#define chash_table_read_sized(table, key, value, key_size, value_size)      \
	chash_table_read_sized(CHASH_CHECKED_SIZED(table, value, value_size), key, value, \
			       key_size, value_size)
#if !defined(__KERNEL__)
#define chash_table_read_seq(table, seq, key, value, retries)                \
	chash_table_read_seq(CHASH_CHECKED(table, value), seq, key, value, retries)
#endif
#define chash_stripes_read(stripes, table, key, value, retries)            \
	chash_stripes_read(stripes, CHASH_CHECKED(table, value), key, value, retries)
#define chash_stripes_try_read(stripes, table, key, value)                   \
	chash_stripes_try_read(stripes, CHASH_CHECKED(table, value), key, value)
#define chash_stripes_read_sized(stripes, table, key, value, retries, key_size, value_size) \
	chash_stripes_read_sized(stripes, CHASH_CHECKED_SIZED(table, value, value_size), key, \
				 value, retries, key_size, value_size)

#endif /* the reading and sizing section */

CHASH_C_END

#endif /* _LINUX_CHASH_H */
