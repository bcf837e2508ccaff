/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * zulchash layer 0: the platform.  Every choice that depends on where the
 * table is compiled is made here, once, from what the compiler says:
 *
 *                     kernel              userspace
 *   C                 a client module     a user's program
 *   C++               the table itself    the table itself (ZULCHASH_LIBRARY,
 *                     (lib/ in kbuild)    set by the build) or a user's program
 *
 * and, in userspace x86-64, the instruction set of the key compare and
 * whether ThreadSanitizer watches.  The layers above include this first and
 * test only the names it defines.
 */
#ifndef _LINUX_CHASH_PLATFORM_H
#define _LINUX_CHASH_PLATFORM_H

#if defined(__KERNEL__) && !defined(__cplusplus)
#include <linux/types.h>
#include <linux/bug.h>
#include <linux/build_bug.h>
#include <linux/compiler.h>
#include <linux/errno.h>
#include <linux/seqlock.h>
#include <linux/stddef.h>
#else
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif
/*
 * The kernel's allocation-flag word, as the kernel's C spells it; outside
 * the kernel pass 0.
 */
typedef unsigned int gfp_t;
#endif

/* The table's own sources: the library (userspace) or the module's C++. */
#if defined(ZULCHASH_LIBRARY) || (defined(__KERNEL__) && defined(__cplusplus))
#define CHASH_OWN_BUILD 1
#endif

#if defined(__KERNEL__) && defined(__cplusplus)
/*
 * Generated at build time from the headers of the kernel being built
 * against (kernel/kernel_abi.c): its error numbers and the layout of its
 * BUG records, which its C++ cannot include.
 */
#include "zulchash_kernel_abi.h"
#endif

#ifdef __cplusplus
#define CHASH_C_BEGIN extern "C" {
#define CHASH_C_END }
#define CHASH_STATIC_ASSERT(cond, why) static_assert(cond, why)
#else
#define CHASH_C_BEGIN
#define CHASH_C_END
#define CHASH_STATIC_ASSERT(cond, why) _Static_assert(cond, why)
#endif

/*
 * The error numbers, positive: the kernel's own in the kernel, the
 * documented 22 and 12 elsewhere, whatever the C library's are.
 */
#if defined(__KERNEL__) && !defined(__cplusplus)
#define CHASH_EINVAL EINVAL
#define CHASH_ENOMEM ENOMEM
#elif !defined(__KERNEL__)
#define CHASH_EINVAL 22
#define CHASH_ENOMEM 12
#endif
/* The result of a lookup or removal of an absent key. */
#define CHASH_ABSENT (-CHASH_EINVAL)

/*
 * The trap: a broken internal invariant stops the caller for good, naming
 * the failed check's file and line.
 *   kernel C       BUG()
 *   kernel C++     the kernel's trapping instruction, registered in
 *                  __bug_table with this site's file and line, laid out as
 *                  the kernel being built against lays out its struct
 *                  bug_entry (each field at its generated offset; .org pads
 *                  with zeros)
 *   the library    chash_bug() of the services seam (lib/services.h)
 *   a user's code  a message on standard error, then abort()
 */
#if defined(__KERNEL__) && !defined(__cplusplus)
#define CHASH_TRAP(check) BUG()
#elif defined(__KERNEL__)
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
#elif defined(CHASH_OWN_BUILD)
CHASH_C_BEGIN
__attribute__((__noreturn__, __cold__)) void chash_bug(const char *check, const char *file,
						       int line);
CHASH_C_END
#define CHASH_TRAP(check) chash_bug(check, __FILE__, __LINE__)
#else
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
__attribute__((__noreturn__, __cold__)) static inline void
chash_header_trap(const char *check, const char *file, int line)
{
	fprintf(stderr, "zulchash: BUG: %s:%d: check failed: %s\n", file, line, check);
	abort();
}
#define CHASH_TRAP(check) chash_header_trap(check, __FILE__, __LINE__)
#endif

