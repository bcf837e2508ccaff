// The tables C and kernel programmers pick instead of zulchash, behind the
// same interface as the maps in maps.h: uthash, GLib's GHashTable, Judy
// arrays and a kernel-style chained table (hlist_table.h).  Each is used the
// way its documentation shows, with its default hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace bench {
inline size_t allocated_bytes; // bytes every map allocates, for memory per slot
inline void *counted_malloc(size_t n)
{
	allocated_bytes += n;
	return malloc(n);
}
inline void counted_free(void *p, size_t n)
{
	allocated_bytes -= n;
	free(p);
}
} // namespace bench

// uthash's bucket arrays and table records, counted.
#define uthash_malloc(sz) ::bench::counted_malloc(sz)
#define uthash_free(ptr, sz) ::bench::counted_free((ptr), (sz))
#include <uthash.h>

#include <Judy.h>
#include <glib.h>
#include <malloc.h>

#include "hlist_table.h"

namespace bench {

// The objects of the intrusive tables (uthash, kernel-style) come from one
// preallocated pool of as many objects as the table will hold, with a free
// list for churn: kernel users embed the node in objects they already own
// (a slab cache, an array), so no allocator is timed on their behalf.  A
// free object holds the free list's link in its first bytes, as a slab's
// free objects do.
template <typename Obj>
struct Pool {
	static_assert(sizeof(Obj) >= sizeof(Obj *), "room for the free list's link");
	Obj *objs;
	Obj *free_list = nullptr;
	size_t used = 0, count;
	explicit Pool(size_t n) : count(n ? n : 1)
	{
		objs = static_cast<Obj *>(counted_malloc(count * sizeof(Obj)));
		if (!objs)
			abort();
	}
	~Pool() { counted_free(objs, count * sizeof(Obj)); }
	Pool(const Pool &) = delete;
	Pool &operator=(const Pool &) = delete;
	Obj *get()
	{
		if (free_list) {
			Obj *o = free_list;
			memcpy(&free_list, static_cast<void *>(o), sizeof(free_list));
			return o;
		}
		if (used == count)
			abort();
		return &objs[used++];
	}
	void put(Obj *o)
	{
		memcpy(static_cast<void *>(o), &free_list, sizeof(free_list));
		free_list = o;
	}
};

// Kernel-style: 2^bits heads for a capacity of 2^bits (the same count as
// zulchash's slots), so the load is entries per head.  Insert looks the key
// up first and assigns or adds, as a caller of hash_add() would.
template <typename Key, bool IsSet>
struct HlistObj {
	struct hl_node node;
	Key key;
	uint64_t value;
};
template <typename Key>
struct HlistObj<Key, true> {
	struct hl_node node;
	Key key;
};

template <typename Key, bool IsSet>
struct HlistTable {
	using Obj = HlistObj<Key, IsSet>;
	struct hl_head *heads;
	unsigned int bits;
	Pool<Obj> pool;
	HlistTable(uint8_t b, size_t entries) : bits(b), pool(entries)
	{
		heads = static_cast<struct hl_head *>(counted_malloc(sizeof(*heads) << bits));
		if (!heads)
			abort();
		for (size_t i = 0; i < size_t(1) << bits; i++)
			heads[i].first = nullptr;
	}
	~HlistTable() { counted_free(heads, sizeof(*heads) << bits); }
	size_t slots() const { return size_t(1) << bits; }
	Obj *lookup(Key k)
	{
		Obj *o;
		hl_hash_for_each_possible(heads, bits, o, Obj, node, k)
			if (o->key == k)
				return o;
		return nullptr;
	}
	void insert(Key k, uint64_t v)
	{
		Obj *o = lookup(k);
		if (!o) {
			o = pool.get();
			o->key = k;
			hl_hash_add(heads, bits, &o->node, k);
		}
		if constexpr (!IsSet)
			o->value = v;
	}
	bool find(Key k, uint64_t &sum)
	{
		const Obj *o = lookup(k);
		if (!o)
			return false;
		if constexpr (!IsSet)
			sum += o->value;
		return true;
	}
	void erase(Key k)
	{
		if (Obj *o = lookup(k)) {
			hl_hash_del(&o->node);
			pool.put(o);
		}
	}
};

// uthash with its default (Jenkins) hash over the key's bytes; it starts
// with 32 buckets and doubles them as chains grow (no way to reserve), so
// the insert workload includes its growth.
template <typename Key, bool IsSet>
struct UthashObj {
	Key key;
	uint64_t value;
	UT_hash_handle hh;
};
template <typename Key>
struct UthashObj<Key, true> {
	Key key;
	UT_hash_handle hh;
};

template <typename Key, bool IsSet>
struct UthashTable {
	using Obj = UthashObj<Key, IsSet>;
	Obj *head = nullptr;
	Pool<Obj> pool;
	UthashTable(uint8_t, size_t entries) : pool(entries) {}
	~UthashTable() { HASH_CLEAR(hh, head); }
	size_t slots() const { return head ? head->hh.tbl->num_buckets : 0; }
	Obj *lookup(Key k)
	{
		Obj *o;
		HASH_FIND(hh, head, &k, sizeof(k), o);
		return o;
	}
	void insert(Key k, uint64_t v)
	{
		Obj *o = lookup(k);
		if (!o) {
			o = pool.get();
			o->key = k;
			HASH_ADD(hh, head, key, sizeof(k), o);
		}
		if constexpr (!IsSet)
			o->value = v;
	}
	bool find(Key k, uint64_t &sum)
	{
		const Obj *o = lookup(k);
		if (!o)
			return false;
		if constexpr (!IsSet)
			sum += o->value;
		return true;
	}
	void erase(Key k)
	{
		if (Obj *o = lookup(k)) {
			HASH_DELETE(hh, head, o);
			pool.put(o);
		}
	}
};

// Bytes malloc has handed out, for the tables that allocate with it
// directly (GLib): in-use chunks plus mmap'ed blocks.
inline size_t malloc_in_use()
{
	const struct mallinfo2 m = mallinfo2();
	return m.uordblks + m.hblkhd;
}

// GHashTable with integer keys stored in the key pointer itself
// (g_direct_hash; GUINT_TO_POINTER / GSIZE_TO_POINTER), the usual idiom
// that allocates nothing per entry; the 8-byte value likewise.  A set uses
// g_hash_table_add(), which keeps no value array.  It grows as it fills (no
// way to reserve).  g_direct_hash hashes the low 32 bits of an 8-byte key.
template <typename Key, bool IsSet>
struct GlibTable {
	static constexpr bool counts_malloc = true;
	GHashTable *t;
	GlibTable(uint8_t, size_t) : t(g_hash_table_new(g_direct_hash, g_direct_equal)) {}
	~GlibTable() { g_hash_table_destroy(t); }
	GlibTable(const GlibTable &) = delete;
	GlibTable &operator=(const GlibTable &) = delete;
	size_t slots() const { return 0; } // not exposed
	static gpointer ptr(uint64_t x) { return reinterpret_cast<gpointer>(static_cast<uintptr_t>(x)); }
	void insert(Key k, uint64_t v)
	{
		if constexpr (IsSet)
			g_hash_table_add(t, ptr(k));
		else
			g_hash_table_insert(t, ptr(k), ptr(v));
	}
	bool find(Key k, uint64_t &sum)
	{
		if constexpr (IsSet) {
			return g_hash_table_contains(t, ptr(k));
		} else {
			gpointer v;
			if (!g_hash_table_lookup_extended(t, ptr(k), nullptr, &v))
				return false;
			sum += uint64_t(reinterpret_cast<uintptr_t>(v));
			return true;
		}
	}
	void erase(Key k) { g_hash_table_remove(t, ptr(k)); }
};

// Judy: JudyL (word to word) for the map, Judy1 (a bit per word) for the
// set, the two kinds Judy offers for these shapes.  Memory is Judy's own
// count (JudyLMemUsed / Judy1MemUsed).
template <typename Key, bool IsSet>
struct JudyTable {
	Pvoid_t a = nullptr;
	JudyTable(uint8_t, size_t) {}
	~JudyTable()
	{
		if constexpr (IsSet)
			Judy1FreeArray(&a, nullptr);
		else
			JudyLFreeArray(&a, nullptr);
	}
	JudyTable(const JudyTable &) = delete;
	JudyTable &operator=(const JudyTable &) = delete;
	size_t slots() const { return 0; } // a tree: no slots
	size_t bytes() const { return IsSet ? Judy1MemUsed(a) : JudyLMemUsed(a); }
	void insert(Key k, uint64_t v)
	{
		if constexpr (IsSet) {
			Judy1Set(&a, Word_t(k), nullptr);
		} else {
			// The value slot is a word, typed void *.
			PPvoid_t p = JudyLIns(&a, Word_t(k), nullptr);
			if (p == nullptr || p == PPJERR)
				abort();
			*p = reinterpret_cast<void *>(uintptr_t(v));
		}
	}
	bool find(Key k, uint64_t &sum)
	{
		if constexpr (IsSet) {
			return Judy1Test(a, Word_t(k), nullptr) == 1;
		} else {
			const PPvoid_t p = JudyLGet(a, Word_t(k), nullptr);
			if (!p)
				return false;
			sum += uint64_t(reinterpret_cast<uintptr_t>(*p));
			return true;
		}
	}
	void erase(Key k)
	{
		if constexpr (IsSet)
			Judy1Unset(&a, Word_t(k), nullptr);
		else
			JudyLDel(&a, Word_t(k), nullptr);
	}
};

// The four, in two shapes each (as Peer in maps.h).
struct Uthash {
	static constexpr const char *name = "uthash";
	using Map = UthashTable<uint64_t, false>;
	using Set = UthashTable<uint32_t, true>;
};
struct Glib {
	static constexpr const char *name = "GHashTable";
	using Map = GlibTable<uint64_t, false>;
	using Set = GlibTable<uint32_t, true>;
};
struct Judy {
	static constexpr const char *name = "Judy";
	using Map = JudyTable<uint64_t, false>;
	using Set = JudyTable<uint32_t, true>;
};
struct KernelHlist {
	static constexpr const char *name = "kernel-hlist";
	using Map = HlistTable<uint64_t, false>;
	using Set = HlistTable<uint32_t, true>;
};

} // namespace bench
