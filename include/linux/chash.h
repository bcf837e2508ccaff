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
 * slots and clears trailing tombstones.  So every call that probes may
 * write the table: callers serialise those on one table, and a slot index
 * returned by a lookup is good only until the next such call.  The read-only
 * calls at the end of this header probe nothing and may share the table.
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
/* The kernel's allocation-flag word; outside the kernel pass 0. */
typedef unsigned int gfp_t;
#endif

/*
 * The inline fast path compares keys with what the including program is
 * compiled for: AVX-512 or AVX2 in userspace, plain scalar code otherwise.
 * Kernel code is always scalar, and CHASH_NO_SIMD asks for the kernel's
 * path in userspace too.
 */
#if !defined(__KERNEL__) && !defined(CHASH_NO_SIMD) && defined(__x86_64__) && \
	defined(__AVX512F__)
#define CHASH_MATCH_AVX512 1
#elif !defined(__KERNEL__) && !defined(CHASH_NO_SIMD) && defined(__x86_64__) && \
	defined(__AVX2__)
#define CHASH_MATCH_AVX2 1
#endif
#if defined(CHASH_MATCH_AVX512) || defined(CHASH_MATCH_AVX2)
#include <immintrin.h>
#endif

/* The result for an absent key: -EINVAL. */
#if defined(__KERNEL__) && !defined(__cplusplus)
#define CHASH_ABSENT (-EINVAL)
#else
#define CHASH_ABSENT (-22)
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

/*
 * For a @key_size of 4 or 8 known to the caller.  Shifting the product
 * right by one first lets bits 0 come out as 0 without a branch:
 * (h >> 1) >> (width - 1 - bits) == h >> (width - bits).
 */
static inline uint32_t chash_key_hash(uint64_t key, uint32_t key_size, uint8_t bits)
{
	if (key_size == 4)
		return (((uint32_t)key * CHASH_GOLDEN_RATIO_32) >> 1) >> (31 - bits);
	return (uint32_t)(((key * CHASH_GOLDEN_RATIO_64) >> 1) >> (63 - bits));
}

