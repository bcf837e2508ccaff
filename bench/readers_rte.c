// DPDK's rte_hash for bench_readers.cpp (see readers_rte.h).
#define _GNU_SOURCE
#include "readers_rte.h"

#include <rte_eal.h>
#include <rte_errno.h>
#include <rte_hash.h>
#include <rte_hash_crc.h>
#include <rte_malloc.h>
#include <rte_pause.h>
#include <rte_rcu_qsbr.h>

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

/* Readers that may hold an id at once: more than the benchmark starts. */
#define READERS_RTE_MAX_READERS 64

struct readers_rte {
	struct rte_hash *h;
	struct rte_rcu_qsbr *qsbr;
	uint64_t ids; /* bit i: reader id i taken */
	uint64_t full_inserts; /* tries that found no free slot */
};

/* Users run the table on huge pages, which this machine does not reserve,
 * and the EAL's own memory with --no-huge is shared memory on plain pages.
 * So the tables live in a heap of the process's own anonymous memory,
 * advised for transparent huge pages as zulchash advises its own large
 * blocks: the largest table (2^22 entries) with its key store and free-slot
 * ring takes about 130 MiB. */
#define READERS_RTE_HEAP "readers"
#define READERS_RTE_HEAP_SIZE ((size_t)512 << 20)
static int heap_socket = SOCKET_ID_ANY;

