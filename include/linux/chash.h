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
#else
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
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

#ifdef __cplusplus
}
#endif

#endif /* _LINUX_CHASH_H */
