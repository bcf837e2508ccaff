/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * zulchash internals: the probe, written once.
 *
 * Included by <linux/chash.h> only.  Everything here is the table's own
 * business: the names may change from one release to the next.  The
 * library's exported functions and the header's inline calls are both
 * instances of the probe below, so that a call settled inline and a call
 * settled by the library leave the same slots.
 *
 * A call runs in two stages, and hashes its key and walks each slot once:
 *
 *   window   reads from the home slot, writes nothing.  A probe reserves,
 *            relocates or clears nothing until it meets its first
 *            tombstone, so a walk over live slots that ends at the key or
 *            at an empty slot has its answer read without writing: the
 *            live run from the home slot, from the valid map's 64 bits
 *            from home on, its keys compared a group at a time from the
 *            home slot on.
 *   walk     goes on from where the window stopped (its home slot and the
 *            live slots it passed), reserving, relocating and clearing as
 *            it goes, a bitmap word at a time.
 *
 * Each function takes the key and value widths as arguments and is
 * expanded into its caller (CHASH_FAST), so that a caller that knows them
 * gets code for those widths only.
 */
#ifndef _LINUX_CHASH_H
#error "include <linux/chash.h>, not <linux/chash_probe.h>"
#endif
#ifndef _LINUX_CHASH_PROBE_H
#define _LINUX_CHASH_PROBE_H

/*
 * The key compare, chosen once from what the including code is compiled
 * for: AVX-512, AVX2 or SSE2 in userspace x86-64, scalar code in the kernel
 * and wherever CHASH_NO_SIMD asks for the kernel's path.
 */
#if !defined(__KERNEL__) && !defined(CHASH_NO_SIMD) && defined(__x86_64__)
#if defined(__AVX512F__)
#define CHASH_MATCH_AVX512 1
#elif defined(__AVX2__)
#define CHASH_MATCH_AVX2 1
#else
#define CHASH_MATCH_SSE2 1
#endif
#endif
#if defined(CHASH_MATCH_AVX512) || defined(CHASH_MATCH_AVX2)
#include <immintrin.h>
#elif defined(CHASH_MATCH_SSE2)
#include <emmintrin.h>
#endif

/* The probe is expanded into each caller, where its widths may be constants. */
#define CHASH_FAST static inline __attribute__((__always_inline__))

/*
 * The stores of a writer and the loads of a reader running beside it
 * (chash_table_read()): single accesses that the compiler may not tear,
 * merge, repeat or invent.  The kernel's WRITE_ONCE()/READ_ONCE() in its C;
 * in the table's own C++ inside the kernel, where those macros do not
 * exist, the volatile access they stand for; the compiler's relaxed atomics
 * elsewhere.
 */
#if defined(__KERNEL__) && !defined(__cplusplus)
#define CHASH_STORE(lvalue, v) WRITE_ONCE(lvalue, v)
#define CHASH_LOAD(lvalue) READ_ONCE(lvalue)
#elif defined(__KERNEL__)
#define CHASH_STORE(lvalue, v) (*(volatile __typeof__(lvalue) *)&(lvalue) = (v))
#define CHASH_LOAD(lvalue) (*(const volatile __typeof__(lvalue) *)&(lvalue))
#else
#define CHASH_STORE(lvalue, v) __atomic_store_n(&(lvalue), (v), __ATOMIC_RELAXED)
#define CHASH_LOAD(lvalue) __atomic_load_n(&(lvalue), __ATOMIC_RELAXED)
#endif

/*
 * Under ThreadSanitizer, value bytes too are stored with single accesses,
 * so that it sees the sequence-checked readers' loads meet stores of the
 * same kind.  Elsewhere a value is stored with the plain copy that every
 * seqcount writer uses: a reader that sees it half written retries.
 */
#if defined(__SANITIZE_THREAD__)
#define CHASH_VALUE_STORES_ONCE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CHASH_VALUE_STORES_ONCE 1
#endif
#endif

/* Slot states: one bit of each bitmap, read and written a word at a time. */

CHASH_FAST uint64_t chash_slot_bit(uint32_t slot)
{
	return (uint64_t)1 << (slot & 63);
}

CHASH_FAST bool chash_map_test(const uint64_t *map, uint32_t slot)
{
	return (map[slot >> 6] >> (slot & 63)) & 1;
}

/* The three states; the caller has proven @slot lies in @t. */
CHASH_FAST bool chash_slot_live(const struct chash_table *t, uint32_t slot)
{
	return chash_map_test(t->valid_map, slot);
}

CHASH_FAST bool chash_slot_empty(const struct chash_table *t, uint32_t slot)
{
	return !chash_map_test(t->occupied_map, slot);
}

CHASH_FAST bool chash_slot_tombstone(const struct chash_table *t, uint32_t slot)
{
	return !chash_slot_live(t, slot) && !chash_slot_empty(t, slot);
}

CHASH_FAST void chash_slot_make_live(struct chash_table *t, uint32_t slot)
{
	CHASH_STORE(t->valid_map[slot >> 6], t->valid_map[slot >> 6] | chash_slot_bit(slot));
	CHASH_STORE(t->occupied_map[slot >> 6],
		    t->occupied_map[slot >> 6] | chash_slot_bit(slot));
}

/* A live slot becomes a tombstone; its key and value bytes stay. */
CHASH_FAST void chash_slot_make_tombstone(struct chash_table *t, uint32_t slot)
{
	CHASH_STORE(t->valid_map[slot >> 6], t->valid_map[slot >> 6] & ~chash_slot_bit(slot));
}

