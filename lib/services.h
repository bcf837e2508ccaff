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
 *   chash_log_error  one line of @text (no level marker, no newline) logged
 *                    at error level, rate-limited
 *   chash_bug        userspace: stops for good, naming the failed check and
 *                    its file and line (the kernel's C++ emits its own BUG
 *                    records instead); the trap, CHASH_TRAP, is chosen by
 *                    <linux/chash/platform.h>
 *   chash_simd_level userspace only: the widest key compare the CPU runs
 *                    (0 baseline, 1 AVX2, 2 AVX-512), for the exported
 *                    functions' choice of build, made once at load; the
 *                    kernel's is scalar
 *
 * Value copies are the compiler's __builtin_memcpy, which becomes a few
 * moves for a fixed size and a call to memcpy (the kernel's or libc's)
 * else.  The kernel side is written in C, so this header is valid C too.
 */
#ifndef ZULCHASH_LIB_SERVICES_H
#define ZULCHASH_LIB_SERVICES_H

#include <linux/chash.h>

CHASH_C_BEGIN
void *chash_kzalloc(size_t size, gfp_t flags);
void chash_kfree(void *ptr);
void chash_log_error(const char *text);
#ifndef __KERNEL__
int chash_simd_level(void);
#endif
CHASH_C_END

#endif /* ZULCHASH_LIB_SERVICES_H */
