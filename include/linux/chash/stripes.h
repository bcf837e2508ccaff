/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * zulchash layer 5: striped sequence counts, for readers that take no lock
 * beside one writer at a time.
 *
 * A table is cut into stripes of consecutive slots, each with a sequence
 * count of its own on a cache line of its own:
 *
 *   bits of the table    stripes                   slots per stripe
 *   0 to 9               1                         2^bits
 *   10 to 17             2^(bits - 9)              512
 *   18 to 31             256                       2^(bits - 8)
 *
 * A probe for a key writes only inside the stretch from the key's home slot
 * to the first empty slot at or after it (the whole table when no slot is
 * empty): the entry's slot, the tombstones it reuses or clears, the slots
 * its relocations move entries between.  So a writer call reads that
 * stretch first (under the writers' lock) and holds the counts of the
 * stripes it covers odd while it runs: usually one.  A reader reads the
 * counts of its home slot's stripe and the next, walks the table with
 * single loads, checks that its walk stayed inside those two stripes and
 * then that neither count moved; a walk that went further is checked
 * against the counts of the stripes up to where it ended.  A reader waits
 * only for a writer call inside its own stripes, never for another
 * reader; one that writer calls keep overlapping asks the writer for a
 * pause (CHASH_READER_ASK_AFTER).
 *
 * A writer call that stores one bit of the valid map and nothing else (a
 * removal with no tombstone before its entry, whose bytes stay; an entry
 * put back into its own tombstone with the bytes it holds) or nothing at
 * all holds no count odd: a reader loads that word once, before or after
 * the store, and either answer is one the table gave between writer calls;
 * the bytes it reads beside it change only in calls that do hold their
 * counts odd, whose opening barrier orders that count before every later
 * store.  chash_stripes_write_begin_insert() and _remove() find such
 * calls, so the counts' lines, which every reader of the stripes reads,
 * are written only where a reader could see a mixed state.
 *
 * The record of counts, struct chash_stripes, is a header line and then one
 * line per stripe; its size is chash_stripes_size(bits).  In userspace it
 * holds no pointer and no address: zero-filled memory of that size is a
 * ready record, wherever it lies (in a block shared between processes, in
 * a file mapped by several), and chash_stripes_init() makes one too.  In
 * the kernel each count is the kernel's own seqcount_spinlock_t, tied to the
 * spinlock that serialises the table's writers (lockdep checks writers
 * hold it, where it runs), and the record is set up by chash_stripes_init().
 *
 * Included by <linux/chash.h>; the table's own build needs none of it.
 */
#ifndef _LINUX_CHASH_STRIPES_H
#define _LINUX_CHASH_STRIPES_H

#include "probe.h"

#ifndef CHASH_OWN_BUILD

#if defined(__KERNEL__)
#include <linux/atomic.h>
#include <linux/cache.h>
#include <linux/printk.h>
#include <linux/processor.h>
#include <linux/sched/clock.h>
#include <linux/spinlock.h>
#include <linux/time64.h>
#define CHASH_EAGAIN EAGAIN
#else
#include <time.h>
#define CHASH_EAGAIN 11
#endif

CHASH_C_BEGIN

/* A stripe holds at least 2^9 slots; a table has at most 2^8 stripes. */
#define CHASH_STRIPE_MIN_BITS 9
#define CHASH_STRIPES_MAX_BITS 8

/*
 * A waiting reader that has waited this long for one count, far longer
 * than any writer call takes, says so once (rate-limited), then goes on.
 */
#define CHASH_READER_PATIENCE_MS 1000

/*
 * A writer that never pauses may leave gaps between its calls shorter than
 * a long walk takes, and such a walk would be overlapped for as long as the
 * writer keeps on.  So a waiting reader overlapped this many times in a row
 * asks the writer for a pause (and again as often after that), and the
 * writer's next call on those stripes waits, before it makes their counts
 * odd, until every asking reader has read, or for this many spins at most:
 * each ask costs the writer one bounded pause, whatever becomes of the
 * reader that made it.
 */
#define CHASH_READER_ASK_AFTER 4
#define CHASH_WRITER_PAUSE_SPINS 4096

#if defined(__KERNEL__)
/**
 * struct chash_stripes - the header of a table's striped sequence counts
 * @stripes: the number of counts that follow, set by chash_stripes_init()
 * @bits: the bits of the table the record was set up for
 *
 * The counts follow the header, one struct chash_stripe per cache line:
 * allocate chash_stripes_size(bits) bytes (kzalloc() or kvzalloc()) and
 * call chash_stripes_init() before the table is used.
 */
struct chash_stripes {
	uint32_t stripes;
	uint32_t bits;
} ____cacheline_aligned_in_smp;

/**
 * struct chash_stripe - one stripe's sequence count
 * @seq: the kernel's sequence count, tied to the writers' spinlock
 * @asks: pauses asked of the writer by readers of the stripe that writer
 *	calls kept overlapping
 * @served: those asks whose reader has since read
 * @answered: the writer's own: @asks as it last paused for them
 */