CHASH_FAST uint64_t chash_slot_key(const struct chash_table *t, uint32_t slot,
				   uint32_t key_size)
{
	return key_size == 4 ? t->keys.u32[slot] : t->keys.u64[slot];
}

CHASH_FAST void chash_slot_set_key(struct chash_table *t, uint32_t slot, uint64_t key,
				   uint32_t key_size)
{
	if (key_size == 4)
		CHASH_STORE(t->keys.u32[slot], (uint32_t)key);
	else
		CHASH_STORE(t->keys.u64[slot], key);
}

CHASH_FAST uint8_t *chash_slot_value(const struct chash_table *t, uint32_t slot,
				     uint32_t value_size)
{
	return t->values + (size_t)slot * value_size;
}

/*
 * The slot writers of the iterator: public for callers that keep the
 * table's invariant themselves (every slot from a live entry's home slot up
 * to the entry is occupied).
 */
static inline void chash_iter_set_valid(const struct chash_iter *iter)
{
	chash_iter_check(iter);
	chash_slot_make_live(iter->table, (uint32_t)iter->slot);
}

static inline void chash_iter_set_invalid(const struct chash_iter *iter)
{
	chash_iter_check(iter);
	chash_slot_make_tombstone(iter->table, (uint32_t)iter->slot);
}

/* Only for slots that are not live: a live slot is never unoccupied. */
static inline void chash_iter_set_empty(const struct chash_iter *iter)
{
	uint64_t *word;

	chash_iter_check(iter);
	word = &iter->table->occupied_map[(uint32_t)iter->slot >> 6];
	CHASH_STORE(*word, *word & ~iter->mask);
}

static inline void chash_iter_set_key(const struct chash_iter *iter, uint64_t key)
{
	chash_iter_check(iter);
	chash_slot_set_key(iter->table, (uint32_t)iter->slot, key, iter->table->key_size);
}

/*
 * The probe's step and distance: slots go forward from the home slot and
 * wrap at the table's end.  Every slot the probe touches is first proven to
 * lie in the table, by chash_probe_check().
 */
CHASH_FAST uint32_t chash_probe_distance(const struct chash_table *t, uint32_t from,
					 uint32_t to)
{
	return (to - from) & t->size_mask;
}

CHASH_FAST uint32_t chash_probe_at(const struct chash_table *t, uint32_t slot)
{
	return slot & t->size_mask;
}

/* The record's geometry is sane, so that a masked slot lies in the table. */
CHASH_FAST void chash_probe_check_table(const struct chash_table *t)
{
	CHASH_BUG_ON(t->bits > 31 || (t->size_mask >> t->bits) != 0);
}

CHASH_FAST void chash_probe_check(const struct chash_table *t, uint32_t slot)
{
	CHASH_BUG_ON(slot > t->size_mask);
}

/*
 * The 64 bitmap bits from slot @slot on, bit 0 being @slot's: two aligned
 * words, which a store to either forwards to, where one unaligned load
 * would wait for the stores of the caller's last call to reach the cache.
 * The word after a bitmap's last is the first of the next array, inside the
 * block: the bits past the table's last slot hold other data, and the
 * caller cuts the window at the table's end.
 */
CHASH_FAST uint64_t chash_map_window(const uint64_t *map, uint32_t slot)
{
	const uint32_t shift = slot & 63;
	const uint64_t lo = map[slot >> 6], hi = map[(slot >> 6) + 1];

	return shift ? (lo >> shift) | (hi << (64 - shift)) : lo;
}

/*
 * The key compare, one group of slots at a time: chash_group_match() gives
 * a bit per slot of the group from @first whose key equals @key; @avail
 * (1 or more) is the number of slots from @first to the table's end, so
 * that no load reaches past the table's last key.  The group is a vector
 * of keys, or a single key in the scalar build.
 */
#if defined(CHASH_MATCH_AVX512)
#define CHASH_GROUP_BYTES 64
CHASH_FAST uint32_t chash_group_match(const struct chash_table *t, uint32_t first,
				      uint64_t avail, uint64_t key, uint32_t key_size)
{
	/* A plain load where the group lies inside the key array, else a masked one. */
	if (key_size == 4) {
		const __m512i want = _mm512_set1_epi32((int)(uint32_t)key);
		__mmask16 in;

		if (__builtin_expect(avail >= 16, 1))
			return _mm512_cmpeq_epi32_mask(_mm512_loadu_si512(t->keys.u32 + first), want);
		in = (__mmask16)((1u << avail) - 1);
		return _mm512_mask_cmpeq_epi32_mask(in, _mm512_maskz_loadu_epi32(in,
			t->keys.u32 + first), want);
	} else {
		const __m512i want = _mm512_set1_epi64((long long)key);
		__mmask8 in;

		if (__builtin_expect(avail >= 8, 1))
			return _mm512_cmpeq_epi64_mask(_mm512_loadu_si512(t->keys.u64 + first), want);
		in = (__mmask8)((1u << avail) - 1);
		return _mm512_mask_cmpeq_epi64_mask(in, _mm512_maskz_loadu_epi64(in,
			t->keys.u64 + first), want);
	}
}
#elif defined(CHASH_MATCH_AVX2) || defined(CHASH_MATCH_SSE2)
#if defined(CHASH_MATCH_AVX2)
#define CHASH_GROUP_BYTES 32
CHASH_FAST uint32_t chash_vector_match(const void *at, uint64_t key, uint32_t key_size)
{
	const __m256i have = _mm256_loadu_si256((const __m256i *)at);

	if (key_size == 4)
		return (uint32_t)_mm256_movemask_ps(_mm256_castsi256_ps(
			_mm256_cmpeq_epi32(have, _mm256_set1_epi32((int)(uint32_t)key))));
	return (uint32_t)_mm256_movemask_pd(_mm256_castsi256_pd(
		_mm256_cmpeq_epi64(have, _mm256_set1_epi64x((long long)key))));
}
#else
/* 32 bytes as two 128-bit compares, as the AVX2 build compares them in one. */
#define CHASH_GROUP_BYTES 32
CHASH_FAST uint32_t chash_sse2_match(const void *at, uint64_t key, uint32_t key_size)
{
	const __m128i have = _mm_loadu_si128((const __m128i *)at);
	__m128i eq;

	if (key_size == 4)
		return (uint32_t)_mm_movemask_ps(_mm_castsi128_ps(
			_mm_cmpeq_epi32(have, _mm_set1_epi32((int)(uint32_t)key))));
	/* SSE2 compares 32-bit lanes: a key matches where both halves do. */
	eq = _mm_cmpeq_epi32(have, _mm_set1_epi64x((long long)key));
	eq = _mm_and_si128(eq, _mm_shuffle_epi32(eq, _MM_SHUFFLE(2, 3, 0, 1)));
	return (uint32_t)_mm_movemask_pd(_mm_castsi128_pd(eq));
}

