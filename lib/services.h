/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The kernel services the table uses, and the one seam through which it
 * reaches them.  The kernel side lives in kernel/services_kernel.c, compiled
 * by kbuild with the headers of the kernel being built against; the
 * userspace stand-ins in lib/services_user.cpp.  The table's C++ knows no
 * kernel constant: both sides meet exactly this contract:
 *
 *   chash_kzalloc    a zero-filled block of at least @size bytes, aligned
 *                    to 8 bytes (64 in userspace), or NULL.  @flags are the
 *                    caller's allocation flags, passed on as they came; the
 *                    zeroing is the seam's own business.
 *   chash_kfree      gives back a block of chash_kzalloc; NULL is accepted
 *   chash_memcpy     a plain byte copy of non-overlapping areas: the
 *                    compiler's builtin, which becomes a few moves for a fixed
 *                    size and a call to memcpy (the kernel's or libc's) else
 *   chash_log_error  one line of @text (no level marker, no newline) logged
 *                    at error level, rate-limited
 *   CHASH_EINVAL,    the error numbers (positive): the kernel's own, from its
 *   CHASH_ENOMEM     headers, in the module (generated); elsewhere
 *                    <linux/chash.h>'s documented 22 and 12
 *   CHASH_TRAP       stops for good when a checked invariant is broken,
 *                    naming the check's own file and line (CHASH_BUG_ON of
 *                    <linux/chash.h> calls it)
 *   chash_simd_level userspace only: the widest key compare the CPU runs
 *                    (0 baseline, 1 AVX2, 2 AVX-512), for the exported
 *                    functions' choice of build; the kernel's is scalar
 *
 * The kernel side is written in C, so this header is valid C too.  It
 * brings the table's trap and overflow report to <linux/chash.h>, which it
 * includes: the table's sources include this instead.
 */
#ifndef ZULCHASH_LIB_SERVICES_H
#define ZULCHASH_LIB_SERVICES_H

#ifdef __KERNEL__
/*
 * Generated at build time from the headers of the kernel being built
 * against (kernel/kernel_abi.c): its error numbers and the layout of its
 * BUG records.
 */
#include "zulchash_kernel_abi.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif
void chash_log_error(const char *text);
#ifndef __KERNEL__
__attribute__((noreturn)) void chash_bug(const char *check, const char *file, int line);
int chash_simd_level(void);
#endif
#ifdef __cplusplus
}
#endif

#define chash_memcpy(dst, src, n) __builtin_memcpy(dst, src, n)

#ifdef __KERNEL__
/*
 * The kernel's BUG(): its trapping instruction, registered in __bug_table
 * with this site's file and line, so that the report names the failed check
 * rather than a helper.  The record is laid out as the kernel being built
 * against lays out its struct bug_entry: each field placed at its generated
 * offset (.org pads with zeros), the address and file as displacements or
 * as pointers, file and line only where the kernel records them.
 */
#define CHASH_STR(x) CHASH_STR_(x)
#define CHASH_STR_(x) #x
#if CHASH_BUG_TABLE
#if CHASH_BUG_RELATIVE && CHASH_BUG_ADDR_SIZE == 4
#define CHASH_BUG_PTR(sym) "\t.long " sym " - .\n"
#elif !CHASH_BUG_RELATIVE && CHASH_BUG_ADDR_SIZE == 8
#define CHASH_BUG_PTR(sym) "\t.quad " sym "\n"
#else
#error "unexpected width of struct bug_entry's address"
#endif
#if CHASH_BUG_FLAGS_SIZE == 2
#define CHASH_BUG_FLAGS_INT ".short"
#elif CHASH_BUG_FLAGS_SIZE == 4
#define CHASH_BUG_FLAGS_INT ".long"
#else
#error "unexpected width of struct bug_entry's flags"
#endif
#if CHASH_BUG_VERBOSE
#if CHASH_BUG_LINE_SIZE == 2
#define CHASH_BUG_LINE_INT ".short"
#elif CHASH_BUG_LINE_SIZE == 4
#define CHASH_BUG_LINE_INT ".long"
#else
#error "unexpected width of struct bug_entry's line"
#endif
#define CHASH_BUG_WHERE                                                      \
	"\t.org 2b+" CHASH_STR(CHASH_BUG_FILE_OFFSET) "\n"                   \
	CHASH_BUG_PTR("%c0")                                                 \
	"\t.org 2b+" CHASH_STR(CHASH_BUG_LINE_OFFSET) "\n"                   \
	"\t" CHASH_BUG_LINE_INT " %c1\n"
#else
#define CHASH_BUG_WHERE
#endif
#define CHASH_BUG_ASM                                                        \
	"1:\t" CHASH_BUG_INSN "\n"                                           \
	".pushsection __bug_table,\"aw\"\n"                                  \
	"2:\n"                                                               \
	"\t.org 2b+" CHASH_STR(CHASH_BUG_ADDR_OFFSET) "\n"                   \
	CHASH_BUG_PTR("1b")                                                  \
	CHASH_BUG_WHERE                                                      \
	"\t.org 2b+" CHASH_STR(CHASH_BUG_FLAGS_OFFSET) "\n"                  \
	"\t" CHASH_BUG_FLAGS_INT " " CHASH_STR(CHASH_BUG_FLAGS) "\n"         \
	"\t.org 2b+" CHASH_STR(CHASH_BUG_ENTRY_SIZE) "\n"                    \
	".popsection"
#else /* the kernel keeps no BUG records: a bare trap */
#define CHASH_BUG_ASM CHASH_BUG_INSN
#endif

#define CHASH_TRAP(check)                                                    \
	do {                                                                 \
		asm volatile(CHASH_BUG_ASM : : "i"(__FILE__), "i"(__LINE__)); \
		__builtin_unreachable();                                     \
	} while (0)
#else
#define CHASH_TRAP(check) chash_bug(check, __FILE__, __LINE__)
#endif

/* A full table: the overflow line, and -ENOMEM for the caller. */
#define CHASH_OVERFLOW(table, key, value) (chash_log_error("Hash table overflow"), -CHASH_ENOMEM)

#include <linux/chash.h>

#ifdef __cplusplus
extern "C" {
#endif
void *chash_kzalloc(size_t size, gfp_t flags);
void chash_kfree(void *ptr);
#ifdef __cplusplus
}
#endif

#endif /* ZULCHASH_LIB_SERVICES_H */
