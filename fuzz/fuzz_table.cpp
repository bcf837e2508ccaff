// Differential fuzz target.  One table is driven by arbitrary bytes through
// the C functions (the exported ones, or the header's inline wrappers that
// settle what they can first) and checked after every call against
// std::unordered_map (the model) and the table's invariant; two twins are
// kept byte for byte equal to it:
// - a table driven through a slot-by-slot reference probe
//   (reference_probe.h), so that every speed-up of the library keeps every
//   slot state;
// - for the value sizes the C++ interface has types for (0, 4 and 8), a
//   table driven through that interface, with an unsigned or a signed key
//   type, and with its own calls: in-place updates, moves, clear(),
//   read-only lookups on the const table.
// After every call the read-only views are checked too: the header's
// iteration and the C++ iteration against the model, and the live count
// and statistics (C and C++) against a slot-by-slot count made here.
// The inline paths compare keys with what this file is compiled for, the
// library with what ZULCHASH_SIMD allows; scripts/fuzz.sh runs each build.
//
// The same body is the libFuzzer entry point (built with clang and
// -fsanitize=fuzzer) and, linked with replay.cpp, a unit test that replays
// the committed corpus.
//
// Input: three bytes of geometry, then operations of one opcode byte and
// a few key bytes each.
//   byte 0  bits = byte % 11
//   byte 1  bit 0: key_size 8, else 4; bit 1: the C++ twin's key type is
//           signed (keys go in by their bit pattern)
//   byte 2  value_size = byte % 17
//   opcode  bits 2-3  key: small range (1 byte), full width (8 bytes),
//                     wide in a 4-byte table (3 bytes), small range again
//           bits 5-7 not all set: bits 0-1 pick insert with a value,
//                     insert without, lookup, remove; bit 4: lookups and
//                     removals pass no value buffer; bit 5: through the
//                     header's inline wrappers
//           bits 5-7 all set: bits 0-1 and 4 (as bit 2) pick
//                     0 insert if absent, and set a new entry's value in
//                       place (try_emplace)
//                     1 add 1 to a present entry's value in place (update)
//                     3 move the C++ table out and back
//                     4 clear
//                     2, 5, 6, 7 read-only lookup (7: no value buffer)
#include <linux/chash.h>

#include "reference_probe.h"

#include <zulchash/table.hpp>
#include "../tests/table_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

using zulchash_test::State;

namespace {

[[noreturn]] void fail(const char *what, size_t op, const std::string &detail = "")
{
	fprintf(stderr, "zulchash fuzz: op %zu: %s %s\n", op, what, detail.c_str());
	abort();
}

struct Input {
	const uint8_t *data;
	size_t size;
	uint8_t byte() { return size ? (size--, *data++) : 0; }
	uint64_t bytes(int n)
	{
		uint64_t v = 0;
		for (int i = 0; i < n; i++)
			v = v << 8 | byte();
		return v;
	}
};

// Adds 1 to a value taken as a little-endian integer of its n bytes, as
// `v += 1` does to the C++ twin's std::uint32_t or std::uint64_t values.
void increment(uint8_t *v, uint32_t n)
{
	for (uint32_t i = 0; i < n && ++v[i] == 0; i++)
		;
}

// An entry as an iteration gives it: the slot (or 0 where unknown), the
// stored key and the value's bytes.
struct Entry {
	uint32_t slot;
	uint64_t key;
	std::vector<uint8_t> value;
	bool operator==(const Entry &o) const { return key == o.key && value == o.value; }
};

// The C++ twin.  Calls it cannot express (an insert without a value into a
// map) go to the C function on its record.
struct CppTwin {
	virtual ~CppTwin() = default;
	// As __chash_table_copy_in(): 1, 0, -12 or -22.
	virtual int32_t copy_in(uint64_t key, const void *value) = 0;
	// find_and_tidy(), contains_and_tidy() or erase(): writers.
	virtual bool copy_out(uint64_t key, void *value, bool remove) = 0;
	// find() or contains() on the const table.
	virtual bool lookup(uint64_t key, void *value) const = 0;
	// try_emplace() (a set: insert()): as copy_in(), and the entry's slot
	// when known (else -1).
	virtual int32_t emplace(uint64_t key, const void *init, int32_t *slot) = 0;
	// update() adding 1 (a set: contains_and_tidy(), which tidies as the C lookup does).
	virtual bool increment(uint64_t key) = 0;
	virtual void move_round_trip(size_t op) = 0;
	virtual void clear() = 0;
	// Both iterations, which must agree; slots are not known to them.
	virtual std::vector<Entry> entries(size_t op) = 0;
	virtual zulchash::table_stats stats() const = 0;
	virtual size_t size() const = 0;
	virtual chash_table *native() = 0;
};

template <typename Key, typename Value>
struct CppTable final : CppTwin {
	using Table = zulchash::table<Key, Value>;
	static constexpr bool is_set = std::is_void_v<Value>;
	Table t;
	explicit CppTable(Table &&made) : t(std::move(made)) {}