CHASH_FAST uint32_t chash_vector_match(const void *at, uint64_t key, uint32_t key_size)
{
	return chash_sse2_match(at, key, key_size) |
	       chash_sse2_match((const uint8_t *)at + 16, key, key_size) << (16 / key_size);
}
#endif
/* A whole vector where it lies inside the key array, else key by key. */
CHASH_FAST uint32_t chash_group_match(const struct chash_table *t, uint32_t first,
				      uint64_t avail, uint64_t key, uint32_t key_size)
{
	const uint32_t lanes = CHASH_GROUP_BYTES / key_size;
	uint32_t i, hit = 0;

	if (__builtin_expect(avail >= lanes, 1))
		return chash_vector_match(key_size == 4 ? (const void *)(t->keys.u32 + first)
							: (const void *)(t->keys.u64 + first),
					  key, key_size);
	for (i = 0; i < avail; i++)
		hit |= (uint32_t)(chash_slot_key(t, first + i, key_size) == key) << i;
	return hit;
}
#else
/*
 * One key at a time: most walks end within a slot or two of home, where
 * this beats comparing a group of keys into a mask.
 */
#define CHASH_GROUP_BYTES 8
CHASH_FAST uint32_t chash_group_match(const struct chash_table *t, uint32_t first,
				      uint64_t avail, uint64_t key, uint32_t key_size)
{
	(void)avail;
	return chash_slot_key(t, first, key_size) == key;
}
#endif

/* Slots per group: a single key in the scalar build. */
CHASH_FAST uint32_t chash_group_lanes(uint32_t key_size)
{
	return CHASH_GROUP_BYTES == 8 ? 1 : CHASH_GROUP_BYTES / key_size;
}

/* A group whole: the caller has proven it lies inside the table. */
CHASH_FAST uint32_t chash_group_at(const struct chash_table *t, uint32_t first, uint64_t key,
				   uint32_t key_size)
{
	return chash_group_match(t, first, chash_group_lanes(key_size), key, key_size);
}

/*
 * The offset of the first of the @count (0 to 64) slots from @first whose
 * key equals @key, or @count if none does.  @first + @count lies within
 * the table.
 */
CHASH_FAST uint32_t chash_match(const struct chash_table *t, uint32_t first, uint32_t count,
				uint64_t key, uint32_t key_size)
{
	const uint32_t lanes = chash_group_lanes(key_size);
	const uint64_t slots = (uint64_t)t->size_mask + 1;
	uint32_t i, hit;

	for (i = 0; i < count; i += lanes) {
		hit = chash_group_match(t, first + i, slots - first - i, key, key_size);
		if (count - i < lanes)
			hit &= (1u << (count - i)) - 1;
		if (hit)
			return i + (uint32_t)__builtin_ctz(hit);
	}
	return count;
}

/*
 * What the window learned.  CHASH_WINDOW_FOUND and _EMPTY are final:
 * @slot holds the key, or is the empty slot where an absent key goes.
 * CHASH_WINDOW_WALK: the first @walked slots from @home are live without
 * the key, and the walk goes on from there.  CHASH_WINDOW_WIDE: the key
 * does not fit a table of 4-byte keys.  CHASH_WINDOW_NO_STORAGE: the
 * record has no storage, and nothing else of it was read.
 */
enum chash_window_outcome {
	CHASH_WINDOW_FOUND,
	CHASH_WINDOW_EMPTY,
	CHASH_WINDOW_WALK,
	CHASH_WINDOW_WIDE,
	CHASH_WINDOW_NO_STORAGE,
};

struct chash_window {
	enum chash_window_outcome outcome;
	uint32_t home;
	uint32_t walked;
	uint32_t slot;
};

/*
 * The window: the live run from the key's home slot, read from the valid
 * map's 64 bits from home on, its keys compared a group at a time, never
 * past the table's end.  A match
 * in the run is final: nothing lies before it for a probe to tidy.  The
 * occupied map is read only for the slot that ends the run.  @value_size
 * is the table's when the caller goes on to copy a value in or out, 0 when
 * it does not: the home slot's value is then not prefetched, which would
 * cost a cache line for nothing.
 */