static bool huge_heap_added(void)
{
	const size_t huge = RTE_PGSIZE_2M;
	char *raw = mmap(NULL, READERS_RTE_HEAP_SIZE + huge, PROT_READ | PROT_WRITE,
			 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (raw == MAP_FAILED)
		return false;
	char *mem = (char *)(((uintptr_t)raw + huge - 1) & ~(uintptr_t)(huge - 1));
	madvise(mem, READERS_RTE_HEAP_SIZE, MADV_HUGEPAGE);
	if (rte_malloc_heap_create(READERS_RTE_HEAP) != 0 ||
	    rte_malloc_heap_memory_add(READERS_RTE_HEAP, mem, READERS_RTE_HEAP_SIZE, NULL, 0, huge) != 0)
		return false;
	heap_socket = rte_malloc_heap_get_socket(READERS_RTE_HEAP);
	return heap_socket >= 0;
}

/* The environment as this benchmark needs it: no huge pages, devices or
 * shared files, and one lcore, the main one, mapped to every CPU the
 * process may use, so that the EAL neither pins the calling thread nor
 * starts worker threads beside the benchmark's own.  Its own memory holds
 * what the library allocates on no particular socket: the defer queue of
 * removed entries, up to 128 MiB for 2^22 entries. */
static bool eal_started(void)
{
	static int state; /* 0: not tried, 1: running, -1: failed */
	if (state)
		return state > 0;
	cpu_set_t set;
	char lcores[8 + 8 * CPU_SETSIZE] = "0@(";
	size_t len = strlen(lcores);
	if (sched_getaffinity(0, sizeof set, &set) == 0)
		for (int c = 0; c < CPU_SETSIZE; c++)
			if (CPU_ISSET(c, &set))
				len += (size_t)snprintf(lcores + len, sizeof lcores - len, "%s%d",
							lcores[len - 1] == '(' ? "" : ",", c);
	snprintf(lcores + len, sizeof lcores - len, ")");
	char *argv[] = {"zulchash_bench_readers", "--no-huge", "--no-pci", "--no-shconf",
			"--no-telemetry", "--log-level=4", "-m", "512", "--lcores", lcores, NULL};
	const int argc = (int)(sizeof argv / sizeof argv[0]) - 1;
	if (rte_eal_init(argc, argv) < 0) {
		fprintf(stderr, "rte_hash: the EAL did not start: %s\n", rte_strerror(rte_errno));
		state = -1;
		return false;
	}
	if (!huge_heap_added()) {
		fprintf(stderr, "rte_hash: no heap for the tables: %s\n", rte_strerror(rte_errno));
		state = -1;
		return false;
	}
	state = 1;
	return true;
}

struct readers_rte *readers_rte_new(unsigned bits)
{
	if (!eal_started())
		return NULL;
	struct readers_rte *t = calloc(1, sizeof *t);
	if (!t)
		return NULL;
	char name[RTE_HASH_NAMESIZE];
	snprintf(name, sizeof name, "readers_%u", bits);
	const struct rte_hash_parameters params = {
		.name = name,
		.entries = UINT32_C(1) << bits,
		.key_len = sizeof(uint64_t),
		.hash_func = rte_hash_crc,
		.socket_id = heap_socket,
		.extra_flag = RTE_HASH_EXTRA_FLAGS_RW_CONCURRENCY_LF,
	};
	t->h = rte_hash_create(&params);
	const size_t qsbr_size = rte_rcu_qsbr_get_memsize(READERS_RTE_MAX_READERS);
	t->qsbr = rte_zmalloc_socket(NULL, qsbr_size, RTE_CACHE_LINE_SIZE, heap_socket);
	struct rte_hash_rcu_config rcu = {.v = t->qsbr, .mode = RTE_HASH_QSBR_MODE_DQ};
	if (!t->h || !t->qsbr || rte_rcu_qsbr_init(t->qsbr, READERS_RTE_MAX_READERS) != 0 ||
	    rte_hash_rcu_qsbr_add(t->h, &rcu) != 0) {
		fprintf(stderr, "rte_hash: no table of 2^%u entries: %s\n", bits, rte_strerror(rte_errno));
		readers_rte_free(t);
		return NULL;
	}
	return t;
}

void readers_rte_free(struct readers_rte *t)
{
	rte_hash_free(t->h); /* its defer queue too */
	rte_free(t->qsbr);
	free(t);
}

int readers_rte_register(struct readers_rte *t)
{
	uint64_t ids = __atomic_load_n(&t->ids, __ATOMIC_RELAXED);
	for (;;) {
		if (ids == ~UINT64_C(0))
			return -1;
		const int id = __builtin_ctzll(~ids);
		if (__atomic_compare_exchange_n(&t->ids, &ids, ids | UINT64_C(1) << id, false,
						__ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
			rte_rcu_qsbr_thread_register(t->qsbr, (unsigned)id);
			rte_rcu_qsbr_thread_online(t->qsbr, (unsigned)id);
			return id;
		}
	}
}

void readers_rte_unregister(struct readers_rte *t, int id)
{
	if (id < 0)
		return;
	rte_rcu_qsbr_thread_offline(t->qsbr, (unsigned)id);
	rte_rcu_qsbr_thread_unregister(t->qsbr, (unsigned)id);
	__atomic_fetch_and(&t->ids, ~(UINT64_C(1) << id), __ATOMIC_RELEASE);
}

void readers_rte_quiescent(struct readers_rte *t, int id)
{
	rte_rcu_qsbr_quiescent(t->qsbr, (unsigned)id);
}

bool readers_rte_find(const struct readers_rte *t, uint64_t key, uint64_t *value)
{
	void *data;
	if (rte_hash_lookup_data(t->h, &key, &data) < 0)
		return false;
	*value = (uint64_t)(uintptr_t)data;
	return true;
}

void readers_rte_insert(struct readers_rte *t, uint64_t key, uint64_t value)
{
	/* -ENOSPC: every free slot is in the defer queue, waiting for a reader
	 * to pass a quiescent state; each try reclaims what it can. */
	int ret;
	while ((ret = rte_hash_add_key_data(t->h, &key, (void *)(uintptr_t)value)) == -ENOSPC) {
		t->full_inserts++;
		rte_pause();
	}
	if (ret != 0) {
		fprintf(stderr, "rte_hash: insert failed: %s\n", rte_strerror(-ret));
		abort();
	}
}

void readers_rte_erase(struct readers_rte *t, uint64_t key)
{
	rte_hash_del_key(t->h, &key);
}

uint64_t readers_rte_full_inserts(const struct readers_rte *t)
{
	return t->full_inserts;
}
