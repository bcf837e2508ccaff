// DPDK's rte_hash behind a small C interface for bench_readers.cpp: DPDK's
// headers want its own compile flags (pkg-config's, which raise the
// instruction set), so the table lives in readers_rte.c, built with them,
// and the benchmark's own code keeps its baseline build.
//
// Configured as lock-free readers beside one writer are run with it:
// RTE_HASH_EXTRA_FLAGS_RW_CONCURRENCY_LF and no multi-writer flag (the one
// writer takes no lock), the CRC32 hash, the 8-byte value stored in the
// entry's data pointer itself, and the library's own RCU QSBR defer queue
// handing a removed key's slot back once every reader has reported a
// quiescent state since the removal.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct readers_rte;

/* A table of 2^bits entries; NULL, with the reason on stderr, if DPDK's
 * environment or the table cannot be made.  The environment is started on
 * the first call, once for the process. */
struct readers_rte *readers_rte_new(unsigned bits);
/* Every thread that used the table has stopped. */
void readers_rte_free(struct readers_rte *t);

/* A reader thread's QSBR id, online until it is given back; -1 if every id
 * is taken.  A reader reports a quiescent state now and then between
 * lookups (readers_rte_quiescent), as a packet loop does once a burst. */
int readers_rte_register(struct readers_rte *t);
void readers_rte_unregister(struct readers_rte *t, int id);
void readers_rte_quiescent(struct readers_rte *t, int id);

bool readers_rte_find(const struct readers_rte *t, uint64_t key, uint64_t *value);

/* Writer calls, one writer thread at a time.  An insert that finds every
 * free slot still in the defer queue (a reader has not yet passed a
 * quiescent state since their removal) tries again until one comes back;
 * readers_rte_full_inserts counts those tries.  Any other failure aborts. */
void readers_rte_insert(struct readers_rte *t, uint64_t key, uint64_t value);
void readers_rte_erase(struct readers_rte *t, uint64_t key);
uint64_t readers_rte_full_inserts(const struct readers_rte *t);

#ifdef __cplusplus
}
#endif
