// SPDX-License-Identifier: GPL-2.0 OR MIT
//
// The closed hash table: storage, relocation, probe, copy in and out.
//
// Freestanding C++: it is compiled both into the userspace libraries and into
// the kernel module, so it uses no library beyond <stddef.h>/<stdint.h>, no
// exceptions, RTTI, static constructors or floating point, and reaches every
// kernel service through lib/services.h.
//
// The slot-level work is written once, as templates over the key type and
// the value size.  Value sizes 0, 4 and 8 get their own instantiations so
// the common tables copy values with fixed-size moves and test no width per
// slot; any other value size takes the runtime-sized instantiation.  All of
// them produce exactly the same slot states.

#include "services.h"

#include <linux/chash.h>

#include "chash_internal.h"

#define CHASH_EXPORT __attribute__((visibility("default")))

namespace {

static_assert(sizeof(size_t) == 8, "64-bit targets only");

constexpr uint32_t kAnyValueSize = ~0u;

// Typed access to one table's keys and values.  Every access to a key or a
// value proves its slot index first, like the header's slot operations.
template <typename Key, uint32_t FixedValueSize>
struct Slots {
	static_assert(sizeof(Key) == 4 || sizeof(Key) == 8, "key width");

	chash_table *table;

	uint32_t value_size() const
	{
		return FixedValueSize == kAnyValueSize ? table->value_size
						       : FixedValueSize;
	}

	Key *keys() const
	{
		if constexpr (sizeof(Key) == 4)
			return table->keys.u32;
		else
			return table->keys.u64;
	}

	uint64_t key(const chash_iter &it) const
	{
		chash_iter_check(&it);
		return keys()[it.slot];
	}

	void set_key(const chash_iter &it, uint64_t key) const
	{
		chash_iter_check(&it);
		keys()[it.slot] = static_cast<Key>(key);
	}

	uint8_t *value(const chash_iter &it) const
	{
		chash_iter_check(&it);
		return raw_value(uint32_t(it.slot));
	}

	// For a slot index already proven to lie in the table.
	uint8_t *raw_value(uint32_t slot) const
	{
		return table->values + size_t(slot) * value_size();
	}

	// Same result as chash_table_hash() with the width known.  Shifting
	// the product right by one first lets bits == 0 come out as 0 without
	// a branch: (h >> 1) >> (width - 1 - bits) == h >> (width - bits).
	uint32_t home(uint64_t key) const
	{
		if constexpr (sizeof(Key) == 4) {
			uint32_t h = uint32_t(key) * CHASH_GOLDEN_RATIO_32;
			return (h >> 1) >> (31 - table->bits);
		} else {
			uint64_t h = key * CHASH_GOLDEN_RATIO_64;
			return uint32_t((h >> 1) >> (63 - table->bits));
		}
	}

