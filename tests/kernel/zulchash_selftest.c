// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * zulchash_selftest.ko: runs a table of behaviour cases against the four
 * functions exported by zulchash.ko when it is loaded, logs every failing
 * row and a summary line, and refuses to load if any row failed.  Then the
 * storage on the real allocator: zero-filled after its memory was dirtied,
 * the caller's flags honoured from atomic context, tables beyond kmalloc's
 * ceiling, and the largest tables each kind of flags can get.
 *
 * Boot it with init_on_alloc=0 init_on_free=0 page_poison=1 slub_debug=FZP,
 * so that only the table's own zeroing request can make its memory zero.
 */
#include <linux/errno.h>
#include <linux/irqflags.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/preempt.h>
#include <linux/seqlock.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include <linux/chash.h>

#include "../probe_cases.h"

static int passed, failed;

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
 * "?k" looks it up, through the exported functions or, with @inline_path,
 * through the header's inline wrappers (kernel C, scalar compare).
 * Returns the last result; an earlier negative result is returned at once.
 */
static int run_via(struct chash_table *t, const char *script, bool inline_path)
{
	int result = 0;

	while (*script) {
		char op = *script++;
		u64 key = 0;

		while (*script >= '0' && *script <= '9')
			key = key * 10 + (*script++ - '0');
		while (*script == ' ')
			script++;
		if (op == '+')
			result = inline_path ? chash_table_copy_in(t, key, NULL)
					     : __chash_table_copy_in(t, key, NULL);
		else
			result = inline_path ? chash_table_copy_out(t, key, NULL, op == '-')
					     : __chash_table_copy_out(t, key, NULL, op == '-');
		if (result < 0 && *script)
			return result;
	}
	return result;
}

static bool bit(const u64 *map, u32 slot)
{
	return (map[slot / 64] >> (slot % 64)) & 1;
}

