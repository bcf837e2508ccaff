// A chained hash table the way kernel code builds one with hashtable.h,
// written here for the benchmark (valid C11 and C++):
// - a fixed array of 2^bits list heads, each one pointer wide; the count of
//   heads never changes, so the load factor is entries per head;
// - intrusive nodes: the user's object embeds a node of two pointers (next,
//   and the address of the pointer that points at this node, so a node
//   unlinks itself without knowing its head or walking its chain);
// - new nodes go to the front of their chain;
// - the head is picked by the top `bits` bits of key times the golden-ratio
//   constant (32-bit multiply for keys up to 4 bytes, 64-bit otherwise).
// The table allocates nothing: callers own the objects that embed the nodes
// (the benchmark takes them from a preallocated pool, c_peers.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct hl_node {
	struct hl_node *next;
	struct hl_node **pprev;
};

struct hl_head {
	struct hl_node *first;
};

// The golden ratio as a fraction of 2^32 and 2^64 (rounded to odd).
#define HL_GOLDEN_RATIO_32 0x61C88647u
#define HL_GOLDEN_RATIO_64 0x61C8864680B583EBull

static inline uint32_t hl_hash_32(uint32_t val, unsigned int bits)
{
	return (uint32_t)(val * HL_GOLDEN_RATIO_32) >> (32 - bits);
}

static inline uint32_t hl_hash_64(uint64_t val, unsigned int bits)
{
	return (uint32_t)((val * HL_GOLDEN_RATIO_64) >> (64 - bits));
}

// The smallest hash that fits the key: what kernel users get for a u32 or
// a u64 key.
#define hl_hash_min(key, bits) \
	(sizeof(key) <= 4 ? hl_hash_32((uint32_t)(key), (bits)) : hl_hash_64((uint64_t)(key), (bits)))

static inline void hl_add_head(struct hl_node *n, struct hl_head *h)
{
	struct hl_node *first = h->first;

	n->next = first;
	if (first)
		first->pprev = &n->next;
	h->first = n;
	n->pprev = &h->first;
}

// Unlinks a node and marks it unhashed (pprev NULL), as a delete that
// leaves the node reusable.
static inline void hl_del_init(struct hl_node *n)
{
	struct hl_node *next = n->next;

	*n->pprev = next;
	if (next)
		next->pprev = n->pprev;
	n->next = NULL;
	n->pprev = NULL;
}

#define hl_container_of(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))

// Adds the object embedding `node` under `key` to a table of 2^bits heads.
#define hl_hash_add(heads, bits, node, key) hl_add_head((node), &(heads)[hl_hash_min((key), (bits))])

#define hl_hash_del(node) hl_del_init(node)

// Iterates `obj` (a pointer to the embedding type) over every object in the
// chain that `key` hashes to; the caller compares keys.
#define hl_hash_for_each_possible(heads, bits, obj, type, member, key)                             \
	for (struct hl_node *hl_pos_ = (heads)[hl_hash_min((key), (bits))].first;                 \
	     hl_pos_ && ((obj) = hl_container_of(hl_pos_, type, member), 1); hl_pos_ = hl_pos_->next)
