// The probe: tombstone reuse, relocation, clean-up, exact slot states.
#include "table_helpers.h"

#include "probe_entry.h"
#include "probe_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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
