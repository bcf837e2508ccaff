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
 * slots and clears trailing tombstones.  So every call may write the table:
 * callers serialise all calls on one table, and a slot index returned by a
 * lookup is good only until the next call.
 *
 * This header is valid C11 and C++.  It is included by the kernel's
 * symbol-version tool as C, so it holds only C declarations.
 */
/**
 * \file
 * \brief The zulchash C interface: the table record, its slot operations
 * and the four functions that the library and the kernel module export.
 */
#ifndef _LINUX_CHASH_H
#define _LINUX_CHASH_H

#if defined(__KERNEL__) && !defined(__cplusplus)
#include <linux/types.h>
#include <linux/bug.h>
#include <linux/errno.h>
#else
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif
#ifndef __KERNEL__
#include <errno.h>
#endif
/* The kernel's allocation-flag word; outside the kernel pass 0. */
typedef unsigned int gfp_t;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Broken internal invariants stop the caller: BUG() in the kernel, a trap
 * elsewhere.  The table's own sources define CHASH_BUG_ON before including
 * this header so that the report names the failed check's file and line.
 */
#ifndef CHASH_BUG_ON
#if defined(__KERNEL__) && !defined(__cplusplus)
#define CHASH_BUG_ON(cond) BUG_ON(cond)
#else
#define CHASH_BUG_ON(cond) do { if (cond) __builtin_trap(); } while (0)
#endif
#endif

/** \brief The caller-owned table record; chash_table_alloc() fills it in. */
struct chash_table {
	uint8_t bits;        /* the table has 2^bits slots; 0 to 31 */
	uint8_t key_size;    /* 4 or 8 bytes */
	uint32_t value_size; /* bytes per value; 0 makes a set */
	uint32_t size_mask;  /* 2^bits - 1 */
	uint64_t *occupied_map;
	uint64_t *valid_map;
	union {
		uint32_t *u32;   /* key_size 4 */
		uint64_t *u64;   /* key_size 8 */
	} keys;
	uint8_t *values;     /* slot i's value at values + i * value_size */
	void *storage;       /* the one block; NULL after a failed allocation */
};

/** \brief A position in a table.  slot -1 means "no slot" (a full table). */
struct chash_iter {
	struct chash_table *table;
	uint64_t mask;       /* 1 << (slot % 64) while slot is valid */
	int32_t slot;
};

/*
 * The home slot of a key.  The high bits of the product are kept because
 * they depend on every bit of the key, the low ones only on the low bits.
 * A 4-byte table hashes the key's low 32 bits.
 */
#define CHASH_GOLDEN_RATIO_32 0x9E370001u
#define CHASH_GOLDEN_RATIO_64 0x61C8864680B583EBull

static inline uint32_t chash_table_hash(const struct chash_table *table,
					uint64_t key)
{
	if (table->bits == 0)
		return 0;
	if (table->key_size == 4)
		return (uint32_t)((uint32_t)key * CHASH_GOLDEN_RATIO_32) >>
		       (32 - table->bits);
	CHASH_BUG_ON(table->key_size != 8);
	return (uint32_t)((key * CHASH_GOLDEN_RATIO_64) >> (64 - table->bits));
}

/* Every bitmap or value access first proves the slot lies in the table. */
static inline void chash_iter_check(const struct chash_iter *iter)
{
	CHASH_BUG_ON(((uint32_t)iter->slot >> iter->table->bits) != 0);
}

static inline void chash_iter_set(struct chash_iter *iter, int32_t slot)
{
	iter->slot = slot;
	iter->mask = (uint64_t)1 << ((uint32_t)slot & 63);
}

static inline struct chash_iter chash_iter_init(struct chash_table *table,
						 int32_t slot)
{
	struct chash_iter iter;

	iter.table = table;
	chash_iter_set(&iter, slot);
	return iter;
}

static inline void chash_iter_advance(struct chash_iter *iter)
{
	chash_iter_set(iter, (int32_t)(((uint32_t)iter->slot + 1) &
				       iter->table->size_mask));
}