struct chash_stripe {
	seqcount_spinlock_t seq;
	atomic_t asks;
	atomic_t served;
	uint32_t answered;
} ____cacheline_aligned_in_smp;
#else
/**
 * struct chash_stripes - the header of a table's striped sequence counts
 * @stripes: the number of counts that follow, or 0 in zero-filled memory
 *	(then the count is chash_stripes_count(@bits of the table))
 * @bits: the bits of the table the record was set up for, or 0
 * @reserved: zero
 *
 * 64 bytes, then one struct chash_stripe of 64 bytes per stripe:
 * chash_stripes_size(bits) bytes in all.  No pointer and no address, so the
 * record may lie anywhere memory is shared, at any address in each process
 * that maps it; placed at a 64-byte boundary, each count has a cache line
 * of its own.  Zero-filled memory is a ready record; so is one that
 * chash_stripes_init() set up.  Every call checks a record that says how
 * many counts it holds against the table's bits.
 */
struct chash_stripes {
	uint32_t stripes;
	uint32_t bits;
	uint32_t reserved[14];
};

/**
 * struct chash_stripe - one stripe's sequence count, on a line of its own
 * @sequence: odd while a writer call on the stripe runs
 * @asks: pauses asked of the writer by waiting readers of the stripe that
 *	writer calls kept overlapping (chash_stripes_read() writes it)
 * @served: those asks whose reader has since read
 * @answered: the writer's own: @asks as it last paused for them
 * @reserved: zero; keeps the next count off this line
 *
 * All zero in a ready record; the three words after @sequence only ever
 * compare for equality, so they may wrap.
 */
struct chash_stripe {
	uint32_t sequence;
	uint32_t asks;
	uint32_t served;
	uint32_t answered;
	uint32_t reserved[12];
};

CHASH_STATIC_ASSERT(sizeof(struct chash_stripes) == 64, "chash_stripes layout");
CHASH_STATIC_ASSERT(sizeof(struct chash_stripe) == 64, "chash_stripe layout");
#endif

/**
 * chash_stripes_log2() - log2 of the number of stripes of a table of 2^@bits slots
 * @bits: the table's bits, 0 to 31
 *
 * Return: 0 to 8.
 */
CHASH_FAST uint32_t chash_stripes_log2(uint32_t bits)
{
	const uint32_t over = bits > CHASH_STRIPE_MIN_BITS ? bits - CHASH_STRIPE_MIN_BITS : 0;

	return over < CHASH_STRIPES_MAX_BITS ? over : CHASH_STRIPES_MAX_BITS;
}

/**
 * chash_stripes_count() - the number of stripes of a table of 2^@bits slots
 * @bits: the table's bits, 0 to 31
 *
 * Return: 1 to 256, a power of two.
 */
CHASH_FAST uint32_t chash_stripes_count(uint32_t bits)
{
	return (uint32_t)1 << chash_stripes_log2(bits);
}

/**
 * chash_stripes_size() - the bytes of the striped counts of a table of 2^@bits slots
 * @bits: the table's bits, 0 to 31
 *
 * The header and one count per stripe.
 *
 * Return: from 128 bytes (1 stripe) to 16448 (256 stripes) with 64-byte
 * lines.
 */
CHASH_FAST size_t chash_stripes_size(uint32_t bits)
{
	return sizeof(struct chash_stripes) +
	       (size_t)chash_stripes_count(bits) * sizeof(struct chash_stripe);
}

/* Stripe @i's count, which follows the header. */
CHASH_FAST const struct chash_stripe *chash_stripe_at(const struct chash_stripes *s, uint32_t i)
{
	return (const struct chash_stripe *)(const void *)(s + 1) + i;
}

CHASH_FAST struct chash_stripe *chash_stripe_mut(struct chash_stripes *s, uint32_t i)
{
	return (struct chash_stripe *)(void *)(s + 1) + i;
}

/*
 * The check every call makes once: a set-up record holds the counts of
 * this table's geometry (zero-filled memory says nothing, and its size is
 * the caller's to get right), and the table's record is whole.
 */
CHASH_FAST void chash_stripes_check(const struct chash_stripes *s, const struct chash_table *t)
{
	CHASH_BUG_ON(!chash_geometry_ok(t));
	CHASH_BUG_ON(s->stripes && s->stripes != chash_stripes_count(t->bits));
}

/*
 * The prologue of every call for a key on the striped form: false when the
 * call has nothing to do (a table with no storage, a key it cannot hold).
 * Checks the record against the table and the table's key width, once.
 */
CHASH_FAST bool chash_stripes_key_ok(const struct chash_stripes *s, const struct chash_table *t,
				     uint64_t key)
{
	if (!t->storage)
		return false;
	chash_stripes_check(s, t);
	CHASH_BUG_ON(!chash_key_size_ok(t->key_size));
	return chash_key_fits(key, t->key_size);
}

/*
 * The count primitives: the only code that differs between the kernel and
 * userspace.
 *   chash_stripe_peek()        the count, ordered before the table's loads
 *                              that follow
 *   chash_stripe_recheck()     the count, ordered after the table's loads
 *                              before
 *   chash_stripe_write_inc()   a writer's bump: odd before the call's
 *                              stores (@end false), even after them
 *   chash_stripe_wait()        the waiting reader's wait for an even
 *                              count, with its one warning
 *   chash_stripe_ask()         a waiting reader's @n asks for a pause
 *                              (@served false), or their end (true)
 *   chash_stripe_asks()        the asks made so far, or those served
 *   chash_relax()              one spin of a wait
 */