static inline uint32_t chash_table_hash(const struct chash_table *table,
					uint64_t key)
{
	CHASH_BUG_ON(table->key_size != 4 && table->key_size != 8);
	return chash_key_hash(key, table->key_size, table->bits);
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

/*
 * The inline fast path.
 *
 * A probe reserves, relocates or clears nothing until it meets its first
 * tombstone.  So a walk from the home slot over live slots that ends at the
 * key or at an empty slot changes nothing, and its outcome is read without
 * writing: the home slot first, where most calls end, then the rest of the
 * live run from one unaligned 8-byte load of the valid map (the state of
 * the next 57 slots at least), its keys compared all at once.  Every other
 * walk (a tombstone before the stop, a run longer than the window, a full
 * table, a key too wide for the table) is left to the exported functions'
 * exact walk, which has not been started: the table is as it was.
 */
#define CHASH_WINDOW_FOUND 0 /* slot holds the key */
#define CHASH_WINDOW_EMPTY 1 /* slot is empty: the key is absent and goes there */
#define CHASH_WINDOW_WALK  2 /* undecided; slot = live slots walked from home */

struct chash_window {
	int32_t slot;
	int32_t outcome;
};

/* The fast path is expanded into each caller, where its widths may be constants. */
#define CHASH_FAST static inline __attribute__((__always_inline__))

/*
 * Eight bitmap bytes from byte @byte on, as a word whose bit 0 is the
 * first slot of that byte.  The caller keeps @byte + 8 within the bitmap.
 */
CHASH_FAST uint64_t chash_table_map_bytes(const uint64_t *map, uint32_t byte)
{
	uint64_t bits;

	__builtin_memcpy(&bits, (const uint8_t *)map + byte, sizeof(bits));
	return bits;
}

/*
 * The offset of the first of the @count (0 to 63) slots from @first whose
 * key equals @key, or @count if none does.  Reads those keys only.
 * @key_size is table->key_size.
 */
CHASH_FAST uint32_t chash_table_match(const struct chash_table *table,
				     uint32_t first, uint32_t count,
				     uint64_t key, uint32_t key_size)
{
	uint32_t i = 0;

#if defined(CHASH_MATCH_AVX512)
	if (key_size == 4) {
		const __m512i want = _mm512_set1_epi32((int)(uint32_t)key);

		for (; i < count; i += 16) {
			const __mmask16 lanes = count - i >= 16 ? (__mmask16)0xFFFF
				: (__mmask16)((1u << (count - i)) - 1);
			const __m512i have = _mm512_maskz_loadu_epi32(lanes,
				table->keys.u32 + first + i);
			const uint32_t hit = _mm512_mask_cmpeq_epi32_mask(lanes, have, want);

			if (hit)
				return i + (uint32_t)__builtin_ctz(hit);
		}
	} else {
		const __m512i want = _mm512_set1_epi64((long long)key);

		for (; i < count; i += 8) {
			const __mmask8 lanes = count - i >= 8 ? (__mmask8)0xFF
				: (__mmask8)((1u << (count - i)) - 1);
			const __m512i have = _mm512_maskz_loadu_epi64(lanes,
				table->keys.u64 + first + i);
			const uint32_t hit = _mm512_mask_cmpeq_epi64_mask(lanes, have, want);

			if (hit)
				return i + (uint32_t)__builtin_ctz(hit);
		}
	}
	return count;
#elif defined(CHASH_MATCH_AVX2)
	const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);

	if (key_size == 4) {
		const __m256i want = _mm256_set1_epi32((int)(uint32_t)key);

		for (; i < count; i += 8) {
			const __m256i on = _mm256_cmpgt_epi32(
				_mm256_set1_epi32((int)(count - i)), lane);
			const __m256i have = _mm256_maskload_epi32(
				(const int *)(table->keys.u32 + first + i), on);
			const uint32_t hit = (uint32_t)_mm256_movemask_ps(_mm256_castsi256_ps(
				_mm256_and_si256(_mm256_cmpeq_epi32(have, want), on)));

			if (hit)
				return i + (uint32_t)__builtin_ctz(hit);
		}
	} else {
		const __m256i want = _mm256_set1_epi64x((long long)key);
		const __m256i lo = _mm256_setr_epi64x(0, 1, 2, 3);
		const __m256i hi = _mm256_setr_epi64x(4, 5, 6, 7);

		(void)lane;
		for (; i < count; i += 8) {
			const __m256i left = _mm256_set1_epi64x((long long)(count - i));
			const __m256i on_lo = _mm256_cmpgt_epi64(left, lo);
			const __m256i on_hi = _mm256_cmpgt_epi64(left, hi);
			const uint64_t *k = table->keys.u64 + first + i;
			const __m256i eq_lo = _mm256_and_si256(on_lo, _mm256_cmpeq_epi64(want,
				_mm256_maskload_epi64((const long long *)k, on_lo)));
			const __m256i eq_hi = _mm256_and_si256(on_hi, _mm256_cmpeq_epi64(want,
				_mm256_maskload_epi64((const long long *)k + 4, on_hi)));
			const uint32_t hit =
				(uint32_t)_mm256_movemask_pd(_mm256_castsi256_pd(eq_lo)) |
				(uint32_t)_mm256_movemask_pd(_mm256_castsi256_pd(eq_hi)) << 4;

			if (hit)
				return i + (uint32_t)__builtin_ctz(hit);
		}
	}
	return count;
#else
	/*
	 * One key at a time, stopping at the first equal one: most walks end
	 * within a slot or two of home, where this beats comparing a group
	 * of keys into a mask.
	 */
	for (; i < count; i++)
		if (key_size == 4 ? table->keys.u32[first + i] == (uint32_t)key
				  : table->keys.u64[first + i] == key)
			return i;
	return count;
#endif
}

/*
 * Where the window's load starts: @byte of the bitmaps, whose bit @shift
 * is the home slot.  It starts at the home slot's byte, or at the last
 * bitmap word when that byte is among its last seven: it never reads past
 * the bitmap.
 */
CHASH_FAST void chash_table_window_at(const struct chash_table *table, uint32_t home,
				      uint32_t *byte, uint32_t *shift)
{
	const uint32_t last = (table->size_mask >> 6) << 3;

	*byte = home >> 3;
	if (*byte > last)
		*byte = last;
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
	*byte &= ~7u; /* bit order matches whole words only */
#endif
	*shift = home - *byte * 8;
}

/*
 * The window past the home slot: the live run from @from slots after it,
 * its keys compared at once, never past the table's end or the point
 * where every slot has been walked.  Where the probe would stop (the
 * key, or an empty slot) when it meets no tombstone before that, or
 * CHASH_WINDOW_WALK with the live slots walked from home.  Reads the
 * occupied map only for the slot that ends the run.
 */