static inline uint32_t chash_iter_word(const struct chash_iter *iter)
{
	chash_iter_check(iter);
	return (uint32_t)iter->slot >> 6;
}

static inline bool chash_iter_is_valid(const struct chash_iter *iter)
{
	return (iter->table->valid_map[chash_iter_word(iter)] & iter->mask) != 0;
}

static inline bool chash_iter_is_empty(const struct chash_iter *iter)
{
	return (iter->table->occupied_map[chash_iter_word(iter)] & iter->mask) == 0;
}

static inline void chash_iter_set_valid(const struct chash_iter *iter)
{
	uint32_t w = chash_iter_word(iter);

	iter->table->valid_map[w] |= iter->mask;
	iter->table->occupied_map[w] |= iter->mask;
}

static inline void chash_iter_set_invalid(const struct chash_iter *iter)
{
	iter->table->valid_map[chash_iter_word(iter)] &= ~iter->mask;
}

/* Only for slots that are not live: a live slot is never unoccupied. */
static inline void chash_iter_set_empty(const struct chash_iter *iter)
{
	iter->table->occupied_map[chash_iter_word(iter)] &= ~iter->mask;
}

static inline uint64_t chash_iter_key(const struct chash_iter *iter)
{
	chash_iter_check(iter);
	if (iter->table->key_size == 4)
		return iter->table->keys.u32[iter->slot];
	return iter->table->keys.u64[iter->slot];
}

static inline void chash_iter_set_key(const struct chash_iter *iter,
				      uint64_t key)
{
	chash_iter_check(iter);
	if (iter->table->key_size == 4)
		iter->table->keys.u32[iter->slot] = (uint32_t)key;
	else
		iter->table->keys.u64[iter->slot] = key;
}

static inline uint8_t *chash_iter_value(const struct chash_iter *iter)
{
	chash_iter_check(iter);
	return iter->table->values +
	       (size_t)(uint32_t)iter->slot * iter->table->value_size;
}

/**
 * \brief Starts loading what a lookup of \p key will read first: the bitmap words,
 * key and value of its home slot.  Call it a few keys ahead of the lookups
 * of a batch so that their cache misses overlap.  Reads nothing itself.
 */
static inline void chash_table_prefetch(const struct chash_table *table,
					uint64_t key)
{
	uint32_t slot = chash_table_hash(table, key);

	__builtin_prefetch(&table->valid_map[slot >> 6]);
	__builtin_prefetch(&table->occupied_map[slot >> 6]);
	if (table->key_size == 4)
		__builtin_prefetch(&table->keys.u32[slot]);
	else
		__builtin_prefetch(&table->keys.u64[slot]);
	if (table->value_size)
		__builtin_prefetch(table->values + (size_t)slot * table->value_size);
}

/**
 * \brief Sets up a table of 2^\p bits slots in one zero-filled allocation.
 *
 * \param table      the caller's record, filled in on success.
 * \param bits       log2 of the slot count, 0 to 31.
 * \param key_size   4 or 8 bytes.
 * \param value_size bytes per value; 0 makes a set of keys.
 * \param gfp_mask   the kernel's allocation flags, passed on unchanged (the
 *                   storage is zero-filled whatever they say; beyond
 *                   kmalloc's ceiling only flags that may sleep get a
 *                   table); 0 outside the kernel.
 * \return 0; -EINVAL (-22) for \p bits above 31 or another \p key_size,
 *         with the record untouched; -ENOMEM (-12) when the storage cannot
 *         be had, with table->storage NULL and the other fields untouched.
 */
int32_t chash_table_alloc(struct chash_table *table, uint8_t bits,
			  uint8_t key_size, uint32_t value_size,
			  gfp_t gfp_mask);

/**
 * \brief Gives a table's storage back.
 *
 * Harmless on a record whose allocation failed with -ENOMEM.  The record's
 * fields keep their values; the record may be allocated again.
 */
