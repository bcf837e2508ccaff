// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * The kernel side of the table's services (lib/services.h): the allocator,
 * its free, and the log.  Compiled by kbuild with the headers of the kernel
 * being built against, so every flag, limit and level here is that kernel's
 * own.  The fatal trap is emitted at each check by lib/services.h from the
 * generated record layout; memcpy is the kernel's own.
 */
/* Log lines name the module they come from. */
#define pr_fmt(fmt) KBUILD_MODNAME ": " fmt

#include <linux/gfp.h>
#include <linux/limits.h>
#include <linux/mm.h>
#include <linux/printk.h>
#include <linux/slab.h>

#include "../lib/services.h"

/*
 * The caller's flags plus the kernel's zeroing flag.  Up to kmalloc's
 * ceiling the block comes from kmalloc, as for every small table.  Beyond
 * it only the kvmalloc family can serve, and only where the caller may
 * sleep (its vmalloc fallback does); an atomic caller is refused before any
 * allocator is asked, so nothing warns.  kvmalloc WARNs on requests above
 * INT_MAX whatever the flags say: those are refused here, quietly, too.
 */
void *chash_kzalloc(size_t size, gfp_t flags)
{
	if (size <= KMALLOC_MAX_SIZE)
		return kmalloc(size, flags | __GFP_ZERO);
	if (!gfpflags_allow_blocking(flags) || size > INT_MAX)
		return NULL;
	return kvmalloc(size, flags | __GFP_ZERO);
}

/* Either kind of block; a vmalloc'd one only where the caller may sleep. */
void chash_kfree(void *ptr)
{
	kvfree(ptr);
}

/*
 * At KERN_ERR, under the kernel's printk rate limit (by default 10 lines in
 * 5 s; the kernel itself reports how many it suppressed): a full table
 * met in a loop, in softirq context say, must not flood the log.
 */
void chash_log_error(const char *text)
{
	pr_err_ratelimited("%s\n", text);
}