#if defined(__KERNEL__)
CHASH_FAST uint32_t chash_stripe_peek(const struct chash_stripe *c)
{
	return raw_read_seqcount(&c->seq);
}

CHASH_FAST uint32_t chash_stripe_recheck(const struct chash_stripe *c)
{
	smp_rmb();
	return raw_read_seqcount(&c->seq);
}

CHASH_FAST void chash_stripe_write_inc(struct chash_stripe *c, bool end)
{
	if (end)
		write_seqcount_end(&c->seq);
	else
		write_seqcount_begin(&c->seq);
}

CHASH_FAST void chash_stripe_ask(const struct chash_stripe *c, bool served, uint32_t n)
{
	struct chash_stripe *w = (struct chash_stripe *)c;

	atomic_add(n, served ? &w->served : &w->asks);
}

CHASH_FAST uint32_t chash_stripe_asks(const struct chash_stripe *c, bool served)
{
	return (uint32_t)atomic_read(served ? &c->served : &c->asks);
}

CHASH_FAST void chash_relax(void)
{
	cpu_relax();
}

/*
 * Out of line, so that its return address lies in the function the
 * waiting reader was expanded into: %pS names the table's caller.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
CHASH_SLOW uint32_t chash_stripe_wait(const struct chash_stripe *c)
{
	const uint64_t since = local_clock();
	uint32_t start, spins = 0;
	bool told = false;

	while ((start = chash_stripe_peek(c)) & 1) {
		cpu_relax();
		if (told || ++spins % 1024)
			continue;
		if (local_clock() - since > (uint64_t)CHASH_READER_PATIENCE_MS * NSEC_PER_MSEC) {
			told = true;
			pr_warn_ratelimited("zulchash: a reader at %pS has waited over a second for one writer call on its table: a reader on the writer's CPU in a context that interrupts the writer (a hard interrupt or NMI: use chash_stripes_try_read() there), or a writer call that never ended (chash_stripes_write_end() missed); still waiting\n",
					    __builtin_return_address(0));
		}
	}
	return start;
}
#pragma GCC diagnostic pop
#else
CHASH_FAST uint32_t chash_stripe_peek(const struct chash_stripe *c)
{
	return __atomic_load_n(&c->sequence, __ATOMIC_ACQUIRE);
}

CHASH_FAST uint32_t chash_stripe_recheck(const struct chash_stripe *c)
{
	/* The table's loads before, the count's load after. */
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return __atomic_load_n(&c->sequence, __ATOMIC_RELAXED);
}

CHASH_FAST void chash_stripe_write_inc(struct chash_stripe *c, bool end)
{
	const uint32_t next = __atomic_load_n(&c->sequence, __ATOMIC_RELAXED) + 1;

	if (end) {
		__atomic_store_n(&c->sequence, next, __ATOMIC_RELEASE);
	} else {
		__atomic_store_n(&c->sequence, next, __ATOMIC_RELAXED);
		/* The count's store before the table's stores. */
		__atomic_thread_fence(__ATOMIC_RELEASE);
	}
}

/*
 * The record's owner made it writable for the waiting readers (see
 * chash_stripes_read()); only chash_stripes_try_read() reads a record
 * that may not be.
 */
CHASH_FAST void chash_stripe_ask(const struct chash_stripe *c, bool served, uint32_t n)
{
	struct chash_stripe *w = (struct chash_stripe *)c;

	__atomic_fetch_add(served ? &w->served : &w->asks, n, __ATOMIC_RELAXED);
}

CHASH_FAST uint32_t chash_stripe_asks(const struct chash_stripe *c, bool served)
{
	return __atomic_load_n(served ? &c->served : &c->asks, __ATOMIC_RELAXED);
}

CHASH_FAST void chash_relax(void)
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#endif
}

/*
 * Out of line, so that its return address lies in the function the
 * waiting reader was expanded into.  A reader that has spun a while gives
 * its CPU up: a writer preempted inside its call (more threads than CPUs)
 * may be waiting for this very CPU.  The clock is time(), in every C
 * library at every language level; whole seconds, so the warning comes
 * after one to three seconds of waiting.  At most one warning a minute
 * from the callers of one translation unit.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
CHASH_SLOW uint32_t chash_stripe_wait(const struct chash_stripe *c)
{
	static int64_t last_told;
	int64_t since = -1, now, last;
	uint32_t start, spins = 0;
	bool told = false;

	while ((start = chash_stripe_peek(c)) & 1) {
		if (++spins < 1024) {
#if defined(__x86_64__) || defined(__i386__)
			__builtin_ia32_pause();
#endif
			continue;
		}
		spins = 0;
		sched_yield();
		if (told)
			continue;
		now = (int64_t)time(NULL);
		if (since < 0) {
			since = now;
			continue;
		}
		if (now - since <= CHASH_READER_PATIENCE_MS / 1000)
			continue;
		told = true;
		last = __atomic_load_n(&last_told, __ATOMIC_RELAXED);
		if (last && now - last < 60)
			continue;
		if (!__atomic_compare_exchange_n(&last_told, &last, now, false, __ATOMIC_RELAXED,
						 __ATOMIC_RELAXED))
			continue;
		fprintf(stderr,
			"zulchash: a reader at %p has waited over a second for one writer call on its table: a reader that interrupts the writer on its own thread (a signal handler: use chash_stripes_try_read() there), or a writer call that never ended (a writer that died or missed chash_stripes_write_end()); still waiting\n",
			__builtin_return_address(0));
	}
	return start;
}
#pragma GCC diagnostic pop
#endif

/* Whether a writer call on the count's stripe started or ran since @start. */
CHASH_FAST bool chash_stripe_moved(const struct chash_stripe *c, uint32_t start)
{
	return chash_stripe_recheck(c) != start;
}