	// Copies one value; does nothing for a table of keys only.
	void copy_value(void *dst, const void *src) const
	{
		if constexpr (FixedValueSize == 0) {
			return;
		} else if constexpr (FixedValueSize != kAnyValueSize) {
			chash_memcpy(dst, src, FixedValueSize);
		} else {
			if (table->value_size != 0)
				chash_memcpy(dst, src, table->value_size);
		}
	}
};

// Runs fn(Slots<Key, value size>{table}) for the table's geometry.
template <typename Key, typename Fn>
auto with_value_size(chash_table *table, Fn fn)
{
	switch (table->value_size) {
	case 0:
		return fn(Slots<Key, 0>{table});
	case 4:
		return fn(Slots<Key, 4>{table});
	case 8:
		return fn(Slots<Key, 8>{table});
	default:
		return fn(Slots<Key, kAnyValueSize>{table});
	}
}

template <typename Fn>
auto with_geometry(chash_table *table, Fn fn)
{
	if (table->key_size == 4)
		return with_value_size<uint32_t>(table, fn);
	CHASH_BUG_ON(table->key_size != 8);
	return with_value_size<uint64_t>(table, fn);
}

bool same_slot(const chash_iter &a, const chash_iter &b)
{
	return a.table == b.table && a.slot == b.slot;
}

// Moves the live entry at src to dst; src becomes a tombstone that keeps
// its key and value bytes.  dst's previous state is not looked at: the
// probe only moves entries into slots that are not live.
template <typename S>
void relocate(S s, const chash_iter &dst, const chash_iter &src)
{
	CHASH_BUG_ON(same_slot(dst, src));
	CHASH_BUG_ON(dst.table->key_size != src.table->key_size);
	CHASH_BUG_ON(dst.table->value_size != src.table->value_size);

	S d{dst.table};
	d.set_key(dst, s.key(src));
	if (s.value_size() != 0)
		s.copy_value(d.value(dst), s.value(src));
	chash_iter_set_valid(&dst);
	chash_iter_set_invalid(&src);
}

// Distance from slot `from` forward to slot `to`.
uint32_t distance(const chash_table *table, uint32_t from, uint32_t to)
{
	return (to - from) & table->size_mask;
}

// A live entry at cur met after first_tomb: move it back, either into
// first_tomb (if its walk from home passes first_tomb before cur) or into
// the first non-live slot between its home and cur.  Keeps the invariant
// that every slot from an entry's home up to the entry is occupied.
template <typename S>
void relocate_step(S s, const chash_iter &cur, int32_t &first_tomb)
{
	chash_table *table = cur.table;
	uint32_t home = s.home(s.key(cur));
	uint32_t base = uint32_t(first_tomb) + 1;

	if (distance(table, base, home) > distance(table, base, uint32_t(cur.slot))) {
		chash_iter dst = chash_iter_init(table, first_tomb);
		relocate(s, dst, cur);
		// The next non-live slot; cur itself at the latest.
		do
			chash_iter_advance(&dst);
		while (chash_iter_is_valid(&dst));
		first_tomb = dst.slot;
	} else if (home != uint32_t(cur.slot)) {
		for (chash_iter it = chash_iter_init(table, int32_t(home));
		     it.slot != cur.slot; chash_iter_advance(&it)) {
			if (!chash_iter_is_valid(&it)) {
				relocate(s, it, cur);
				break;
			}
		}
	}
}

// The probe.  iter starts on key's home slot.  Returns 0 with iter on the
// entry, or -EINVAL with iter on the slot where key would go: the first
// tombstone met (unless for_removal), else the empty slot that ended the
// walk, else -1 when every slot is live.
template <typename S>
int32_t find(S s, chash_iter *iter, uint64_t key, bool for_removal)
{
	chash_table *table = iter->table;
	// first_avail: -1 unset, -2 disabled, else the reserved tombstone.
	int32_t first_avail = for_removal ? -2 : -1;
	// first_tomb: -1 unset, else where passing entries are moved back to.
	int32_t first_tomb = -1;
	const int32_t start = iter->slot;

	for (;;) {
		if (chash_iter_is_valid(iter)) {
			if (s.key(*iter) == key) {
				if (first_avail >= 0) {
					chash_iter dst = chash_iter_init(table, first_avail);
					relocate(s, dst, *iter);
					*iter = dst;
				}
				return 0;
			}
			if (first_tomb >= 0)
				relocate_step(s, *iter, first_tomb);
		} else if (chash_iter_is_empty(iter)) {
			if (first_tomb >= 0) {
				for (chash_iter it = chash_iter_init(table, first_tomb);
				     it.slot != iter->slot; chash_iter_advance(&it))
					if (!chash_iter_is_valid(&it))
						chash_iter_set_empty(&it);
			}
			if (first_avail >= 0)
				chash_iter_set(iter, first_avail);
			return -CHASH_EINVAL;
		} else if (first_avail == -1) {
			first_avail = iter->slot;
		} else if (first_tomb < 0) {
			first_tomb = iter->slot;
		}

		chash_iter_advance(iter);
		if (iter->slot == start) {
			// Every slot is occupied: no tombstone is cleared.
			chash_iter_set(iter, first_avail >= 0 ? first_avail : -1);
			return -CHASH_EINVAL;
		}
	}
}

// The read-only fast path.  Until a probe meets its first tombstone it
// neither reserves a slot nor relocates anything, so a walk over live slots
// that ends at the key, at an empty slot or back at its start changes
// nothing, and its outcome can be read off the bitmaps a word at a time:
// the live slots from the current one are the low run of ones in the valid
// word shifted down to it.  Meeting a tombstone, the caller runs the full
// probe from the home slot instead; nothing has been written by then.
enum class Scan { found, empty, full, tombstone };

struct ScanResult {
	Scan outcome;
	int32_t slot; // the entry (found) or the empty slot (empty)
};

template <typename S>
inline __attribute__((always_inline)) ScanResult scan(S s, uint32_t home, uint64_t key)
{
	const chash_table *table = s.table;
	const uint64_t slots = uint64_t(table->size_mask) + 1;
	const auto *keys = s.keys();
	uint32_t pos = home;
	uint64_t left = slots; // slots not yet looked at

	for (;;) {
		const uint32_t word = pos >> 6, bit = pos & 63;
		CHASH_BUG_ON((pos >> table->bits) != 0);
		// Slots of this word from pos on, without passing the table's end
		// or the slots already walked.
		uint64_t span = 64 - bit;
		if (span > slots - pos)
			span = slots - pos;
		if (span > left)
			span = left;
		const uint64_t live = table->valid_map[word] >> bit;
		const uint64_t run = live == ~uint64_t(0) ? 64 : uint64_t(__builtin_ctzll(~live));
		const uint32_t stop = uint32_t(run < span ? run : span);

		for (uint32_t i = 0; i < stop; i++)
			if (keys[pos + i] == key)
				return {Scan::found, int32_t(pos + i)};
		left -= stop;
		if (left == 0)
			return {Scan::full, -1};
		if (stop < span) { // slot pos + stop is not live
			const uint32_t at = pos + stop;
			if (table->occupied_map[word] >> (at & 63) & 1)
				return {Scan::tombstone, -1};
			return {Scan::empty, int32_t(at)};
		}
		pos = (pos + stop) & table->size_mask;
	}
}

// Keys of a 4-byte table are 32-bit: a wider key could be stored only by
// its low half, an entry no lookup would find.  Such keys are refused.
bool key_fits(const chash_table *table, uint64_t key)
{
	return table->key_size == 8 || (key >> 32) == 0;
}

} // namespace

