// The probe: tombstone reuse, relocation, clean-up, exact slot states.
#include "table_helpers.h"

#include "probe_entry.h"
#include "probe_cases.h"
#include "../fuzz/reference_probe.h"

#include <zulchash/table.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace zulchash_test;

namespace {

TEST(Probe, WorkedExamples)
{
	for (Entry entry : {Entry::exported, Entry::inline_wrapper}) {
		for (const chash_probe_case &row : chash_probe_cases) {
			SCOPED_TRACE(std::string(row.name) +
				     (entry == Entry::exported ? "" : " (inline wrapper)"));
			Table t(4, 4, 0);
			ASSERT_GE(run(t.get(), row.setup, entry), 0) << row.setup;
			EXPECT_EQ(run(t.get(), row.op, entry), row.result);
			EXPECT_EQ(picture(t.t), row.after);
			EXPECT_EQ(broken_invariant(t.t), "");
		}
	}
}

// Keys whose home slot is `home`, found by trying keys in turn.
std::vector<uint64_t> keys_at_home(const chash_table &t, uint32_t home, size_t count)
{
	std::vector<uint64_t> keys;
	for (uint64_t k = 1; keys.size() < count; k++)
		if (chash_table_hash(&t, k) == home)
			keys.push_back(k);
	return keys;
}

// Runs of entries that share a home slot near the end of the bitmap: the
// first slots' bits are read with the last word's, and the run wraps to
// slot 0, in tables of fewer than 64 slots, of one word and of two.  With
// no tombstone on the way, linear probing puts the i-th key at home + i.
TEST(Probe, RunsAcrossTheEndOfTheTable)
{
	for (uint8_t bits : {3, 6, 7}) {
		for (uint8_t key_size : {4, 8}) {
			const uint32_t slots = 1u << bits, mask = slots - 1;
			for (uint32_t home = slots > 9 ? slots - 9 : 0; home < slots; home++) {
				for (Entry entry : {Entry::exported, Entry::inline_wrapper}) {
					SCOPED_TRACE("bits " + std::to_string(bits) + " key_size " +
						     std::to_string(key_size) + " home " + std::to_string(home) +
						     (entry == Entry::exported ? "" : " inline"));
					Table t(bits, key_size, 0);
					const size_t run_length = std::min<size_t>(12, slots - 1);
					const std::vector<uint64_t> keys = keys_at_home(t.t, home, run_length + 1);
					for (size_t i = 0; i < run_length; i++)
						ASSERT_EQ(run(t.get(), "+" + std::to_string(keys[i]), entry), 0);
					for (size_t i = 0; i < run_length; i++)
						EXPECT_EQ(run(t.get(), "?" + std::to_string(keys[i]), entry),
							  int32_t((home + i) & mask));
					const std::string absent = std::to_string(keys[run_length]);
					EXPECT_EQ(run(t.get(), "?" + absent, entry), -22);
					// Removing the second key leaves a tombstone that the
					// last key moves into when it is looked up.
					EXPECT_EQ(run(t.get(), "-" + std::to_string(keys[1]), entry),
						  int32_t((home + 1) & mask));
					EXPECT_EQ(run(t.get(), "?" + std::to_string(keys[run_length - 1]), entry),
						  int32_t((home + 1) & mask));
					EXPECT_EQ(run(t.get(), "+" + absent, entry), 0);
					EXPECT_EQ(run(t.get(), "?" + absent, entry),
						  int32_t((home + run_length - 1) & mask));
					EXPECT_EQ(broken_invariant(t.t), "");
				}
			}
		}
	}
}

// A full table: every walk goes round once, from any home slot, and the
// insert is refused.
TEST(Probe, FullTableThroughEitherEntry)
{
	for (Entry entry : {Entry::exported, Entry::inline_wrapper}) {
		Table t(3, 8, 0);
		for (uint64_t k = 1; k <= 8; k++)
			ASSERT_EQ(run(t.get(), "+" + std::to_string(k), entry), 0);
		const std::string before = picture(t.t);
		for (uint64_t k = 100; k < 108; k++) {
			EXPECT_EQ(run(t.get(), "?" + std::to_string(k), entry), -22);
			EXPECT_EQ(run(t.get(), "+" + std::to_string(k), entry), -12);
		}
		EXPECT_EQ(picture(t.t), before);
	}
}

// Fills a table of four slots; returns the key stored in each slot.
std::vector<uint64_t> fill_four(chash_table *t)
{
	for (uint64_t k = 1; k <= 4; k++)
		EXPECT_EQ(__chash_table_copy_in(t, k, nullptr), 0);
	std::vector<uint64_t> at(4);
	for (uint64_t k = 1; k <= 4; k++)
		at[__chash_table_copy_out(t, k, nullptr, false)] = k;
	return at;
}

TEST(Probe, FullTableIsWalkedOnceFromAnyStart)
{
	for (int32_t start = 0; start < 4; start++) {
		Table t(2, 4, 0);
		fill_four(t.get());
		const std::string before = picture(t.t);
		for (bool removal : {false, true}) {
			chash_iter it = chash_iter_init(t.get(), start);
			EXPECT_EQ(chash_table_find(&it, 99, removal), -22) << "start " << start;
			EXPECT_EQ(it.slot, -1);
			EXPECT_EQ(picture(t.t), before);
		}
	}
}

TEST(Probe, OccupiedTableWithTombstonesReservesTheFirstMet)
{
	// Slots 0 and 3 tombstones, walk from slot 2: slot 3 is met first,
	// and wrapping to slot 0 finds the second one.
	Table t(2, 8, 0);
	std::vector<uint64_t> at = fill_four(t.get());
	ASSERT_EQ(__chash_table_copy_out(t.get(), at[0], nullptr, true), 0);
	ASSERT_EQ(__chash_table_copy_out(t.get(), at[3], nullptr, true), 3);

	chash_iter it = chash_iter_init(t.get(), 2);
	EXPECT_EQ(chash_table_find(&it, 99, false), -22);
	EXPECT_EQ(it.slot, 3);
	EXPECT_EQ(it.mask, 8u);
	it = chash_iter_init(t.get(), 2);
	EXPECT_EQ(chash_table_find(&it, 99, true), -22);
	EXPECT_EQ(it.slot, -1);

	// No tombstone was cleared: still two live entries and two tombstones.
	int tombstones = 0;
	for (uint32_t s = 0; s < 4; s++)
		tombstones += state_of(t.t, s) == State::tombstone;
	EXPECT_EQ(tombstones, 2);
	EXPECT_EQ(broken_invariant(t.t), "");
}

TEST(Probe, EmptyHomeSlotEndsTheWalkAtOnce)
{
	Table t(4, 4, 0);
	chash_iter it = chash_iter_init(t.get(), 9);
	EXPECT_EQ(chash_table_find(&it, 1, false), -22);
	EXPECT_EQ(it.slot, 9);
	EXPECT_EQ(it.mask, uint64_t(1) << 9);
	EXPECT_EQ(picture(t.t), "");
}

TEST(Probe, OneSlotTableIsWalkedInOneStep)
{
	Table t(0, 8, 0);
	ASSERT_EQ(run(t.get(), "+5"), 0);
	chash_iter it = chash_iter_init(t.get(), 0);
	EXPECT_EQ(chash_table_find(&it, 5, false), 0);
	EXPECT_EQ(it.slot, 0);
	EXPECT_EQ(chash_table_find(&it, 6, false), -22);
	EXPECT_EQ(it.slot, -1);
	ASSERT_EQ(run(t.get(), "-5"), 0);
	it = chash_iter_init(t.get(), 0);
	EXPECT_EQ(chash_table_find(&it, 6, false), -22);
	EXPECT_EQ(it.slot, 0);  // the tombstone, reserved
}

TEST(Relocate, MovesKeyAndValueAndLeavesATombstone)
{
	for (uint32_t value_size : {0u, 3u, 4u, 8u}) {
		Table a(3, 8, value_size), b(5, 8, value_size);
		chash_iter src = chash_iter_init(a.get(), 2), dst = chash_iter_init(b.get(), 30);
		chash_iter_set_key(&src, 0xFEEDFACEull);
		for (uint32_t i = 0; i < value_size; i++)
			chash_iter_value(&src)[i] = uint8_t(i + 1);
		chash_iter_set_valid(&src);
		chash_iter_relocate(&dst, &src);
		EXPECT_EQ(state_of(a.t, 2), State::tombstone);
		EXPECT_EQ(state_of(b.t, 30), State::live);
		EXPECT_EQ(chash_iter_key(&dst), 0xFEEDFACEull);
		EXPECT_EQ(chash_iter_key(&src), 0xFEEDFACEull);
		for (uint32_t i = 0; i < value_size; i++)
			EXPECT_EQ(chash_iter_value(&dst)[i], i + 1);
		if (value_size == 0) { // only the key moves: the value area is empty
			EXPECT_EQ(static_cast<void *>(b->values), b->keys.u64 + 32);
		}
	}
}

} // namespace