CHASH_FAST struct chash_window chash_table_window_run(const struct chash_table *table,
						      uint64_t key, uint32_t from,
						      uint32_t key_size)
{
	const uint32_t start = (chash_key_hash(key, key_size, table->bits) + from) &
			       table->size_mask;
	struct chash_window w;
	uint32_t byte, shift, len, run, at;
	uint64_t dead;

	/* Every slot it reads lies in the table's 2^bits. */
	CHASH_BUG_ON(table->bits > 31 || (table->size_mask >> table->bits) != 0);
	chash_table_window_at(table, start, &byte, &shift);
	len = 64 - shift;
	if (len > table->size_mask - start + 1)
		len = table->size_mask - start + 1; /* the table ends first */
	if (len > table->size_mask - from + 1)
		len = table->size_mask - from + 1; /* every slot walked */
	dead = ~(chash_table_map_bytes(table->valid_map, byte) >> shift);
	run = dead ? (uint32_t)__builtin_ctzll(dead) : 64;
	if (run > len)
		run = len;
	at = chash_table_match(table, start, run, key, key_size);
	w.outcome = CHASH_WINDOW_WALK;
	if (at < run) {
		w.slot = (int32_t)(start + at);
		w.outcome = CHASH_WINDOW_FOUND;
	} else if (run == len ||
		   ((chash_table_map_bytes(table->occupied_map, byte) >> (shift + run)) & 1)) {
		/* past the window, or a tombstone that the probe would tidy */
		w.slot = (int32_t)(from + run);
	} else {
		w.slot = (int32_t)(start + run);
		w.outcome = CHASH_WINDOW_EMPTY;
	}
	return w;
}

/*
 * The window's first slot, where most calls end: the key at its home slot,
 * or an empty home slot.  Otherwise CHASH_WINDOW_WALK with slot 1 when the
 * home slot is live with another key (chash_table_window_run() reads on
 * from there), 0 when it is a tombstone or the key is too wide for the
 * table.  @key_size is the table's, given by the caller so that it may be
 * a constant.  @value_size is the table's when the caller goes on to copy
 * the value in or out, 0 when it does not: the home slot's value is then
 * not prefetched, which would cost a cache line for nothing.
 */
CHASH_FAST struct chash_window chash_table_window_home(const struct chash_table *table,
						       uint64_t key, uint32_t key_size,
						       uint32_t value_size)
{
	struct chash_window w;
	uint32_t home;

	w.slot = 0;
	w.outcome = CHASH_WINDOW_WALK;
	CHASH_BUG_ON(key_size != table->key_size || (key_size != 4 && key_size != 8));
	if (key_size == 4 && (key >> 32) != 0)
		return w;
	/* With bits at most 31 the hash is below 2^bits: in the table. */
	CHASH_BUG_ON(table->bits > 31);
	home = chash_key_hash(key, key_size, table->bits);
	if (value_size)
		__builtin_prefetch(table->values + (size_t)home * value_size);
	if (!((table->valid_map[home >> 6] >> (home & 63)) & 1)) {
		if ((table->occupied_map[home >> 6] >> (home & 63)) & 1)
			return w; /* a tombstone at home: the probe would tidy */
		w.slot = (int32_t)home;
		w.outcome = CHASH_WINDOW_EMPTY;
	} else if (key_size == 4 ? table->keys.u32[home] == (uint32_t)key
				 : table->keys.u64[home] == key) {
		w.slot = (int32_t)home;
		w.outcome = CHASH_WINDOW_FOUND;
	} else {
		w.slot = 1;
	}
	return w;
}

/*
 * The whole read-only window from @key's home slot: its first slot, then its
 * run.  @value_size as for chash_table_window_home().
 */
CHASH_FAST struct chash_window chash_table_window(const struct chash_table *table,
						  uint64_t key, uint32_t key_size,
						  uint32_t value_size)
{
	const struct chash_window w = chash_table_window_home(table, key, key_size, value_size);

	if (w.outcome != CHASH_WINDOW_WALK || w.slot == 0)
		return w;
	return chash_table_window_run(table, key, 1, key_size);
}

/*
 * An insert that the window settled: overwrite the value of the key found,
 * or make the empty slot a live entry.  Returns 1 or 0, as
 * __chash_table_copy_in().  The window's slot lies in the table.
 */
CHASH_FAST int32_t chash_table_settle_in(struct chash_table *table,
					    struct chash_window w, uint64_t key,
					    const void *value, uint32_t value_size)
{
	const uint32_t slot = (uint32_t)w.slot;
	const uint64_t bit = (uint64_t)1 << (slot & 63);

	CHASH_BUG_ON(value_size != table->value_size);
	if (w.outcome == CHASH_WINDOW_EMPTY) {
		table->valid_map[slot >> 6] |= bit;
		table->occupied_map[slot >> 6] |= bit;
		if (table->key_size == 4)
			table->keys.u32[slot] = (uint32_t)key;
		else
			table->keys.u64[slot] = key;
	}
	if (value && value_size)
		__builtin_memcpy(table->values + (size_t)slot * value_size, value, value_size);
	return w.outcome == CHASH_WINDOW_FOUND;
}