void chash_table_free(struct chash_table *table);

/**
 * \brief Inserts a key, or overwrites the value of a present key.
 *
 * \param table an allocated table.
 * \param key   the key; below 2^32 in a table of 4-byte keys.
 * \param value value_size bytes to copy in, or NULL to leave the slot's
 *              value bytes as they are.
 * \return 1 if the key was present, 0 if it was added, -ENOMEM (-12) if
 *         every slot is live (and "Hash table overflow" is logged at error
 *         level), -EINVAL (-22) for a key of 2^32 or more in a table of
 *         4-byte keys (nothing changes, nothing is logged).
 */
int32_t __chash_table_copy_in(struct chash_table *table, uint64_t key,
			      const void *value);

/**
 * \brief Looks a key up, copies its value out and, if asked, removes it.
 *
 * Every lookup may move entries and clear tombstones: serialise all calls
 * on one table.
 *
 * \param table  an allocated table.
 * \param key    the key.
 * \param value  a buffer of value_size bytes for the value, or NULL.
 * \param remove turn the entry's slot into a tombstone.
 * \return the entry's slot index (0 or more; good until the next call on
 *         the table), or -EINVAL (-22) if the key is absent or is 2^32 or
 *         more in a table of 4-byte keys; the buffer is then not written.
 */
int32_t __chash_table_copy_out(struct chash_table *table, uint64_t key,
			       void *value, bool remove);

/*
 * Walking, reading and sizing a table, inline.
 *
 * Everything below except chash_table_find_or_insert() and
 * chash_table_clear() is read-only: it moves no entry and changes no slot
 * state.  Any number of read-only calls may run at once on one table, for
 * instance each under a lock of the caller's held shared.  Every other call
 * is a writer and needs the table to itself, excluding the readers too: the
 * two copy functions (lookups included, since every probe may move entries
 * and clear tombstones), chash_table_find_or_insert(), chash_table_clear(),
 * chash_table_alloc(), chash_table_free() and every write through the slot
 * operations.
 *
 * The slot operations above are public: chash_iter_init(), chash_iter_set(),
 * chash_iter_advance(), chash_iter_is_valid(), chash_iter_is_empty(),
 * chash_iter_key() and chash_iter_value() read a slot; with a slot index
 * from a lookup, chash_iter_value() gives the entry's value in place:
 *
 *	struct chash_iter it = chash_iter_init(table, slot);
 *	uint64_t *count = (uint64_t *)chash_iter_value(&it);
 *
 * That address, like the slot index, is good until the next writer call on
 * the table; read-only calls leave both valid.  Writing a value's bytes
 * there is fine; changing slot states or keys by hand (set_valid,
 * set_invalid, set_empty, set_key) is not: the table's invariant is then
 * the caller's to keep.
 *
 * The table's own freestanding build in the kernel reaches no errno header
 * and needs none of this section.
 */
#ifdef EINVAL

/**
 * \brief The first live slot at or after slot \p from, or -1 when there is
 * none before the end of the table.  Reads the valid bitmap a word at a time.
 */
static inline int32_t chash_table_next_live(const struct chash_table *table,
					    uint64_t from)
{
	const uint64_t slots = (uint64_t)table->size_mask + 1;
	uint64_t live;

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
 * \brief An iterator on the table's first live slot in slot order (slot -1
 * when the table holds no entry).
 */
static inline struct chash_iter chash_table_first_live(struct chash_table *table)
{
	return chash_iter_init(table, chash_table_next_live(table, 0));
}

/**
 * \brief Moves \p iter to the next live slot after its own, in slot order
 * (slot -1 after the last one).
 */
static inline void chash_iter_next_live(struct chash_iter *iter)
{
	chash_iter_set(iter, chash_table_next_live(iter->table,
						   (uint64_t)(uint32_t)iter->slot + 1));
}

