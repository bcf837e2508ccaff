// SPDX-License-Identifier: GPL-2.0 OR MIT
//
// The module information the kernel module carries, in the same .modinfo
// section format ("key=value\0" strings), so that the shared library can be
// inspected with the same tools as zulchash.ko.

#include "exports.h"

#define ZULCHASH_MODINFO(tag, text)                                         \
	[[gnu::used, gnu::section(".modinfo"), gnu::aligned(1)]]             \
	static const char zulchash_modinfo_##tag[] = #tag "=" text

ZULCHASH_MODINFO(name, "zulchash");
ZULCHASH_MODINFO(description, CHASH_MODULE_DESCRIPTION);
ZULCHASH_MODINFO(license, CHASH_MODULE_LICENSE);
ZULCHASH_MODINFO(depends, "");
