// SPDX-License-Identifier: GPL-2.0 OR MIT
//
// What the tests add to the userspace services (services_faults.cpp):
// allocation failures on demand, the last request seen, a log clock that
// can be moved forward, and a ceiling on the key compare.
#pragma once

#include "../lib/services.h"

#include <stdint.h>

extern "C" {
// The allocator succeeds @successes more times, then fails once; -1 turns
// failures off.
void zulchash_fail_alloc_after(long successes);
// What the last request asked for, failed or not.
size_t zulchash_last_alloc_size(void);
gfp_t zulchash_last_alloc_flags(void);
// The overflow line's rate limit as at start-up (a full burst, no count of
// dropped lines pending), and its clock moved forward by @ns.  Every test
// starts with a full burst; a test that checks the line of more overflows
// than a burst holds resets it first.
void zulchash_log_limit_reset(void);
void zulchash_log_clock_advance(int64_t ns);
// The level the seam last gave the library's choice of key compare, after
// the ceiling; -1 before the library asked.
int zulchash_simd_level_given(void);
}
