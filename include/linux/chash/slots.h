/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * zulchash layer 1: the slots.  The table record and its block, the slot
 * count, a key's home slot, and every read and write of one slot's state,
 * key and value.  Nothing here checks an index: the calls above prove
 * their slots lie in the table (a slot is always taken modulo the slot
 * count, whose record they have checked once).
 *
 * A read takes @once: true for a reader beside a writer, whose every load
 * must be a single access (CHASH_LOAD), false for a call that has the table
 * to itself.  Every caller passes a constant, so each expansion is one of
 * the two.
 */
#ifndef _LINUX_CHASH_SLOTS_H
#define _LINUX_CHASH_SLOTS_H

#include "platform.h"

CHASH_C_BEGIN

/**
 * struct chash_table - a table: its geometry and its one block of storage
 * @bits: the table has 2^@bits slots, 0 to 31
 * @key_size: bytes per key, 4 or 8
 * @value_size: bytes per value; 0 makes a set of keys
 * @size_mask: 2^@bits - 1
 * @occupied_map: a bit per slot, set while it is live or a tombstone
 * @valid_map: a bit per slot, set while it is live
 * @keys: the key array, read as @keys.u32 or @keys.u64 by @key_size
 * @keys.u32: the keys of a table of 4-byte keys
 * @keys.u64: the keys of a table of 8-byte keys
 * @values: slot i's value at @values + i * @value_size
 * @storage: the one block; NULL when the record has none
 *
 * The caller owns the record; chash_table_alloc() fills it in.
 */
struct chash_table {
	uint8_t bits;
	uint8_t key_size;
	uint32_t value_size;
	uint32_t size_mask;
	uint64_t *occupied_map;
	uint64_t *valid_map;
	union {
		uint32_t *u32;
		uint64_t *u64;
	} keys;
	uint8_t *values;
	void *storage;
};

/* The record's layout is part of the module's ABI (64-bit targets only). */
CHASH_STATIC_ASSERT(offsetof(struct chash_table, key_size) == 1, "chash_table layout");
CHASH_STATIC_ASSERT(offsetof(struct chash_table, value_size) == 4, "chash_table layout");
CHASH_STATIC_ASSERT(offsetof(struct chash_table, size_mask) == 8, "chash_table layout");
CHASH_STATIC_ASSERT(offsetof(struct chash_table, occupied_map) == 16, "chash_table layout");
CHASH_STATIC_ASSERT(offsetof(struct chash_table, storage) == 48, "chash_table layout");
CHASH_STATIC_ASSERT(sizeof(struct chash_table) == 56, "chash_table layout");

/**
 * struct chash_layout - where a table's arrays lie in its block, in 8-byte words
 * @map_words: W, the words of each bitmap: ceil(2^bits / 64)
 * @key_words: K, the words of the keys: ceil(key_size * 2^bits / 8)
 * @value_words: V, the words of the values: ceil(value_size * 2^bits / 8)
 * @words: the block, 2W + K + V: the occupied map, the valid map, the
 *	keys and the values, in that order
 */
struct chash_layout {
	uint64_t map_words;
	uint64_t key_words;
	uint64_t value_words;
	uint64_t words;
};

/* The words of one bitmap of @slots slots. */
static inline uint64_t chash_map_words(uint64_t slots)
{
	return (slots + 63) >> 6;
}

/**
 * chash_table_layout() - the block of a table of 2^@bits slots
 * @bits: 0 to 31
 * @key_size: bytes per key
 * @value_size: bytes per value
 *
 * In 64-bit arithmetic: 2^31 slots of 2^32 - 1 value bytes come close to
 * 2^63 bytes.
 *
 * Return: the words of each bitmap, of the keys, of the values and of the
 * whole block.
 */
static inline struct chash_layout chash_table_layout(uint8_t bits, uint8_t key_size,
						     uint32_t value_size)
{
	const uint64_t slots = (uint64_t)1 << bits;
	struct chash_layout l;

	l.map_words = chash_map_words(slots);
	l.key_words = (key_size * slots + 7) / 8;
	l.value_words = (value_size * slots + 7) / 8;
	l.words = 2 * l.map_words + l.key_words + l.value_words;
	return l;
}

/*
 * Fills @t in for a table of this geometry whose block, laid out by
 * chash_table_layout(), starts at @block: the one place the arrays'
 * addresses are made from a block.
 */
