// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * The kernel side of the table's services (lib/services.h): the allocator,
 * its free, and the log.  The fatal trap is BUG() itself, emitted at each
 * check by lib/services.h; memcpy is the kernel's own.
 */
#include <linux/printk.h>
#include <linux/slab.h>

#include "../lib/services.h"

void *chash_kmalloc(size_t size, gfp_t flags)
{
	return __kmalloc(size, flags);
}

void chash_kfree(void *ptr)
{
	kfree(ptr);
}

/* msg carries its own level marker, which printk reads off the text. */
void chash_printk(const char *msg)
{
	printk("%s", msg);
}
