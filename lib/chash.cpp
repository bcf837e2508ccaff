// SPDX-License-Identifier: GPL-2.0 OR MIT
//
// The closed hash table: storage, relocation, probe, copy in and out.
//
// Freestanding C++: it is compiled both into the userspace libraries and into
// the kernel module, so it uses no library beyond <stddef.h>/<stdint.h>, no
// exceptions, RTTI, static constructors or floating point, and reaches every
// kernel service through lib/services.h.
//
// An insert or lookup first reads a window of slots from the key's home
// slot (the inline fast path of <linux/chash.h>): when the live run from
// home ends at the key or at an empty slot, that is the answer and nothing
// is written.  Any other call goes on into the full probe from where the
// window stopped; it reserves, relocates and clears as it goes, a bitmap
// word at a time.  Each stage leaves exactly the slots the full probe alone
// would.
//
// The slot-level work is written once, as templates over the key type and
// the value size.  Value sizes 0, 4 and 8 get their own instantiations so
// the common tables copy values with fixed-size moves and test no width per
// slot; any other value size takes the runtime-sized instantiation.  All of
// them produce exactly the same slot states.

#include "services.h"

#include <linux/chash.h>

#include "chash_internal.h"
#include "chash_copy.h"

#define CHASH_EXPORT __attribute__((visibility("default")))

static_assert(CHASH_ABSENT == -CHASH_EINVAL, "the header's result for an absent key");

namespace {

static_assert(sizeof(size_t) == 8, "64-bit targets only");

constexpr uint32_t kAnyValueSize = ~0u;

// Typed access to one table's keys and values.  Every access to a key or a
// value proves its slot index first, like the header's slot operations.
template <typename Key, uint32_t FixedValueSize>
struct Slots {
	static_assert(sizeof(Key) == 4 || sizeof(Key) == 8, "key width");
	using key_type = Key;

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

