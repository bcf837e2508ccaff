// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * zulchash_stress.ko: lock-free readers beside one writer, on real CPUs.
 *
 * One writer kthread, bound to the last online CPU, inserts, updates and
 * removes entries of one table under a spinlock, each writer call inside
 * write_seqcount_begin()/write_seqcount_end() of a seqcount_spinlock_t.
 * Reader kthreads, one on each other CPU, look keys up with
 * chash_table_read_seqcount() and take no lock.  A hard-interrupt hrtimer
 * pinned to the writer's CPU interrupts the writer, also inside its write
 * sections, and looks keys up with chash_table_try_read_seqcount(), which
 * must answer -EAGAIN there rather than wait for a writer that cannot run.
 *
 * Every value is 24 bytes: its key, a version and a check word mixed from
 * both, so that a value read half old and half new is seen.  The stable keys
 * are inserted first and never removed (only their values change): a reader
 * that does not find one has been misled.  The churn keys come and go, so
 * that the writer's probes reuse tombstones and move entries across the
 * stable ones.
 *
 * With stripes=1 the table has four times the slots and keys, cut into
 * four stripes: the writer brackets each call with
 * chash_stripes_write_begin() (its _insert and _remove forms for inserts
 * and removals, which hold no count for a call that stores one bit of the
 * valid map) and chash_stripes_write_end() (seqcount_spinlock_t counts
 * tied to the writer's spinlock), the readers call
 * chash_stripes_read() and the interrupt chash_stripes_try_read().  After
 * the run, a writer call held open for 2.5 s on one CPU makes a waiting
 * reader on another say once that it has waited (the boot's script looks
 * for the line), then get its answer.
 *
 * With clustered=1 as well, every key's home slot lies in the first of the
 * table's eight stripes, so the entries form one run from there that ends
 * in the fourth to sixth stripe: more than half of the lookups walk past
 * the next stripe while the writer, whose calls follow each other with no
 * pause, works on the stripes they walk.  Each lookup's repeats are counted; one repeated
 * STRESS_STARVED times is starved, an error of the real readers (which
 * ask the writer for a pause after a few overlaps).  With no_ask=1 the
 * readers retry chash_stripes_try_read() and never ask: beside that
 * writer they must starve (each gives a lookup up at STRESS_STARVED).
 * The writer call held open is left to the plain striped run.
 *
 * After @seconds the threads stop; the module logs one summary line and
 * refuses to load if any reader saw a torn value or missed a stable key, if
 * the writer's answers disagreed with its own record of the table, or if
 * the interrupt never met a writer inside.  With broken=1 the readers call
 * chash_table_read() with no sequence check: that must fail.
 *
 * The writer stops first, then the readers: a reader still inside a lookup
 * that writer calls kept overlapping finishes it then, its repeats counted.
 */
#include <linux/cpumask.h>
#include <linux/atomic.h>
#include <linux/delay.h>
#include <linux/errno.h>
#include <linux/hardirq.h>
#include <linux/hrtimer.h>
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/sched.h>
#include <linux/sched/clock.h>
#include <linux/seqlock.h>
#include <linux/slab.h>
#include <linux/smp.h>
#include <linux/spinlock.h>

#include <linux/chash.h>

static unsigned int seconds = 30;
module_param(seconds, uint, 0444);
MODULE_PARM_DESC(seconds, "how long the readers and the writer run");
static bool broken;
module_param(broken, bool, 0444);
MODULE_PARM_DESC(broken, "readers without the sequence check (must fail)");
static bool stripes;
module_param(stripes, bool, 0444);
MODULE_PARM_DESC(stripes, "striped counts (chash_stripes_*) instead of one seqcount");
static bool clustered;
module_param(clustered, bool, 0444);
MODULE_PARM_DESC(clustered, "with stripes=1: every home slot in the first stripe, lookups that walk past the next");
static bool no_ask;
module_param(no_ask, bool, 0444);
MODULE_PARM_DESC(no_ask, "with clustered=1: readers that retry without asking the writer for a pause (must starve)");

/*
 * 512 slots (2048 with stripes=1, four stripes); at most 128 + 320 live
 * (four times as many with stripes=1), so no insert ever finds the table
 * full, and about 56% live on average, so that runs are long enough for
 * probes to move entries past each other (and across stripes).  With
 * clustered=1, 4096 slots in eight stripes of 512 and at most 1024 + 1536
 * live, all from the first stripe on: about 1800 on average, so a run of
 * about 1800 to 2600 slots.
 */
#define STRESS_BITS (clustered ? 12 : stripes ? 11 : 9)
#define SCALE (stripes ? 4 : 1)
#define STABLE_KEYS (clustered ? 1024 : 128 * SCALE)
#define CHURN_KEYS (clustered ? 1536 : 320 * SCALE)
#define ALL_KEYS (STABLE_KEYS + CHURN_KEYS)
#define MAX_STABLE_KEYS 1024
#define MAX_KEYS 2560
/*
 * The interrupt's period: often enough to meet the writer inside, and, for
 * the clustered walks, seldom enough to leave the writer most of its CPU.
 */
#define IRQ_PERIOD_NS (clustered ? 500000 : 50000)
/* A lookup repeated this often is starved (the userspace stress's bound). */
#define STRESS_STARVED 10000

struct stress_value {
	u64 key;
	u64 version;
	u64 check;
};

static u64 stress_mix(u64 key, u64 version)
{
	u64 x = key ^ (version * 0xBF58476D1CE4E5B9ull);

	x ^= x >> 31;
	x *= 0x94D049BB133111EBull;
	return x ^ (x >> 29);
}

/* clustered=1: the keys, made by cluster_keys_make(). */
static u64 cluster_keys[MAX_KEYS];

/* Keys spread over 64 bits (or their homes over one stripe); key i < STABLE_KEYS is stable. */
static u64 stress_key(u32 i)
{
	return clustered ? cluster_keys[i] : (i + 1) * 0x9E3779B97F4A7C15ull;
}

/*
 * Distinct keys whose home slots lie in the first stripe: stress_mix() is
 * one-to-one in the key for one version, and about one in eight of its
 * outputs has its home there.
 */
static void cluster_keys_make(void)
{
	const u32 stripe = 1u << (STRESS_BITS - chash_stripes_log2(STRESS_BITS));
	u64 j = 0;
	u32 n = 0;
	u64 k;

	while (n < ALL_KEYS) {
		k = stress_mix(++j, 0);
		if (chash_key_hash(k, 8, STRESS_BITS) < stripe)
			cluster_keys[n++] = k;
	}
}

static struct stress_value stress_make(u32 i, u64 version)
{
	struct stress_value v = { stress_key(i), version, stress_mix(stress_key(i), version) };

	return v;
}

static bool stress_intact(const struct stress_value *v, u64 key)
{
	return v->key == key && v->check == stress_mix(key, v->version);
}

/* xorshift64: each thread's own cheap random numbers. */
static u32 stress_random(u64 *state)
{
	u64 x = *state;

	x ^= x << 13;
	x ^= x >> 7;
	x ^= x << 17;
	*state = x;
	return (u32)(x >> 32);
}

static struct chash_table table;
static DEFINE_SPINLOCK(writer_lock);
static seqcount_spinlock_t table_seq;
static struct chash_stripes *table_stripes;

/* The writer's record of the table: each key's present version, 0 absent. */
static u64 versions[MAX_KEYS];

struct reader {
	struct task_struct *task;
	u64 lookups, torn, false_misses, backwards, retries;
	/* the most repeats of one lookup; lookups repeated STRESS_STARVED times */
	u64 most, starved;
	/* the newest version this reader saw of each stable key */
	u64 seen[MAX_STABLE_KEYS];
};

static struct reader *readers;
static unsigned int reader_count, writer_cpu;
static struct task_struct *writer_task;
static u64 writer_ops, writer_errors;

static struct hrtimer irq_timer;
static u64 irq_calls, irq_eagain, irq_found, irq_torn, irq_false_misses, irq_elsewhere;
static u64 irq_state = 88172645463325252ull;

/* Judges one answer for key index @i; returns whether it was wrong. */
static bool judge(int32_t slot, const struct stress_value *v, u32 i, u64 *torn,
		  u64 *false_misses)
{
	if (slot < 0) {
		if (i < STABLE_KEYS) {
			(*false_misses)++;
			return true;
		}
		return false;
	}
	if (!stress_intact(v, stress_key(i))) {
		(*torn)++;
		return true;
	}
	return false;
}

static enum hrtimer_restart irq_read(struct hrtimer *timer)
{
	struct stress_value v;
	u32 i = stress_random(&irq_state) % ALL_KEYS;
	int32_t slot;

	irq_calls++;
	if (!in_hardirq() || smp_processor_id() != writer_cpu)
		irq_elsewhere++;
	if (stripes)
		slot = chash_stripes_try_read(table_stripes, &table, stress_key(i), &v);
	else
		slot = chash_table_try_read_seqcount(&table, &table_seq, stress_key(i), &v);
	if (slot == -EAGAIN)
		irq_eagain++;
	else if (!judge(slot, &v, i, &irq_torn, &irq_false_misses) && slot >= 0)
		irq_found++;
	hrtimer_forward_now(timer, ns_to_ktime(IRQ_PERIOD_NS));
	return HRTIMER_RESTART;
}

/*
 * One writer call, chosen at random, checked against the writer's record:
 * half are new versions of stable values, most others insert or remove a
 * churn key, a few are lookups (which tidy too).
 */
static void write_one(u64 *state)
{
	const u32 r = stress_random(state), op = r % 16, i0 = (r >> 4) % ALL_KEYS;
	struct stress_value v, out = { 0, 0, 0 };
	struct chash_stripe_span span;
	int32_t result;
	u32 i;
	bool ok;

	if (op < 8) {
		i = i0 % STABLE_KEYS;
		v = stress_make(i, ++versions[i]);
	} else {
		i = STABLE_KEYS + i0 % CHURN_KEYS;
		v = stress_make(i, writer_ops + 1);
	}

	spin_lock(&writer_lock);
	if (stripes && (op < 8 || (op < 14 && !versions[i])))
		span = chash_stripes_write_begin_insert(table_stripes, &table, stress_key(i), &v);
	else if (stripes && op < 14)
		span = chash_stripes_write_begin_remove(table_stripes, &table, stress_key(i));
	else if (stripes)
		span = chash_stripes_write_begin(table_stripes, &table, stress_key(i));
	else
		write_seqcount_begin(&table_seq);
	if (op < 8 || (op < 14 && !versions[i]))
		result = __chash_table_copy_in(&table, stress_key(i), &v);
	else
		result = __chash_table_copy_out(&table, stress_key(i), &out, op < 14);
	if (stripes)
		chash_stripes_write_end(table_stripes, span);
	else
		write_seqcount_end(&table_seq);
	spin_unlock(&writer_lock);

	if (op < 8) {
		ok = result == 1;
	} else if (op < 14 && !versions[i]) {
		ok = result == 0;
		versions[i] = v.version;
	} else if (versions[i]) {
		ok = result >= 0 && out.key == stress_key(i) && out.version == versions[i] &&
		     stress_intact(&out, stress_key(i));
		if (op < 14)
			versions[i] = 0;
	} else {
		ok = result == -EINVAL;
	}
	writer_ops++;
	writer_errors += !ok;
}

static int writer_fn(void *unused)
{
	u64 state = 0x2545F4914F6CDD1Dull;
	unsigned int n = 0;

	/* pinned: fires on this CPU, the one the writer is bound to */
	hrtimer_start(&irq_timer, ns_to_ktime(IRQ_PERIOD_NS), HRTIMER_MODE_REL_PINNED_HARD);
	while (!kthread_should_stop()) {
		write_one(&state);
		if (++n % 64 == 0)
			cond_resched();
	}
	hrtimer_cancel(&irq_timer);
	return 0;
}

static int reader_fn(void *arg)
{
	struct reader *rd = arg;
	u64 state = 0x9E3779B97F4A7C15ull ^ (u64)(uintptr_t)rd;
	struct stress_value v;
	unsigned int start;
	uint32_t again;
	int32_t slot;
	u32 i;

	while (!kthread_should_stop()) {
		i = stress_random(&state) % ALL_KEYS;
		again = 0;
		if (broken) {
			slot = chash_table_read(&table, stress_key(i), &v);
		} else if (no_ask) {
			/* Broken: overlapped again and again, it never asks for a pause. */
			while ((slot = chash_stripes_try_read(table_stripes, &table, stress_key(i),
							      &v)) == -EAGAIN &&
			       ++again < STRESS_STARVED)
				if (again % 64 == 0)
					cond_resched();
		} else if (stripes) {
			slot = chash_stripes_read(table_stripes, &table, stress_key(i), &v, &again);
		} else if (rd->lookups % 4 == 0) {
			/* the macro's loop, open-coded to count its retries */
			start = read_seqcount_begin(&table_seq);
			while (slot = chash_table_read(&table, stress_key(i), &v),
			       read_seqcount_retry(&table_seq, start)) {
				again++;
				start = read_seqcount_begin(&table_seq);
			}
		} else {
			slot = chash_table_read_seqcount(&table, &table_seq, stress_key(i), &v);
		}
		rd->retries += again;
		rd->most = max_t(u64, rd->most, again);
		rd->lookups++;
		if (rd->lookups % (clustered ? 16 : 256) == 0)
			cond_resched();
		/* (the single count's readers never ask: theirs may repeat without bound) */
		if (stripes && again >= STRESS_STARVED) {
			rd->starved++;
			continue;
		}
		if (!judge(slot, &v, i, &rd->torn, &rd->false_misses) && slot >= 0 &&
		    i < STABLE_KEYS) {
			/* a stable value never goes back to an older version */
			if (v.version < rd->seen[i])
				rd->backwards++;
			else
				rd->seen[i] = v.version;
		}
	}
	return 0;
}

/*
 * A writer call held open far longer than any takes, and a waiting reader
 * of its stripe on another CPU: the reader warns once, then, the call
 * ended, answers.
 */
static atomic_t stall_phase = ATOMIC_INIT(0), stall_reader_in = ATOMIC_INIT(0);
static int32_t stall_answer = -1;
/* How long the call is held open once the reader waits, on the reader's clock. */
#define STALL_MS (CHASH_READER_PATIENCE_MS * 5 / 2)

static int stall_writer_fn(void *unused)
{
	struct chash_stripe_span span;
	u64 since;

	spin_lock(&writer_lock);
	span = chash_stripes_write_begin(table_stripes, &table, stress_key(0));
	atomic_set(&stall_phase, 1);
	since = local_clock();
	while (!atomic_read(&stall_reader_in) && local_clock() - since < 5 * NSEC_PER_SEC)
		cpu_relax();
	since = local_clock();
	while (local_clock() - since < (u64)STALL_MS * NSEC_PER_MSEC)
		cpu_relax();
	chash_stripes_write_end(table_stripes, span);
	spin_unlock(&writer_lock);
	while (!kthread_should_stop())
		msleep(10);
	return 0;
}

static int stall_reader_fn(void *unused)
{
	struct stress_value v;

	while (!atomic_read(&stall_phase) && !kthread_should_stop())
		cpu_relax();
	atomic_set(&stall_reader_in, 1);
	stall_answer = chash_stripes_read(table_stripes, &table, stress_key(0), &v, NULL);
	if (stall_answer >= 0 && !stress_intact(&v, stress_key(0)))
		stall_answer = -EIO;
	while (!kthread_should_stop())
		msleep(10);
	return 0;
}

static int stall(unsigned int reader_cpu)
{
	struct task_struct *w, *r;

	r = kthread_create(stall_reader_fn, NULL, "zulchash_wait/%u", reader_cpu);
	if (IS_ERR(r))
		return PTR_ERR(r);
	w = kthread_create(stall_writer_fn, NULL, "zulchash_hold/%u", writer_cpu);
	if (IS_ERR(w)) {
		kthread_stop(r);
		return PTR_ERR(w);
	}
	kthread_bind(r, reader_cpu);
	kthread_bind(w, writer_cpu);
	wake_up_process(r);
	wake_up_process(w);
	/* Both under way; the writer's stop waits out its call, the reader's its answer. */
	msleep(1000);
	kthread_stop(w);
	kthread_stop(r);
	pr_info("zulchash stress: a reader held up %u ms by one writer call answered %d\n",
		STALL_MS, stall_answer);
	return stall_answer >= 0 ? 0 : -EINVAL;
}

/* After the threads: every key's answer agrees with the writer's record. */
static u64 final_errors(void)
{
	struct stress_value v;
	u64 errors = 0;
	u32 i;

	for (i = 0; i < ALL_KEYS; i++) {
		int32_t slot = chash_table_read(&table, stress_key(i), &v);

		if (versions[i])
			errors += slot < 0 || v.version != versions[i] ||
				  !stress_intact(&v, stress_key(i));
		else
			errors += slot != -EINVAL;
		errors += (chash_table_lookup(&table, stress_key(i), NULL) >= 0) != !!versions[i];
	}
	return errors;
}

static int __init zulchash_stress_init(void)
{
	u64 lookups = 0, torn = 0, false_misses = 0, backwards = 0, retries = 0, most = 0;
	u64 starved = 0, errors;
	unsigned int cpu, n = 0;
	bool fail;
	u32 i;
	int ret;

	if (num_online_cpus() < 2) {
		pr_err("zulchash stress: needs 2 online CPUs or more, has %u\n", num_online_cpus());
		return -ENODEV;
	}
	if ((clustered && (!stripes || broken)) || (no_ask && !clustered)) {
		pr_err("zulchash stress: clustered=1 needs stripes=1 (and no broken=1), no_ask=1 needs clustered=1\n");
		return -EINVAL;
	}
	if (clustered)
		cluster_keys_make();
	ret = chash_table_alloc(&table, STRESS_BITS, 8, sizeof(struct stress_value), GFP_KERNEL);
	if (ret)
		return ret;
	seqcount_spinlock_init(&table_seq, &writer_lock);
	table_stripes = kzalloc(chash_stripes_size(STRESS_BITS), GFP_KERNEL);
	if (!table_stripes) {
		chash_table_free(&table);
		return -ENOMEM;
	}
	chash_stripes_init(table_stripes, STRESS_BITS, &writer_lock);
	for (i = 0; i < STABLE_KEYS; i++) {
		struct stress_value v = stress_make(i, versions[i] = 1);

		if (__chash_table_copy_in(&table, stress_key(i), &v) != 0) {
			ret = -EINVAL;
			goto out;
		}
	}

	reader_count = num_online_cpus() - 1;
	readers = kcalloc(reader_count, sizeof(*readers), GFP_KERNEL);
	if (!readers) {
		ret = -ENOMEM;
		goto out;
	}
	hrtimer_init(&irq_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED_HARD);
	irq_timer.function = irq_read;

	/* The readers on the first CPUs, the writer on the last one. */
	for_each_online_cpu(cpu) {
		struct task_struct *t;

		if (n < reader_count)
			t = kthread_create(reader_fn, &readers[n], "zulchash_rd/%u", cpu);
		else
			t = kthread_create(writer_fn, NULL, "zulchash_wr/%u", cpu);
		if (IS_ERR(t)) {
			ret = PTR_ERR(t);
			break;
		}
		kthread_bind(t, cpu);
		if (n < reader_count) {
			readers[n].task = t;
		} else {
			writer_task = t;
			writer_cpu = cpu;
		}
		if (++n > reader_count)
			break;
	}
	if (!ret) {
		wake_up_process(writer_task);
		for (n = 0; n < reader_count; n++)
			wake_up_process(readers[n].task);
		msleep(seconds * 1000);
	}
	/* kthread_stop() on a thread that never ran: it exits unrun. */
	if (writer_task)
		kthread_stop(writer_task);
	for (n = 0; n < reader_count; n++)
		if (readers[n].task)
			kthread_stop(readers[n].task);
	if (ret)
		goto out;

	for (n = 0; n < reader_count; n++) {
		lookups += readers[n].lookups;
		torn += readers[n].torn;
		false_misses += readers[n].false_misses;
		backwards += readers[n].backwards;
		retries += readers[n].retries;
		most = max(most, readers[n].most);
		starved += readers[n].starved;
	}
	errors = writer_errors + final_errors();
	if (stripes && !broken && !clustered)
		errors += stall(cpumask_first(cpu_online_mask)) != 0;
	pr_info("zulchash stress: %s readers, %u s, %u readers: %llu lookups, %llu torn, "
		"%llu false misses, %llu backwards, %llu retries (%s, at most %llu for one lookup), "
		"%llu starved; writer on CPU %u: "
		"%llu ops, %llu errors; hard irq: %llu reads, %llu -EAGAIN, %llu found, %llu torn, "
		"%llu false misses, %llu elsewhere\n",
		no_ask ? "no-ask clustered striped" : clustered ? "clustered striped" :
		broken ? (stripes ? "unchecked striped" : "unchecked") : stripes ? "striped" : "seqcount",
		seconds, reader_count, lookups, torn,
		false_misses, backwards, retries, stripes ? "of all" : "of a quarter", most, starved,
		writer_cpu, writer_ops, errors, irq_calls,
		irq_eagain, irq_found, irq_torn, irq_false_misses, irq_elsewhere);
	fail = torn || false_misses || backwards || starved || errors || irq_torn ||
	       irq_false_misses || irq_elsewhere || !irq_eagain || !irq_found || !lookups;
	pr_info("zulchash stress: %s\n", fail ? "FAILED" : "passed");
	ret = fail ? -EINVAL : 0;
out:
	kfree(readers);
	kfree(table_stripes);
	chash_table_free(&table);
	return ret;
}

static void __exit zulchash_stress_exit(void)
{
}

module_init(zulchash_stress_init);
module_exit(zulchash_stress_exit);
MODULE_DESCRIPTION("zulchash readers beside a writer, stress test");
MODULE_LICENSE("GPL and additional rights");