/* A waiting reader's start on one count: at once when it is even. */
CHASH_FAST uint32_t chash_stripe_begin(const struct chash_stripe *c)
{
	const uint32_t start = chash_stripe_peek(c);

	if (__builtin_expect(start & 1, 0))
		return chash_stripe_wait(c);
	return start;
}

/**
 * struct chash_stripe_span - the stripes a writer call holds odd
 * @first: the first stripe
 * @count: how many, from @first on, wrapping; 0 for a call that writes
 *	nothing (no storage, a key the table cannot hold)
 * @mask: the number of stripes less one
 */
struct chash_stripe_span {
	uint32_t first;
	uint32_t count;
	uint32_t mask;
};

/*
 * The stripes of the slots from @home to @length slots after it, both
 * included; every stripe when @length is the table's slots.
 */
CHASH_FAST struct chash_stripe_span chash_stripes_cover(const struct chash_table *t,
							uint32_t home, uint32_t length)
{
	const uint32_t log2 = chash_stripes_log2(t->bits);
	const uint32_t shift = t->bits - log2;
	struct chash_stripe_span span;
	uint64_t count;

	span.mask = ((uint32_t)1 << log2) - 1;
	if (length > t->size_mask) {
		span.first = 0;
		span.count = span.mask + 1;
		return span;
	}
	count = (((uint64_t)(home & ((1ull << shift) - 1)) + length) >> shift) + 1;
	span.first = home >> shift;
	span.count = count < span.mask + 1 ? (uint32_t)count : span.mask + 1;
	return span;
}

/*
 * The stripes of the stretch from @home to the first empty slot at or
 * after it, that empty slot included; every stripe when none is empty.
 * Under the writers' lock, where plain loads see the table as it is.
 */
CHASH_FAST struct chash_stripe_span chash_stripes_stretch(const struct chash_table *t,
							  uint32_t home)
{
	return chash_stripes_cover(t, home,
				   chash_first_clear(t, t->occupied_map, home, t->size_mask + 1, false));
}

/* Makes the counts of @span odd (@end false) or even again (@end true). */
CHASH_FAST void chash_stripes_bump(struct chash_stripes *s, struct chash_stripe_span span,
				   bool end)
{
	uint32_t i;

	for (i = 0; i < span.count; i++)
		chash_stripe_write_inc(chash_stripe_mut(s, (span.first + i) & span.mask), end);
}

/* The writer's pause for the readers that asked on @span: see CHASH_READER_ASK_AFTER. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
CHASH_SLOW void chash_stripes_pause(const struct chash_stripes *s, struct chash_stripe_span span)
{
	const struct chash_stripe *c;
	uint32_t spins, i;
	bool waiting = true;

	for (spins = 0; waiting && spins < CHASH_WRITER_PAUSE_SPINS; spins++) {
		chash_relax();
		waiting = false;
		for (i = 0; i < span.count; i++) {
			c = chash_stripe_at(s, (span.first + i) & span.mask);
			waiting |= chash_stripe_asks(c, true) != chash_stripe_asks(c, false);
		}
	}
}
#pragma GCC diagnostic pop

/*
 * Makes the counts of @span odd for a writer call, after one pause if a
 * reader asked for one on them since the writer last paused.
 */
CHASH_FAST void chash_stripes_open(struct chash_stripes *s, struct chash_stripe_span span)
{
	struct chash_stripe *c;
	uint32_t i, asks;
	bool asked = false;

	for (i = 0; i < span.count; i++) {
		c = chash_stripe_mut(s, (span.first + i) & span.mask);
		asks = chash_stripe_asks(c, false);
		if (__builtin_expect(asks != c->answered, 0)) {
			c->answered = asks;
			asked = true;
		}
	}
	if (__builtin_expect(asked, 0))
		chash_stripes_pause(s, span);
	chash_stripes_bump(s, span, false);
}

/* Holds odd the @count stripes from @first (none for a table with no storage). */
CHASH_FAST struct chash_stripe_span chash_stripes_hold(struct chash_stripes *s,
						       const struct chash_table *table,
						       uint32_t first, uint32_t count)
{
	struct chash_stripe_span span;

	span.first = first;
	span.count = count;
	span.mask = 0;
	if (table->storage) {
		chash_stripes_check(s, table);
		span.mask = chash_stripes_count(table->bits) - 1;
		chash_stripes_open(s, span);
	}
	return span;
}