#define CHASH_BUG_ON(cond)                                                   \
	do {                                                                 \
		if (__builtin_expect(!!(cond), 0))                           \
			CHASH_TRAP(#cond);                                   \
	} while (0)

/*
 * What the record's checked geometry guarantees and the compiler cannot
 * see (a slot index is below 2^31), told to it.
 */
#define CHASH_ASSUME(cond)                                                   \
	do {                                                                 \
		if (!(cond))                                                 \
			__builtin_unreachable();                             \
	} while (0)

/*
 * A result that says whether the call did anything, which its caller must
 * look at: [[nodiscard]] in C++ (a cast to void drops it on purpose), the
 * compiler's warn_unused_result in C (the kernel's __must_check); nothing
 * for a compiler that has neither.  It goes first in a declaration.  The
 * kernel's symbol-version tool does not see it: an attribute would change
 * the exported functions' CRCs, and with them every client's.
 */
#if defined(__GENKSYMS__)
#define CHASH_MUST_CHECK
#elif defined(__cplusplus) && __cplusplus >= 201703L
#define CHASH_MUST_CHECK [[nodiscard]]
#elif defined(__KERNEL__) && !defined(__cplusplus)
#define CHASH_MUST_CHECK __must_check
#elif defined(__GNUC__)
#define CHASH_MUST_CHECK __attribute__((__warn_unused_result__))
#else
#define CHASH_MUST_CHECK
#endif

/* The probe is expanded into each caller, where its widths may be constants. */
#define CHASH_FAST static inline __attribute__((__always_inline__))
/* Out of line, and emitted only by an includer that calls it. */
#define CHASH_SLOW static inline __attribute__((__noinline__, __cold__))

/*
 * Single accesses, which the compiler may not tear, merge, repeat or
 * invent: a writer's stores and the loads of a reader running beside it.
 * The kernel's WRITE_ONCE()/READ_ONCE() in its C; the volatile access they
 * stand for in the table's C++ inside the kernel; the compiler's relaxed
 * atomics elsewhere.
 */
#if defined(__KERNEL__) && !defined(__cplusplus)
#define CHASH_STORE(lvalue, v) WRITE_ONCE(lvalue, v)
#define CHASH_LOAD(lvalue) READ_ONCE(lvalue)
#elif defined(__KERNEL__)
#define CHASH_STORE(lvalue, v) (*(volatile __typeof__(lvalue) *)&(lvalue) = (v))
#define CHASH_LOAD(lvalue) (*(const volatile __typeof__(lvalue) *)&(lvalue))
#else
#define CHASH_STORE(lvalue, v) __atomic_store_n(&(lvalue), (v), __ATOMIC_RELAXED)
#define CHASH_LOAD(lvalue) __atomic_load_n(&(lvalue), __ATOMIC_RELAXED)
#endif

/*
 * Under ThreadSanitizer, value bytes too are stored with single accesses,
 * so that it sees the sequence-checked readers' loads meet stores of the
 * same kind.  Elsewhere a value is stored with the plain copy that every
 * seqcount writer uses: a reader that sees it half written retries.
 */
#if defined(__SANITIZE_THREAD__)
#define CHASH_VALUE_STORES_ONCE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CHASH_VALUE_STORES_ONCE 1
#endif
#endif

/*
 * The key compare's instruction set, from what the includer is compiled
 * for: AVX-512, AVX2 or SSE2 in userspace x86-64; one key at a time in the
 * kernel and wherever CHASH_NO_SIMD asks for the kernel's path.
 */
#if !defined(__KERNEL__) && !defined(CHASH_NO_SIMD) && defined(__x86_64__)
#if defined(__AVX512F__)
#define CHASH_GROUP_AVX512 1
#elif defined(__AVX2__)
#define CHASH_GROUP_AVX2 1
#else
#define CHASH_GROUP_SSE2 1
#endif
#else
#define CHASH_GROUP_SCALAR 1
#endif

#endif /* _LINUX_CHASH_PLATFORM_H */