	// The argument a user of this key type passes: the key itself for an
	// unsigned type (wide ones included, to be refused), the signed value
	// of its bit pattern for a signed one (wide ones as values no std::int32_t
	// holds).
	static auto arg(uint64_t key)
	{
		if constexpr (std::is_unsigned_v<Key>)
			return key;
		else if constexpr (sizeof(Key) == 8)
			return int64_t(key);
		else
			return key >> 32 ? int64_t(key) : int64_t(int32_t(uint32_t(key)));
	}

	static uint64_t stored(Key key) { return uint64_t(std::make_unsigned_t<Key>(key)); }

	static int32_t code(zulchash::insert_result r)
	{
		switch (r) {
		case zulchash::insert_result::assigned: return 1;
		case zulchash::insert_result::inserted: return 0;
		case zulchash::insert_result::full: return -12;
		case zulchash::insert_result::invalid_key: return -22;
		}
		return 99;
	}

	int32_t copy_in(uint64_t key, const void *value) override
	{
		if constexpr (is_set) {
			return code(t.insert(arg(key)));
		} else {
			if (!value)
				return __chash_table_copy_in(t.native(), key, nullptr);
			Value v;
			memcpy(&v, value, sizeof(v));
			return code(t.insert_or_assign(arg(key), v));
		}
	}

	bool copy_out(uint64_t key, void *value, bool remove) override
	{
		if (remove)
			return t.erase(arg(key));
		return read(t, key, value);
	}

	bool lookup(uint64_t key, void *value) const override
	{
		return read(t, key, value);
	}

	// On a const table find() or contains(), which read only; on the table
	// itself the lookups that tidy, find_and_tidy() or contains_and_tidy(),
	// writers as the C copy-out is: both kinds go through the same checks.
	template <typename Tbl>
	static bool read(Tbl &tbl, uint64_t key, void *value)
	{
		constexpr bool tidy = !std::is_const_v<Tbl>;
		if constexpr (!is_set) {
			if (value) {
				std::optional<Value> v;
				if constexpr (tidy)
					v = tbl.find_and_tidy(arg(key));
				else
					v = tbl.find(arg(key));
				if (v)
					memcpy(value, &*v, sizeof(Value));
				return v.has_value();
			}
		}
		if constexpr (tidy)
			return tbl.contains_and_tidy(arg(key));
		else
			return tbl.contains(arg(key));
	}

	int32_t emplace(uint64_t key, const void *init, int32_t *slot) override
	{
		*slot = -1;
		if constexpr (is_set) {
			return code(t.insert(arg(key)));
		} else {
			Value v;
			memcpy(&v, init, sizeof(v));
			const bool fits = sizeof(Key) == 8 || key >> 32 == 0;
			const bool was_full = t.size() == t.capacity();
			const zulchash::emplace_result<Value> e = t.try_emplace(arg(key), v);
			if (!e)
				return fits ? (was_full ? -12 : 99) : -22;
			*slot = int32_t((reinterpret_cast<uint8_t *>(e.value) - t.native()->values) /
					sizeof(Value));
			return e.inserted ? 0 : 1;
		}
	}

	bool increment(uint64_t key) override
	{
		if constexpr (is_set)
			return t.contains_and_tidy(arg(key));
		else
			return t.update(arg(key), [](Value &v) { v += 1; });
	}

