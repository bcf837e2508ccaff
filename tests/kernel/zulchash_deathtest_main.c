// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * zulchash_deathtest.ko: breaks one of the table's invariants on purpose,
 * so that a test boot can see the kernel's BUG report name the failed
 * check's file and line.  Loading it kills the kernel thread that loads it;
 * never load it outside a throwaway virtual machine.
 *
 * The module links a private copy of the table, with the relocation as an
 * entry point of its own (tests/probe_entry.cpp), which zulchash.ko has not:
 *   check=relocate  relocation between tables of different key widths
 *   check=width     a probe on a record whose key width was overwritten
 *   check=slot      a slot operation on an index outside the table
 *   check=value     a sequence-checked read into a buffer smaller than the
 *                   table's values, stopped at the call (this file's line)
 */
#include <linux/module.h>
#include <linux/string.h>

/* The entry point, and the private copy's trap and seam with <linux/chash.h>. */
#include "../probe_entry.h"

static char *check = "relocate";
static seqcount_t seq;
module_param(check, charp, 0444);
MODULE_PARM_DESC(check, "which invariant to break: relocate, width, slot or value");

static int __init zulchash_deathtest_init(void)
{
	struct chash_table narrow, wide;
	struct chash_iter src, dst;

	if (chash_table_alloc(&narrow, 4, 4, 8, GFP_KERNEL) ||
	    chash_table_alloc(&wide, 4, 8, 8, GFP_KERNEL))
		return -ENOMEM;
	if (__chash_table_copy_in(&narrow, 1, "12345678") != 0)
		return -ENOMEM;
	pr_info("zulchash deathtest: breaking %s\n", check);
	if (strcmp(check, "value") == 0) {
		u32 small;

		seqcount_init(&seq);
		/* 4 bytes for a value of 8: stopped before a byte is written. */
		pr_info("slot of key 1: %d\n", chash_table_read_seqcount(&narrow, &seq, 1, &small));
		pr_info("read %u\n", small);
	} else if (strcmp(check, "width") == 0) {
		narrow.key_size = 5;
		__chash_table_copy_out(&narrow, 1, NULL, false);
	} else if (strcmp(check, "slot") == 0) {
		src = chash_iter_init(&narrow, 16);
		pr_info("slot 16 is valid: %d\n", chash_iter_is_valid(&src));
	} else {
		src = chash_iter_init(&narrow, chash_table_hash(&narrow, 1));
		dst = chash_iter_init(&wide, 0);
		chash_iter_relocate(&dst, &src);
	}
	pr_err("zulchash deathtest: survived a broken invariant\n");
	chash_table_free(&narrow);
	chash_table_free(&wide);
	return -EINVAL;
}

module_init(zulchash_deathtest_init);
MODULE_DESCRIPTION("zulchash invariant trap test");
MODULE_LICENSE("GPL and additional rights");