/**
 * chash_stripes_write_begin() - a writer call for @key on @table starts
 * @s: the table's striped counts
 * @table: the table
 * @key: the key of the call: an insert, removal, update or probing lookup
 *	(__chash_table_copy_in(), __chash_table_copy_out() and their inline
 *	forms, chash_table_find_or_insert())
 *
 * Under the writers' lock, right before the call: makes odd the counts of
 * the stripes the call's probe may write, which it reads off the occupied
 * bitmap; first, if a reader of those stripes asked for a pause since
 * the writer last gave one, waits until it has read, for a bounded time
 * (CHASH_WRITER_PAUSE_SPINS).  Pass what it returns to
 * chash_stripes_write_end() right after the call, still under the lock;
 * nothing else may be written between.
 *
 *	spin_lock_bh(&lock);
 *	span = chash_stripes_write_begin(stripes, &table, key);
 *	__chash_table_copy_in(&table, key, &value);
 *	chash_stripes_write_end(stripes, span);
 *	spin_unlock_bh(&lock);
 *
 * Return: the stripes held odd; none for a table with no storage or a key
 * it cannot hold (the call writes nothing then).
 */
CHASH_FAST struct chash_stripe_span chash_stripes_write_begin(struct chash_stripes *s,
							      const struct chash_table *table,
							      uint64_t key)
{
	struct chash_stripe_span span = { 0, 0, 0 };

	if (!chash_stripes_key_ok(s, table, key))
		return span;
	span = chash_stripes_stretch(table, chash_key_hash(key, table->key_size, table->bits));
	chash_stripes_open(s, span);
	return span;
}

/*
 * Whether an insert of @key with @value (NULL: the value bytes stay) or,
 * with @remove, a removal of @key stores at most one bit of the valid map,
 * told from the lookup's first step from @home (the step each of them
 * takes first, over the live run from @home):
 *   the key found      a removal (its entry becomes a tombstone, its bytes
 *                      stay), or an overwrite with the value it holds
 *                      (nothing is stored);
 *   an empty slot      a removal of an absent key (nothing is stored);
 *   a tombstone        an insert whose tombstone holds @key and @value
 *                      (the entry put back: its bit alone is set), if one
 *                      step on from it passes only live slots, none
 *                      holding @key, up to an empty one (the walk moves
 *                      nothing and clears nothing).
 * Anything else, an insert into an empty slot above all, or a walk that
 * goes on further, holds its counts odd.
 */
CHASH_FAST bool chash_stripes_quiet(const struct chash_table *t, uint32_t home, uint64_t key,
				    const void *value, bool remove, uint32_t key_size)
{
	struct chash_cursor c;
	struct chash_stop stop;

	/* The value an insert compares last: its line on the way meanwhile. */
	if (value && t->value_size)
		__builtin_prefetch(chash_slot_value(t, home, t->value_size));
	c = chash_cursor_at(t, home);
	stop = chash_first_step(t, &c, key, key_size, false);
	if (remove)
		return stop.kind == CHASH_STOP_FOUND || stop.kind == CHASH_STOP_EMPTY;
	if (stop.kind == CHASH_STOP_TOMBSTONE) {
		if (chash_slot_key(t, stop.slot, key_size, false) != key)
			return false;
		chash_cursor_skip(t, &c, 1);
		if (c.walked > t->size_mask ||
		    chash_step(t, &c, key, key_size, false).kind != CHASH_STOP_EMPTY)
			return false;
	} else if (stop.kind != CHASH_STOP_FOUND) {
		return false;
	}
	return !value || chash_value_same(chash_slot_value(t, stop.slot, t->value_size), value,
					  t->value_size);
}

/*
 * The stripes of a removal (@value NULL and @remove true) or insert of
 * @key, held odd unless the call stores at most one bit of the valid map.
 */
CHASH_FAST struct chash_stripe_span chash_stripes_write_begin_for(struct chash_stripes *s,
								  const struct chash_table *table,
								  uint64_t key, const void *value,
								  bool remove)
{
	struct chash_stripe_span span = { 0, 0, 0 };
	uint32_t home;
	bool quiet;

	if (!chash_stripes_key_ok(s, table, key))
		return span;
	home = chash_key_hash(key, table->key_size, table->bits);
	if (table->key_size == 4)
		quiet = chash_stripes_quiet(table, home, key, value, remove, 4);
	else
		quiet = chash_stripes_quiet(table, home, key, value, remove, 8);
	if (quiet)
		return span;
	span = chash_stripes_stretch(table, home);
	chash_stripes_open(s, span);
	return span;
}

/**
 * chash_stripes_write_begin_insert() - an insert of @key on @table starts
 * @s: the table's striped counts
 * @table: the table
 * @key: the key
 * @value: the value the insert stores, or NULL for one that leaves the
 *	value bytes as they are
 *
 * As chash_stripes_write_begin(), for the insert (or overwrite) that
 * follows, __chash_table_copy_in(@table, @key, @value) or one of its
 * inline forms with the same key and value: holds no count odd when the
 * insert will store at most one bit of the valid map (an entry put back
 * into its own tombstone with its own value, an overwrite with the value
 * the entry holds), as the lookup's first step tells.  A reader sees that one word before or after the
 * store, and either is a state the table had between two writer calls.
 * Pass what it returns to chash_stripes_write_end().
 *
 * Return: the stripes held odd; none for such an insert, a table with no
 * storage or a key it cannot hold.
 */
CHASH_FAST struct chash_stripe_span chash_stripes_write_begin_insert(struct chash_stripes *s,
								     const struct chash_table *table,
								     uint64_t key, const void *value)
{
	return chash_stripes_write_begin_for(s, table, key, value, false);
}