	void move_round_trip(size_t op) override
	{
		const void *storage = t.native()->storage;
		Table other(std::move(t));
		if (t.capacity() != 0 || t.size() != 0 || t.contains(arg(1)) ||
		    std::as_const(t).contains(arg(1)) || t.begin() != t.end() || t.erase(arg(1)))
			fail("a moved-from C++ table is not empty", op);
		if constexpr (is_set) {
			if (t.insert(arg(1)) != zulchash::insert_result::full)
				fail("an insert into a moved-from C++ table", op);
		} else {
			if (t.insert_or_assign(arg(1), Value()) != zulchash::insert_result::full ||
			    t.try_emplace(arg(1), Value()))
				fail("an insert into a moved-from C++ table", op);
		}
		t = std::move(other);
		if (t.native()->storage != storage || other.capacity() != 0)
			fail("a C++ table moved back", op);
	}

	void clear() override { t.clear(); }

	template <typename View>
	static std::vector<Entry> walk(View &view)
	{
		std::vector<Entry> out;
		for (auto &&entry : view) {
			if constexpr (is_set) {
				out.push_back({0, stored(entry), {}});
			} else {
				const auto &value = entry.second;
				std::vector<uint8_t> bytes(sizeof(Value));
				memcpy(bytes.data(), &value, sizeof(Value));
				out.push_back({0, stored(entry.first), bytes});
			}
		}
		return out;
	}

	std::vector<Entry> entries(size_t op) override
	{
		std::vector<Entry> writable = walk(t), readable = walk(std::as_const(t));
		if (writable != readable)
			fail("the C++ iterations differ", op);
		return writable;
	}