CHASH_FAST struct chash_window chash_window_core(const struct chash_table *t, uint64_t key,
						 uint32_t home, uint32_t key_size,
						 uint32_t value_size);

CHASH_FAST struct chash_window chash_window_scan(const struct chash_table *t, uint64_t key,
						 uint32_t key_size, uint32_t value_size)
{
	struct chash_window w;

	w.walked = 0;
	w.home = 0;
	w.slot = 0;
	w.outcome = CHASH_WINDOW_NO_STORAGE;
	if (!chash_table_has_storage(t))
		return w;
	CHASH_BUG_ON(key_size != t->key_size || (key_size != 4 && key_size != 8));
	w.outcome = CHASH_WINDOW_WIDE;
	if (key_size == 4 && (key >> 32) != 0)
		return w;
	/* With bits at most 31 the hash is below 2^bits: in the table. */
	chash_probe_check_table(t);
	return chash_window_core(t, key, chash_key_hash(key, key_size, t->bits), key_size,
				 value_size);
}

/*
 * The window of a key that fits the table, from its @home slot, which the
 * caller computed (to prefetch its lines first, say) from @key with
 * chash_key_hash().  The record has storage.
 */
CHASH_FAST struct chash_window chash_window_from(const struct chash_table *t, uint64_t key,
						 uint32_t home, uint32_t key_size,
						 uint32_t value_size)
{
	CHASH_BUG_ON(key_size != t->key_size || (key_size != 4 && key_size != 8));
	chash_probe_check_table(t);
	CHASH_BUG_ON(home > t->size_mask);
	return chash_window_core(t, key, home, key_size, value_size);
}

/* The window itself, for a @home proven to lie in the table. */
CHASH_FAST struct chash_window chash_window_core(const struct chash_table *t, uint64_t key,
						 uint32_t home, uint32_t key_size,
						 uint32_t value_size)
{
	const uint32_t lanes = chash_group_lanes(key_size);
	struct chash_window w;
	uint32_t len, run, at;
	uint64_t live, run_mask, hit;
	bool grouped;

	w.walked = 0;
	w.home = home;
	w.slot = 0;
	if (value_size)
		__builtin_prefetch(chash_slot_value(t, w.home, value_size));
	/* An empty or tombstone home slot: one word of each bitmap says so. */
	if (!chash_map_test(t->valid_map, w.home)) {
		w.slot = w.home;
		w.outcome = chash_map_test(t->occupied_map, w.home) ? CHASH_WINDOW_WALK
								      : CHASH_WINDOW_EMPTY;
		return w;
	}
	/* One key a group (the kernel's build): the home slot's key first. */
	if (lanes == 1 && chash_slot_key(t, w.home, key_size) == key) {
		w.slot = w.home;
		w.outcome = CHASH_WINDOW_FOUND;
		return w;
	}
	live = chash_map_window(t->valid_map, w.home);
	run_mask = live & ~(live + 1);
	/* Three whole groups from home lie inside the key array. */
	grouped = t->size_mask - w.home >= 3 * lanes - 1;
	if (__builtin_expect(grouped, 1)) {
		/*
		 * The first group from home, before the run's length is known: a
		 * match inside the live run from home is the answer, since no
		 * slot before it is a tombstone.  The three groups lie inside the
		 * table, so the window's bits for them are the table's.
		 */
		hit = chash_group_at(t, w.home, key, key_size) & run_mask;
		if (__builtin_expect(hit != 0, 1)) {
			w.slot = w.home + (uint32_t)__builtin_ctzll(hit);
			w.outcome = CHASH_WINDOW_FOUND;
			return w;
		}
	}
	len = 64;
	if (len > t->size_mask - w.home + 1)
		len = t->size_mask - w.home + 1; /* the table ends first */
	run = ~live ? (uint32_t)__builtin_ctzll(~live) : 64;
	if (run > len)
		run = len;
	if (__builtin_expect(grouped, 1)) {
		/* The next two groups without a branch on the run's length. */
		at = run;
		if (run > lanes) {
			hit = ((uint64_t)chash_group_at(t, w.home + lanes, key, key_size) |
			       (uint64_t)chash_group_at(t, w.home + 2 * lanes, key, key_size) << lanes) &
			      (run_mask >> lanes);
			if (hit)
				at = lanes + (uint32_t)__builtin_ctzll(hit);
			else if (run > 3 * lanes)
				at = 3 * lanes + chash_match(t, w.home + 3 * lanes, run - 3 * lanes, key,
							     key_size);
		}
	} else {
		/* Near the table's end, or a table of a few slots. */
		at = chash_match(t, w.home, run, key, key_size);
	}
	if (at < run) {
		w.slot = w.home + at;
		w.outcome = CHASH_WINDOW_FOUND;
	} else if (run == len || chash_map_test(t->occupied_map, w.home + run)) {
		/* past the window, or a tombstone that the walk will tidy */
		w.walked = run;
		w.outcome = CHASH_WINDOW_WALK;
	} else {
		w.slot = w.home + run;
		w.outcome = CHASH_WINDOW_EMPTY;
	}
	return w;
}

/* Copies one value out of a slot, for the writer or a read-only call. */
CHASH_FAST void chash_value_copy(void *dst, const void *src, uint32_t value_size)
{
	if (value_size)
		__builtin_memcpy(dst, src, value_size);
}

/*
 * The widest piece (8, 4, 2 or 1 bytes) at @at that its alignment and the
 * @left bytes allow: the unit of a value's single accesses.
 */
