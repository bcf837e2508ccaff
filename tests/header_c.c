/* The public header compiles and links as plain C11, its inline section of
 * iteration, read-only lookup, find-or-insert, clear and statistics too. */
#include <linux/chash.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

/* Takes one small table through insert, lookup, iteration, removal and clear, each step relying on
   the entries left by the one before, then a second table through the striped calls. A nonzero
   exit status points to the failing step. */
int main(void)
{
	struct chash_table table;
	struct chash_table_stats stats;
	struct chash_iter it;
	uint32_t value = 42;
	uint64_t keys = 0;
	bool added = false;
	int32_t slot;

	if (chash_table_alloc(&table, 4, 4, sizeof(value), 0) != 0)
		return 1;
	if (__chash_table_copy_in(&table, 7, &value) != 0)
		return 2;
	value = 0;
	if (chash_table_lookup(&table, 7, &value) < 0 || value != 42)
		return 3;
	slot = chash_table_find_or_insert(&table, 9, &added);
	if (slot < 0 || !added)
		return 4;
	/* The insert above took only a key, so 43 is stored through an iterator placed at the returned
	   slot; the removal below expects it. */
	it = chash_iter_init(&table, slot);
	*(uint32_t *)chash_iter_value(&it) = 43;
	chash_table_for_each(&table, it)
		keys += chash_iter_key(&it);
	chash_table_get_stats(&table, &stats);
	/* Keys 7 and 9 sum to 16; the slot count is 16 because bits is 4. */
	if (keys != 16 || chash_table_size(&table) != 2 || stats.live != 2 || stats.slots != 16)
		return 5;
	value = 0;
	if (__chash_table_copy_out(&table, 9, &value, true) < 0 || value != 43)
		return 6;
	chash_table_clear(&table);
	/* Only key 9 was removed before, so key 7's absence is the clear's doing. */
	if (chash_table_size(&table) != 0 || chash_table_lookup(&table, 7, NULL) != -EINVAL)
		return 7;
	/* The striped readers and writers, on counts from zero-filled memory. */
	{
		struct chash_table wide;
		struct chash_stripes *stripes;
		struct chash_stripe_span span;
		uint64_t word = 44;
		uint32_t retries = 0;

		if (chash_table_alloc(&wide, 12, 8, sizeof(word), 0) != 0)
			return 8;
		stripes = calloc(1, chash_stripes_size(wide.bits));
		if (!stripes)
			return 8;
		span = chash_stripes_write_begin(stripes, &wide, 5);
		if (__chash_table_copy_in(&wide, 5, &word) != 0)
			return 9;
		chash_stripes_write_end(stripes, span);
		word = 0;
		/* No other thread writes, so the read must succeed without a retry. */
		if (chash_stripes_read(stripes, &wide, 5, &word, &retries) < 0 || word != 44 ||
		    retries != 0 || chash_stripes_try_read(stripes, &wide, 6, NULL) != -EINVAL)
			return 10;
		free(stripes);
		chash_table_free(&wide);
	}
	chash_table_free(&table);
	puts("C11 header: ok");
	return 0;
}
