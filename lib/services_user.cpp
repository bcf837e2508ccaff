// SPDX-License-Identifier: GPL-2.0 OR MIT
//
// Userspace stand-ins for the kernel services of lib/services.h.

#include "services.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The block handed out is preceded by one cache line that remembers where
// calloc's block starts, so the caller's block is 64-byte aligned and
// zero-filled without touching its pages (calloc maps large blocks lazily).
constexpr size_t kAlign = 64;

#ifdef ZULCHASH_FAULT_INJECTION
long fail_after = -1; // allocations left before the next failure; -1 never
size_t last_size;
gfp_t last_flags;
#endif

size_t physical_memory()
{
	const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
	return pages > 0 && page > 0 ? size_t(pages) * size_t(page) : SIZE_MAX;
}

// Tables of a few megabytes are probed at random: ask for transparent huge
// pages, so that a lookup's two or three cache misses do not each also miss
// the TLB.  Only the whole 2 MiB pages inside the block are advised; the
// advice is a hint, and its failure changes nothing.
void advise_huge_pages(uintptr_t start, size_t size)
{
	constexpr uintptr_t kHuge = uintptr_t(2) << 20;
	const uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
	const uintptr_t last = (start + size) & ~(kHuge - 1);
	if (last > first)
		madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

} // namespace

#ifdef ZULCHASH_FAULT_INJECTION
// Test builds only: the allocator succeeds `successes` more times, then
// fails once; -1 turns failures off.
extern "C" void zulchash_fail_alloc_after(long successes)
{
	fail_after = successes;
}

// Test builds only: what the last request asked for, failed or not.
extern "C" size_t zulchash_last_alloc_size(void)
{
	return last_size;
}

extern "C" gfp_t zulchash_last_alloc_flags(void)
{
	return last_flags;
}
#endif

// Always zero-filled (calloc); the flags mean nothing here and are only
// recorded by the fault-injecting test build.
extern "C" void *chash_kzalloc(size_t size, gfp_t flags)
{
	(void)flags;
#ifdef ZULCHASH_FAULT_INJECTION
	last_size = size;
	last_flags = flags;
	if (fail_after == 0) {
		fail_after = -1;
		return nullptr;
	}
	if (fail_after > 0)
		fail_after--;
#endif
	// Like the kernel's allocator, never promise more than the machine has:
	// with overcommit a larger calloc could succeed and fail only when used.
	if (size > SIZE_MAX - 2 * kAlign || size > physical_memory())
		return nullptr;
	char *raw = static_cast<char *>(calloc(1, size + 2 * kAlign));
	if (!raw)
		return nullptr;
	uintptr_t start = (reinterpret_cast<uintptr_t>(raw) + 2 * kAlign - 1) & ~(kAlign - 1);
	void **block = reinterpret_cast<void **>(start);
	block[-1] = raw;
	advise_huge_pages(start, size);
	return block;
}

extern "C" void chash_kfree(void *ptr)
{
	if (ptr)
		free(static_cast<void **>(ptr)[-1]);
}

// The overflow line goes to standard error by default, as
// "zulchash: error: <text>".  ZULCHASH_LOG, read at each call, redirects it:
// "off" drops it, "syslog" sends it to syslog at LOG_ERR.
extern "C" void chash_log_error(const char *text)
{
	const char *to = getenv("ZULCHASH_LOG");
	if (to && strcmp(to, "off") == 0)
		return;
	if (to && strcmp(to, "syslog") == 0) {
		syslog(LOG_ERR, "zulchash: %s", text);
		return;
	}
	fprintf(stderr, "zulchash: error: %s\n", text);
}

extern "C" void chash_bug(const char *check, const char *file, int line)
{
	fprintf(stderr, "zulchash: BUG: %s:%d: check failed: %s\n", file, line, check);
	abort();
}
