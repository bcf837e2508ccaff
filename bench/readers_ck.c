// ck_ht as its manual pages use it: CK_HT_MODE_DIRECT with 64-bit keys and
// values and ck's own hash, CK_HT_WORKLOAD_DELETE for a workload that
// removes as often as it inserts, readers in ck_epoch sections, and the
// allocator's deferred frees (a map retired while readers may still be
// walking it) run through ck_epoch_call once a grace period has passed.
#include "readers_ck.h"

#include <ck_epoch.h>
#include <ck_ht.h>

#include <stddef.h>
#include <stdlib.h>

struct readers_ck {
	ck_ht_t ht;
	ck_epoch_t epoch;
	unsigned long writes; /* since the writer last polled the epoch */
};

/* Each block carries the epoch entry its deferred free needs, in front. */
struct block {
	ck_epoch_entry_t entry;
	size_t size;
} __attribute__((aligned(16)));

CK_EPOCH_CONTAINER(struct block, entry, block_of)

/* readers_ck_free() pops records off the epoch's list as list entries. */
_Static_assert(offsetof(ck_epoch_record_t, record_next) == 0, "a record is its list entry");

/* The allocator's callbacks take no context: the table being written, one
 * at a time in this program, and its writer's record. */
static ck_epoch_record_t *deferring;

static void *block_malloc(size_t size)
{
	struct block *b = malloc(sizeof *b + size);

	if (b == NULL)
		return NULL;
	b->size = size;
	return b + 1;
}

static void block_release(ck_epoch_entry_t *e)
{
	free(block_of(e));
}

static void block_free(void *p, size_t size, bool defer)
{
	struct block *b = (struct block *)p - 1;

	(void)size;
	if (p == NULL)
		return;
	/* Without a writer's record there are no readers yet (the fill). */
	if (defer && deferring != NULL)
		ck_epoch_call(deferring, &b->entry, block_release);
	else
		free(b);
}

static void *block_realloc(void *p, size_t old_size, size_t new_size, bool defer)
{
	void *q = block_malloc(new_size);

	if (q == NULL)
		return NULL;
	if (p != NULL) {
		__builtin_memcpy(q, p, old_size < new_size ? old_size : new_size);
		block_free(p, old_size, defer);
	}
	return q;
}

static struct ck_malloc allocator = {
	.malloc = block_malloc, .realloc = block_realloc, .free = block_free,
};

struct readers_ck *readers_ck_new(uint64_t capacity)
{
	struct readers_ck *t = calloc(1, sizeof *t);

	if (t == NULL)
		return NULL;
	ck_epoch_init(&t->epoch);
	if (!ck_ht_init(&t->ht, CK_HT_MODE_DIRECT | CK_HT_WORKLOAD_DELETE, NULL, &allocator,
			capacity, 0x5eedu)) {
		free(t);
		return NULL;
	}
	return t;
}

void readers_ck_free(struct readers_ck *t)
{
	ck_epoch_record_t *r = readers_ck_register(t);

	/* Whatever is still deferred is freed now that nobody reads. */
	ck_epoch_barrier(r);
	ck_ht_destroy(&t->ht);
	readers_ck_unregister(t, r);
	/* The records belong to the epoch for its lifetime; it ends here.
	 * Each is unlinked before it is freed: the list runs through them. */
	while ((r = (ck_epoch_record_t *)ck_stack_pop_upmc(&t->epoch.records)) != NULL)
		free(r);
	free(t);
}

ck_epoch_record_t *readers_ck_register(struct readers_ck *t)
{
	/* Records of threads that stopped are reused, so the epoch's scans
	 * stay as long as the threads alive. */
	ck_epoch_record_t *r = ck_epoch_recycle(&t->epoch, NULL);

	if (r != NULL)
		return r;
	r = aligned_alloc(CK_MD_CACHELINE, (sizeof *r + CK_MD_CACHELINE - 1) & ~(size_t)(CK_MD_CACHELINE - 1));
	if (r == NULL)
		abort();
	ck_epoch_register(&t->epoch, r, NULL);
	return r;
}

void readers_ck_unregister(struct readers_ck *t, ck_epoch_record_t *r)
{
	if (deferring == r) {
		ck_epoch_barrier(r);
		deferring = NULL;
	}
	(void)t;
	ck_epoch_unregister(r);
}

bool readers_ck_find(struct readers_ck *t, ck_epoch_record_t *r, uint64_t key, uint64_t *value)
{
	ck_ht_entry_t entry;
	ck_ht_hash_t h;
	bool found;

	ck_epoch_begin(r, NULL);
	ck_ht_hash_direct(&h, &t->ht, (uintptr_t)key);
	ck_ht_entry_key_set_direct(&entry, (uintptr_t)key);
	found = ck_ht_get_spmc(&t->ht, h, &entry);
	ck_epoch_end(r, NULL);
	if (found)
		*value = ck_ht_entry_value_direct(&entry);
	return found;
}

static void wrote(struct readers_ck *t, ck_epoch_record_t *r)
{
	deferring = r;
	/* Retired maps are rare (growth, collection); polling every write
	 * would cost a scan of all records each time. */
	if (++t->writes >= 1024) {
		t->writes = 0;
		if (r->n_pending != 0)
			ck_epoch_poll(r);
	}
}

void readers_ck_insert(struct readers_ck *t, ck_epoch_record_t *r, uint64_t key, uint64_t value)
{
	ck_ht_entry_t entry;
	ck_ht_hash_t h;

	deferring = r;
	ck_ht_hash_direct(&h, &t->ht, (uintptr_t)key);
	ck_ht_entry_set_direct(&entry, h, (uintptr_t)key, (uintptr_t)value);
	if (!ck_ht_put_spmc(&t->ht, h, &entry))
		abort(); /* present already, or out of memory: the benchmark is wrong */
	wrote(t, r);
}

void readers_ck_erase(struct readers_ck *t, ck_epoch_record_t *r, uint64_t key)
{
	ck_ht_entry_t entry;
	ck_ht_hash_t h;

	deferring = r;
	ck_ht_hash_direct(&h, &t->ht, (uintptr_t)key);
	ck_ht_entry_key_set_direct(&entry, (uintptr_t)key);
	ck_ht_remove_spmc(&t->ht, h, &entry);
	wrote(t, r);
}