// An insert's first step, through every way in, at each length of run it
// tells apart for any key group (1, 4, 8 or 16 keys, three groups a step):
// a run of live entries from one home slot, ended by an empty slot or by a
// tombstone with two more of the run's entries behind it; the key absent,
// or present at the run's start, in it, at its end or behind the
// tombstone, or its bytes only in the tombstone; from a home slot with room
// for three groups and from one near the table's end, where the run wraps.
// The block must end byte for byte as the reference probe leaves its twin,
// with the same answer.
namespace insert_step {

struct Shape {
	uint32_t run;      // live entries from the home slot
	bool tombstone;    // the run ends at a tombstone (else an empty slot)
	int target;        // the key's entry: -1 absent, else its place in the layout
};

// Lays the shape out from @home in a table with nothing in it; returns the
// keys in slot order from @home (a tombstone's too), then an absent one.
std::vector<uint64_t> lay(chash_table *t, uint32_t home, const Shape &s)
{
	const uint32_t laid = s.run + (s.tombstone ? 3 : 0);
	std::vector<uint64_t> keys = keys_at_home(*t, home, laid + 1);
	for (uint32_t i = 0; i < laid; i++) {
		const chash_iter it = chash_iter_init(t, int32_t((home + i) & t->size_mask));
		chash_iter_set_key(&it, keys[i]);
		chash_iter_set_valid(&it);
		if (s.tombstone && i == s.run)
			chash_iter_set_invalid(&it);
		if (t->value_size)
			memcpy(chash_iter_value(&it), &keys[i], sizeof keys[i]);
	}
	return keys;
}

// The shape and where it lies, for a failure's trace.
std::string describe(uint8_t key_size, uint32_t home, const Shape &s)
{
	return "key_size " + std::to_string(key_size) + " home " + std::to_string(home) + " run " +
	       std::to_string(s.run) + (s.tombstone ? " tombstone" : " empty") + " target " +
	       std::to_string(s.target);
}

size_t block_bytes(const chash_table &t)
{
	return size_t(chash_table_layout(t.bits, t.key_size, t.value_size).words) * 8;
}

std::vector<Shape> shapes()
{
	std::vector<uint32_t> runs;
	for (uint32_t r = 0; r <= 26; r++)
		runs.push_back(r);
	for (uint32_t r : {47u, 48u, 49u})
		runs.push_back(r);
	std::vector<Shape> out;
	for (uint32_t run : runs) {
		for (bool tombstone : {false, true}) {
			std::vector<int> targets = {-1};
			if (run > 0)
				targets.insert(targets.end(), {0, int(run / 2), int(run - 1)});
			// Behind the tombstone, or held by the tombstone alone (an
			// entry put back: at run 0 its bytes lie in the home slot).
			if (tombstone)
				targets.insert(targets.end(), {int(run), int(run + 1)});
			for (int target : targets)
				out.push_back({run, tombstone, target});
		}
	}
	return out;
}

} // namespace insert_step

