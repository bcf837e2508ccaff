// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * zulchash.ko: the table (lib/chash.cpp) as a pure library module.  It has
 * no init or exit routine, no parameters and no state; loading it only
 * makes the functions of lib/exports.h available to modules loaded after it.
 */
#include <linux/module.h>

#include <linux/chash.h>

#include "../lib/exports.h"

#define ZULCHASH_EXPORT(name) EXPORT_SYMBOL(name);
CHASH_EXPORTS(ZULCHASH_EXPORT)

MODULE_DESCRIPTION(CHASH_MODULE_DESCRIPTION);
MODULE_LICENSE(CHASH_MODULE_LICENSE);
