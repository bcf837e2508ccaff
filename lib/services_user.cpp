// SPDX-License-Identifier: GPL-2.0 OR MIT
//
// Userspace stand-ins for the kernel services of lib/services.h.

#include "services.h"

#include "chash_internal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h> // the bits' names
#endif
#include <sys/mman.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace {

// The block handed out is preceded by one cache line that remembers where
// calloc's block starts, so the caller's block is 64-byte aligned and
// zero-filled without touching its pages (calloc maps large blocks lazily).
constexpr size_t kAlign = 64;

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

// Always zero-filled (calloc); the flags mean nothing here.
extern "C" void *chash_kzalloc(size_t size, gfp_t flags)
{
	(void)flags;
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

// A mapped table file's block (<zulchash/file.h>) is preceded by this word,
// which no block of chash_kzalloc() is: its word before the block is
// calloc's pointer, 16-byte aligned, and the mark is odd.
constexpr uint64_t kMappedMark = 0x44455050414d4843ull;

extern "C" void chash_kfree(void *ptr)
{
	if (!ptr)
		return;
	if (static_cast<const uint64_t *>(ptr)[-1] == kMappedMark)
		chash_bug("storage is a mapped table file's: close it with chash_file_close()",
			  __FILE__, __LINE__);
	free(static_cast<void **>(ptr)[-1]);
}

namespace {

// The overflow line is rate-limited, as the kernel limits its printk: a
// full table met in a loop must not flood the log.  At most kLogBurst lines
// go out at once, then one every kLogInterval; the first line after some
// were dropped is preceded by a line with their count.
//
// The limit is a cell-rate check on one atomic word, so that callers on
// different threads (each with its own table) need no lock: log_due is the
// time the next line is due under a steady rate of one per interval, and a
// line may go out while log_due is at most kLogBurst - 1 intervals ahead of
// now.  Each line sent pushes log_due one interval further.
constexpr int64_t kLogInterval = 5'000'000'000; // ns
constexpr int64_t kLogBurst = 10;
std::atomic<int64_t> log_due{0};
std::atomic<uint64_t> log_dropped{0};

int64_t monotonic_ns()
{
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Whether a line may go out now; counts it as dropped if not.
bool log_allowed()
{
	const int64_t now = monotonic_ns();
	int64_t due = log_due.load(std::memory_order_relaxed);
	for (;;) {
		if (due - now > (kLogBurst - 1) * kLogInterval) {
			log_dropped.fetch_add(1, std::memory_order_relaxed);
			return false;
		}
		const int64_t next = (due > now ? due : now) + kLogInterval;
		if (log_due.compare_exchange_weak(due, next, std::memory_order_relaxed))
			return true;
	}
}

} // namespace

// The overflow line goes to standard error by default, as
// "zulchash: error: <text>".  ZULCHASH_LOG, read at each call, redirects it:
// "off" drops it (and it does not count against the limit), "syslog" sends
// it to syslog at LOG_ERR.  The count of dropped lines goes the same way,
// as "zulchash: N messages suppressed" (LOG_WARNING in syslog).
extern "C" void chash_log_error(const char *text)
{
	const char *to = getenv("ZULCHASH_LOG");
	if (to && strcmp(to, "off") == 0)
		return;
	if (!log_allowed())
		return;
	const unsigned long long dropped = log_dropped.exchange(0, std::memory_order_relaxed);
	if (to && strcmp(to, "syslog") == 0) {
		if (dropped)
			syslog(LOG_WARNING, "zulchash: %llu messages suppressed", dropped);
		syslog(LOG_ERR, "zulchash: %s", text);
		return;
	}
	if (dropped)
		fprintf(stderr, "zulchash: %llu messages suppressed\n", dropped);
	fprintf(stderr, "zulchash: error: %s\n", text);
}

extern "C" void chash_bug(const char *check, const char *file, int line)
{
	fprintf(stderr, "zulchash: BUG: %s:%d: check failed: %s\n", file, line, check);
	abort();
}

#if defined(__x86_64__)
// cpuid's eax, ebx, ecx and edx for @leaf and @subleaf.  Expanded into its
// early caller: a call could reach instrumented code.
static CHASH_EARLY __attribute__((always_inline)) inline void cpuid(unsigned leaf, unsigned subleaf,
								      unsigned r[4])
{
	__asm__ volatile("cpuid"
			 : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3])
			 : "a"(leaf), "c"(subleaf));
}
#endif

// The widest key compare this CPU runs; asked while the program is being
// relocated.  An instruction set counts when the CPU has it (cpuid) and the
// system saves its registers on a context switch (xgetbv: SSE and AVX
// state for AVX2, and the mask and upper ZMM state too for AVX-512).
// Asked of the CPU directly: __builtin_cpu_supports() would link the
// compiler runtime's detection of every CPU model into the shared library,
// 4.5 KB of code.
extern "C" CHASH_EARLY int chash_simd_level(void)
{
#if defined(__x86_64__)
	constexpr unsigned kAvxState = 0x6, kAvx512State = 0xE6; // XCR0's bits
	unsigned r[4];
	cpuid(0, 0, r);
	const unsigned max_leaf = r[0];
	cpuid(1, 0, r);
	if (max_leaf < 7 || !(r[2] & bit_OSXSAVE))
		return 0;
	unsigned state, high;
	__asm__ volatile("xgetbv" : "=a"(state), "=d"(high) : "c"(0));
	if ((state & kAvxState) != kAvxState)
		return 0;
	cpuid(7, 0, r);
	if ((r[1] & bit_AVX512F) && (state & kAvx512State) == kAvx512State)
		return 2;
	return r[1] & bit_AVX2 ? 1 : 0;
#else
	return 0;
#endif
}
