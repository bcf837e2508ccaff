/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/**
 * \file
 * \brief Keyed tables: a per-table secret that mixes each key before the
 * table sees it, for keys that come from outside (a flow table fed by
 * network traffic).
 *
 * The table's hash is fixed and public, so anyone who chooses the keys can
 * compute a set of them with one home slot and make every probe walk the
 * whole set.  A table whose keys pass through chash_key_mix() first, with
 * a secret drawn at random for that table, stores mixed keys: their home
 * slots are unknown to whoever does not know the secret.
 * chash_key_unmix() gives the caller's key back (iteration).
 *
 * The mix is a bijection on the table's key width (32 bits for 4-byte
 * keys, 64 for 8-byte keys), so distinct keys stay distinct and nothing
 * else in the table changes: a 4-byte key stays below 2^32.  It is a few
 * multiplies, xor-shifts and additions, not a cryptographic function: it
 * defeats keys computed offline against the public hash, not an attacker
 * who can watch the table's timing and adapt.
 *
 * Valid C11 and C++; needs only <stdint.h>.
 */
#ifndef ZULCHASH_KEYED_H
#define ZULCHASH_KEYED_H

#if defined(__KERNEL__) && !defined(__cplusplus)
#include <linux/types.h>
#else
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * \brief What chash_key_mix() needs of a table's secret, derived once from
 * it by chash_key_secret_init(): two addends and two odd multipliers with
 * their inverses.
 */
struct chash_key_secret {
	uint64_t add0, add1; /* xored in first, added in the middle */
	uint64_t mul0, mul1; /* odd: invertible modulo 2^64 (and 2^32) */
	uint64_t inv0, inv1; /* mul0 * inv0 == mul1 * inv1 == 1 modulo 2^64 */
};

/* One step of a 64-bit generator, to spread a seed over several words. */
static inline uint64_t chash_key_seed_next(uint64_t *state)
{
	uint64_t z = (*state += 0x9E3779B97F4A7C15ull);

	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
	return z ^ (z >> 31);
}

/* The inverse of odd @m modulo 2^64, by Newton's iteration: each step
 * doubles the correct low bits (m is its own inverse modulo 8). */
static inline uint64_t chash_key_inverse(uint64_t m)
{
	uint64_t inv = m;
	int i;

	for (i = 0; i < 5; i++)
		inv *= 2 - m * inv;
	return inv;
}

/**
 * \brief Fills \p secret from \p seed, 64 random bits (getrandom(2) in
 * userspace, get_random_u64() in the kernel), drawn for each table.
 */
static inline void chash_key_secret_init(struct chash_key_secret *secret, uint64_t seed)
{
	uint64_t state = seed;

	secret->add0 = chash_key_seed_next(&state);
	secret->add1 = chash_key_seed_next(&state);
	/* Odd, and never so sparse that the product spreads a bit poorly. */
	secret->mul0 = chash_key_seed_next(&state) | 0x8000000000000001ull;
	secret->mul1 = chash_key_seed_next(&state) | 0x8000000100000001ull;
	secret->inv0 = chash_key_inverse(secret->mul0);
	secret->inv1 = chash_key_inverse(secret->mul1);
}

/**
 * \brief The key a keyed table stores for \p key: a bijection on \p
 * key_size (4 or 8) bytes.  Each step is invertible: xor with a constant,
 * multiplication by an odd constant, an xor-shift by at least half the
 * width (its own inverse), addition of a constant.
 */
static inline uint64_t chash_key_mix(uint64_t key, const struct chash_key_secret *secret,
				     uint32_t key_size)
{
	if (key_size == 4) {
		uint32_t x = (uint32_t)key;

		x ^= (uint32_t)secret->add0;
		x *= (uint32_t)secret->mul0;
		x ^= x >> 16;
		x += (uint32_t)secret->add1;
		x *= (uint32_t)secret->mul1;
		x ^= x >> 16;
		return x;
	}
	key ^= secret->add0;
	key *= secret->mul0;
	key ^= key >> 32;
	key += secret->add1;
	key *= secret->mul1;
	key ^= key >> 32;
	return key;
}

/** \brief The caller's key back from what chash_key_mix() made of it. */
static inline uint64_t chash_key_unmix(uint64_t mixed, const struct chash_key_secret *secret,
				       uint32_t key_size)
{
	if (key_size == 4) {
		uint32_t x = (uint32_t)mixed;

		x ^= x >> 16;
		x *= (uint32_t)secret->inv1;
		x -= (uint32_t)secret->add1;
		x ^= x >> 16;
		x *= (uint32_t)secret->inv0;
		x ^= (uint32_t)secret->add0;
		return x;
	}
	mixed ^= mixed >> 32;
	mixed *= secret->inv1;
	mixed -= secret->add1;
	mixed ^= mixed >> 32;
	mixed *= secret->inv0;
	mixed ^= secret->add0;
	return mixed;
}

#ifdef __cplusplus
}
#endif

#endif /* ZULCHASH_KEYED_H */
