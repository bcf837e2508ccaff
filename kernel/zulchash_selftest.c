// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * zulchash_selftest.ko: runs a table of behaviour cases against the four
 * functions exported by zulchash.ko when it is loaded, logs every failing
 * row and a summary line, and refuses to load if any row failed.
 */
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>

#include <linux/chash.h>

#include "../tests/probe_cases.h"

// The tally for the whole load: check() adds to it and the init function turns it into the load
// result. Nothing locks it, as the rows run one after another from that one function.
static int passed, failed;

// A failure is logged and counted but stops nothing, so the next check of a row runs on whatever
// state the failed one left.
static void check(bool ok, const char *what, const char *row)
{
	if (ok) {
		passed++;
		return;
	}
	failed++;
	pr_err("zulchash selftest: FAIL %s: %s\n", row, what);
}

#define CHECK(cond, row) check((cond), #cond, (row))

/*
 * Runs whitespace-separated operations: "+k" inserts k, "-k" removes it,
 * "?k" looks it up.  Returns the last result; an earlier negative result
 * is returned at once.
 */
static int run(struct chash_table *t, const char *script)
{
	int result = 0;

	while (*script) {
		char op = *script++;
		u64 key = 0;

		// An operation without digits gets key 0.
		while (*script >= '0' && *script <= '9')
			key = key * 10 + (*script++ - '0');
		while (*script == ' ')
			script++;
		if (op == '+')
			result = __chash_table_copy_in(t, key, NULL);
		else if (op == '-')
			result = __chash_table_copy_out(t, key, NULL, true);
		else
			result = __chash_table_copy_out(t, key, NULL, false);
		if (result < 0 && *script)
			return result;
	}
	return result;
}

// Slot 70, say, is bit 6 of word 1.
static bool bit(const u64 *map, u32 slot)
{
	return (map[slot / 64] >> (slot % 64)) & 1;
}

/* Slot states up to the last non-empty one: "." empty, "x" tombstone, key. */
static void picture(const struct chash_table *t, char *buf, size_t size)
{
	// len is the text written so far, keep its length after the last live or tombstone slot.
	// Cutting at keep drops the trailing dots: "x 5 . ." becomes "x 5", and a table with only
	// empty slots gives "".
	size_t len = 0, keep = 0;
	u32 s;

	buf[0] = '\0';
	for (s = 0; s <= t->size_mask; s++) {
		const char *sep = len ? " " : "";

		// The valid bit is tested first because a live slot may be marked occupied too; occupied
		// without valid is what makes a tombstone.
		if (bit(t->valid_map, s)) {
			u64 key = t->key_size == 4 ? t->keys.u32[s] : t->keys.u64[s];

			len += scnprintf(buf + len, size - len, "%s%llu", sep, key);
			keep = len;
		} else if (bit(t->occupied_map, s)) {
			len += scnprintf(buf + len, size - len, "%sx", sep);
			keep = len;
		} else {
			len += scnprintf(buf + len, size - len, "%s.", sep);
		}
	}
	buf[keep] = '\0';
}

static void probe_rows(void)
{
	static char buf[128];
	size_t i;

	for (i = 0; i < ARRAY_SIZE(chash_probe_cases); i++) {
		const struct chash_probe_case *c = &chash_probe_cases[i];
		struct chash_table t;

		if (chash_table_alloc(&t, 4, 4, 0, GFP_KERNEL)) {
			check(false, "allocation", c->name);
			continue;
		}
		CHECK(run(&t, c->setup) >= 0, c->name);
		CHECK(run(&t, c->op) == c->result, c->name);
		picture(&t, buf, sizeof(buf));
		// The picture itself is passed as the text to log, so a failing row shows the layout it
		// really got.
		check(strcmp(buf, c->after) == 0, buf, c->name);
		chash_table_free(&t);
	}
}

static void full_table(void)
{
	const char *row = "full table";
	struct chash_table t;
	u64 k, v;

	if (chash_table_alloc(&t, 6, 8, sizeof(v), GFP_KERNEL)) {
		check(false, "allocation", row);
		return;
	}
	// Six bits give 64 slots, so these keys, 0 to 63000, fill the table completely.
	for (k = 0; k < 64; k++)
		CHECK(__chash_table_copy_in(&t, k * 1000, &k) == 0, row);
	/* logs "Hash table overflow" at error level, once */
	CHECK(__chash_table_copy_in(&t, 99999, &k) == -ENOMEM, row);
	for (k = 0; k < 64; k++) {
		CHECK(__chash_table_copy_out(&t, k * 1000, &v, false) >= 0, row);
		CHECK(v == k, row);
	}
	// Key 5000 went in with k = 5; removing it frees the one slot that the next insert needs.
	CHECK(__chash_table_copy_out(&t, 5000, NULL, true) >= 0, row);
	CHECK(__chash_table_copy_in(&t, 99999, &k) == 0, row);
	// The lookup loop left k at 64, so that is the value stored with 99999.
	CHECK(__chash_table_copy_out(&t, 99999, &v, false) >= 0 && v == 64, row);
	chash_table_free(&t);
}