/**
 * chash_stripes_write_begin_remove() - a removal of @key from @table starts
 * @s: the table's striped counts
 * @table: the table
 * @key: the key
 *
 * As chash_stripes_write_begin(), for the removal that follows,
 * __chash_table_copy_out(@table, @key, value, true) or one of its inline
 * forms: holds no count odd when the removal settles in its first step,
 * where it stores at most one bit of the valid map (an entry with no
 * tombstone before it in its run, which becomes one with its bytes as
 * they are; an absent key whose home run ends at an empty slot, for which
 * nothing is stored).  Pass what it
 * returns to chash_stripes_write_end().
 *
 * Return: the stripes held odd; none for such a removal, a table with no
 * storage or a key it cannot hold.
 */
CHASH_FAST struct chash_stripe_span chash_stripes_write_begin_remove(struct chash_stripes *s,
								     const struct chash_table *table,
								     uint64_t key)
{
	return chash_stripes_write_begin_for(s, table, key, NULL, true);
}

/**
 * chash_stripes_write_begin_slot() - a writer call that writes slot @slot alone starts
 * @s: the table's striped counts
 * @table: the table
 * @slot: the slot: of an entry that chash_iter_remove() turns into a
 *	tombstone, or whose value is changed in place
 *
 * As chash_stripes_write_begin(), for the one stripe that holds @slot.
 *
 * Return: that stripe, for chash_stripes_write_end().
 */
CHASH_FAST struct chash_stripe_span chash_stripes_write_begin_slot(struct chash_stripes *s,
								   const struct chash_table *table,
								   uint32_t slot)
{
	if (!table->storage)
		return chash_stripes_hold(s, table, 0, 0);
	CHASH_BUG_ON(slot > table->size_mask);
	return chash_stripes_hold(s, table, slot >> (table->bits - chash_stripes_log2(table->bits)), 1);
}

/**
 * chash_stripes_write_begin_all() - a writer call that may write any slot starts
 * @s: the table's striped counts
 * @table: the table
 *
 * As chash_stripes_write_begin(), for every stripe: around
 * chash_table_clear(), or a run of writer calls that readers may see only
 * as a whole.  Every reader waits until chash_stripes_write_end().
 *
 * Return: every stripe, for chash_stripes_write_end().
 */
CHASH_FAST struct chash_stripe_span chash_stripes_write_begin_all(struct chash_stripes *s,
								  const struct chash_table *table)
{
	return chash_stripes_hold(s, table, 0, table->storage ? chash_stripes_count(table->bits) : 0);
}

/**
 * chash_stripes_write_end() - the writer call begun with @span has ended
 * @s: the table's striped counts
 * @span: what chash_stripes_write_begin() (or its _slot or _all form)
 *	returned
 *
 * Under the writers' lock: the counts of @span are even again, and readers
 * that overlapped the call look again.
 */
CHASH_FAST void chash_stripes_write_end(struct chash_stripes *s, struct chash_stripe_span span)
{
	chash_stripes_bump(s, span, true);
}

/*
 * The count sum of @span, each count even: waiting for each that is odd
 * (@wait), or false at the first.  Counts only grow, so a sum is unchanged
 * only when no count in it moved (short of 2^31 writer calls during one
 * lookup, as with any sequence count).
 */
CHASH_FAST bool chash_stripes_sum(const struct chash_stripes *s, struct chash_stripe_span span,
				  bool wait, uint64_t *sum)
{
	uint32_t i, c;

	*sum = 0;
	for (i = 0; i < span.count; i++) {
		c = wait ? chash_stripe_begin(chash_stripe_at(s, (span.first + i) & span.mask))
			 : chash_stripe_peek(chash_stripe_at(s, (span.first + i) & span.mask));
		if (c & 1)
			return false;
		*sum += c;
	}
	return true;
}

/* The count sum of @span again, after the table's loads. */
CHASH_FAST uint64_t chash_stripes_resum(const struct chash_stripes *s,
					struct chash_stripe_span span)
{
	uint64_t sum = 0;
	uint32_t i;

	for (i = 0; i < span.count; i++)
		sum += chash_stripe_recheck(chash_stripe_at(s, (span.first + i) & span.mask));
	return sum;
}

/* What chash_stripes_read_once() answers for a walk past the next stripe. */
#define CHASH_STRIPES_FAR 2

/*
 * One lookup of @key from @home whose walk may run past the next stripe,
 * checked against the counts of the stripes from @home's through the one
 * where it ended, and those alone: 0 with *@slot the answer, 1 when a
 * writer call overlapped it, -EAGAIN when @wait is false and a count was
 * odd.  @span: the stripes to check, from @home's on; widened to the walk's
 * when it went further, so it holds the stripes last checked.  The end of
 * a miss's walk is read again after it, and a writer call that moved it
 * moved a count of the stripes up to where that second look ended.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
CHASH_SLOW int32_t chash_stripes_read_far(const struct chash_stripes *s,
					  const struct chash_table *t, uint32_t home, uint64_t key,
					  void *value, uint32_t key_size, uint32_t value_size,
					  bool wait, struct chash_stripe_span *span, int32_t *slot)
{
	struct chash_stripe_span walked;
	uint64_t before;
	uint32_t end;

	for (;;) {
		if (!chash_stripes_sum(s, *span, wait, &before))
			return -CHASH_EAGAIN;
		*slot = chash_probe_read(t, home, key, value, key_size, value_size, true);
		end = *slot >= 0 ? chash_distance(t, home, (uint32_t)*slot)
				 : chash_first_clear(t, t->occupied_map, home, t->size_mask + 1, true);
		walked = chash_stripes_cover(t, home, end);
		if (walked.count <= span->count)
			return chash_stripes_resum(s, *span) != before;
		*span = walked;
	}
}
#pragma GCC diagnostic pop

/*
 * One lookup of @key from @home checked against the counts of its home's
 * stripe and the next: 0 with *@slot the answer, 1 when a writer call
 * overlapped it, -EAGAIN when @wait is false and a writer call was inside,
 * CHASH_STRIPES_FAR when the walk went further (nothing checked then).
 */