CHASH_FAST uint32_t chash_value_piece(const void *at, uint32_t left)
{
	const uintptr_t a = (uintptr_t)at;

	if (left >= 8 && !(a & 7))
		return 8;
	if (left >= 4 && !(a & 3))
		return 4;
	if (left >= 2 && !(a & 1))
		return 2;
	return 1;
}

/* Stores one value into a slot (see CHASH_VALUE_STORES_ONCE). */
CHASH_FAST void chash_value_store(uint8_t *dst, const void *src, uint32_t value_size)
{
#ifdef CHASH_VALUE_STORES_ONCE
	const uint8_t *from = (const uint8_t *)src;
	uint32_t done, n;
	uint64_t v8;
	uint32_t v4;
	uint16_t v2;

	for (done = 0; done < value_size; done += n) {
		n = chash_value_piece(dst + done, value_size - done);
		if (n == 8) {
			__builtin_memcpy(&v8, from + done, 8);
			CHASH_STORE(*(uint64_t *)(void *)(dst + done), v8);
		} else if (n == 4) {
			__builtin_memcpy(&v4, from + done, 4);
			CHASH_STORE(*(uint32_t *)(void *)(dst + done), v4);
		} else if (n == 2) {
			__builtin_memcpy(&v2, from + done, 2);
			CHASH_STORE(*(uint16_t *)(void *)(dst + done), v2);
		} else {
			CHASH_STORE(dst[done], from[done]);
		}
	}
#else
	chash_value_copy(dst, src, value_size);
#endif
}

/* Loads one value out of a slot with single accesses, for chash_table_read(). */
CHASH_FAST void chash_value_load(void *dst, const uint8_t *src, uint32_t value_size)
{
	uint8_t *to = (uint8_t *)dst;
	uint32_t done, n;
	uint64_t v8;
	uint32_t v4;
	uint16_t v2;

	for (done = 0; done < value_size; done += n) {
		n = chash_value_piece(src + done, value_size - done);
		if (n == 8) {
			v8 = CHASH_LOAD(*(const uint64_t *)(const void *)(src + done));
			__builtin_memcpy(to + done, &v8, 8);
		} else if (n == 4) {
			v4 = CHASH_LOAD(*(const uint32_t *)(const void *)(src + done));
			__builtin_memcpy(to + done, &v4, 4);
		} else if (n == 2) {
			v2 = CHASH_LOAD(*(const uint16_t *)(const void *)(src + done));
			__builtin_memcpy(to + done, &v2, 2);
		} else {
			to[done] = CHASH_LOAD(src[done]);
		}
	}
}

/*
 * Moves the live entry at @src to @dst in one table; @src becomes a
 * tombstone that keeps its key and value bytes.  @dst's state is not looked
 * at: the walk only moves entries into slots that are not live.
 */
CHASH_FAST void chash_probe_move(struct chash_table *t, uint32_t dst, uint32_t src,
				 uint32_t key_size, uint32_t value_size)
{
	CHASH_BUG_ON(dst == src);
	chash_probe_check(t, dst);
	chash_probe_check(t, src);
	chash_slot_set_key(t, dst, chash_slot_key(t, src, key_size), key_size);
	chash_value_store(chash_slot_value(t, dst, value_size),
			  chash_slot_value(t, src, value_size), value_size);
	chash_slot_make_live(t, dst);
	chash_slot_make_tombstone(t, src);
}

/*
 * The bitmap work goes a word at a time: a chunk is the slots from @slot to
 * the end of its bitmap word, cut at the end of the table and at @limit
 * slots.
 */
CHASH_FAST uint32_t chash_probe_chunk(const struct chash_table *t, uint32_t slot,
				      uint64_t limit)
{
	uint64_t n = 64 - (slot & 63);
	const uint64_t to_end = (uint64_t)t->size_mask + 1 - slot;

	if (n > to_end)
		n = to_end;
	if (n > limit)
		n = limit;
	return (uint32_t)n;
}

/* The bits of a chunk of @n slots from @slot, within its word. */
CHASH_FAST uint64_t chash_probe_chunk_bits(uint32_t slot, uint32_t n)
{
	const uint64_t low = n >= 64 ? ~(uint64_t)0 : ((uint64_t)1 << n) - 1;

	return low << (slot & 63);
}

/*
 * The offset from @from of the first slot that is not live among the next
 * @count slots, or @count if all of them are live.
 */
CHASH_FAST uint32_t chash_probe_first_not_live(const struct chash_table *t, uint32_t from,
					       uint32_t count)
{
	uint32_t done, slot, n;
	uint64_t dead;

	/* Most searches lie inside one bitmap word: one shift and mask. */
	if ((from & 63) + count <= 64 && (uint64_t)from + count <= (uint64_t)t->size_mask + 1) {
		chash_probe_check(t, from);
		dead = (~t->valid_map[from >> 6] >> (from & 63)) &
		       (count >= 64 ? ~(uint64_t)0 : ((uint64_t)1 << count) - 1);
		return dead ? (uint32_t)__builtin_ctzll(dead) : count;
	}
	for (done = 0; done < count; done += n) {
		slot = chash_probe_at(t, from + done);
		chash_probe_check(t, slot);
		n = chash_probe_chunk(t, slot, count - done);
		dead = ~t->valid_map[slot >> 6] & chash_probe_chunk_bits(slot, n);
		if (dead)
			return done + (uint32_t)__builtin_ctzll(dead) - (slot & 63);
	}
	return count;
}