/**
 * \brief Visits every live slot of \p table once, in slot order, skipping
 * empty slots and tombstones a bitmap word at a time.
 *
 * \p iter names a struct chash_iter; in the loop body it is on a live slot,
 * whose key is chash_iter_key(&iter) and whose value is at
 * chash_iter_value(&iter).  The walk reads only; it moves and tidies
 * nothing.
 *
 *	struct chash_iter it;
 *
 *	chash_table_for_each(&table, it)
 *		total += *(uint64_t *)chash_iter_value(&it);
 *
 * Changing values in place during the walk is fine.  A writer call during
 * it (an insert, a removal or a lookup through the copy functions) may move
 * entries across the walk's position: the walk may then miss an entry or
 * meet one twice.  To remove entries picked during a walk, collect their
 * keys and remove them afterwards.
 */
#define chash_table_for_each(table, iter)                                    \
	for ((iter) = chash_table_first_live(table); (iter).slot >= 0;       \
	     chash_iter_next_live(&(iter)))

/**
 * \brief Looks a key up without writing anything.
 *
 * Finds exactly the entries __chash_table_copy_out() finds, with the same
 * value, but walks past tombstones without reusing, moving or clearing
 * anything.  Read-only: see the section's note on concurrency.
 *
 * \param table an allocated table.
 * \param key   the key.
 * \param value a buffer of value_size bytes for the value, or NULL.
 * \return the slot the entry is in now (a probe may later move it), or
 *         -EINVAL if the key is absent or is 2^32 or more in a table of
 *         4-byte keys; the buffer is then not written.
 */
static inline int32_t chash_table_lookup(const struct chash_table *table,
					 uint64_t key, void *value)
{
	/* Nothing is written through the iterator. */
	struct chash_iter iter;
	uint64_t left;

	if (table->key_size == 4 && (key >> 32) != 0)
		return -EINVAL;
	iter = chash_iter_init((struct chash_table *)table,
			       (int32_t)chash_table_hash(table, key));
	for (left = (uint64_t)table->size_mask + 1; left != 0; left--) {
		if (chash_iter_is_valid(&iter)) {
			if (chash_iter_key(&iter) == key) {
				if (value && table->value_size)
					__builtin_memcpy(value, chash_iter_value(&iter),
							 table->value_size);
				return iter.slot;
			}
		} else if (chash_iter_is_empty(&iter)) {
			return -EINVAL;
		}
		chash_iter_advance(&iter);
	}
	return -EINVAL;
}

/**
 * \brief Inserts a key if it is absent and returns the slot of its entry,
 * with one probe: the way to count occurrences or update a value in place.
 *
 * Runs __chash_table_copy_in(\p table, \p key, NULL), which leaves the
 * entry at the end of the run of live slots that starts at its home slot,
 * then finds that slot with chash_table_lookup(), which walks only that run
 * and writes nothing.  A writer call.
 *
 * \param table an allocated table.
 * \param key   the key.
 * \param added if not NULL, set to whether the entry is new.  A new
 *              entry's value bytes are those its slot held before (zero in
 *              a never-used slot): set them through chash_iter_value().
 * \return the entry's slot index (good until the next writer call), or
 *         -ENOMEM (-12) when every slot is live ("Hash table overflow" is
 *         logged), or -EINVAL (-22) for a key of 2^32 or more in a table of
 *         4-byte keys.
 */
static inline int32_t chash_table_find_or_insert(struct chash_table *table,
						 uint64_t key, bool *added)
{
	const int32_t result = __chash_table_copy_in(table, key, NULL);
	int32_t slot;

	if (result < 0)
		return result;
	slot = chash_table_lookup(table, key, NULL);
	CHASH_BUG_ON(slot < 0);
	if (added)
		*added = result == 0;
	return slot;
}

/**
 * \brief Empties every slot; the storage stays.  A writer call.
 *
 * Only the two bitmaps are cleared, a word per 64 slots; key and value
 * bytes stay, as they do in tombstones and cleared slots.
 */