int32_t chash_table_find(chash_iter *iter, uint64_t key, bool for_removal)
{
	// A key width other than 4 or 8 stops here, before any slot is read.
	return with_geometry(iter->table, [&](auto s) {
		return find(s, iter, key, for_removal);
	});
}

void chash_iter_relocate(chash_iter *dst, chash_iter *src)
{
	with_geometry(src->table, [&](auto s) { relocate(s, *dst, *src); });
}

CHASH_EXPORT int32_t chash_table_alloc(chash_table *table, uint8_t bits,
				       uint8_t key_size, uint32_t value_size,
				       gfp_t gfp_mask)
{
	if (bits > 31 || (key_size != 4 && key_size != 8))
		return -CHASH_EINVAL;

	// Sizes in 8-byte words, in 64-bit arithmetic: 2^31 slots of
	// 2^32 - 1 value bytes come close to 2^63 bytes.
	const uint64_t slots = uint64_t(1) << bits;
	const uint64_t map_words = (slots + 63) / 64;               // W, per bitmap
	const uint64_t key_words = (key_size * slots + 7) / 8;      // K
	const uint64_t value_words = (value_size * slots + 7) / 8;  // V
	const uint64_t words = 2 * map_words + key_words + value_words;

	// 8 * words bytes must fit in 64 bits.
	if (words >= uint64_t(1) << 61) {
		table->storage = nullptr;
		return -CHASH_ENOMEM;
	}
	uint64_t *block = static_cast<uint64_t *>(
		chash_kmalloc(size_t(words * 8), gfp_mask | CHASH_GFP_ZERO));
	table->storage = block;
	if (!block)
		return -CHASH_ENOMEM;

	table->occupied_map = block;
	table->valid_map = block + map_words;
	if (key_size == 4)
		table->keys.u32 = reinterpret_cast<uint32_t *>(block + 2 * map_words);
	else
		table->keys.u64 = block + 2 * map_words;
	table->values = reinterpret_cast<uint8_t *>(block + 2 * map_words + key_words);
	table->bits = bits;
	table->key_size = key_size;
	table->value_size = value_size;
	table->size_mask = uint32_t(slots - 1);
	return 0;
}

CHASH_EXPORT void chash_table_free(chash_table *table)
{
	chash_kfree(table->storage);
}

