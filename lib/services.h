/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The kernel services the table uses, and the one seam through which it
 * reaches them.  The kernel side lives in kernel/services_kernel.c, the
 * userspace stand-ins in lib/services_user.cpp; both meet exactly this
 * contract:
 *
 *   chash_kmalloc  a block of at least @size bytes, zero-filled when @flags
 *                  holds __GFP_ZERO, aligned to 8 bytes (64 in userspace),
 *                  or NULL on failure
 *   chash_kfree    gives a block back; NULL is accepted
 *   chash_memcpy   a plain byte copy of non-overlapping areas: the
 *                  compiler's builtin, which becomes a few moves for a fixed
 *                  size and a call to memcpy (the kernel's or libc's) else
 *   chash_printk   one log line; @msg starts with the error-level marker
 *   CHASH_BUG_ON   stops for good when a checked invariant is broken,
 *                  naming the check's own file and line
 *
 * The kernel side is written in C, so this header is valid C too.
 * Include this before <linux/chash.h>, whose inline slot operations use
 * CHASH_BUG_ON.
 */
#ifndef ZULCHASH_LIB_SERVICES_H
#define ZULCHASH_LIB_SERVICES_H

#if defined(__KERNEL__) && !defined(__cplusplus)
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
typedef unsigned int gfp_t;
#endif

#define CHASH_GFP_ZERO 0x8000u  /* the kernel's __GFP_ZERO */
#define CHASH_KERN_ERR "\001" "3" /* the kernel's KERN_ERR marker */
#define CHASH_EINVAL 22
#define CHASH_ENOMEM 12

#ifdef __cplusplus
extern "C" {
#endif
void *chash_kmalloc(size_t size, gfp_t flags);
void chash_kfree(void *ptr);
void chash_printk(const char *msg);
#ifndef __KERNEL__
__attribute__((noreturn)) void chash_bug(const char *check, const char *file, int line);
/* Userspace only: the widest key compare the CPU runs, 0 baseline, 1 AVX2, 2 AVX-512. */
int chash_simd_level(void);
#endif
#ifdef __cplusplus
}
#endif

#define chash_memcpy(dst, src, n) __builtin_memcpy(dst, src, n)

#ifdef __KERNEL__
/*
 * The kernel's BUG(): a ud2 registered in __bug_table with this site's
 * file and line, so that the report names the failed check rather than a
 * helper.  The entry is laid out as the kernel's struct bug_entry with
 * relative pointers and verbose reports: two 32-bit displacements, the line
 * and the flags as 16-bit words, 12 bytes.
 */
#define CHASH_BUG_ON(cond)                                                   \
	do {                                                                 \
		if (__builtin_expect(!!(cond), 0)) {                         \
			asm volatile("1:\tud2\n"                             \
				     ".pushsection __bug_table,\"aw\"\n"     \
				     "2:\t.long 1b - .\n"                    \
				     "\t.long %c0 - .\n"                     \
				     "\t.word %c1\n"                         \
				     "\t.word 0\n"                           \
				     "\t.org 2b+12\n"                        \
				     ".popsection"                           \
				     : : "i"(__FILE__), "i"(__LINE__));      \
			__builtin_unreachable();                             \
		}                                                            \
	} while (0)
#else
#define CHASH_BUG_ON(cond)                                                   \
	do {                                                                 \
		if (__builtin_expect(!!(cond), 0))                           \
			chash_bug(#cond, __FILE__, __LINE__);                \
	} while (0)
#endif

#endif /* ZULCHASH_LIB_SERVICES_H */