CHASH_FAST int32_t chash_stripes_read_once(const struct chash_stripes *s,
					   const struct chash_table *t, uint32_t home,
					   uint64_t key, void *value, uint32_t key_size,
					   uint32_t value_size, bool wait, int32_t *slot)
{
	const uint32_t log2 = chash_stripes_log2(t->bits);
	const uint32_t shift = t->bits - log2;
	const uint32_t mask = ((uint32_t)1 << log2) - 1;
	const struct chash_stripe *first = chash_stripe_at(s, home >> shift);
	const struct chash_stripe *second = chash_stripe_at(s, ((home >> shift) + 1) & mask);
	/* The slots from @home to the end of the next stripe; with one or two stripes, all. */
	const uint32_t reach = mask <= 1 ? t->size_mask + 1
					 : ((uint32_t)2 << shift) - (home & (((uint32_t)1 << shift) - 1));
	uint32_t a, b;
	bool inside;

	a = wait ? chash_stripe_begin(first) : chash_stripe_peek(first);
	b = wait ? chash_stripe_begin(second) : chash_stripe_peek(second);
	if ((a | b) & 1)
		return -CHASH_EAGAIN;
	*slot = chash_probe_read(t, home, key, value, key_size, value_size, true);
	inside = mask <= 1 ||
		 (*slot >= 0 ? chash_distance(t, home, (uint32_t)*slot) < reach
			     : chash_first_clear(t, t->occupied_map, home, reach, true) < reach);
	if (__builtin_expect(!inside, 0))
		return CHASH_STRIPES_FAR;
	return chash_stripe_moved(first, a) || chash_stripe_moved(second, b);
}

/*
 * The stripes a lookup from @home checks after chash_stripes_read_once()
 * answered @r: its two, or for a walk that went further, three to begin
 * with (chash_stripes_read_far() widens them to the walk's).
 */
CHASH_FAST struct chash_stripe_span chash_stripes_first_span(const struct chash_table *t,
							     uint32_t home, int32_t r)
{
	const uint32_t shift = t->bits - chash_stripes_log2(t->bits);

	return chash_stripes_cover(t, home, ((uint32_t)(r == CHASH_STRIPES_FAR ? 2 : 1) << shift) -
						    (home & (((uint32_t)1 << shift) - 1)));
}

/*
 * The waiting reader after a first attempt that answered @r (not 0): looks
 * again until no writer call overlaps a lookup, asking the writer for a
 * pause every CHASH_READER_ASK_AFTER overlaps.  Return: the overlaps.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
CHASH_SLOW uint32_t chash_stripes_read_slow(const struct chash_stripes *s,
					    const struct chash_table *t, uint32_t home,
					    uint64_t key, void *value, uint32_t key_size,
					    uint32_t value_size, int32_t r, int32_t *slot)
{
	struct chash_stripe_span span = chash_stripes_first_span(t, home, r), asked = span;
	uint32_t again = r == 1, asks = 0, i;

	while (chash_stripes_read_far(s, t, home, key, value, key_size, value_size, true, &span,
				      slot)) {
		if (++again % CHASH_READER_ASK_AFTER)
			continue;
		if (!asks)
			asked = span;
		asks++;
		for (i = 0; i < asked.count; i++)
			chash_stripe_ask(chash_stripe_at(s, (asked.first + i) & asked.mask), false, 1);
	}
	if (asks)
		for (i = 0; i < asked.count; i++)
			chash_stripe_ask(chash_stripe_at(s, (asked.first + i) & asked.mask), true,
					 asks);
	return again;
}
#pragma GCC diagnostic pop

/* The waiting reader for a key the table may hold, on a table with storage. */
CHASH_FAST int32_t chash_stripes_lookup(const struct chash_stripes *s,
					const struct chash_table *t, uint64_t key, void *value,
					uint32_t *retries, uint32_t key_size, uint32_t value_size)
{
	const uint32_t home = chash_key_hash(key, key_size, t->bits);
	uint32_t again = 0;
	int32_t slot, r;

	r = chash_stripes_read_once(s, t, home, key, value, key_size, value_size, true, &slot);
	if (__builtin_expect(r != 0, 0))
		again = chash_stripes_read_slow(s, t, home, key, value, key_size, value_size, r,
						&slot);
	if (retries)
		*retries += again;
	return slot;
}

/**
 * chash_stripes_read_sized() - chash_stripes_read(), for the record's own widths
 * @s: the table's striped counts
 * @table: the table
 * @key: the key
 * @value: a buffer of value_size bytes, or NULL
 * @retries: as for chash_stripes_read()
 * @key_size: the table's key_size, a constant
 * @value_size: the table's value_size, a constant
 *
 * For the owner of both records, which set them up for each other and
 * checked the table's widths once (as the other _sized calls): neither is
 * checked again.
 *
 * Return: as chash_stripes_read().
 */
