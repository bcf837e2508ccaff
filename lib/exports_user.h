/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * What the userspace libraries export beyond the module's functions
 * (lib/exports.h): the table files of <zulchash/file.h>, lib/file.cpp.
 * One X(name) a line; CMake adds them to the shared library's version
 * script under ZULCHASH_1, and the tests and Debian's symbols file list
 * them.  zulchash.ko has none of them.
 */
#ifndef ZULCHASH_LIB_EXPORTS_USER_H
#define ZULCHASH_LIB_EXPORTS_USER_H

#define CHASH_USER_EXPORTS(X)      \
	X(chash_file_check)        \
	X(chash_file_close)        \
	X(chash_file_create)       \
	X(chash_file_insert)       \
	X(chash_file_open)         \
	X(chash_file_read)         \
	X(chash_file_remove)       \
	X(chash_file_save)         \
	X(chash_file_strerror)

#endif /* ZULCHASH_LIB_EXPORTS_USER_H */
