// SPDX-License-Identifier: GPL-2.0 OR MIT
//
// Faults and controls for the tests, put in front of the shipped userspace
// services at link time: the programs that link the tests' library are
// linked with --wrap=chash_kzalloc, --wrap=clock_gettime and
// --wrap=chash_simd_level (tests/CMakeLists.txt), so that the calls the
// library's objects make across the seam reach the __wrap_ functions here
// first, which call the services' own (__real_) in turn.

#include "services_faults.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

extern "C" {
void *__real_chash_kzalloc(size_t size, gfp_t flags);
int __real_clock_gettime(clockid_t clock, struct timespec *now);
int __real_chash_simd_level(void);
// ld.so's record of the process's first stack word: argc, followed by
// argv, a null, the environment and a null.
extern void *__libc_stack_end;
}

namespace {

constexpr int64_t kSecond = 1'000'000'000;

long fail_after = -1; // allocations left before the next failure; -1 never
size_t last_size;
gfp_t last_flags;
std::atomic<int64_t> clock_offset{0}; // ns added to the monotonic clock
int simd_level_given = -1;

} // namespace

extern "C" void zulchash_fail_alloc_after(long successes)
{
	fail_after = successes;
}

extern "C" size_t zulchash_last_alloc_size(void)
{
	return last_size;
}

extern "C" gfp_t zulchash_last_alloc_flags(void)
{
	return last_flags;
}

extern "C" void *__wrap_chash_kzalloc(size_t size, gfp_t flags)
{
	last_size = size;
	last_flags = flags;
	if (fail_after == 0) {
		fail_after = -1;
		return nullptr;
	}
	if (fail_after > 0)
		fail_after--;
	return __real_chash_kzalloc(size, flags);
}

// The monotonic clock, which the services time the overflow line's rate
// limit with, runs ahead of the real one by what the tests advanced it;
// other clocks are left alone.
extern "C" int __wrap_clock_gettime(clockid_t clock, struct timespec *now)
{
	const int r = __real_clock_gettime(clock, now);
	if (r == 0 && clock == CLOCK_MONOTONIC) {
		const int64_t ns = int64_t(now->tv_sec) * kSecond + now->tv_nsec +
				   clock_offset.load(std::memory_order_relaxed);
		now->tv_sec = ns / kSecond;
		now->tv_nsec = ns % kSecond;
	}
	return r;
}

extern "C" void zulchash_log_clock_advance(int64_t ns)
{
	clock_offset.fetch_add(ns, std::memory_order_relaxed);
}

namespace {

// Longer than a whole burst of the limit's intervals (10 lines, one per
// 5 s): after a move this far, every interval that lines went out in lies
// in the past.
constexpr int64_t kPastAnyBurst = 60 * kSecond;

// One line through the seam to nowhere: ZULCHASH_LOG unset, so that it
// goes to standard error, which points at /dev/null meanwhile (and then
// back at whatever it pointed at, a test's capture say).
void log_line_to_nowhere()
{
	const char *setting = getenv("ZULCHASH_LOG");
	const std::string kept = setting ? setting : "";
	unsetenv("ZULCHASH_LOG");
	fflush(stderr);
	const int err = dup(2), null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	if (err < 0 || null < 0 || dup2(null, 2) < 0) {
		perror("zulchash tests: standard error to /dev/null");
		abort();
	}
	chash_log_error("the tests reset the rate limit");
	fflush(stderr);
	dup2(err, 2);
	close(null);
	close(err);
	if (setting)
		setenv("ZULCHASH_LOG", kept.c_str(), 1);
}

} // namespace

// The services clear their count of dropped lines only when a line goes
// out, so one goes out, to nowhere, once the clock has passed every
// interval already taken; then the clock passes that line's interval too.
extern "C" void zulchash_log_limit_reset(void)
{
	zulchash_log_clock_advance(kPastAnyBurst);
	log_line_to_nowhere();
	zulchash_log_clock_advance(kPastAnyBurst);
}

// ZULCHASH_SIMD=scalar|avx2|avx512 caps the level the library is given,
// so that every build of the key compare can be run on one machine.  The
// library may ask from an ifunc resolver, which runs while the program is
// being relocated: before getenv() works and before a sanitizer's runtime
// is up.  So the variable is looked up in the environment the process
// started with, by code that is not instrumented and calls nothing but to
// report a bad value.
#define ZULCHASH_EARLY __attribute__((no_sanitize("address", "undefined")))

namespace {

ZULCHASH_EARLY const char *after_prefix(const char *text, const char *prefix)
{
	while (*prefix && *text == *prefix)
		text++, prefix++;
	return *prefix ? nullptr : text;
}

ZULCHASH_EARLY const char *initial_environment(const char *name_is)
{
	char **word = static_cast<char **>(__libc_stack_end);
	const long argc = reinterpret_cast<long>(word[0]);
	for (char **env = word + 1 + argc + 1; *env; env++)
		if (const char *value = after_prefix(*env, name_is))
			return value;
	return nullptr;
}

ZULCHASH_EARLY bool is(const char *text, const char *word)
{
	const char *rest = after_prefix(text, word);
	return rest && !*rest;
}

} // namespace

extern "C" ZULCHASH_EARLY int __wrap_chash_simd_level(void)
{
	int level = __real_chash_simd_level();
	if (const char *want = initial_environment("ZULCHASH_SIMD=")) {
		const int ceiling = is(want, "scalar") ? 0 : is(want, "avx2") ? 1 : is(want, "avx512") ? 2 : -1;
		if (ceiling < 0) {
			fprintf(stderr, "zulchash tests: ZULCHASH_SIMD=%s: not scalar, avx2 or avx512\n", want);
			abort();
		}
		if (ceiling < level)
			level = ceiling;
	}
	simd_level_given = level;
	return level;
}

extern "C" int zulchash_simd_level_given(void)
{
	return simd_level_given;
}