CHASH_FAST int32_t chash_stripes_read_sized(const struct chash_stripes *s,
					    const struct chash_table *table, uint64_t key,
					    void *value, uint32_t *retries, uint32_t key_size,
					    uint32_t value_size)
{
	if (!table->storage || !chash_key_fits(key, key_size))
		return CHASH_ABSENT;
	return chash_stripes_lookup(s, table, key, value, retries, key_size, value_size);
}

/**
 * chash_stripes_read() - look a key up beside the writers, without a lock
 * @s: the table's striped counts
 * @table: the table
 * @key: the key
 * @value: a buffer of value_size bytes for the value, or NULL
 * @retries: if not NULL, the number of times the lookup was repeated
 *	because a writer call overlapped it is added to it
 *
 * Any number of readers, beside one writer at a time that brackets each
 * writer call with chash_stripes_write_begin() and
 * chash_stripes_write_end().  Waits while a writer call on its stripes is
 * inside: never call it where it may interrupt a writer on its own CPU or
 * thread (a hard interrupt or an NMI in the kernel, a signal handler in
 * userspace), which would wait for good; use chash_stripes_try_read()
 * there.  A reader that has waited over a second says so once, naming its
 * caller, and goes on waiting.  A lookup that writer calls overlap
 * CHASH_READER_ASK_AFTER times in a row asks the writer for a pause: the
 * writer's next call on its stripes waits a bounded time for it, so that
 * a writer that never pauses cannot keep a long walk from ever ending.
 * That ask is all the reader writes, on its stripes' lines of @s, which
 * must therefore be writable (chash_stripes_try_read() writes nothing).
 *
 * Return: the slot of the entry, or -EINVAL if the key is absent or is
 * 2^32 or more in a table of 4-byte keys, as the table stood between two
 * writer calls: a value is never torn or mixed from two entries.
 */
CHASH_FAST int32_t chash_stripes_read(const struct chash_stripes *s,
				      const struct chash_table *table, uint64_t key, void *value,
				      uint32_t *retries)
{
	if (!chash_stripes_key_ok(s, table, key))
		return CHASH_ABSENT;
	if (table->key_size == 4)
		return chash_stripes_lookup(s, table, key, value, retries, 4, table->value_size);
	return chash_stripes_lookup(s, table, key, value, retries, 8, table->value_size);
}

/**
 * chash_stripes_try_read() - chash_stripes_read() once, never waiting
 * @s: the table's striped counts
 * @table: the table
 * @key: the key
 * @value: a buffer of value_size bytes, or NULL
 *
 * For contexts that may interrupt a writer on their own CPU (hard
 * interrupts, NMIs) or thread (signal handlers), where waiting for the
 * writer would never end.  Writes nothing shared: @s may be read-only.
 *
 * Return: as chash_stripes_read(), or -EAGAIN when a writer call on the
 * key's stripes was inside or ran meanwhile (@value may then hold bytes
 * of the attempt).
 */
CHASH_FAST int32_t chash_stripes_try_read(const struct chash_stripes *s,
					  const struct chash_table *table, uint64_t key,
					  void *value)
{
	struct chash_stripe_span span;
	uint32_t home;
	int32_t slot, r;

	if (!chash_stripes_key_ok(s, table, key))
		return CHASH_ABSENT;
	home = chash_key_hash(key, table->key_size, table->bits);
	r = chash_stripes_read_once(s, table, home, key, value, table->key_size,
				    table->value_size, false, &slot);
	if (r == CHASH_STRIPES_FAR) {
		span = chash_stripes_first_span(table, home, r);
		r = chash_stripes_read_far(s, table, home, key, value, table->key_size,
					   table->value_size, false, &span, &slot);
	}
	return r ? -CHASH_EAGAIN : slot;
}

#if defined(__KERNEL__)
/**
 * chash_stripes_init() - set up the striped counts of a table of 2^@bits slots
 * @s: chash_stripes_size(@bits) bytes
 * @bits: the table's bits
 * @lock: the spinlock that serialises the table's writers
 */
static inline void chash_stripes_init(struct chash_stripes *s, uint32_t bits, spinlock_t *lock)
{
	uint32_t i;

	s->stripes = chash_stripes_count(bits);
	s->bits = bits;
	for (i = 0; i < s->stripes; i++)
		seqcount_spinlock_init(&chash_stripe_mut(s, i)->seq, lock);
}
#else
/**
 * chash_stripes_init() - set up the striped counts of a table of 2^@bits slots
 * @s: chash_stripes_size(@bits) bytes, best at a 64-byte boundary
 * @bits: the table's bits
 *
 * Every count even (zero), the header filled in.  Zero-filled memory of
 * that size is as good; this call only adds the header that later calls
 * check.  Not while readers or writers use the record.
 */
static inline void chash_stripes_init(struct chash_stripes *s, uint32_t bits)
{
	__builtin_memset(s, 0, chash_stripes_size(bits));
	s->stripes = chash_stripes_count(bits);
	s->bits = bits;
}
#endif

CHASH_C_END

#endif /* !CHASH_OWN_BUILD */

#endif /* _LINUX_CHASH_STRIPES_H */