	// chash_table_hash() with the width known.
	uint32_t home(uint64_t key) const
	{
		return chash_key_hash(key, sizeof(Key), table->bits);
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

// One table as the probe sees it: its geometry and arrays, read once.  The
// probe's own stores (keys, value bytes, bitmap words) never change them,
// and held in locals they need no reload after each bytewise value copy.
// Every slot it touches is proven to lie in the table first.
template <typename S>
struct View {
	S s;
	uint32_t mask;
	uint8_t bits;
	uint64_t *occupied;
	uint64_t *valid;
	typename S::key_type *keys;
	uint8_t *values;
	uint32_t value_size;

	explicit View(S slots)
		: s(slots), mask(slots.table->size_mask), bits(slots.table->bits),
		  occupied(slots.table->occupied_map), valid(slots.table->valid_map),
		  keys(slots.keys()), values(slots.table->values), value_size(slots.value_size())
	{
		// So that a slot at most mask lies in the table's 2^bits.
		CHASH_BUG_ON(bits > 31 || (mask >> bits) != 0);
	}

	void check(uint32_t slot) const { CHASH_BUG_ON(slot > mask); }

	static uint64_t bit(uint32_t slot) { return uint64_t(1) << (slot & 63); }

	// Distance from slot `from` forward to slot `to`.
	uint32_t distance(uint32_t from, uint32_t to) const { return (to - from) & mask; }

	// The home slot of the entry at `slot`.
	uint32_t home_of(uint32_t slot) const
	{
		check(slot);
		return chash_key_hash(keys[slot], sizeof(typename S::key_type), bits);
	}

	// Moves the live entry at src to dst; src becomes a tombstone that
	// keeps its key and value bytes.  dst's previous state is not looked
	// at: the probe only moves entries into slots that are not live.
	void move(uint32_t dst, uint32_t src) const
	{
		CHASH_BUG_ON(dst == src);
		check(dst);
		check(src);
		keys[dst] = keys[src];
		if (value_size != 0)
			s.copy_value(values + size_t(dst) * value_size,
				     values + size_t(src) * value_size);
		valid[dst >> 6] |= bit(dst);
		occupied[dst >> 6] |= bit(dst);
		valid[src >> 6] &= ~bit(src);
	}

	// The bitmap work below goes a word at a time: a chunk is the slots
	// from `slot` to the end of its bitmap word, cut at the end of the
	// table and at `limit` slots.
	uint32_t chunk(uint32_t slot, uint64_t limit) const
	{
		uint64_t n = 64 - (slot & 63);
		const uint64_t to_end = uint64_t(mask) + 1 - slot;
		if (n > to_end)
			n = to_end;
		if (n > limit)
			n = limit;
		return uint32_t(n);
	}

	// The bits of a chunk of n slots starting at `slot`, within its word.
	static uint64_t chunk_bits(uint32_t slot, uint32_t n)
	{
		const uint64_t low = n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
		return low << (slot & 63);
	}

	// The offset from `from` of the first slot that is not live among the
	// next `count` slots, or `count` if all of them are live.
	uint32_t first_not_live(uint32_t from, uint32_t count) const
	{
		// Most searches lie inside one bitmap word: one shift and mask.
		if ((from & 63) + count <= 64 && uint64_t(from) + count <= uint64_t(mask) + 1) {
			check(from);
			const uint64_t dead = (~valid[from >> 6] >> (from & 63)) &
					      (count >= 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1);
			return dead ? uint32_t(__builtin_ctzll(dead)) : count;
		}
		for (uint32_t done = 0; done < count;) {
			const uint32_t slot = (from + done) & mask;
			check(slot);
			const uint32_t n = chunk(slot, count - done);
			const uint64_t dead = ~valid[slot >> 6] & chunk_bits(slot, n);
			if (dead)
				return done + uint32_t(__builtin_ctzll(dead)) - (slot & 63);
			done += n;
		}
		return count;
	}

	// Empties every slot that is not live among the `count` slots from `from`.
	void clear_tombstones(uint32_t from, uint32_t count) const
	{
		for (uint32_t done = 0; done < count;) {
			const uint32_t slot = (from + done) & mask;
			check(slot);
			const uint32_t n = chunk(slot, count - done);
			occupied[slot >> 6] &= ~(~valid[slot >> 6] & chunk_bits(slot, n));
			done += n;
		}
	}

	// A live entry at `slot` met after first_tomb: move it back, either
	// into first_tomb (if its walk from home passes first_tomb before
	// `slot`) or into the first non-live slot between its home and
	// `slot`.  Keeps the invariant that every slot from an entry's home up
	// to the entry is occupied.
	void relocate_step(uint32_t slot, int32_t &first_tomb) const
	{
		const uint32_t home = home_of(slot);
		const uint32_t base = uint32_t(first_tomb) + 1;

		if (distance(base, home) > distance(base, slot)) {
			move(uint32_t(first_tomb), slot);
			// The next non-live slot; `slot` itself at the latest.
			const uint32_t skip = first_not_live(base, distance(base, slot) + 1);
			first_tomb = int32_t((base + skip) & mask);
		} else if (home != slot) {
			const uint32_t span = distance(home, slot);
			const uint32_t hole = first_not_live(home, span);
			if (hole < span)
				move((home + hole) & mask, slot);
		}
	}
};

// Moves the live entry at src to dst, which may lie in another table of
// the same widths; src becomes a tombstone that keeps its key and value
// bytes.  The probe's own moves, within one table, are View::move().
template <typename S>
void relocate(S s, const chash_iter &dst, const chash_iter &src)
{
	CHASH_BUG_ON(dst.table == src.table && dst.slot == src.slot);
	CHASH_BUG_ON(dst.table->key_size != src.table->key_size);
	CHASH_BUG_ON(dst.table->value_size != src.table->value_size);

	S d{dst.table};
	d.set_key(dst, s.key(src));
	if (s.value_size() != 0)
		s.copy_value(d.value(dst), s.value(src));
	chash_iter_set_valid(&dst);
	chash_iter_set_invalid(&src);
}

// The probe.  iter starts on key's home slot, or `walked` slots after it
// when a scan has shown those to be live without the key.  Returns 0 with
// iter on the entry, or -EINVAL with iter on the slot where key would go:
// the first tombstone met (unless for_removal), else the empty slot that
// ended the walk, else -1 when every slot is live.
//
// Until the second tombstone of the walk (the first with for_removal) no
// entry can move, so the live slots up to it are only compared with the
// key, a bitmap word at a time; from there on every live slot is looked at
// for relocation.  A walk that meets no tombstone writes nothing.
template <typename S>
int32_t find(S s, chash_iter *iter, uint64_t key, bool for_removal, uint64_t walked = 0)
{
	const View<S> t(s);
	const uint64_t slots = uint64_t(t.mask) + 1;
	const auto *keys = t.keys;
	// first_avail: -1 unset, -2 disabled, else the reserved tombstone.
	int32_t first_avail = for_removal ? -2 : -1;
	// first_tomb: -1 unset, else where passing entries are moved back to.
	int32_t first_tomb = -1;
	uint32_t cur = uint32_t(iter->slot);
	int32_t found;

	for (;;) {
		if (walked == slots) {
			// Every slot is occupied: no tombstone is cleared.
			chash_iter_set(iter, first_avail >= 0 ? first_avail : -1);
			return -CHASH_EINVAL;
		}
		t.check(cur);
		if (first_tomb < 0) {
			const uint32_t n = t.chunk(cur, slots - walked);
			const uint64_t live = t.valid[cur >> 6] >> (cur & 63);
			uint32_t run = live == ~uint64_t(0) ? 64 : uint32_t(__builtin_ctzll(~live));
			if (run > n)
				run = n;
			for (uint32_t i = 0; i < run; i++) {
				if (keys[cur + i] == key) {
					found = int32_t(cur + i);
					goto found;
				}
			}
			walked += run;
			cur = (cur + run) & t.mask;
			if (run == n)
				continue;
		} else {
			// Up to the chunk's first empty slot, every live slot is
			// compared and offered to relocate_step(); tombstones are
			// passed.  A relocation only writes slots behind the one
			// it moves, so the chunk's bits ahead stay as read.
			const uint32_t n = t.chunk(cur, slots - walked);
			const uint64_t in_chunk = t.chunk_bits(cur, n);
			const uint32_t base = cur & ~63u;
			const uint64_t empty = ~t.occupied[cur >> 6] & in_chunk;
			uint64_t live = t.valid[cur >> 6] & in_chunk &
					(empty ? (empty & -empty) - 1 : ~uint64_t(0));
			for (; live; live &= live - 1) {
				const uint32_t slot = base + uint32_t(__builtin_ctzll(live));
				if (keys[slot] == key) {
					found = int32_t(slot);
					goto found;
				}
				t.relocate_step(slot, first_tomb);
			}
			if (!empty) {
				walked += n;
				cur = (cur + n) & t.mask;
				continue;
			}
			cur = base + uint32_t(__builtin_ctzll(empty));
		}

		// cur is not live.
		if (!(t.occupied[cur >> 6] >> (cur & 63) & 1)) {
			if (first_tomb >= 0)
				t.clear_tombstones(uint32_t(first_tomb),
						   t.distance(uint32_t(first_tomb), cur));
			chash_iter_set(iter, first_avail >= 0 ? first_avail : int32_t(cur));
			return -CHASH_EINVAL;
		}
		if (first_avail == -1)
			first_avail = int32_t(cur);
		else if (first_tomb < 0)
			first_tomb = int32_t(cur);
		walked++;
		cur = (cur + 1) & t.mask;
	}

found:
	if (first_avail >= 0) {
		t.move(uint32_t(first_avail), uint32_t(found));
		chash_iter_set(iter, first_avail);
	} else {
		chash_iter_set(iter, found);
	}
	return 0;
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
		chash_kzalloc(size_t(words * 8), gfp_mask));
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

// The two operations for one geometry, from where the header's window
// stopped: `walked` slots from home are live and do not hold the key.
template <typename S>
struct Ops {
	static int32_t copy_in_walk(S s, uint32_t home, uint64_t key, const void *value,
				    uint32_t walked)
	{
		chash_table *table = s.table;
		chash_iter it = chash_iter_init(table, int32_t((home + walked) & table->size_mask));
		const int32_t found = find(s, &it, key, false, walked);
		if (found == 0) {
			if (value)
				s.copy_value(s.value(it), value);
			return 1;
		}
		if (it.slot < 0) {
			chash_log_error("Hash table overflow");
			return -CHASH_ENOMEM;
		}
		chash_iter_set_valid(&it);
		s.set_key(it, key);
		if (value)
			s.copy_value(s.value(it), value);
		return 0;
	}

	static int32_t copy_out_walk(S s, uint32_t home, uint64_t key, void *value, bool remove,
				     uint32_t walked)
	{
		chash_table *table = s.table;
		chash_iter it = chash_iter_init(table, int32_t((home + walked) & table->size_mask));
		if (find(s, &it, key, remove, walked) != 0)
			return -CHASH_EINVAL;
		if (value)
			s.copy_value(value, s.value(it));
		if (remove)
			chash_iter_set_invalid(&it);
		return it.slot;
	}
};

} // namespace

int32_t chash_table_walk_in(chash_table *table, uint64_t key, const void *value,
			    uint32_t walked)
{
	if (!key_fits(table, key))
		return -CHASH_EINVAL;
	return with_geometry(table, [&](auto s) {
		return Ops<decltype(s)>::copy_in_walk(s, s.home(key), key, value, walked);
	});
}

int32_t chash_table_walk_out(chash_table *table, uint64_t key, void *value, bool remove,
			     uint32_t walked)
{
	if (!key_fits(table, key))
		return -CHASH_EINVAL;
	return with_geometry(table, [&](auto s) {
		return Ops<decltype(s)>::copy_out_walk(s, s.home(key), key, value, remove, walked);
	});
}

#if defined(__KERNEL__) || defined(CHASH_NO_SIMD)
// The kernel compares keys with scalar code only.
CHASH_EXPORT int32_t __chash_table_copy_in(chash_table *table, uint64_t key,
					   const void *value)
{
	return chash_copy_in(table, key, value);
}

CHASH_EXPORT int32_t __chash_table_copy_out(chash_table *table, uint64_t key,
					    void *value, bool remove)
{
	return chash_copy_out(table, key, value, remove);
}
#else
// Userspace picks its key compare at run time (lib/chash_dispatch.cpp);
// this is the build for baseline x86-64.
int32_t chash_copy_in_scalar(chash_table *table, uint64_t key, const void *value)
{
	return chash_copy_in(table, key, value);
}

int32_t chash_copy_out_scalar(chash_table *table, uint64_t key, void *value, bool remove)
{
	return chash_copy_out(table, key, value, remove);
}
#endif