/* Empties every slot that is not live among the @count slots from @from. */
CHASH_FAST void chash_probe_clear_tombstones(struct chash_table *t, uint32_t from,
					     uint32_t count)
{
	uint32_t done, slot, n;
	uint64_t *word;

	for (done = 0; done < count; done += n) {
		slot = chash_probe_at(t, from + done);
		chash_probe_check(t, slot);
		n = chash_probe_chunk(t, slot, count - done);
		word = &t->occupied_map[slot >> 6];
		CHASH_STORE(*word, *word & ~(~t->valid_map[slot >> 6] &
					     chash_probe_chunk_bits(slot, n)));
	}
}

/*
 * A live entry at @slot met after the walk's first_tomb: move it back,
 * either into first_tomb (if its walk from home passes first_tomb before
 * @slot) or into the first slot that is not live between its home and
 * @slot.  Keeps the invariant that every slot from an entry's home up to
 * the entry is occupied.
 */
CHASH_FAST void chash_probe_relocate(struct chash_table *t, uint32_t slot, int32_t *first_tomb,
				     uint32_t key_size, uint32_t value_size)
{
	const uint32_t home = chash_key_hash(chash_slot_key(t, slot, key_size), key_size, t->bits);
	const uint32_t base = (uint32_t)*first_tomb + 1;
	uint32_t span, hole;

	if (chash_probe_distance(t, base, home) > chash_probe_distance(t, base, slot)) {
		chash_probe_move(t, (uint32_t)*first_tomb, slot, key_size, value_size);
		/* The next slot that is not live; @slot itself at the latest. */
		*first_tomb = (int32_t)chash_probe_at(t, base +
			chash_probe_first_not_live(t, base, chash_probe_distance(t, base, slot) + 1));
	} else if (home != slot) {
		span = chash_probe_distance(t, home, slot);
		hole = chash_probe_first_not_live(t, home, span);
		if (hole < span)
			chash_probe_move(t, chash_probe_at(t, home + hole), slot, key_size, value_size);
	}
}

/*
 * The walk, from where the window stopped: @w->walked slots from @w->home
 * are live and do not hold @key.  Returns 0 with *@slot on the entry, or
 * -EINVAL with *@slot where @key would go: the first tombstone met (unless
 * @for_removal), else the empty slot that ended the walk, else -1 when
 * every slot is live.
 *
 * Until the second tombstone of the walk (the first with @for_removal) no
 * entry can move, so the live slots up to it are only compared with the
 * key, a bitmap word at a time; from there on every live slot is looked at
 * for relocation.  A walk that meets no tombstone writes nothing.
 */
CHASH_FAST int32_t chash_probe_walk(struct chash_table *t, const struct chash_window *w,
				    uint64_t key, bool for_removal, int32_t *slot,
				    uint32_t key_size, uint32_t value_size)
{
	const uint64_t slots = (uint64_t)t->size_mask + 1;
	/* first_avail: -1 unset, -2 disabled, else the reserved tombstone. */
	int32_t first_avail = for_removal ? -2 : -1;
	/* first_tomb: -1 unset, else where passing entries are moved back to. */
	int32_t first_tomb = -1;
	uint64_t walked = w->walked, live, empty, in_chunk;
	uint32_t cur, n, run, base, at, i;

	/* The window that started the walk has checked the record's geometry. */
	cur = chash_probe_at(t, w->home + w->walked);
	for (;;) {
		if (walked == slots) {
			/* Every slot is occupied: no tombstone is cleared. */
			*slot = first_avail >= 0 ? first_avail : -1;
			return -CHASH_EINVAL;
		}
		chash_probe_check(t, cur);
		n = chash_probe_chunk(t, cur, slots - walked);
		if (first_tomb < 0) {
			live = t->valid_map[cur >> 6] >> (cur & 63);
			run = live == ~(uint64_t)0 ? 64 : (uint32_t)__builtin_ctzll(~live);
			if (run > n)
				run = n;
			i = chash_match(t, cur, run, key, key_size);
			if (i < run) {
				at = cur + i;
				goto found;
			}
			walked += run;
			cur = chash_probe_at(t, cur + run);
			if (run == n)
				continue;
		} else {
			/*
			 * Up to the chunk's first empty slot, every live slot is
			 * compared and offered to chash_probe_relocate(); tombstones
			 * are passed.  A relocation only writes slots behind the one
			 * it moves, so the chunk's bits ahead stay as read.
			 */
			in_chunk = chash_probe_chunk_bits(cur, n);
			base = cur & ~63u;
			empty = ~t->occupied_map[cur >> 6] & in_chunk;
			live = t->valid_map[cur >> 6] & in_chunk &
			       (empty ? (empty & -empty) - 1 : ~(uint64_t)0);
			for (; live; live &= live - 1) {
				at = base + (uint32_t)__builtin_ctzll(live);
				if (chash_slot_key(t, at, key_size) == key)
					goto found;
				chash_probe_relocate(t, at, &first_tomb, key_size, value_size);
			}
			if (!empty) {
				walked += n;
				cur = chash_probe_at(t, cur + n);
				continue;
			}
			cur = base + (uint32_t)__builtin_ctzll(empty);
		}

		/* cur is not live. */
		if (chash_slot_empty(t, cur)) {
			if (first_tomb >= 0)
				chash_probe_clear_tombstones(t, (uint32_t)first_tomb,
					chash_probe_distance(t, (uint32_t)first_tomb, cur));
			*slot = first_avail >= 0 ? first_avail : (int32_t)cur;
			return -CHASH_EINVAL;
		}
		if (first_avail == -1)
			first_avail = (int32_t)cur;
		else if (first_tomb < 0)
			first_tomb = (int32_t)cur;
		walked++;
		cur = chash_probe_at(t, cur + 1);
	}

found:
	if (first_avail >= 0) {
		chash_probe_move(t, (uint32_t)first_avail, at, key_size, value_size);
		at = (uint32_t)first_avail;
	}
	*slot = (int32_t)at;
	return 0;
}

