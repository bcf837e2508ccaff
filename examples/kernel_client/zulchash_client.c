// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * zulchash_client.ko: a module that uses zulchash.ko as a client would.
 * It keeps a table of connection counts keyed by a 64-bit id, allocated
 * where sleeping is allowed and used under a spinlock, and a small table
 * allocated with GFP_ATOMIC under that lock.  Every call on a table,
 * lookups included, may move entries, so each table has one lock that
 * every call takes.
 */
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/spinlock.h>

#include <linux/chash.h>

struct conn_stats {
	u64 packets, bytes;
};

static struct chash_table conns;          /* 2^16 slots, under conns_lock */
static DEFINE_SPINLOCK(conns_lock);

static int __init zulchash_client_init(void)
{
	struct chash_table recent;
	struct conn_stats s;
	unsigned long flags;
	int ret, i, found = 0;

	/* Process context: GFP_KERNEL may sleep, and tables beyond kmalloc's
	 * ceiling are possible. */
	ret = chash_table_alloc(&conns, 16, 8, sizeof(struct conn_stats), GFP_KERNEL);
	if (ret)
		return ret;

	spin_lock_irqsave(&conns_lock, flags);
	for (i = 0; i < 1000; i++) {
		u64 id = 0xC0DE0000ull + i;

		s.packets = i;
		s.bytes = 1500ull * i;
		if (__chash_table_copy_in(&conns, id, &s) < 0)
			break; /* full: the lookups below miss the rest */
	}
	for (i = 0; i < 1000; i++)
		found += __chash_table_copy_out(&conns, 0xC0DE0000ull + i, &s, false) >= 0 &&
			 s.bytes == 1500ull * i;

	/* Atomic context: GFP_ATOMIC, and a table within kmalloc's ceiling. */
	ret = chash_table_alloc(&recent, 8, 4, 0, GFP_ATOMIC);
	if (ret == 0) {
		if (__chash_table_copy_in(&recent, 42, NULL) == 0)
			found += __chash_table_copy_out(&recent, 42, NULL, true) >= 0;
		chash_table_free(&recent);
	}
	spin_unlock_irqrestore(&conns_lock, flags);

	pr_info("zulchash client: %d of 1001 entries found\n", found);
	if (found != 1001) {
		chash_table_free(&conns);
		return -EINVAL;
	}
	return 0;
}

/* Freed where sleeping is allowed: a large table may be vmalloc'd. */
static void __exit zulchash_client_exit(void)
{
	chash_table_free(&conns);
}

module_init(zulchash_client_init);
module_exit(zulchash_client_exit);
MODULE_DESCRIPTION("zulchash client example");
MODULE_LICENSE("GPL and additional rights");