/* A lookup that the window settled, as __chash_table_copy_out(). */
CHASH_FAST int32_t chash_table_settle_out(struct chash_table *table,
					     struct chash_window w, void *value,
					     bool remove, uint32_t value_size)
{
	const uint32_t slot = (uint32_t)w.slot;

	CHASH_BUG_ON(value_size != table->value_size);
	if (w.outcome == CHASH_WINDOW_EMPTY)
		return CHASH_ABSENT;
	if (value && value_size)
		__builtin_memcpy(value, table->values + (size_t)slot * value_size, value_size);
	if (remove)
		table->valid_map[slot >> 6] &= ~((uint64_t)1 << (slot & 63));
	return w.slot;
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
 * on one table (chash_table_lookup() is the lookup that writes nothing).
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

/**
 * \brief __chash_table_copy_in() with the calls that settle near the key's
 * home slot done inline; same result, same slots.
 *
 * \p key_size and \p value_size must be the table's; constants let the
 * key compare and the value copy be done for those widths only.
 */
CHASH_FAST int32_t chash_table_copy_in_sized(struct chash_table *table, uint64_t key,
					     const void *value, uint32_t key_size,
					     uint32_t value_size)
{
	const struct chash_window w = chash_table_window(table, key, key_size,
							  value ? value_size : 0);

	if (w.outcome != CHASH_WINDOW_WALK)
		return chash_table_settle_in(table, w, key, value, value_size);
	return __chash_table_copy_in(table, key, value);
}

/**
 * \brief __chash_table_copy_out() with the calls that settle near the key's
 * home slot done inline; same result, same slots.
 *
 * \p key_size and \p value_size must be the table's.
 */
CHASH_FAST int32_t chash_table_copy_out_sized(struct chash_table *table, uint64_t key,
					      void *value, bool remove, uint32_t key_size,
					      uint32_t value_size)
{
	const struct chash_window w = chash_table_window(table, key, key_size,
							  value ? value_size : 0);

	if (w.outcome != CHASH_WINDOW_WALK)
		return chash_table_settle_out(table, w, value, remove, value_size);
	return __chash_table_copy_out(table, key, value, remove);
}

/** \brief Inserts or overwrites, as __chash_table_copy_in(), inline where it can. */
CHASH_FAST int32_t chash_table_copy_in(struct chash_table *table, uint64_t key,
				       const void *value)
{
	return chash_table_copy_in_sized(table, key, value, table->key_size,
					 table->value_size);
}

/** \brief Looks up or removes, as __chash_table_copy_out(), inline where it can. */
CHASH_FAST int32_t chash_table_copy_out(struct chash_table *table, uint64_t key,
					void *value, bool remove)
{
	return chash_table_copy_out_sized(table, key, value, remove, table->key_size,
					  table->value_size);
}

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
 * Of the slot operations above, these are public: chash_table_hash(),
 * chash_table_prefetch(), chash_iter_init(), chash_iter_set(),
 * chash_iter_advance(), chash_iter_is_valid(), chash_iter_is_empty(),
 * chash_iter_key() and chash_iter_value().  With a slot index from a
 * lookup, chash_iter_value() gives the entry's value in place:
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
 * The table's own C++ build in the kernel needs none of this section and
 * leaves it out.
 */
#if !(defined(__KERNEL__) && defined(__cplusplus))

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
	struct chash_window w;
	uint64_t left;

	if (table->key_size == 4 && (key >> 32) != 0)
		return CHASH_ABSENT;
	/* The fast path's window settles most lookups; past it, slot by slot. */
	w = chash_table_window(table, key, table->key_size, value ? table->value_size : 0);
	if (w.outcome == CHASH_WINDOW_EMPTY)
		return CHASH_ABSENT;
	if (w.outcome == CHASH_WINDOW_FOUND) {
		iter = chash_iter_init((struct chash_table *)table, w.slot);
		if (value && table->value_size)
			__builtin_memcpy(value, chash_iter_value(&iter), table->value_size);
		return iter.slot;
	}
	iter = chash_iter_init((struct chash_table *)table,
			       (int32_t)((chash_table_hash(table, key) + (uint32_t)w.slot) &
					 table->size_mask));
	for (left = (uint64_t)table->size_mask + 1 - (uint32_t)w.slot; left != 0; left--) {
		if (chash_iter_is_valid(&iter)) {
			if (chash_iter_key(&iter) == key) {
				if (value && table->value_size)
					__builtin_memcpy(value, chash_iter_value(&iter),
							 table->value_size);
				return iter.slot;
			}
		} else if (chash_iter_is_empty(&iter)) {
			return CHASH_ABSENT;
		}
		chash_iter_advance(&iter);
	}
	return CHASH_ABSENT;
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

#endif /* the inline reading and sizing section */

#ifdef __cplusplus
}
#endif

#endif /* _LINUX_CHASH_H */
