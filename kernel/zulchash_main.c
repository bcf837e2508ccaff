// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * zulchash.ko: the table (lib/chash.cpp) as a pure library module.  It has
 * no init or exit routine, no parameters and no state; loading it only
 * makes these four functions available to modules loaded after it.
 */
#include <linux/module.h>

#include <linux/chash.h>

EXPORT_SYMBOL(chash_table_alloc);
EXPORT_SYMBOL(chash_table_free);
EXPORT_SYMBOL(__chash_table_copy_in);
EXPORT_SYMBOL(__chash_table_copy_out);

MODULE_DESCRIPTION("Closed hash table");
MODULE_LICENSE("GPL and additional rights");
