// Records without storage, walks that remove what they visit, sizing, and
// the header's own checks as a user's program meets them.
#include "table_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <zulchash/table.hpp>

using namespace zulchash_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

bool user_reads_slot(chash_table *t, int32_t slot);

namespace {

// Every call on a record with no storage answers as on an empty table of no
// slots, logs nothing and reads nothing else of the record.
void expect_empty_table(chash_table *t, const char *what)
{
	SCOPED_TRACE(what);
	uint64_t v = 7;
	bool added = true;
	CaptureStderr();
	EXPECT_EQ(__chash_table_copy_in(t, 5, &v), -12);
	EXPECT_EQ(chash_table_copy_in(t, 5, &v), -12);
	EXPECT_EQ(chash_table_find_or_insert(t, 5, &added), -12);
	for (bool remove : {false, true}) {
		EXPECT_EQ(__chash_table_copy_out(t, 5, &v, remove), -22);
		EXPECT_EQ(chash_table_copy_out(t, 5, &v, remove), -22);
	}
	EXPECT_EQ(GetCapturedStderr(), "");
	EXPECT_EQ(chash_table_lookup(t, 5, &v), -22);
	EXPECT_EQ(chash_table_read(t, 5, &v), -22);
	EXPECT_EQ(v, 7u) << "no value written";
	EXPECT_EQ(chash_table_size(t), 0u);
	EXPECT_TRUE(chash_table_is_empty(t));
	chash_table_stats s;
	memset(&s, 0xA5, sizeof s);
	chash_table_get_stats(t, &s);
	const chash_table_stats zero{};
	EXPECT_EQ(memcmp(&s, &zero, sizeof s), 0);
	chash_iter it;
	int visits = 0;
	chash_table_for_each(t, it)
		visits++;
	EXPECT_EQ(visits, 0);
	chash_table_clear(t);
	chash_table_prefetch(t, 5);
	EXPECT_TRUE(chash_table_is_empty(t));
}

TEST(Records, WithoutStorageAreEmptyTables)
{
	chash_table zeroed{};
	expect_empty_table(&zeroed, "zero-filled, never allocated");
	chash_table_free(&zeroed); // frees nothing

	// A failed allocation leaves the caller's other bytes as they were.
	for (uint8_t key_size : {4, 8}) {
		chash_table failed;
		memset(&failed, 0x5A, sizeof failed);
		zulchash_fail_alloc_after(0);
		ASSERT_EQ(chash_table_alloc(&failed, 6, key_size, 8, 0), -12);
		expect_empty_table(&failed, "after a failed allocation");
		chash_table_free(&failed);
	}

	// Freed, once or twice: the record keeps no pointer to the block
	// (a second free would be a double free under the sanitizers).
	chash_table freed;
	ASSERT_EQ(chash_table_alloc(&freed, 6, 8, 8, 0), 0);
	uint64_t v = 1;
	ASSERT_EQ(__chash_table_copy_in(&freed, 5, &v), 0);
	chash_table_free(&freed);
	EXPECT_EQ(freed.storage, nullptr);
	expect_empty_table(&freed, "after chash_table_free()");
	chash_table_free(&freed);
	expect_empty_table(&freed, "after a second chash_table_free()");

	// And it may be allocated again.
	ASSERT_EQ(chash_table_alloc(&freed, 6, 8, 8, 0), 0);
	EXPECT_EQ(__chash_table_copy_in(&freed, 5, &v), 0);
	chash_table_free(&freed);
}

// A walk that removes some of the entries it visits, on tables with
// tombstones at high loads: every entry is visited exactly once, those
// removed are gone and no other slot changes.  The oracle is a model of
// the entries kept beside the table.
TEST(Records, WalkRemovesTheEntryItStandsOn)
{
	const struct { uint8_t bits, key_size; uint32_t value_size; double load; } rows[] = {
		{6, 4, 0, 0.95}, {8, 8, 8, 0.90}, {10, 4, 12, 0.97}, {12, 8, 3, 0.75}, {0, 8, 8, 1.0},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE("bits " + std::to_string(row.bits) + " key_size " +
			     std::to_string(row.key_size));
		Table t(row.bits, row.key_size, row.value_size);
		const uint64_t slots = uint64_t(1) << row.bits;
		const uint64_t want = uint64_t(row.load * double(slots));
		const uint64_t range = row.key_size == 4 ? (uint64_t(1) << 32) : ~uint64_t(0);
		std::mt19937_64 rng(row.bits);
		std::map<uint64_t, uint8_t> model; // key -> first value byte
		std::vector<uint8_t> value(row.value_size);
		auto put = [&](uint64_t k) {
			for (uint32_t i = 0; i < row.value_size; i++)
				value[i] = uint8_t(k + i);
			ASSERT_GE(__chash_table_copy_in(t.get(), k, value.data()), 0);
			model[k] = uint8_t(k);
		};
		// Fill, then churn so that tombstones lie among the entries.
		while (model.size() < want)
			put(rng() % range);
		for (int i = 0; i < 3 * int(slots); i++) {
			auto it = model.begin();
			std::advance(it, long(rng() % model.size()));
			ASSERT_GE(__chash_table_copy_out(t.get(), it->first, nullptr, true), 0);
			model.erase(it);
			while (model.size() < want)
				put(rng() % range);
		}
		chash_table_stats before_stats;
		chash_table_get_stats(t.get(), &before_stats);
		if (row.load < 1.0) {
			EXPECT_GT(before_stats.tombstones, 0u) << "the walk should meet tombstones";
		}
		const std::vector<uint8_t> before = storage_bytes(t.t);

		std::map<uint64_t, int> visits;
		std::vector<int32_t> removed_slots;
		chash_iter it;
		chash_table_for_each(t.get(), it) {
			const uint64_t k = chash_iter_key(&it);
			visits[k]++;
			if (k % 3 == 0) {
				removed_slots.push_back(it.slot);
				chash_iter_remove(&it);
			}
		}
		std::map<uint64_t, int> once;
		for (const auto &[k, v] : model)
			once[k] = 1;
		EXPECT_EQ(visits, once);

		// Only the removed entries' valid bits changed.
		chash_table expected_view = t.t;
		std::vector<uint8_t> expected = before;
		expected_view.valid_map = reinterpret_cast<uint64_t *>(expected.data()) +
					  (t->valid_map - t->occupied_map);
		for (int32_t s : removed_slots)
			expected_view.valid_map[s >> 6] &= ~(uint64_t(1) << (s & 63));
		EXPECT_EQ(storage_bytes(t.t), expected);
		EXPECT_EQ(broken_invariant(t.t), "");
		for (const auto &[k, first] : model) {
			uint8_t got[16] = {};
			const int32_t slot = chash_table_lookup(t.get(), k, got);
			if (k % 3 == 0) {
				EXPECT_LT(slot, 0) << k;
			} else {
				EXPECT_GE(slot, 0) << k;
				if (row.value_size) {
					EXPECT_EQ(got[0], first) << k;
				}
			}
		}
	}
}

// The C counterpart of create_for(): the smallest table for n entries at a
// load, checked against hand-worked rows and the C++ interface's choice.
TEST(Records, BitsForEntriesAtALoad)
{
	const struct { uint64_t entries; uint32_t percent; int32_t bits; } rows[] = {
		{0, 75, 0}, {1, 75, 1}, {1, 100, 0}, {3, 75, 2}, {4, 75, 3}, {1000, 75, 11},
		{768, 75, 10}, {769, 75, 11}, {uint64_t(1) << 31, 100, 31},
		{(uint64_t(1) << 31) + 1, 100, -22}, {~uint64_t(0) / 100, 100, -22},
		{5, 0, -22}, {5, 101, -22}, {5, 1, 9},
	};
	for (const auto &row : rows)
		EXPECT_EQ(chash_table_bits_for(row.entries, row.percent), row.bits)
			<< row.entries << " at " << row.percent << "%";
	for (uint64_t n : {1u, 10u, 1000u, 12345u, 100000u}) {
		auto t = zulchash::set<std::uint32_t>::create_for(n, 0.75);
		ASSERT_TRUE(t);
		EXPECT_EQ(uint64_t(1) << chash_table_bits_for(n, 75), t->capacity()) << n;
	}
}

// A user's program, built without the library's trap, also learns where a
// check failed.
TEST(Records, HeaderChecksSayWhere)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	Table t(4, 4, 0);
	EXPECT_DEATH(user_reads_slot(t.get(), 16),
		     "zulchash: BUG: .*include/linux/chash\\.h:[0-9]+: check failed");
}

} // namespace