/*
 * An insert that ends at @slot: the entry @found there, or the slot where
 * the key goes, which becomes live.  Returns 1 or 0, as
 * __chash_table_copy_in().
 */
CHASH_FAST int32_t chash_probe_settle_in(struct chash_table *t, uint32_t slot, bool found,
					 uint64_t key, const void *value, uint32_t key_size,
					 uint32_t value_size)
{
	CHASH_BUG_ON(value_size != t->value_size);
	chash_probe_check(t, slot);
	if (!found) {
		chash_slot_make_live(t, slot);
		chash_slot_set_key(t, slot, key, key_size);
	}
	if (value)
		chash_value_store(chash_slot_value(t, slot, value_size), value, value_size);
	return found;
}

/* A lookup or removal of the entry at @slot, as __chash_table_copy_out(). */
CHASH_FAST int32_t chash_probe_settle_out(struct chash_table *t, uint32_t slot, void *value,
					  bool remove, uint32_t value_size)
{
	CHASH_BUG_ON(value_size != t->value_size);
	chash_probe_check(t, slot);
	if (value)
		chash_value_copy(value, chash_slot_value(t, slot, value_size), value_size);
	if (remove)
		chash_slot_make_tombstone(t, slot);
	return (int32_t)slot;
}

/*
 * An insert from whatever the window learned: the walk goes on from there
 * when it did not settle the call.  Returns 1, 0, -ENOMEM (a full table,
 * through CHASH_OVERFLOW, or a record with no storage) or -EINVAL (a key
 * too wide), as __chash_table_copy_in().
 */
CHASH_FAST int32_t chash_probe_in(struct chash_table *t, struct chash_window w, uint64_t key,
				  const void *value, uint32_t key_size, uint32_t value_size)
{
	int32_t slot = (int32_t)w.slot;
	bool found = w.outcome == CHASH_WINDOW_FOUND;

	if (w.outcome == CHASH_WINDOW_NO_STORAGE)
		return -CHASH_ENOMEM;
	if (w.outcome == CHASH_WINDOW_WIDE)
		return -CHASH_EINVAL;
	if (w.outcome == CHASH_WINDOW_WALK) {
		found = chash_probe_walk(t, &w, key, false, &slot, key_size, value_size) == 0;
		if (slot < 0)
			return CHASH_OVERFLOW(t, key, value);
	}
	return chash_probe_settle_in(t, (uint32_t)slot, found, key, value, key_size, value_size);
}

/* A lookup or removal from whatever the window learned, as __chash_table_copy_out(). */
CHASH_FAST int32_t chash_probe_out(struct chash_table *t, struct chash_window w, uint64_t key,
				   void *value, bool remove, uint32_t key_size,
				   uint32_t value_size)
{
	int32_t slot;

	slot = (int32_t)w.slot;
	if (w.outcome == CHASH_WINDOW_WALK &&
	    chash_probe_walk(t, &w, key, remove, &slot, key_size, value_size) == 0)
		w.outcome = CHASH_WINDOW_FOUND;
	if (w.outcome != CHASH_WINDOW_FOUND)
		return CHASH_ABSENT;
	return chash_probe_settle_out(t, (uint32_t)slot, value, remove, value_size);
}

/*
 * The inline calls' way on when the window did not settle them: out of
 * line, so that the calls settled near home keep few registers.  One
 * function per key width and common value size (0, 4, 8; any other size
 * is read from the record), so that the walk too compares and copies for
 * the widths the caller knows; an includer gets those it uses.
 */
#define CHASH_WALK(ks, vs, value_size_expr)                                   \
	static inline __attribute__((__noinline__)) int32_t                   \
	chash_table_walk_in_##ks##_##vs(struct chash_table *t, struct chash_window w, \
					uint64_t key, const void *value)      \
	{                                                                     \
		return chash_probe_in(t, w, key, value, ks, value_size_expr); \
	}                                                                     \
	static inline __attribute__((__noinline__)) int32_t                   \
	chash_table_walk_out_##ks##_##vs(struct chash_table *t, struct chash_window w, \
					 uint64_t key, void *value, bool remove) \
	{                                                                     \
		return chash_probe_out(t, w, key, value, remove, ks, value_size_expr); \
	}
/*
 * Inline only so that an includer that uses none of them emits none (and
 * needs no library to link); noinline so that they stay out of line.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
CHASH_WALK(4, 0, 0)
CHASH_WALK(4, 4, 4)
CHASH_WALK(4, 8, 8)
CHASH_WALK(4, any, t->value_size)
CHASH_WALK(8, 0, 0)
CHASH_WALK(8, 4, 4)
CHASH_WALK(8, 8, 8)
CHASH_WALK(8, any, t->value_size)
#pragma GCC diagnostic pop
#undef CHASH_WALK

/*
 * The walk for the caller's widths: a choice made at compile time when they
 * are constants.  CHASH_VALUE_SIZE_ANY picks the walk that reads the value
 * size from the record.
 */