static inline void chash_table_point(struct chash_table *t, uint8_t bits, uint8_t key_size,
				     uint32_t value_size, void *block)
{
	const struct chash_layout l = chash_table_layout(bits, key_size, value_size);
	uint64_t *words = (uint64_t *)block;

	t->occupied_map = words;
	t->valid_map = words + l.map_words;
	if (key_size == 4)
		t->keys.u32 = (uint32_t *)(void *)(words + 2 * l.map_words);
	else
		t->keys.u64 = words + 2 * l.map_words;
	t->values = (uint8_t *)(void *)(words + 2 * l.map_words + l.key_words);
	t->bits = bits;
	t->key_size = key_size;
	t->value_size = value_size;
	t->size_mask = (uint32_t)(((uint64_t)1 << bits) - 1);
	t->storage = block;
}

/* The slot count, 2^bits: the one place it is computed from the record. */
CHASH_FAST uint64_t chash_slots(const struct chash_table *t)
{
	return (uint64_t)t->size_mask + 1;
}

/*
 * Whether the record's geometry is whole: every masked slot lies in the
 * table.  2^bits - 1 is made with the key hash's own shift, 63 - bits, so
 * that a call that checks and then hashes computes the shift once.
 */
CHASH_FAST bool chash_geometry_ok(const struct chash_table *t)
{
	return t->bits <= 31 && t->size_mask == (uint32_t)((~(uint64_t)0 >> 1) >> (63 - t->bits));
}

/*
 * The home slot of a key.  The high bits of the product are kept because
 * they depend on every bit of the key, the low ones only on the low bits.
 * A 4-byte table hashes the key's low 32 bits.
 */
#define CHASH_GOLDEN_RATIO_32 0x9E370001u
#define CHASH_GOLDEN_RATIO_64 0x61C8864680B583EBull

/*
 * For a @key_size of 4 or 8 known to the caller and @bits at most 31.
 * Shifting the product right by one first lets bits 0 come out as 0 without
 * a branch: (h >> 1) >> (width - 1 - bits) == h >> (width - bits).
 */
static inline uint32_t chash_key_hash(uint64_t key, uint32_t key_size, uint8_t bits)
{
	if (key_size == 4)
		return (((uint32_t)key * CHASH_GOLDEN_RATIO_32) >> 1) >> (31 - bits);
	return (uint32_t)(((key * CHASH_GOLDEN_RATIO_64) >> 1) >> (63 - bits));
}

/* Whether @key fits a table of @key_size-byte keys. */
CHASH_FAST bool chash_key_fits(uint64_t key, uint32_t key_size)
{
	return key_size == 8 || (key >> 32) == 0;
}

/* A bitmap word, as a single access for a reader beside a writer. */
CHASH_FAST uint64_t chash_map_word(const uint64_t *map, uint32_t word, bool once)
{
	return once ? CHASH_LOAD(map[word]) : map[word];
}

CHASH_FAST uint64_t chash_slot_bit(uint32_t slot)
{
	return (uint64_t)1 << (slot & 63);
}

CHASH_FAST bool chash_map_test(const uint64_t *map, uint32_t slot, bool once)
{
	return (chash_map_word(map, slot >> 6, once) >> (slot & 63)) & 1;
}

/*
 * The slot states: live (valid and occupied), tombstone (occupied only),
 * empty (neither).  A live slot is never unoccupied.
 */
CHASH_FAST bool chash_slot_live(const struct chash_table *t, uint32_t slot, bool once)
{
	return chash_map_test(t->valid_map, slot, once);
}

CHASH_FAST bool chash_slot_empty(const struct chash_table *t, uint32_t slot, bool once)
{
	return !chash_map_test(t->occupied_map, slot, once);
}

/*
 * A writer's bitmap stores are single accesses, so that a reader beside it
 * sees each word before or after.  @bits are slots of one word.
 */
CHASH_FAST void chash_map_set(uint64_t *map, uint32_t word, uint64_t bits)
{
	CHASH_STORE(map[word], map[word] | bits);
}

CHASH_FAST void chash_map_clear(uint64_t *map, uint32_t word, uint64_t bits)
{
	CHASH_STORE(map[word], map[word] & ~bits);
}

/*
 * A bitmap word stored only if it changes, where a writer may well leave
 * it as it is: readers on other CPUs then keep their copy of its line.
 */
CHASH_FAST void chash_map_store(uint64_t *map, uint32_t word, uint64_t next)
{
	if (next != map[word])
		CHASH_STORE(map[word], next);
}

CHASH_FAST void chash_slot_make_live(struct chash_table *t, uint32_t slot)
{
	chash_map_set(t->valid_map, slot >> 6, chash_slot_bit(slot));
	chash_map_set(t->occupied_map, slot >> 6, chash_slot_bit(slot));
}

/* A live slot becomes a tombstone; its key and value bytes stay. */
CHASH_FAST void chash_slot_make_tombstone(struct chash_table *t, uint32_t slot)
{
	chash_map_clear(t->valid_map, slot >> 6, chash_slot_bit(slot));
}