TEST(InsertStep, EveryRunLengthThroughEveryEntryAgainstTheReference)
{
	using namespace insert_step;
	const uint64_t value = 0xABCDEF0123456789u;
	for (uint8_t key_size : {8, 4}) {
		const uint32_t value_size = key_size == 8 ? 8 : 0;
		for (uint32_t home : {3u, 250u}) {
			for (const Shape &s : shapes()) {
				SCOPED_TRACE(describe(key_size, home, s));
				Table twin(8, key_size, value_size);
				const std::vector<uint64_t> keys = lay(twin.get(), home, s);
				const uint64_t key = s.target < 0 ? keys.back() : keys[size_t(s.target)];
				// The reference's answers: with the value, and without it.
				Table twin_bare(8, key_size, value_size);
				lay(twin_bare.get(), home, s);
				const int32_t want = zulchash_reference::copy_in(twin.get(), key, &value);
				const int32_t want_bare = zulchash_reference::copy_in(twin_bare.get(), key, nullptr);
				ASSERT_GE(want, 0);
				const int32_t want_slot = chash_table_lookup(twin_bare.get(), key, nullptr);
				ASSERT_GE(want_slot, 0);
				const auto same_block = [&](const chash_table &got, const chash_table &ref) {
					EXPECT_EQ(memcmp(got.storage, ref.storage, block_bytes(ref)), 0);
					EXPECT_EQ(broken_invariant(got), "");
				};

				for (bool exported : {true, false}) {
					SCOPED_TRACE(exported ? "exported insert" : "inline insert");
					Table t(8, key_size, value_size);
					lay(t.get(), home, s);
					EXPECT_EQ(exported ? __chash_table_copy_in(t.get(), key, &value)
							   : chash_table_copy_in(t.get(), key, &value),
						  want);
					same_block(t.t, twin.t);
				}
				{
					SCOPED_TRACE("chash_table_find_or_insert()");
					Table t(8, key_size, value_size);
					lay(t.get(), home, s);
					bool added = false;
					EXPECT_EQ(chash_table_find_or_insert(t.get(), key, &added), want_slot);
					EXPECT_EQ(added, want_bare == 0);
					same_block(t.t, twin_bare.t);
				}
				if (key_size == 4) {
					SCOPED_TRACE("set insert()");
					auto set = zulchash::set<uint32_t>::create(8);
					ASSERT_TRUE(set);
					lay(set->native(), home, s);
					EXPECT_EQ(set->insert(uint32_t(key)), want == 0 ? zulchash::insert_result::inserted
											: zulchash::insert_result::assigned);
					same_block(*set->native(), twin.t);
					continue;
				}
				{
					SCOPED_TRACE("insert_or_assign()");
					auto map = zulchash::table<uint64_t, uint64_t>::create(8);
					ASSERT_TRUE(map);
					lay(map->native(), home, s);
					EXPECT_EQ(map->insert_or_assign(key, value),
						  want == 0 ? zulchash::insert_result::inserted
							    : zulchash::insert_result::assigned);
					same_block(*map->native(), twin.t);
				}
				{
					SCOPED_TRACE("try_emplace()");
					auto map = zulchash::table<uint64_t, uint64_t>::create(8);
					ASSERT_TRUE(map);
					lay(map->native(), home, s);
					const zulchash::emplace_result<uint64_t> e = map->try_emplace(key, value);
					ASSERT_TRUE(e);
					EXPECT_EQ(e.inserted, want_bare == 0);
					EXPECT_EQ(e.value, reinterpret_cast<uint64_t *>(
								   chash_table_value_at(map->native(), want_slot, 8)));
					// The new entry's value is the one given; the twin's
					// insert without a value left the slot's bytes.
					if (e.inserted)
						memcpy(chash_table_value_at(twin_bare.get(), want_slot, 8), &value, 8);
					same_block(*map->native(), twin_bare.t);
				}
			}
		}
	}
}