#define CHASH_VALUE_SIZE_ANY 0xFFFFFFFFu
CHASH_FAST int32_t chash_table_walk_in(struct chash_table *t, struct chash_window w, uint64_t key,
				       const void *value, uint32_t key_size, uint32_t value_size)
{
	if (key_size == 4)
		return value_size == 0 ? chash_table_walk_in_4_0(t, w, key, value)
		     : value_size == 4 ? chash_table_walk_in_4_4(t, w, key, value)
		     : value_size == 8 ? chash_table_walk_in_4_8(t, w, key, value)
				       : chash_table_walk_in_4_any(t, w, key, value);
	return value_size == 0 ? chash_table_walk_in_8_0(t, w, key, value)
	     : value_size == 4 ? chash_table_walk_in_8_4(t, w, key, value)
	     : value_size == 8 ? chash_table_walk_in_8_8(t, w, key, value)
			       : chash_table_walk_in_8_any(t, w, key, value);
}

CHASH_FAST int32_t chash_table_walk_out(struct chash_table *t, struct chash_window w, uint64_t key,
					void *value, bool remove, uint32_t key_size,
					uint32_t value_size)
{
	if (key_size == 4)
		return value_size == 0 ? chash_table_walk_out_4_0(t, w, key, value, remove)
		     : value_size == 4 ? chash_table_walk_out_4_4(t, w, key, value, remove)
		     : value_size == 8 ? chash_table_walk_out_4_8(t, w, key, value, remove)
				       : chash_table_walk_out_4_any(t, w, key, value, remove);
	return value_size == 0 ? chash_table_walk_out_8_0(t, w, key, value, remove)
	     : value_size == 4 ? chash_table_walk_out_8_4(t, w, key, value, remove)
	     : value_size == 8 ? chash_table_walk_out_8_8(t, w, key, value, remove)
			       : chash_table_walk_out_8_any(t, w, key, value, remove);
}

/*
 * The read-only walk: on from the window @w, slot by slot past tombstones,
 * reusing, moving and clearing nothing.  The slot of @key's entry, or
 * CHASH_ABSENT.
 */
CHASH_FAST int32_t chash_probe_lookup_on(const struct chash_table *t, struct chash_window w,
					 uint64_t key, uint32_t key_size)
{
	uint64_t left;
	uint32_t slot;

	if (w.outcome == CHASH_WINDOW_FOUND)
		return (int32_t)w.slot;
	if (w.outcome != CHASH_WINDOW_WALK)
		return CHASH_ABSENT;
	slot = chash_probe_at(t, w.home + w.walked);
	for (left = (uint64_t)t->size_mask + 1 - w.walked; left != 0; left--) {
		chash_probe_check(t, slot);
		if (chash_slot_live(t, slot)) {
			if (chash_slot_key(t, slot, key_size) == key)
				return (int32_t)slot;
		} else if (chash_slot_empty(t, slot)) {
			break;
		}
		slot = chash_probe_at(t, slot + 1);
	}
	return CHASH_ABSENT;
}

CHASH_FAST int32_t chash_probe_lookup(const struct chash_table *t, uint64_t key,
				      uint32_t key_size, uint32_t value_size)
{
	return chash_probe_lookup_on(t, chash_window_scan(t, key, key_size, value_size), key,
				     key_size);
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
	if (key_size == 4)
		__builtin_prefetch(&t->keys.u32[home]);
	else
		__builtin_prefetch(&t->keys.u64[home]);
	if (value_size)
		__builtin_prefetch(chash_slot_value(t, home, value_size));
}

/*
 * The lookup that may run beside one writer: the read-only walk with every
 * bitmap word, key and value byte loaded once, as a single access.  Whatever
 * it sees, it reads inside the block (the record's geometry and pointers
 * change only with allocation, which excludes every reader) and ends after
 * one walk of the table at most.  Its answer holds if no writer ran
 * meanwhile: the caller's sequence check says so.
 */
CHASH_FAST int32_t chash_probe_read(const struct chash_table *t, uint64_t key, void *value,
				    uint32_t key_size, uint32_t value_size)
{
	uint64_t left, live, occupied;
	uint32_t slot, at;

	if (!chash_table_has_storage(t))
		return CHASH_ABSENT;
	CHASH_BUG_ON(key_size != t->key_size || (key_size != 4 && key_size != 8));
	if (key_size == 4 && (key >> 32) != 0)
		return CHASH_ABSENT;
	chash_probe_check_table(t);
	slot = chash_key_hash(key, key_size, t->bits);
	for (left = (uint64_t)t->size_mask + 1; left != 0;) {
		/* The slots from @slot to the end of its word, as one load each. */
		live = CHASH_LOAD(t->valid_map[slot >> 6]) >> (slot & 63);
		for (at = slot; live & 1; live >>= 1) {
			if ((key_size == 4 ? (uint64_t)CHASH_LOAD(t->keys.u32[at])
					   : CHASH_LOAD(t->keys.u64[at])) == key) {
				if (value)
					chash_value_load(value, chash_slot_value(t, at, value_size),
							 value_size);
				return (int32_t)at;
			}
			if (--left == 0 || at == t->size_mask || (at & 63) == 63)
				break;
			at++;
		}
		if (left == 0)
			break;
		if (live & 1) {
			/* The run goes on past the word's or the table's end. */
			slot = chash_probe_at(t, at + 1);
			continue;
		}
		/* @at is not live: a tombstone walked past, or the walk's end. */
		occupied = CHASH_LOAD(t->occupied_map[at >> 6]);
		if (!((occupied >> (at & 63)) & 1))
			break;
		left--;
		slot = chash_probe_at(t, at + 1);
	}
	return CHASH_ABSENT;
}

#endif /* _LINUX_CHASH_PROBE_H */