static inline void chash_table_clear(struct chash_table *table)
{
	const uint64_t words = ((uint64_t)table->size_mask + 64) >> 6;
	uint64_t w;

	for (w = 0; w < words; w++) {
		table->occupied_map[w] = 0;
		table->valid_map[w] = 0;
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
 * \brief The number of live entries, counted off the valid bitmap (a word
 * per 64 slots).  Read-only.
 */
static inline uint64_t chash_table_size(const struct chash_table *table)
{
	const uint64_t words = ((uint64_t)table->size_mask + 64) >> 6;
	uint64_t w, live = 0;

	for (w = 0; w < words; w++)
		live += chash_popcount(table->valid_map[w]);
	return live;
}

/**
 * \brief What sizes and watches a table that never grows, as exact integer
 * counts (the kernel has no floating point): divide them where needed.
 *
 * - load factor: live / slots
 * - mean displacement: displacement_sum / live
 * - expected slots a miss walks: miss_walk_sum / slots, for absent keys
 *   whose home slots are spread evenly
 */
struct chash_table_stats {
	uint64_t slots;            /**< 2^bits */
	uint64_t live;             /**< entries */
	uint64_t tombstones;       /**< occupied slots that hold no entry */
	uint64_t longest_run;      /**< the longest stretch of occupied slots,
				        across the wrap; slots if none is empty */
	uint64_t displacement_sum; /**< over the entries: slots from the
				        entry's home slot forward to its slot */
	uint64_t displacement_max; /**< the largest of those */
	uint64_t miss_walk_sum;    /**< over every slot s: the slots that a
				        lookup of an absent key with home slot s
				        looks at: the occupied ones from s on and
				        the empty one that ends the walk, or
				        every slot if none is empty */
};

/* Adds a stretch of run occupied slots ended by an empty one. */
static inline void chash_stats_add_run(struct chash_table_stats *stats,
				       uint64_t run)
{
	if (run > stats->longest_run)
		stats->longest_run = run;
	/* A miss starting i slots before the run's end looks at i + 1. */
	stats->miss_walk_sum += run * (run + 1) / 2 + run;
}

/**
 * \brief Fills \p stats for \p table.  Read-only; reads the bitmaps a word
 * at a time and hashes every live key once.
 */
static inline void chash_table_get_stats(const struct chash_table *table,
					 struct chash_table_stats *stats)
{
	const uint64_t slots = (uint64_t)table->size_mask + 1;
	const uint64_t words = (slots + 63) >> 6;
	struct chash_iter iter;
	uint64_t w, bits, occupied = 0, start, pos, left, run, n, state;

	stats->slots = slots;
	stats->live = 0;
	stats->longest_run = 0;
	stats->displacement_sum = 0;
	stats->displacement_max = 0;
	stats->miss_walk_sum = 0;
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
	for (start = 0; table->occupied_map[start >> 6] >> (start & 63) & 1; start++)
		;
	pos = (start + 1) & table->size_mask;
	run = 0;
	for (left = slots; left != 0; left -= n) {
		/* The stretch of slots in pos's state, within its bitmap word. */
		state = table->occupied_map[pos >> 6] >> (pos & 63);
		bits = state & 1 ? ~state : state;
		n = bits ? (uint64_t)__builtin_ctzll(bits) : 64;
		if (n > 64 - (pos & 63))
			n = 64 - (pos & 63);
		if (n > slots - pos)
			n = slots - pos;
		if (n > left)
			n = left;
		if (state & 1) {
			run += n;
		} else {
			chash_stats_add_run(stats, run);
			run = 0;
		}
		pos = (pos + n) & table->size_mask;
	}
	/* The walk ended on the empty start slot, which closed the last run. */
	stats->miss_walk_sum += slots - occupied; /* a miss at an empty slot */
}

#endif /* EINVAL */

#ifdef __cplusplus
}
#endif

#endif /* _LINUX_CHASH_H */