/* Only for slots that are not live. */
CHASH_FAST void chash_slot_make_empty(struct chash_table *t, uint32_t slot)
{
	chash_map_clear(t->occupied_map, slot >> 6, chash_slot_bit(slot));
}

/* The first key of the array at @slot, of either width. */
CHASH_FAST const void *chash_slot_key_at(const struct chash_table *t, uint32_t slot,
					 uint32_t key_size)
{
	return key_size == 4 ? (const void *)(t->keys.u32 + slot) : (const void *)(t->keys.u64 + slot);
}

CHASH_FAST uint64_t chash_slot_key(const struct chash_table *t, uint32_t slot,
				   uint32_t key_size, bool once)
{
	if (key_size == 4)
		return once ? CHASH_LOAD(t->keys.u32[slot]) : t->keys.u32[slot];
	return once ? CHASH_LOAD(t->keys.u64[slot]) : t->keys.u64[slot];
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
 * A plain copy of one value.  A size known only at run time still gets a
 * single move for the common 4 and 8 bytes, not a call.
 */
CHASH_FAST void chash_value_copy(void *dst, const void *src, uint32_t value_size)
{
	if (__builtin_constant_p(value_size) || (value_size != 8 && value_size != 4)) {
		if (value_size)
			__builtin_memcpy(dst, src, value_size);
	} else if (value_size == 8) {
		__builtin_memcpy(dst, src, 8);
	} else {
		__builtin_memcpy(dst, src, 4);
	}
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

/*
 * Loads a value out of a slot with single accesses, for a reader beside a
 * writer.  A size known only at run time still gets a single load for the
 * common 8 and 4 bytes in place, not the piece loop.
 */
CHASH_FAST void chash_value_load_once(void *dst, const uint8_t *src, uint32_t value_size)
{
	uint8_t *to = (uint8_t *)dst;
	uint32_t done, n;
	uint64_t v8;
	uint32_t v4;
	uint16_t v2;

	if (!__builtin_constant_p(value_size) && value_size == 8 && !((uintptr_t)src & 7)) {
		v8 = CHASH_LOAD(*(const uint64_t *)(const void *)src);
		__builtin_memcpy(to, &v8, 8);
		return;
	}
	if (!__builtin_constant_p(value_size) && value_size == 4 && !((uintptr_t)src & 3)) {
		v4 = CHASH_LOAD(*(const uint32_t *)(const void *)src);
		__builtin_memcpy(to, &v4, 4);
		return;
	}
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

/* A value out of a slot, into the caller's buffer. */
CHASH_FAST void chash_value_load(void *dst, const uint8_t *slot_value, uint32_t value_size,
				 bool once)
{
	if (once)
		chash_value_load_once(dst, slot_value, value_size);
	else
		chash_value_copy(dst, slot_value, value_size);
}

/*
 * Stores a value into a slot.  Under ThreadSanitizer with single accesses
 * (see CHASH_VALUE_STORES_ONCE), else with a plain copy.
 */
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

/*
 * Stores a value into a slot unless the slot holds those very bytes
 * already (an entry put back with its value, an update to the same value).
 */
CHASH_FAST bool chash_value_same(const void *a, const void *b, uint32_t value_size)
{
	uint64_t a8, b8;
	uint32_t a4, b4;

	if (__builtin_constant_p(value_size) || (value_size != 8 && value_size != 4))
		return !value_size || __builtin_memcmp(a, b, value_size) == 0;
	if (value_size == 8) {
		__builtin_memcpy(&a8, a, 8);
		__builtin_memcpy(&b8, b, 8);
		return a8 == b8;
	}
	__builtin_memcpy(&a4, a, 4);
	__builtin_memcpy(&b4, b, 4);
	return a4 == b4;
}

CHASH_FAST void chash_value_update(uint8_t *dst, const void *src, uint32_t value_size)
{
	if (!chash_value_same(dst, src, value_size))
		chash_value_store(dst, src, value_size);
}

/*
 * Moves the live entry at @src to @dst in one table; @src becomes a
 * tombstone that keeps its key and value bytes.  @dst's state is not looked
 * at: entries only move into slots that are not live.
 */
CHASH_FAST void chash_slot_move(struct chash_table *t, uint32_t dst, uint32_t src,
				uint32_t key_size, uint32_t value_size)
{
	CHASH_BUG_ON(dst == src);
	chash_slot_set_key(t, dst, chash_slot_key(t, src, key_size, false), key_size);
	chash_value_store(chash_slot_value(t, dst, value_size),
			  chash_slot_value(t, src, value_size), value_size);
	chash_slot_make_live(t, dst);
	chash_slot_make_tombstone(t, src);
}

CHASH_C_END

#endif /* _LINUX_CHASH_SLOTS_H */