static void wide_keys(void)
{
	const char *row = "wide keys in a 4-byte table";
	struct chash_table t;
	u32 v = 7;

	if (chash_table_alloc(&t, 4, 4, sizeof(v), GFP_KERNEL)) {
		check(false, "allocation", row);
		return;
	}
	CHECK(__chash_table_copy_in(&t, 1ull << 32, &v) == -EINVAL, row);
	CHECK(__chash_table_copy_out(&t, 1ull << 32, &v, false) == -EINVAL, row);
	// Cut to 32 bits, 1 << 32 would be key 0; its absence shows the refused insert stored nothing
	// under the shortened key.
	CHECK(__chash_table_copy_out(&t, 0, NULL, false) == -EINVAL, row);
	// The largest key that fits four bytes is an ordinary key.
	CHECK(__chash_table_copy_in(&t, 0xFFFFFFFFull, &v) == 0, row);
	CHECK(t.valid_map[0] != 0, row);
	chash_table_free(&t);
}

static void bad_parameters(void)
{
	const char *row = "bad parameters";
	struct chash_table t;

	// A known pattern, so that a write by a refused call would show in the fields checked below.
	memset(&t, 0xA5, sizeof(t));
	CHECK(chash_table_alloc(&t, 32, 4, 0, GFP_KERNEL) == -EINVAL, row);
	CHECK(chash_table_alloc(&t, 4, 3, 0, GFP_KERNEL) == -EINVAL, row);
	// 0x84 has the bits of the valid size 4 plus a high one, so the whole byte must be compared.
	CHECK(chash_table_alloc(&t, 4, 0x84, 0, GFP_KERNEL) == -EINVAL, row);
	CHECK(t.bits == 0xA5 && t.size_mask == 0xA5A5A5A5, row);
	/* about 4 TiB: the allocator refuses, quietly */
	CHECK(chash_table_alloc(&t, 10, 8, 0xFFFFFFFF, GFP_KERNEL | __GFP_NOWARN) == -ENOMEM, row);
	CHECK(t.storage == NULL, row);
	// Freeing is harmless after the failed allocation because that set storage to NULL, replacing
	// the pattern.
	chash_table_free(&t);
}

static void values(void)
{
	const char *row = "values";
	struct chash_table t;
	// Exactly the three value bytes with no terminator, hence memcmp and not strcmp.
	char out[3] = "";

	if (chash_table_alloc(&t, 0, 8, 3, GFP_KERNEL)) {
		check(false, "allocation", row);
		return;
	}
	CHECK(t.size_mask == 0, row);
	CHECK(__chash_table_copy_in(&t, 5, "abc") == 0, row);
	CHECK(__chash_table_copy_out(&t, 5, out, true) == 0, row);
	CHECK(memcmp(out, "abc", 3) == 0, row);
	// With one slot, key 6 must reuse the one key 5 left, whose value bytes a removal does not
	// clear.
	CHECK(__chash_table_copy_in(&t, 6, NULL) == 0, row);   /* keeps "abc" */
	CHECK(__chash_table_copy_out(&t, 6, out, false) == 0, row);
	CHECK(memcmp(out, "abc", 3) == 0, row);
	chash_table_free(&t);
}

static int __init zulchash_selftest_init(void)
{
	probe_rows();
	full_table();
	wide_keys();
	bad_parameters();
	values();
	pr_info("zulchash selftest: %d passed, %d failed\n", passed, failed);
	// A nonzero return makes the kernel abandon the load.
	return failed ? -EINVAL : 0;
}

// Empty, but needed: a module with an init routine and no exit routine cannot be unloaded.
static void __exit zulchash_selftest_exit(void)
{
}

module_init(zulchash_selftest_init);
module_exit(zulchash_selftest_exit);
MODULE_DESCRIPTION("zulchash self-test");
MODULE_LICENSE("GPL and additional rights");
