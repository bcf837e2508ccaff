/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * What the table shows the world, written once for zulchash.ko and its
 * userspace twin, libzulchash.so.1.
 *
 * CHASH_EXPORTS(X) calls X(name) for each exported function: zulchash.ko
 * exports exactly these (kernel/zulchash_main.c), and the shared library's
 * version script, which CMake makes from this list (one X(name) a line),
 * exports exactly these under ZULCHASH_1.  The tests read the list too.
 *
 * The module information both carry in .modinfo: its description and
 * licence tag (lib/modinfo_user.cpp for the shared library).
 */
#ifndef ZULCHASH_LIB_EXPORTS_H
#define ZULCHASH_LIB_EXPORTS_H

#define CHASH_EXPORTS(X)            \
	X(chash_table_alloc)        \
	X(chash_table_free)         \
	X(__chash_table_copy_in)    \
	X(__chash_table_copy_out)

#define CHASH_MODULE_DESCRIPTION "Closed hash table"
#define CHASH_MODULE_LICENSE "GPL and additional rights"

#endif /* ZULCHASH_LIB_EXPORTS_H */