// Lookups through every way in, over the same layouts as the insert's
// first step above, with runs long enough for every part of a walk: the
// first step's three groups (12 keys, 24 for 4-byte keys), a later step's
// groups two at a time over the rest of its run, the end of the valid bits
// one load holds (57 to 64), and homes from which the run, or a later
// step's groups, reach the table's end and wrap to slot 0.  The read-only
// lookups (C and C++, const or not, the iterator's) must name the slot the
// layout put the key in, give its value and write nothing; the writer's
// lookup and removal must leave the block as the reference probe leaves
// its twin, with the same answer.
TEST(LookupSteps, EveryRunLengthThroughEveryLookupAgainstTheLayout)
{
	using namespace insert_step;
	std::vector<Shape> shapes;
	std::vector<uint32_t> runs;
	for (uint32_t r = 0; r <= 30; r++)
		runs.push_back(r);
	for (uint32_t r : {36u, 40u, 44u, 47u, 48u, 49u, 52u, 56u, 57u, 58u, 60u, 63u, 64u, 65u, 66u, 70u})
		runs.push_back(r);
	for (uint32_t run : runs) {
		for (bool tombstone : {false, true}) {
			std::vector<int> targets = {-1};
			if (run > 0)
				targets.insert(targets.end(), {0, int(run / 2), int(run - 1)});
			if (run > 13)
				targets.insert(targets.end(), {12, 13, int(run - 2)});
			if (tombstone)
				targets.insert(targets.end(), {int(run + 1), int(run + 2)});
			for (int target : targets)
				shapes.push_back({run, tombstone, target});
		}
	}
	for (uint8_t key_size : {8, 4}) {
		const uint32_t value_size = key_size == 8 ? 8 : 0;
		// 200: a later step's groups reach the end; 232 and 244: the last
		// homes with room for three groups of 4-byte and 8-byte keys.
		for (uint32_t home : {3u, 200u, 232u, 244u, 250u}) {
			for (const Shape &s : shapes) {
				SCOPED_TRACE(describe(key_size, home, s));
				Table t(8, key_size, value_size);
				const std::vector<uint64_t> keys = lay(t.get(), home, s);
				const uint64_t key = s.target < 0 ? keys.back() : keys[size_t(s.target)];
				const bool present = s.target >= 0 && !(s.tombstone && uint32_t(s.target) == s.run);
				const int32_t slot = present ? int32_t((home + uint32_t(s.target)) & t->size_mask) : -22;
				const std::vector<uint8_t> before = storage_bytes(t.t);

				uint64_t got = 0;
				EXPECT_EQ(chash_table_lookup(t.get(), key, value_size ? &got : nullptr), slot);
				if (present && value_size) {
					EXPECT_EQ(got, key);
				}
				if (key_size == 8) {
					auto map = zulchash::table<uint64_t, uint64_t>::create(8);
					ASSERT_TRUE(map);
					lay(map->native(), home, s);
					const auto &cmap = *map;
					EXPECT_EQ(map->find(key), present ? std::optional<uint64_t>(key) : std::nullopt);
					EXPECT_EQ(cmap.find(key), present ? std::optional<uint64_t>(key) : std::nullopt);
					EXPECT_EQ(cmap.contains(key), present);
					const auto it = cmap.find_entry(key);
					EXPECT_EQ(it == cmap.end(), !present);
					if (present) {
						EXPECT_EQ((*it).first, key);
					}
					EXPECT_EQ(storage_bytes(*map->native()), before);
				} else {
					auto set = zulchash::set<uint32_t>::create(8);
					ASSERT_TRUE(set);
					lay(set->native(), home, s);
					EXPECT_EQ(set->contains(uint32_t(key)), present);
					EXPECT_EQ(std::as_const(*set).contains(uint32_t(key)), present);
					EXPECT_EQ(storage_bytes(*set->native()), before);
				}
				EXPECT_EQ(storage_bytes(t.t), before);

				for (bool remove : {false, true}) {
					Table twin(8, key_size, value_size);
					lay(twin.get(), home, s);
					uint64_t want_value = 0;
					const int32_t want = zulchash_reference::copy_out(twin.get(), key,
											  value_size ? &want_value : nullptr, remove);
					for (bool exported : {true, false}) {
						SCOPED_TRACE(std::string(remove ? "removal" : "writer's lookup") +
							     (exported ? " (exported)" : " (inline)"));
						Table w(8, key_size, value_size);
						lay(w.get(), home, s);
						uint64_t v = 0;
						void *out = value_size ? &v : nullptr;
						EXPECT_EQ(exported ? __chash_table_copy_out(w.get(), key, out, remove)
								   : chash_table_copy_out(w.get(), key, out, remove),
							  want);
						EXPECT_EQ(v, want_value);
						EXPECT_EQ(storage_bytes(w.t), storage_bytes(twin.t));
						EXPECT_EQ(broken_invariant(w.t), "");
					}
				}
			}
		}
	}
}
