// SPDX-License-Identifier: GPL-2.0 OR MIT
//
// The closed hash table: storage, relocation, probe, copy in and out.
//
// Freestanding C++: it is compiled both into the userspace libraries and into
// the kernel module, so it uses no library beyond <stddef.h>/<stdint.h>, no
// exceptions, RTTI, static constructors or floating point, and reaches every
// kernel service through lib/services.h.
//
// An insert or lookup settles at the key's home slot when it can (the key
// is there, or the slot is empty); else a read-only scan walks the live
// run a bitmap word at a time; only a walk that meets a tombstone goes on
// into the full probe, which reserves, relocates and clears as it goes.
// Each stage leaves exactly the slots the full probe alone would.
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

// The bitmap work below goes a word at a time: a chunk is the slots from
// `slot` to the end of its bitmap word, cut at the end of the table and at
// `limit` slots.
uint32_t chunk(const chash_table *table, uint32_t slot, uint64_t limit)
{
	uint64_t n = 64 - (slot & 63);
	const uint64_t to_end = uint64_t(table->size_mask) + 1 - slot;
	if (n > to_end)
		n = to_end;
	if (n > limit)
		n = limit;
	return uint32_t(n);
}

// The bits of a chunk of n slots starting at `slot`, within its word.
uint64_t chunk_bits(uint32_t slot, uint32_t n)
{
	const uint64_t low = n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
	return low << (slot & 63);
}

// The offset from `from` of the first slot that is not live among the next
// `count` slots, or `count` if all of them are live.
uint32_t first_not_live(const chash_table *table, uint32_t from, uint32_t count)
{
	for (uint32_t done = 0; done < count;) {
		const uint32_t slot = (from + done) & table->size_mask;
		CHASH_BUG_ON((slot >> table->bits) != 0);
		const uint32_t n = chunk(table, slot, count - done);
		const uint64_t dead = ~table->valid_map[slot >> 6] & chunk_bits(slot, n);
		if (dead)
			return done + uint32_t(__builtin_ctzll(dead)) - (slot & 63);
		done += n;
	}
	return count;
}

// Empties every slot that is not live among the `count` slots from `from`.
void clear_tombstones(chash_table *table, uint32_t from, uint32_t count)
{
	for (uint32_t done = 0; done < count;) {
		const uint32_t slot = (from + done) & table->size_mask;
		CHASH_BUG_ON((slot >> table->bits) != 0);
		const uint32_t n = chunk(table, slot, count - done);
		table->occupied_map[slot >> 6] &= ~(~table->valid_map[slot >> 6] & chunk_bits(slot, n));
		done += n;
	}
}

// A live entry at cur met after first_tomb: move it back, either into
// first_tomb (if its walk from home passes first_tomb before cur) or into
// the first non-live slot between its home and cur.  Keeps the invariant
// that every slot from an entry's home up to the entry is occupied.
template <typename S>
void relocate_step(S s, const chash_iter &cur, int32_t &first_tomb)
{
	chash_table *table = cur.table;
	const uint32_t home = s.home(s.key(cur));
	const uint32_t base = uint32_t(first_tomb) + 1;
	const uint32_t slot = uint32_t(cur.slot);

	if (distance(table, base, home) > distance(table, base, slot)) {
		relocate(s, chash_iter_init(table, first_tomb), cur);
		// The next non-live slot; cur itself at the latest.
		const uint32_t skip = first_not_live(table, base, distance(table, base, slot) + 1);
		first_tomb = int32_t((base + skip) & table->size_mask);
	} else if (home != slot) {
		const uint32_t span = distance(table, home, slot);
		const uint32_t hole = first_not_live(table, home, span);
		if (hole < span)
			relocate(s, chash_iter_init(table, int32_t((home + hole) & table->size_mask)), cur);
	}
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
	chash_table *table = iter->table;
	const uint64_t slots = uint64_t(table->size_mask) + 1;
	const auto *keys = s.keys();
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
		CHASH_BUG_ON((cur >> table->bits) != 0);
		if (first_tomb < 0) {
			const uint32_t n = chunk(table, cur, slots - walked);
			const uint64_t live = table->valid_map[cur >> 6] >> (cur & 63);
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
			cur = (cur + run) & table->size_mask;
			if (run == n)
				continue;
		} else if (table->valid_map[cur >> 6] >> (cur & 63) & 1) {
			if (keys[cur] == key) {
				found = int32_t(cur);
				goto found;
			}
			relocate_step(s, chash_iter_init(table, int32_t(cur)), first_tomb);
			walked++;
			cur = (cur + 1) & table->size_mask;
			continue;
		}

		// cur is not live.
		if (!(table->occupied_map[cur >> 6] >> (cur & 63) & 1)) {
			if (first_tomb >= 0)
				clear_tombstones(table, uint32_t(first_tomb),
						 distance(table, uint32_t(first_tomb), cur));
			chash_iter_set(iter, first_avail >= 0 ? first_avail : int32_t(cur));
			return -CHASH_EINVAL;
		}
		if (first_avail == -1)
			first_avail = int32_t(cur);
		else if (first_tomb < 0)
			first_tomb = int32_t(cur);
		walked++;
		cur = (cur + 1) & table->size_mask;
	}

found:
	if (first_avail >= 0) {
		chash_iter dst = chash_iter_init(table, first_avail);
		relocate(s, dst, chash_iter_init(table, found));
		*iter = dst;
	} else {
		chash_iter_set(iter, found);
	}
	return 0;
}

// The read-only fast path.  Until a probe meets its first tombstone it
// neither reserves a slot nor relocates anything, so a walk over live slots
// that ends at the key, at an empty slot or back at its start changes
// nothing, and its outcome can be read off the bitmaps a word at a time:
// the live slots from the current one are the low run of ones in the valid
// word shifted down to it.  Meeting a tombstone, the caller goes on with
// the full probe from there; nothing has been written by then.
enum class Scan { found, empty, full, tombstone };

struct ScanResult {
	Scan outcome;
	int32_t slot;    // the entry, the empty slot or the tombstone
	uint64_t walked; // tombstone: the live slots before it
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
		const uint32_t span = chunk(table, pos, left);
		const uint64_t live = table->valid_map[word] >> bit;
		const uint32_t run = live == ~uint64_t(0) ? 64 : uint32_t(__builtin_ctzll(~live));
		const uint32_t stop = run < span ? run : span;

		for (uint32_t i = 0; i < stop; i++)
			if (keys[pos + i] == key)
				return {Scan::found, int32_t(pos + i), 0};
		left -= stop;
		if (left == 0)
			return {Scan::full, -1, 0};
		if (stop < span) { // slot pos + stop is not live
			const uint32_t at = pos + stop;
			if (table->occupied_map[word] >> (at & 63) & 1)
				return {Scan::tombstone, int32_t(at), slots - left};
			return {Scan::empty, int32_t(at), 0};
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

// The two operations for one geometry.
template <typename S>
struct Ops {
	// Most calls end at the home slot: the key is there, or the slot is
	// empty.  These two functions settle those with the hash and a few
	// loads, and leave every other case to the walk.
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
		s.keys()[home] = static_cast<typename S::key_type>(key);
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
			found = find(s, &it, key, false, fast.walked);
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

	static __attribute__((noinline)) int32_t copy_out_walk(S s, uint32_t home, uint64_t key,
							       void *value, bool remove)
	{
		const ScanResult fast = scan(s, home, key);
		chash_iter it = chash_iter_init(s.table, fast.slot);
		if (fast.outcome == Scan::tombstone) {
			if (find(s, &it, key, remove, fast.walked) != 0)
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
