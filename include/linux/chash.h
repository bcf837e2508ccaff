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
 * key or at an empty slot changes nothing, and its outcome can be read off
 * the bitmaps: one unaligned 8-byte load of the valid map gives the state of
 * the next 57 slots at least, and the keys of the live run are compared all
 * at once.  Every other walk (a tombstone before the stop, a run longer than
 * the window, a full table, a key too wide for the table) is left to the
 * exported functions' exact walk, which has not been started: the table is
 * as it was.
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
 * The offset of the first of the @count (1 to 64) slots from @first whose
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
 * The read-only window from @key's home slot: where the probe would stop
 * (the key, or an empty slot) when it meets no tombstone before that, or
 * CHASH_WINDOW_WALK.  Reads the occupied map only for the slot that ends
 * the live run.  @for_insert: the call is an insert.  @key_size and
 * @value_size are the table's, given by the caller so that they may be
 * constants.
 */
CHASH_FAST struct chash_window chash_table_window(const struct chash_table *table,
						  uint64_t key, bool for_insert,
						  uint32_t key_size, uint32_t value_size)
{
	struct chash_window w;
	uint32_t home, last, byte, shift, len, run, at;
	uint64_t live;
	bool tomb;

	w.slot = 0;
	w.outcome = CHASH_WINDOW_WALK;
	CHASH_BUG_ON(key_size != table->key_size || (key_size != 4 && key_size != 8));
	if (key_size == 4 && (key >> 32) != 0)
		return w;
	home = chash_key_hash(key, key_size, table->bits);
	CHASH_BUG_ON((home >> table->bits) != 0);
	if (value_size)
		__builtin_prefetch(table->values + (size_t)home * value_size);

	/*
	 * The load starts at the home slot's byte, or at the last bitmap word
	 * when that byte is among its last seven: it never reads past the
	 * bitmap.  The window ends there, or at the table's end in a table of
	 * fewer than 64 slots.
	 */
	last = (table->size_mask >> 6) << 3;
	byte = home >> 3;
	if (byte > last)
		byte = last;
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
	byte &= ~7u; /* bit order matches whole words only */
#endif
	shift = home - byte * 8;
	len = 64 - shift;
	if (len > table->size_mask - home + 1)
		len = table->size_mask - home + 1;

	live = ~(chash_table_map_bytes(table->valid_map, byte) >> shift);
	run = live ? (uint32_t)__builtin_ctzll(live) : 64;
	if (run > len)
		run = len;
	/*
	 * An insert usually brings a new key: when its run ends at a
	 * tombstone, the exact walk will compare the run's keys anyway, so
	 * they are left to it (the walk starts at home).
	 */
	tomb = run < len &&
	       ((chash_table_map_bytes(table->occupied_map, byte) >> (shift + run)) & 1);
	if (for_insert && tomb)
		return w;
	at = run ? chash_table_match(table, home, run, key, key_size) : 0;
	if (at < run) {
		w.slot = (int32_t)(home + at);
		w.outcome = CHASH_WINDOW_FOUND;
	} else if (run == len || tomb) {
		/* past the window, or a tombstone that the probe would tidy */
		w.slot = (int32_t)run;
	} else {
		w.slot = (int32_t)(home + run);
		w.outcome = CHASH_WINDOW_EMPTY;
	}
	return w;
}

/*
 * An insert that the window settled: overwrite the value of the key found,
 * or make the empty slot a live entry.  Returns 1 or 0, as
 * __chash_table_copy_in().
 */
CHASH_FAST int32_t chash_table_settle_in(struct chash_table *table,
					    struct chash_window w, uint64_t key,
					    const void *value, uint32_t value_size)
{
	const struct chash_iter it = chash_iter_init(table, w.slot);

	CHASH_BUG_ON(value_size != table->value_size);
	if (w.outcome == CHASH_WINDOW_EMPTY) {
		chash_iter_set_valid(&it);
		chash_iter_set_key(&it, key);
	}
	if (value && value_size)
		__builtin_memcpy(chash_iter_value(&it), value, value_size);
	return w.outcome == CHASH_WINDOW_FOUND;
}

/* A lookup that the window settled, as __chash_table_copy_out(). */
CHASH_FAST int32_t chash_table_settle_out(struct chash_table *table,
					     struct chash_window w, void *value,
					     bool remove, uint32_t value_size)
{
	const struct chash_iter it = chash_iter_init(table, w.slot);

	CHASH_BUG_ON(value_size != table->value_size);
	if (w.outcome == CHASH_WINDOW_EMPTY)
		return CHASH_ABSENT;
	if (value && value_size)
		__builtin_memcpy(value, chash_iter_value(&it), value_size);
	if (remove)
		chash_iter_set_invalid(&it);
	return it.slot;
}

/**
 * \brief Sets up a table of 2^\p bits slots in one zero-filled allocation.
 *
 * \param table      the caller's record, filled in on success.
 * \param bits       log2 of the slot count, 0 to 31.
 * \param key_size   4 or 8 bytes.
 * \param value_size bytes per value; 0 makes a set of keys.
 * \param gfp_mask   the kernel's allocation flags (__GFP_ZERO is added);
 *                   0 outside the kernel.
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
	const struct chash_window w = chash_table_window(table, key, true, key_size, value_size);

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
	const struct chash_window w = chash_table_window(table, key, false, key_size, value_size);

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

#ifdef __cplusplus
}
#endif

#endif /* _LINUX_CHASH_H */