/* Slot states up to the last non-empty one: "." empty, "x" tombstone, key. */
static void picture(const struct chash_table *t, char *buf, size_t size)
{
	size_t len = 0, keep = 0;
	u32 s;

	buf[0] = '\0';
	for (s = 0; s <= t->size_mask; s++) {
		const char *sep = len ? " " : "";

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
	int via;

	for (via = 0; via < 2; via++) {
		for (i = 0; i < ARRAY_SIZE(chash_probe_cases); i++) {
			const struct chash_probe_case *c = &chash_probe_cases[i];
			struct chash_table t;

			if (chash_table_alloc(&t, 4, 4, 0, GFP_KERNEL)) {
				check(false, "allocation", c->name);
				continue;
			}
			CHECK(run_via(&t, c->setup, via) >= 0, c->name);
			CHECK(run_via(&t, c->op, via) == c->result, c->name);
			picture(&t, buf, sizeof(buf));
			check(strcmp(buf, c->after) == 0, buf, c->name);
			chash_table_free(&t);
		}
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
	for (k = 0; k < 64; k++)
		CHECK(__chash_table_copy_in(&t, k * 1000, &k) == 0, row);
	/* logs "Hash table overflow" at error level, once */
	CHECK(__chash_table_copy_in(&t, 99999, &k) == -ENOMEM, row);
	for (k = 0; k < 64; k++) {
		CHECK(__chash_table_copy_out(&t, k * 1000, &v, false) >= 0, row);
		CHECK(v == k, row);
	}
	CHECK(__chash_table_copy_out(&t, 5000, NULL, true) >= 0, row);
	CHECK(__chash_table_copy_in(&t, 99999, &k) == 0, row);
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
	CHECK(__chash_table_copy_out(&t, 0, NULL, false) == -EINVAL, row);
	CHECK(__chash_table_copy_in(&t, 0xFFFFFFFFull, &v) == 0, row);
	CHECK(t.valid_map[0] != 0, row);
	chash_table_free(&t);
}

static void bad_parameters(void)
{
	const char *row = "bad parameters";
	struct chash_table t;

	memset(&t, 0xA5, sizeof(t));
	CHECK(chash_table_alloc(&t, 32, 4, 0, GFP_KERNEL) == -EINVAL, row);
	CHECK(chash_table_alloc(&t, 4, 3, 0, GFP_KERNEL) == -EINVAL, row);
	CHECK(chash_table_alloc(&t, 4, 0x84, 0, GFP_KERNEL) == -EINVAL, row);
	CHECK(t.bits == 0xA5 && t.size_mask == 0xA5A5A5A5, row);
	/* about 4 TiB: refused, quietly */
	CHECK(chash_table_alloc(&t, 10, 8, 0xFFFFFFFF, GFP_KERNEL | __GFP_NOWARN) == -ENOMEM, row);
	CHECK(t.storage == NULL, row);
	chash_table_free(&t);
}

static void values(void)
{
	const char *row = "values";
	struct chash_table t;
	char out[3] = "";

	if (chash_table_alloc(&t, 0, 8, 3, GFP_KERNEL)) {
		check(false, "allocation", row);
		return;
	}
	CHECK(t.size_mask == 0, row);
	CHECK(__chash_table_copy_in(&t, 5, "abc") == 0, row);
	CHECK(__chash_table_copy_out(&t, 5, out, true) == 0, row);
	CHECK(memcmp(out, "abc", 3) == 0, row);
	CHECK(__chash_table_copy_in(&t, 6, NULL) == 0, row);   /* keeps "abc" */
	CHECK(__chash_table_copy_out(&t, 6, out, false) == 0, row);
	CHECK(memcmp(out, "abc", 3) == 0, row);
	chash_table_free(&t);
}


/*
 * The block size of a table, written out here from the layout (two bitmaps
 * of ceil(slots / 64) words, then the keys, then the values, in 8-byte
 * words), so that the test can dirty exactly such a block.
 */
static size_t block_size(u8 bits, u8 key_size, u32 value_size)
{
	u64 slots = 1ull << bits;

	return 8 * (2 * DIV_ROUND_UP(slots, 64) + DIV_ROUND_UP(key_size * slots, 8) +
		    DIV_ROUND_UP(value_size * slots, 8));
}

static bool all_zero(const void *block, size_t size)
{
	const u8 *b = block;
	size_t i;

	for (i = 0; i < size; i++)
		if (b[i])
			return false;
	return true;
}

/*
 * A new table is all zeros even when the allocator hands it memory that was
 * just filled with a pattern and freed: the same allocator (kmalloc below
 * its ceiling, kvmalloc beyond it) gives a block of the table's size, it is
 * dirtied and freed, and the table comes straight after.
 */
static void zeroed_storage(void)
{
	static const struct { u8 bits, key_size; u32 value_size; const char *row; } rows[] = {
		{ 4, 4, 3, "zeroed kmalloc'd table (128 bytes)" },
		{ 10, 8, 8, "zeroed kmalloc'd table (16 KiB)" },
		{ 17, 8, 8, "zeroed kmalloc'd table (2 MiB)" },
		{ 18, 8, 8, "zeroed kvmalloc'd table (4 MiB + 64 KiB)" },
		{ 20, 4, 12, "zeroed kvmalloc'd table (16 MiB + 256 KiB)" },
	};
	size_t i;

	for (i = 0; i < ARRAY_SIZE(rows); i++) {
		size_t size = block_size(rows[i].bits, rows[i].key_size, rows[i].value_size);
		bool large = size > KMALLOC_MAX_SIZE;
		struct chash_table t;
		void *dirty;

		dirty = large ? kvmalloc(size, GFP_KERNEL) : kmalloc(size, GFP_KERNEL);
		if (!dirty) {
			check(false, "pattern block", rows[i].row);
			continue;
		}
		memset(dirty, 0x5a, size);
		kvfree(dirty);
		if (chash_table_alloc(&t, rows[i].bits, rows[i].key_size, rows[i].value_size,
				      GFP_KERNEL)) {
			check(false, "allocation", rows[i].row);
			continue;
		}
		CHECK(is_vmalloc_addr(t.storage) == large, rows[i].row);
		CHECK(all_zero(t.storage, size), rows[i].row);
		CHECK(__chash_table_copy_out(&t, 0, NULL, false) == -EINVAL, rows[i].row);
		CHECK(__chash_table_copy_in(&t, 7, NULL) == 0, rows[i].row);
		chash_table_free(&t);
	}
}

/*
 * GFP_ATOMIC from where sleeping is forbidden (a spinlock held, interrupts
 * off): small tables come from kmalloc; beyond kmalloc's ceiling the request
 * is refused with -ENOMEM before any allocator is asked, with no warning.
 * Such tables are freed under the lock as well.
 */
static void atomic_context(void)
{
	static DEFINE_SPINLOCK(lock);
	const char *row = "GFP_ATOMIC under a spinlock";
	struct chash_table small, medium, large;
	unsigned long irqflags;
	int small_ret, medium_ret, large_ret, found = 0;
	bool atomic;
	u64 k, v;

	spin_lock_irqsave(&lock, irqflags);
	atomic = irqs_disabled() && in_atomic();
	small_ret = chash_table_alloc(&small, 8, 8, 8, GFP_ATOMIC);
	medium_ret = chash_table_alloc(&medium, 17, 8, 8, GFP_ATOMIC);  /* 2 MiB */
	memset(&large, 0xA5, sizeof(large));
	large_ret = chash_table_alloc(&large, 18, 8, 8, GFP_ATOMIC);    /* > 4 MiB */
	if (small_ret == 0) {
		for (k = 0; k < 200; k++)
			found -= __chash_table_copy_in(&small, k * 7, &k) != 0;
		for (k = 0; k < 200; k++)
			found += __chash_table_copy_out(&small, k * 7, &v, false) >= 0 && v == k;
		chash_table_free(&small);
	}
	if (medium_ret == 0)
		chash_table_free(&medium);
	spin_unlock_irqrestore(&lock, irqflags);

	CHECK(atomic, row);
	CHECK(small_ret == 0, row);
	CHECK(found == 200, row);
	CHECK(medium_ret == 0, row);
	CHECK(large_ret == -ENOMEM, row);
	CHECK(large.storage == NULL, row);
	chash_table_free(&large);
}

/*
 * Requests that cannot be met, with __GFP_NOWARN: -ENOMEM, a NULL storage,
 * and nothing in the log (the boot fails on any warning).  The smallest
 * table larger than the machine's memory goes to vmalloc and fails there;
 * about 4 TiB and 8 GiB are beyond what kvmalloc takes at all.
 */
static void too_large_row(u8 bits, u8 key_size, u32 value_size, const char *row)
{
	struct chash_table t;

	t.storage = &t;
	CHECK(chash_table_alloc(&t, bits, key_size, value_size,
				GFP_KERNEL | __GFP_NOWARN) == -ENOMEM, row);
	CHECK(t.storage == NULL, row);
	chash_table_free(&t);
}

static void too_large(void)
{
	u8 bits = 10;

	while (block_size(bits, 8, 8) <= (totalram_pages() << PAGE_SHIFT))
		bits++;
	if (block_size(bits, 8, 8) <= INT_MAX)
		too_large_row(bits, 8, 8, "larger than the machine's memory, quietly");
	too_large_row(10, 8, 0xFFFFFFFF, "too large for kvmalloc (4 TiB), quietly");
	too_large_row(31, 4, 0, "2^31 slots (8 GiB), quietly");
}

/* 2^22 slots of 8-byte keys and values (64 MiB + 1 MiB) with GFP_KERNEL. */
static void big_table(void)
{
	const char *row = "2^22-slot table";
	const u64 n = 1u << 20;
	struct chash_table t;
	u64 k, v, bad = 0;

	if (chash_table_alloc(&t, 22, 8, 8, GFP_KERNEL)) {
		check(false, "allocation", row);
		return;
	}
	CHECK(t.size_mask == (1u << 22) - 1, row);
	CHECK(is_vmalloc_addr(t.storage), row);
	for (k = 0; k < n; k++)
		bad += __chash_table_copy_in(&t, k * 0x9E3779B97F4A7C15ull, &k) != 0;
	CHECK(bad == 0, row);
	bad = 0;
	for (k = 0; k < n; k++) {
		v = ~k;
		bad += __chash_table_copy_out(&t, k * 0x9E3779B97F4A7C15ull, &v, false) < 0 || v != k;
	}
	CHECK(bad == 0, row);
	CHECK(__chash_table_copy_out(&t, n * 0x9E3779B97F4A7C15ull, NULL, false) == -EINVAL, row);
	CHECK(__chash_table_copy_out(&t, 5 * 0x9E3779B97F4A7C15ull, &v, true) >= 0 && v == 5, row);
	CHECK(__chash_table_copy_out(&t, 5 * 0x9E3779B97F4A7C15ull, NULL, false) == -EINVAL, row);
	chash_table_free(&t);
}

/*
 * The largest table of 8-byte keys and values each kind of flags gets in
 * this machine, logged for the documentation (not a check).  Only powers of
 * two up to what the guest's memory can hold at all are tried, so a
 * GFP_KERNEL request never drives the machine into the OOM killer.
 */
static int largest(gfp_t flags)
{
	int bits, best = -1;

	for (bits = 10; bits <= 31; bits++) {
		struct chash_table t;

		if (block_size(bits, 8, 8) > (totalram_pages() << PAGE_SHIFT))
			break;
		if (chash_table_alloc(&t, bits, 8, 8, flags | __GFP_NOWARN))
			break;
		chash_table_free(&t);
		best = bits;
	}
	return best;
}

static void ceilings(void)
{
	int atomic = largest(GFP_ATOMIC), kernel = largest(GFP_KERNEL);

	pr_info("zulchash selftest: largest table of 8-byte keys and values in %lu MiB: "
		"GFP_ATOMIC 2^%d slots (%zu bytes), GFP_KERNEL 2^%d slots (%zu bytes); "
		"kmalloc ceiling %lu bytes\n",
		totalram_pages() >> (20 - PAGE_SHIFT), atomic,
		atomic < 0 ? 0 : block_size(atomic, 8, 8), kernel,
		kernel < 0 ? 0 : block_size(kernel, 8, 8), (unsigned long)KMALLOC_MAX_SIZE);
	CHECK(atomic >= 17, "GFP_ATOMIC ceiling");
	CHECK(kernel >= 22, "GFP_KERNEL ceiling");
}

/*
 * The header's inline section in kernel C: counting in place with one probe
 * each, a walk over the entries, the statistics of a table worked by hand
 * (as in tests/test_readonly.cpp), the lookup that writes nothing, clear.
 */
static void read_only_calls(void)
{
	const char *row = "inline read-only calls";
	static const u64 numbers[] = {13, 34, 47, 5, 13, 13};
	/* 16 slots of 4-byte keys and 8-byte values: 2 + 8 + 16 words */
	const size_t bytes = 8 * (2 + 8 + 16);
	struct chash_table t;
	struct chash_table_stats s;
	struct chash_iter it;
	u64 sum = 0, n = 0, *count;
	void *copy;
	size_t i;
	bool added;
	int32_t slot;

	if (chash_table_alloc(&t, 4, 4, sizeof(u64), GFP_KERNEL)) {
		check(false, "allocation", row);
		return;
	}
	for (i = 0; i < ARRAY_SIZE(numbers); i++) {
		slot = chash_table_find_or_insert(&t, numbers[i], &added);
		CHECK(slot >= 0, row);
		if (slot < 0)
			continue;
		it = chash_iter_init(&t, slot);
		count = (u64 *)chash_iter_value(&it);
		*count = added ? 1 : *count + 1;
	}
	chash_table_for_each(&t, it) {
		sum += chash_iter_key(&it) * *(u64 *)chash_iter_value(&it);
		n++;
	}
	CHECK(n == 4 && sum == 13 * 3 + 34 + 47 + 5, row);
	/* keys 13, 34 and 47 have home slot 0, key 5 slot 1: "13 x 47 5" */
	CHECK(__chash_table_copy_out(&t, 34, NULL, true) == 1, row);
	chash_table_get_stats(&t, &s);
	CHECK(s.slots == 16 && s.live == 3 && s.tombstones == 1 && s.longest_run == 4, row);
	CHECK(s.displacement_sum == 4 && s.displacement_max == 2, row);
	CHECK(s.miss_walk_sum == 5 + 4 + 3 + 2 + 12, row);
	CHECK(chash_table_size(&t) == 3, row);
	copy = kmemdup(t.storage, bytes, GFP_KERNEL);
	CHECK(copy != NULL, row);
	CHECK(chash_table_lookup(&t, 5, &n) == 3 && n == 1, row);
	CHECK(chash_table_lookup(&t, 34, NULL) == -EINVAL, row);
	if (copy)
		CHECK(memcmp(copy, t.storage, bytes) == 0, row);
	kfree(copy);
	chash_table_clear(&t);
	CHECK(chash_table_size(&t) == 0 && chash_table_next_live(&t, 0) == -1, row);
	chash_table_free(&t);
}

/*
 * A record with no storage is an empty table of no slots, whatever its
 * other fields hold: every lookup and removal is absent, every insert
 * -ENOMEM (without the overflow line: the boot counts those lines), every
 * count zero, and a free does nothing.  Run through the exported functions
 * and the header's inline calls.
 */
static void no_storage_row(struct chash_table *t, const char *row)
{
	/* a plain seqcount_t: the readers take either kind */
	static seqcount_t seq = SEQCNT_ZERO(seq);
	struct chash_table_stats s;
	struct chash_iter it;
	u64 v = 0x1122334455667788ull, n = 0;
	bool added = true;

	CHECK(t->storage == NULL, row);
	CHECK(__chash_table_copy_out(t, 5, &v, false) == -EINVAL, row);
	CHECK(__chash_table_copy_out(t, 5, &v, true) == -EINVAL, row);
	CHECK(__chash_table_copy_out(t, 1ull << 40, NULL, true) == -EINVAL, row);
	CHECK(__chash_table_copy_in(t, 5, &v) == -ENOMEM, row);
	CHECK(__chash_table_copy_in(t, 5, NULL) == -ENOMEM, row);
	CHECK(chash_table_copy_in(t, 6, &v) == -ENOMEM, row);
	CHECK(chash_table_copy_out(t, 6, &v, false) == -EINVAL, row);
	CHECK(chash_table_copy_out(t, 6, &v, true) == -EINVAL, row);
	CHECK(chash_table_find_or_insert(t, 7, &added) == -ENOMEM && added, row);
	CHECK(chash_table_lookup(t, 5, &v) == -EINVAL, row);
	CHECK(chash_table_read(t, 5, &v) == -EINVAL, row);
	CHECK(chash_table_read_seqcount(t, &seq, 5, &v) == -EINVAL, row);
	CHECK(chash_table_try_read_seqcount(t, &seq, 5, &v) == -EINVAL, row);
	CHECK(v == 0x1122334455667788ull, row);
	chash_table_prefetch(t, 5);
	chash_table_clear(t);
	CHECK(chash_table_size(t) == 0 && chash_table_is_empty(t), row);
	CHECK(chash_table_next_live(t, 0) == -1, row);
	chash_table_for_each(t, it)
		n++;
	CHECK(n == 0, row);
	memset(&s, 0xA5, sizeof(s));
	chash_table_get_stats(t, &s);
	CHECK(s.slots == 0 && s.live == 0 && s.tombstones == 0 && s.longest_run == 0 &&
	      s.displacement_sum == 0 && s.displacement_max == 0 && s.miss_walk_sum == 0, row);
	chash_table_free(t);
	CHECK(t->storage == NULL, row);
	chash_table_free(t);
}

static void no_storage(void)
{
	struct chash_table t;
	u64 v = 1;

	memset(&t, 0, sizeof(t));
	no_storage_row(&t, "zero-filled record");

	/* A failed allocation leaves the other fields as they were: garbage. */
	memset(&t, 0xA5, sizeof(t));
	CHECK(chash_table_alloc(&t, 10, 8, 0xFFFFFFFF, GFP_KERNEL | __GFP_NOWARN) == -ENOMEM,
	      "record after a failed allocation");
	no_storage_row(&t, "record after a failed allocation");

	/* A freed table; a second free must not reach the allocator again. */
	if (chash_table_alloc(&t, 6, 4, sizeof(v), GFP_KERNEL)) {
		check(false, "allocation", "freed record");
		return;
	}
	CHECK(__chash_table_copy_in(&t, 3, &v) == 0, "freed record");
	chash_table_free(&t);
	no_storage_row(&t, "freed record");
	CHECK(chash_table_alloc(&t, 6, 4, sizeof(v), GFP_KERNEL) == 0, "freed record allocated again");
	CHECK(__chash_table_copy_out(&t, 3, NULL, false) == -EINVAL, "freed record allocated again");
	CHECK(__chash_table_copy_in(&t, 3, &v) == 0, "freed record allocated again");
	chash_table_free(&t);
	chash_table_free(&t);
}

/*
 * The lock-free readers, one thread: on a table with tombstones they give
 * the answers of __chash_table_copy_out() (found or absent, the same value)
 * and write nothing; the non-waiting one answers -EAGAIN while a writer is
 * inside its write section.
 */
static void seq_readers(void)
{
	static seqcount_spinlock_t seq;
	static DEFINE_SPINLOCK(lock);
	const char *row = "sequence-checked readers";
	/* 64 slots of 4-byte keys and 12-byte values: 2 + 2 + 32 + 96 words */
	const size_t bytes = 8 * (2 + 2 + 32 + 96);
	struct chash_table t;
	struct chash_table_stats s;
	u32 v[3], r[3], l[3], q[3], a[3], o[3];
	int32_t rs, ls, qs, as, os;
	bool same = true, same_slots = true;
	void *copy;
	u64 k;

	seqcount_spinlock_init(&seq, &lock);
	if (chash_table_alloc(&t, 6, 4, sizeof(v), GFP_KERNEL)) {
		check(false, "allocation", row);
		return;
	}
	/* Keys spread over the table and clustered, then every third removed. */
	for (k = 0; k < 40; k++) {
		v[0] = (u32)k;
		v[1] = (u32)(k * 7);
		v[2] = ~(u32)k;
		CHECK(__chash_table_copy_in(&t, k * (k % 2 ? 64 : 1), v) == 0, row);
	}
	for (k = 0; k < 40; k += 3)
		CHECK(__chash_table_copy_out(&t, k * (k % 2 ? 64 : 1), NULL, true) >= 0, row);
	chash_table_get_stats(&t, &s);
	CHECK(s.live == 26 && s.tombstones > 0, row);

	copy = kmemdup(t.storage, bytes, GFP_KERNEL);
	CHECK(copy != NULL, row);
	for (k = 0; k < 64 * 40 + 1; k++) {
		rs = chash_table_read(&t, k, r);
		ls = chash_table_lookup(&t, k, l);
		qs = chash_table_read_seqcount(&t, &seq, k, q);
		as = chash_table_try_read_seqcount(&t, &seq, k, a);
		same_slots &= rs == ls && qs == ls && as == ls && (ls >= 0 || ls == -EINVAL);
		if (ls >= 0)
			same &= !memcmp(r, l, sizeof(l)) && !memcmp(q, l, sizeof(l)) &&
				!memcmp(a, l, sizeof(l));
	}
	CHECK(same_slots, row);
	if (copy)
		CHECK(memcmp(copy, t.storage, bytes) == 0, row);
	kfree(copy);
	CHECK(chash_table_read(&t, 1ull << 32, r) == -EINVAL, row);
	CHECK(chash_table_read_seqcount(&t, &seq, 1ull << 32, r) == -EINVAL, row);

	/* Against the tidying lookup, which may move entries: found, value. */
	for (k = 0; k < 64 * 40 + 1; k++) {
		rs = chash_table_read(&t, k, r);
		os = __chash_table_copy_out(&t, k, o, false);
		same &= (rs >= 0) == (os >= 0);
		if (os >= 0)
			same &= !memcmp(r, o, sizeof(o)) && chash_table_read(&t, k, r) == os;
	}
	CHECK(same, row);

	spin_lock(&lock);
	write_seqcount_begin(&seq);
	as = chash_table_try_read_seqcount(&t, &seq, 2, a);
	write_seqcount_end(&seq);
	spin_unlock(&lock);
	CHECK(as == -EAGAIN, row);
	/* key 2 (k = 2) stayed, key 0 (k = 0) was removed */
	CHECK(chash_table_try_read_seqcount(&t, &seq, 2, a) >= 0 && a[0] == 2 && a[1] == 14, row);
	CHECK(chash_table_read_seqcount(&t, &seq, 0, a) == -EINVAL, row);
	chash_table_free(&t);
}

static int __init zulchash_selftest_init(void)
{
	probe_rows();
	full_table();
	wide_keys();
	bad_parameters();
	values();
	zeroed_storage();
	atomic_context();
	too_large();
	big_table();
	ceilings();
	read_only_calls();
	no_storage();
	seq_readers();
	pr_info("zulchash selftest: %d passed, %d failed\n", passed, failed);
	return failed ? -EINVAL : 0;
}

static void __exit zulchash_selftest_exit(void)
{
}

module_init(zulchash_selftest_init);
module_exit(zulchash_selftest_exit);
MODULE_DESCRIPTION("zulchash self-test");
MODULE_LICENSE("GPL and additional rights");
