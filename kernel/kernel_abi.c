// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * What the table's C++ needs to know of the kernel it is built for, read
 * off that kernel's own headers the way the kernel makes asm-offsets.h:
 * kbuild compiles this file to assembly only, each CHASH_DEFINE leaves a
 * marker line with the value the compiler computed, and kernel/Kbuild turns
 * the markers into zulchash_kernel_abi.h.  Nothing here is ever linked.
 */
#include <linux/bug.h>
#include <linux/errno.h>
#include <linux/stddef.h>

/* "=>NAME value" in the assembly becomes "#define NAME value". */
#define CHASH_DEFINE(sym, val) \
	asm volatile("\n.ascii \"=>" #sym " %c0\"" : : "i"((long)(val)))
/* A string, such as an instruction the kernel spells as assembler text. */
#define CHASH_DEFINE_TEXT(sym, text) \
	asm volatile("\n.ascii \"=>" #sym " \\\"" text "\\\"\"")

#define CHASH_FIELD_SIZE(type, field) sizeof(((type *)0)->field)

void zulchash_kernel_abi(void);

void zulchash_kernel_abi(void)
{
	CHASH_DEFINE(CHASH_EINVAL, EINVAL);
	CHASH_DEFINE(CHASH_ENOMEM, ENOMEM);

	/* The trap: x86 spells it as text so that old assemblers take it. */
#ifndef ASM_UD2
#error "this kernel names no trapping instruction (ASM_UD2)"
#endif
	CHASH_DEFINE_TEXT(CHASH_BUG_INSN, ASM_UD2);

#ifdef CONFIG_GENERIC_BUG
	CHASH_DEFINE(CHASH_BUG_TABLE, 1);
	CHASH_DEFINE(CHASH_BUG_ENTRY_SIZE, sizeof(struct bug_entry));
#ifdef CONFIG_GENERIC_BUG_RELATIVE_POINTERS
	CHASH_DEFINE(CHASH_BUG_RELATIVE, 1);
	CHASH_DEFINE(CHASH_BUG_ADDR_OFFSET, offsetof(struct bug_entry, bug_addr_disp));
	CHASH_DEFINE(CHASH_BUG_ADDR_SIZE, CHASH_FIELD_SIZE(struct bug_entry, bug_addr_disp));
#else
	CHASH_DEFINE(CHASH_BUG_RELATIVE, 0);
	CHASH_DEFINE(CHASH_BUG_ADDR_OFFSET, offsetof(struct bug_entry, bug_addr));
	CHASH_DEFINE(CHASH_BUG_ADDR_SIZE, CHASH_FIELD_SIZE(struct bug_entry, bug_addr));
#endif
#ifdef CONFIG_DEBUG_BUGVERBOSE
	CHASH_DEFINE(CHASH_BUG_VERBOSE, 1);
#ifdef CONFIG_GENERIC_BUG_RELATIVE_POINTERS
	CHASH_DEFINE(CHASH_BUG_FILE_OFFSET, offsetof(struct bug_entry, file_disp));
#else
	CHASH_DEFINE(CHASH_BUG_FILE_OFFSET, offsetof(struct bug_entry, file));
#endif
	CHASH_DEFINE(CHASH_BUG_LINE_OFFSET, offsetof(struct bug_entry, line));
	CHASH_DEFINE(CHASH_BUG_LINE_SIZE, CHASH_FIELD_SIZE(struct bug_entry, line));
#else
	CHASH_DEFINE(CHASH_BUG_VERBOSE, 0);
#endif
	CHASH_DEFINE(CHASH_BUG_FLAGS_OFFSET, offsetof(struct bug_entry, flags));
	CHASH_DEFINE(CHASH_BUG_FLAGS_SIZE, CHASH_FIELD_SIZE(struct bug_entry, flags));
	/*
	 * A BUG is the record with none of the BUGFLAG_* bits: not a
	 * WARNING, not once-only, not yet reported.
	 */
	CHASH_DEFINE(CHASH_BUG_FLAGS, 0);
#else
	CHASH_DEFINE(CHASH_BUG_TABLE, 0);
#endif
}
