// Concurrency Kit's ck_ht behind a small C interface for bench_readers.cpp:
// ck's headers are C only (they convert void * implicitly), so the table
// lives in readers_ck.c and C++ calls in.  One writer at a time and any
// number of readers, as ck_ht's single-producer, multi-consumer contract
// allows.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct readers_ck;
struct ck_epoch_record;

/* A DIRECT-mode table sized for capacity entries; NULL if out of memory.
 * Keys are neither 0 nor UINT64_MAX (ck_ht reserves them). */
struct readers_ck *readers_ck_new(uint64_t capacity);
/* Every thread that used the table has unregistered. */
void readers_ck_free(struct readers_ck *t);

/* A thread's epoch record: each reader and the writer hold their own while
 * they use the table, and give it back when they stop. */
struct ck_epoch_record *readers_ck_register(struct readers_ck *t);
void readers_ck_unregister(struct readers_ck *t, struct ck_epoch_record *r);

/* A lookup inside an epoch section, so that a map the writer replaces
 * (ck_ht grows and collects by copying) is not freed under it. */
bool readers_ck_find(struct readers_ck *t, struct ck_epoch_record *r, uint64_t key,
		     uint64_t *value);

/* Writer calls: r is the writer's record, which retired maps are deferred
 * on and which polls the epoch now and then to free them. */
void readers_ck_insert(struct readers_ck *t, struct ck_epoch_record *r, uint64_t key,
		       uint64_t value);
void readers_ck_erase(struct readers_ck *t, struct ck_epoch_record *r, uint64_t key);

#ifdef __cplusplus
}
#endif