	zulchash::table_stats stats() const override { return t.stats(); }
	size_t size() const override { return t.size(); }
	chash_table *native() override { return t.native(); }
};

template <typename Key>
std::unique_ptr<CppTwin> make_cpp_twin(uint8_t bits, uint32_t value_size)
{
	auto make = [&](auto made) -> std::unique_ptr<CppTwin> {
		if (!made)
			fail("C++ table", 0);
		using T = typename std::decay_t<decltype(*made)>;
		return std::make_unique<CppTable<Key, typename T::mapped_type>>(std::move(*made));
	};
	switch (value_size) {
	case 0: return make(zulchash::table<Key>::create(bits));
	case 4: return make(zulchash::table<Key, uint32_t>::create(bits));
	case 8: return make(zulchash::table<Key, uint64_t>::create(bits));
	default: return nullptr;
	}
}

std::unique_ptr<CppTwin> make_cpp_twin(uint8_t bits, uint8_t key_size, bool is_signed,
				       uint32_t value_size)
{
	if (key_size == 4)
		return is_signed ? make_cpp_twin<int32_t>(bits, value_size)
				 : make_cpp_twin<uint32_t>(bits, value_size);
	return is_signed ? make_cpp_twin<int64_t>(bits, value_size)
			 : make_cpp_twin<uint64_t>(bits, value_size);
}

// The first value_size bytes of got are want.
bool same_value(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want)
{
	return std::equal(want.begin(), want.end(), got.begin());
}

void snapshot(const chash_table &t, std::vector<uint8_t> &out)
{
	out = zulchash_test::storage_bytes(t);
}

uint64_t key_at(const chash_table &t, uint32_t slot)
{
	return t.key_size == 4 ? t.keys.u32[slot] : t.keys.u64[slot];
}

// The slot holding key, found by looking at every slot.
int32_t slot_of(const chash_table &t, uint64_t key)
{
	for (uint32_t s = 0; s <= t.size_mask; s++)
		if (zulchash_test::state_of(t, s) == State::live && key_at(t, s) == key)
			return int32_t(s);
	return -1;
}

// The statistics, counted slot by slot in another way than the header's:
// the walk of a miss from each slot, filled in backwards around the ring
// from an empty slot.
chash_table_stats count_slots(const chash_table &t)
{
	const uint64_t slots = uint64_t(t.size_mask) + 1;
	chash_table_stats c{};
	c.slots = slots;
	int64_t empty = -1;
	for (uint32_t s = 0; s < slots; s++) {
		const State st = zulchash_test::state_of(t, s);
		if (st == State::empty)
			empty = s;
		if (st == State::tombstone)
			c.tombstones++;
		if (st != State::live)
			continue;
		c.live++;
		const uint64_t d = (s - chash_table_hash(&t, key_at(t, s))) & t.size_mask;
		c.displacement_sum += d;
		c.displacement_max = std::max(c.displacement_max, d);
	}
	if (empty < 0) {
		c.longest_run = slots;
		c.miss_walk_sum = slots * slots;
		return c;
	}
	std::vector<uint64_t> walk(slots);
	for (uint64_t i = 0; i < slots; i++) {
		const uint32_t s = uint32_t((uint64_t(empty) - i) & t.size_mask);
		walk[s] = zulchash_test::state_of(t, s) == State::empty ? 1 : 1 + walk[(s + 1) & t.size_mask];
		c.miss_walk_sum += walk[s];
		c.longest_run = std::max(c.longest_run, walk[s] - 1);
	}
	return c;
}

bool same_stats(const chash_table_stats &a, const chash_table_stats &b)
{
	return a.slots == b.slots && a.live == b.live && a.tombstones == b.tombstones &&
	       a.longest_run == b.longest_run && a.displacement_sum == b.displacement_sum &&
	       a.displacement_max == b.displacement_max && a.miss_walk_sum == b.miss_walk_sum;
}

bool same_stats(const zulchash::table_stats &a, const chash_table_stats &b)
{
	return a.capacity == b.slots && a.size == b.live && a.tombstones == b.tombstones &&
	       a.longest_run == b.longest_run && a.max_displacement == b.displacement_max &&
	       a.load_factor == double(b.live) / double(b.slots) &&
	       a.mean_displacement == (b.live ? double(b.displacement_sum) / double(b.live) : 0.0) &&
	       a.expected_miss_walk == double(b.miss_walk_sum) / double(b.slots);
}

using Model = std::unordered_map<uint64_t, std::vector<uint8_t>>;

// The read-only views of the table after every call.
void check_views(chash_table &t, CppTwin *cpp, const Model &model, size_t op)
{
	std::vector<Entry> entries;
	chash_iter it;
	chash_table_for_each(&t, it) {
		const uint8_t *v = chash_iter_value(&it);
		if (!entries.empty() && uint32_t(it.slot) <= entries.back().slot)
			fail("iteration out of slot order", op);
		entries.push_back({uint32_t(it.slot), chash_iter_key(&it),
				   std::vector<uint8_t>(v, v + t.value_size)});
	}
	if (entries.size() != model.size())
		fail("iteration count", op, std::to_string(entries.size()) + " not " +
					      std::to_string(model.size()));
	for (const Entry &e : entries) {
		const auto m = model.find(e.key);
		if (m == model.end() || m->second != e.value)
			fail("iteration gave an entry the model does not have", op, std::to_string(e.key));
	}
	const chash_table_stats want = count_slots(t);
	chash_table_stats got;
	chash_table_get_stats(&t, &got);
	if (!same_stats(got, want))
		fail("statistics", op);
	if (chash_table_size(&t) != model.size())
		fail("live count", op);
	if (!cpp)
		return;
	if (cpp->size() != model.size())
		fail("size() through the C++ interface", op);
	if (!same_stats(cpp->stats(), want))
		fail("statistics through the C++ interface", op);
	const std::vector<Entry> through = cpp->entries(op);
	if (through.size() != entries.size() || !std::equal(through.begin(), through.end(), entries.begin()))
		fail("iteration through the C++ interface", op);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Input in{data, size};
	const uint8_t bits = in.byte() % 11;
	const uint8_t shape = in.byte();
	const uint8_t key_size = shape & 1 ? 8 : 4;
	const bool signed_keys = shape & 2;
	const uint32_t value_size = in.byte() % 17;
	const uint64_t slots = uint64_t(1) << bits;

	chash_table t, twin;
	if (chash_table_alloc(&t, bits, key_size, value_size, 0) != 0 ||
	    chash_table_alloc(&twin, bits, key_size, value_size, 0) != 0)
		fail("allocation", 0);
	std::vector<uint8_t> twin_out(value_size + 1), cpp_out(value_size + 1);
	std::unique_ptr<CppTwin> cpp = make_cpp_twin(bits, key_size, signed_keys, value_size);
	Model model;
	std::vector<uint8_t> value(value_size), out(value_size + 1), before, after;

	for (size_t op = 1; in.size; op++) {
		const uint8_t code = in.byte();
		uint64_t key;
		bool wide = false;
		switch ((code >> 2) & 3) {
		case 1:
			key = in.bytes(8);
			if (key_size == 4)
				key &= 0xFFFFFFFFu;
			break;
		case 2:
			key = in.bytes(2);
			if (key_size == 4) {
				key |= uint64_t(in.byte() | 1) << 32;
				wide = true;
			}
			break;
		default:
			key = in.byte() % (2 * slots + 3);
			break;
		}
		for (uint32_t i = 0; i < value_size; i++)
			value[i] = uint8_t(op * 31 + i);

		const auto it = model.find(key);
		const bool full = model.size() == slots;
		const unsigned own = (code & 0xE0) == 0xE0 ? (code & 3) | (code >> 2 & 4) : 8;
		// Nothing but clear() changes the table for a wide key.
		const bool unchanged_by_key = wide && own != 4;
		if (unchanged_by_key)
			snapshot(t, before);
		switch (own) {
		case 0: { // insert if absent, set a new entry's value in place
			bool added = false;
			const int32_t slot = chash_table_find_or_insert(&t, key, &added);
			const int32_t ref = zulchash_reference::copy_in(&twin, key, nullptr);
			const int32_t ref_slot = ref >= 0 ? slot_of(twin, key) : ref;
			if (slot != ref_slot)
				fail("find-or-insert slot differs from the reference's", op,
				     std::to_string(slot) + " not " + std::to_string(ref_slot));
			const int32_t want = wide ? -22 : it != model.end() ? 1 : full ? -12 : 0;
			if ((slot >= 0 ? (added ? 0 : 1) : slot) != want || (ref >= 0 && ref != want))
				fail("find-or-insert result", op);
			if (slot >= 0 && added) {
				chash_iter at = chash_iter_init(&t, slot);
				chash_iter ref_at = chash_iter_init(&twin, ref_slot);
				if (value_size) {
					memcpy(chash_iter_value(&at), value.data(), value_size);
					memcpy(chash_iter_value(&ref_at), value.data(), value_size);
				}
				model[key] = value;
			}
			if (cpp) {
				int32_t cpp_slot;
				const int32_t r = cpp->emplace(key, value.data(), &cpp_slot);
				if (r != want || (cpp_slot >= 0 && cpp_slot != slot))
					fail("try_emplace through the C++ interface", op,
					     std::to_string(r) + " at " + std::to_string(cpp_slot));
			}
			break;
		}
		case 1: { // add 1 to a present entry's value in place
			const int32_t slot = __chash_table_copy_out(&t, key, nullptr, false);
			const int32_t ref = zulchash_reference::copy_out(&twin, key, nullptr, false);
			if (slot != ref)
				fail("lookup for an update differs from the reference's", op);
			if ((slot >= 0) != (!wide && it != model.end()))
				fail("lookup for an update", op);
			if (slot >= 0) {
				chash_iter at = chash_iter_init(&t, slot);
				chash_iter ref_at = chash_iter_init(&twin, ref);
				increment(chash_iter_value(&at), value_size);
				increment(chash_iter_value(&ref_at), value_size);
				increment(it->second.data(), value_size);
			}
			if (cpp && cpp->increment(key) != (slot >= 0))
				fail("update through the C++ interface", op);
			break;
		}
		case 3: // move the C++ table out and back
			if (cpp)
				cpp->move_round_trip(op);
			break;
		case 4: { // clear
			chash_table_clear(&t);
			const size_t map_bytes = 8 * chash_map_words(slots);
			memset(twin.occupied_map, 0, map_bytes);
			memset(twin.valid_map, 0, map_bytes);
			if (cpp)
				cpp->clear();
			model.clear();
			break;
		}
		case 2:
		case 5:
		case 6:
		case 7: { // read-only lookup
			const bool no_buffer = own == 7;
			std::vector<uint8_t> unchanged;
			snapshot(t, unchanged);
			out.assign(value_size + 1, 0xEE);
			const int32_t r = chash_table_lookup(&t, key, no_buffer ? nullptr : out.data());
			const bool present = !wide && it != model.end();
			if ((r >= 0) != present)
				fail("read-only lookup", op, std::to_string(r));
			if (r >= 0 && (zulchash_test::state_of(t, uint32_t(r)) != State::live || key_at(t, uint32_t(r)) != key))
				fail("read-only lookup's slot", op);
			if (!present && out != std::vector<uint8_t>(value_size + 1, 0xEE))
				fail("a read-only miss wrote the caller's buffer", op);
			if (present && !no_buffer && (!same_value(out, it->second) || out[value_size] != 0xEE))
				fail("read-only lookup's value", op);
			snapshot(t, after);
			if (after != unchanged)
				fail("a read-only lookup wrote the table", op);
			if (cpp) {
				cpp_out.assign(value_size + 1, 0xEE);
				if (cpp->lookup(key, no_buffer ? nullptr : cpp_out.data()) != present)
					fail("const lookup through the C++ interface", op);
				if (present && !no_buffer && !same_value(cpp_out, it->second))
					fail("const lookup's value through the C++ interface", op);
			}
			break;
		}
		default: {
			const bool via_inline = code & 0x20;
			switch (code & 3) {
			case 0:
			case 1: {
				const bool with_value = (code & 3) == 0;
				const void *in_value = with_value ? value.data() : nullptr;
				const int32_t r = via_inline ? chash_table_copy_in(&t, key, in_value)
							     : __chash_table_copy_in(&t, key, in_value);
				if (zulchash_reference::copy_in(&twin, key, with_value ? value.data() : nullptr) != r)
					fail("insert result differs from the reference's", op);
				if (cpp && cpp->copy_in(key, with_value ? value.data() : nullptr) != r)
					fail("insert result differs through the C++ interface", op);
				const int32_t want = wide ? -22 : it != model.end() ? 1 : full ? -12 : 0;
				if (r != want)
					fail("insert result", op, std::to_string(r) + " not " + std::to_string(want));
				if (r == 1 && with_value)
					it->second = value;
				if (r == 0) {
					// Without a value the entry keeps the slot's old bytes.
					std::vector<uint8_t> kept(value);
					if (!with_value && chash_table_lookup(&t, key, kept.data()) < 0)
						fail("new entry not found", op);
					model[key] = kept;
				}
				break;
			}
			default: {
				const bool remove = (code & 3) == 3;
				const bool no_buffer = code & 0x10;
				out.assign(value_size + 1, 0xEE);
				void *buffer = no_buffer ? nullptr : out.data();
				const int32_t r = via_inline ? chash_table_copy_out(&t, key, buffer, remove)
							     : __chash_table_copy_out(&t, key, buffer, remove);
				if (zulchash_reference::copy_out(&twin, key, no_buffer ? nullptr : twin_out.data(), remove) != r)
					fail("lookup result differs from the reference's", op);
				if (cpp && cpp->copy_out(key, no_buffer ? nullptr : cpp_out.data(), remove) != (r >= 0))
					fail("lookup result differs through the C++ interface", op);
				if (wide || it == model.end()) {
					if (r != -22)
						fail("lookup of an absent key", op, std::to_string(r));
					if (out != std::vector<uint8_t>(value_size + 1, 0xEE))
						fail("a miss wrote the caller's buffer", op);
					break;
				}
				if (r < 0 || uint64_t(r) >= slots)
					fail("lookup result", op, std::to_string(r));
				if (!no_buffer && (!same_value(out, it->second) || out[value_size] != 0xEE))
					fail("value", op);
				if (zulchash_test::state_of(t, r) != (remove ? State::tombstone : State::live))
					fail("state of the returned slot", op);
				if (remove)
					model.erase(it);
				break;
			}
			}
			break;
		}
		}
		if (unchanged_by_key) {
			snapshot(t, after);
			if (before != after)
				fail("a wide key changed the table", op);
		}
		snapshot(t, after);
		snapshot(twin, before);
		if (before != after)
			fail("slots differ from the reference's", op);
		if (cpp) {
			snapshot(*cpp->native(), before);
			if (before != after)
				fail("slots differ through the C++ interface", op);
		}
		const std::string broken = zulchash_test::broken_invariant(t);
		if (!broken.empty())
			fail("invariant", op, broken);
		check_views(t, cpp.get(), model, op);
	}

	for (const auto &[key, bytes] : model) {
		if (__chash_table_copy_out(&t, key, out.data(), false) < 0)
			fail("entry lost", 0, std::to_string(key));
		if (!same_value(out, bytes))
			fail("value at the end", 0);
	}
	chash_table_free(&t);
	chash_table_free(&twin);
	return 0;
}