namespace {

// The two operations for one geometry.  The read-only scan handles walks
// without tombstones inline; the full probe, which also tidies the walked
// stretch, is kept out of line for the walks that meet one.
template <typename S>
struct Ops {
	static __attribute__((noinline)) chash_iter probe(S s, uint32_t home, uint64_t key,
							  bool for_removal, int32_t *found)
	{
		chash_iter it = chash_iter_init(s.table, int32_t(home));
		*found = find(s, &it, key, for_removal);
		return it;
	}

	// Most calls end at the home slot: the key is there, or the slot is
	// empty.  These two functions settle that with no stack frame and
	// leave every other case to the walk.
	static __attribute__((noinline)) int32_t copy_in(chash_table *table, uint64_t key,
							 const void *value)
	{
		const S s{table};
		const uint32_t home = s.home(key);
		CHASH_BUG_ON((home >> table->bits) != 0);
		const uint64_t bit = uint64_t(1) << (home & 63);
		if (table->valid_map[home >> 6] & bit) {
			if (s.keys()[home] != key)
				return copy_in_walk(s, home, key, value);
			if (value)
				s.copy_value(s.raw_value(home), value);
			return 1;
		}
		if (table->occupied_map[home >> 6] & bit)
			return copy_in_walk(s, home, key, value);
		table->valid_map[home >> 6] |= bit;
		table->occupied_map[home >> 6] |= bit;
		s.keys()[home] = static_cast<decltype(+s.keys()[0])>(key);
		if (value)
			s.copy_value(s.raw_value(home), value);
		return 0;
	}

	static __attribute__((noinline)) int32_t copy_out(chash_table *table, uint64_t key,
							  void *value, bool remove)
	{
		const S s{table};
		const uint32_t home = s.home(key);
		CHASH_BUG_ON((home >> table->bits) != 0);
		const uint64_t bit = uint64_t(1) << (home & 63);
		if (!(table->valid_map[home >> 6] & bit) || s.keys()[home] != key) {
			if (!(table->occupied_map[home >> 6] & bit))
				return -CHASH_EINVAL;
			return copy_out_walk(s, home, key, value, remove);
		}
		if (value)
			s.copy_value(value, s.raw_value(home));
		if (remove)
			table->valid_map[home >> 6] &= ~bit;
		return int32_t(home);
	}

	static __attribute__((noinline)) int32_t copy_in_walk(S s, uint32_t home, uint64_t key,
							      const void *value)
	{
		chash_table *table = s.table;
		const ScanResult fast = scan(s, home, key);
		chash_iter it = chash_iter_init(table, fast.slot);
		int32_t found = fast.outcome == Scan::found ? 0 : -CHASH_EINVAL;
		if (fast.outcome == Scan::tombstone)
			it = probe(s, home, key, false, &found);

		if (found == 0) {
			if (value)
				s.copy_value(s.value(it), value);
			return 1;
		}
		if (it.slot < 0) {
			chash_printk(CHASH_KERN_ERR "Hash table overflow\n");
			return -CHASH_ENOMEM;
		}
		chash_iter_set_valid(&it);
		s.set_key(it, key);
		if (value)
			s.copy_value(s.value(it), value);
		return 0;
	}

	static __attribute__((noinline)) int32_t copy_out_walk(S s, uint32_t home, uint64_t key,
							       void *value, bool remove)
	{
		const ScanResult fast = scan(s, home, key);
		chash_iter it = chash_iter_init(s.table, fast.slot);
		if (fast.outcome == Scan::tombstone) {
			int32_t found;
			it = probe(s, home, key, remove, &found);
			if (found != 0)
				return -CHASH_EINVAL;
		} else if (fast.outcome != Scan::found) {
			return -CHASH_EINVAL;
		}
		if (value)
			s.copy_value(value, s.value(it));
		if (remove)
			chash_iter_set_invalid(&it);
		return it.slot;
	}
};

} // namespace

CHASH_EXPORT int32_t __chash_table_copy_in(chash_table *table, uint64_t key,
					   const void *value)
{
	if (!key_fits(table, key))
		return -CHASH_EINVAL;
	return with_geometry(table, [&](auto s) {
		return Ops<decltype(s)>::copy_in(table, key, value);
	});
}

CHASH_EXPORT int32_t __chash_table_copy_out(chash_table *table, uint64_t key,
					    void *value, bool remove)
{
	if (!key_fits(table, key))
		return -CHASH_EINVAL;
	return with_geometry(table, [&](auto s) {
		return Ops<decltype(s)>::copy_out(table, key, value, remove);
	});
}
