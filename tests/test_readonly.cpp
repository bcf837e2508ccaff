// The header's read-only operations: iteration over live slots, the lookup
// that writes nothing, the live count and the statistics; and the two
// writers beside them, find-or-insert and clear.
#include "probe_cases.h"
#include "table_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

using namespace zulchash_test;

namespace {

// 16 slots, 4-byte keys.  Home slots, from the hash's definition: keys 13,
// 34, 47 and 68 -> 0, 5 -> 1, 10 -> 2, 2 -> 3, 1 -> 9, 3 -> 13, 16 -> 14,
// 8 and 21 -> 15.

// A second table holding the same bytes.
void copy_into(Table &to, const chash_table &from)
{
	const std::vector<uint8_t> b = zulchash_test::storage_bytes(from);
	memcpy(to->storage, b.data(), b.size());
}

std::vector<int32_t> visited(chash_table *t)
{
	std::vector<int32_t> slots;
	chash_iter it;
	chash_table_for_each(t, it)
		slots.push_back(it.slot);
	return slots;
}

TEST(Iteration, VisitsLiveSlotsInOrderSkippingTombstones)
{
	Table t(4, 4, 0);
	EXPECT_TRUE(visited(t.get()).empty());
	run(t.get(), "+13 +34 +47 +5 -34 +8 +1");
	ASSERT_EQ(picture(t.t), "13 x 47 5 . . . . . 1 . . . . . 8");
	EXPECT_EQ(visited(t.get()), (std::vector<int32_t>{0, 2, 3, 9, 15}));
	const std::string before = picture(t.t);
	std::vector<uint64_t> keys;
	chash_iter it;
	chash_table_for_each(t.get(), it)
		keys.push_back(chash_iter_key(&it));
	EXPECT_EQ(keys, (std::vector<uint64_t>{13, 47, 5, 1, 8}));
	EXPECT_EQ(picture(t.t), before);
}

TEST(Iteration, CrossesBitmapWordsAndReachesTheLastSlot)
{
	// 256 slots: every key in slots 0, 63, 64, 127, 200 and 255 (set by
	// hand: iteration does not care about home slots).
	Table t(8, 8, 8);
	const int32_t want[] = {0, 63, 64, 127, 200, 255};
	for (int32_t s : want) {
		chash_iter it = chash_iter_init(t.get(), s);
		chash_iter_set_valid(&it);
		chash_iter_set_key(&it, uint64_t(s) * 10);
		const uint64_t v = uint64_t(s) + 1;
		memcpy(chash_iter_value(&it), &v, 8);
	}
	// Tombstones are skipped.
	for (int32_t s : {1, 65, 254}) {
		chash_iter it = chash_iter_init(t.get(), s);
		chash_iter_set_valid(&it);
		chash_iter_set_invalid(&it);
	}
	EXPECT_EQ(visited(t.get()), std::vector<int32_t>(std::begin(want), std::end(want)));
	uint64_t sum = 0;
	chash_iter it;
	chash_table_for_each(t.get(), it)
		sum += *reinterpret_cast<uint64_t *>(chash_iter_value(&it));
	EXPECT_EQ(sum, 0u + 1 + 64 + 65 + 128 + 201 + 256);
	EXPECT_EQ(chash_table_next_live(t.get(), 201), 255);
	EXPECT_EQ(chash_table_next_live(t.get(), 256), -1);
}

TEST(Iteration, OneSlotTable)
{
	Table t(0, 8, 0);
	EXPECT_TRUE(visited(t.get()).empty());
	run(t.get(), "+5");
	EXPECT_EQ(visited(t.get()), std::vector<int32_t>{0});
}

TEST(Lookup, AnswersAsTheProbeWithoutWriting)
{
	// After each probe case's setup, every key from 0 to 40 is looked up
	// with the read-only lookup on the table and with the probe on a copy:
	// same presence, same value; the table's bytes do not change.
	for (const chash_probe_case &c : chash_probe_cases) {
		SCOPED_TRACE(c.name);
		Table t(4, 4, 0);
		run(t.get(), c.setup);
		const std::vector<uint8_t> before = zulchash_test::storage_bytes(t.t);
		for (uint64_t key = 0; key <= 40; key++) {
			Table probed(4, 4, 0);
			copy_into(probed, t.t);
			const int32_t want = __chash_table_copy_out(probed.get(), key, nullptr, false);
			const int32_t got = chash_table_lookup(t.get(), key, nullptr);
			EXPECT_EQ(got >= 0, want >= 0) << key;
			if (got >= 0) {
				EXPECT_EQ(t->keys.u32[got], key);
			} else {
				EXPECT_EQ(got, -22);
			}
		}
		EXPECT_EQ(zulchash_test::storage_bytes(t.t), before);
	}
}

TEST(Lookup, WalksPastTombstonesThatTheProbeWouldTidy)
{
	Table t(4, 4, 4);
	EXPECT_EQ(__chash_table_copy_in(t.get(), 13, "aaaa"), 0);
	EXPECT_EQ(__chash_table_copy_in(t.get(), 34, "bbbb"), 0);
	EXPECT_EQ(__chash_table_copy_in(t.get(), 47, "cccc"), 0);
	run(t.get(), "-13 -34");
	ASSERT_EQ(picture(t.t), "x x 47");
	char out[5] = "....";
	EXPECT_EQ(chash_table_lookup(t.get(), 47, out), 2); // where it is, not moved
	EXPECT_STREQ(out, "cccc");
	EXPECT_EQ(picture(t.t), "x x 47");
	memcpy(out, "....", 4);
	EXPECT_EQ(chash_table_lookup(t.get(), 68, out), -22); // absent: buffer untouched
	EXPECT_STREQ(out, "....");
	EXPECT_EQ(picture(t.t), "x x 47");
	EXPECT_EQ(chash_table_lookup(t.get(), 0x100000000ull + 47, nullptr), -22); // wide
	// The probe then moves the entry into the first tombstone.
	EXPECT_EQ(__chash_table_copy_out(t.get(), 47, nullptr, false), 0);
	EXPECT_EQ(picture(t.t), "47 x x");
}

TEST(Lookup, FullTableWithoutTheKey)
{
	Table t(2, 8, 0);
	run(t.get(), "+1 +2 +3 +4");
	const std::vector<uint8_t> before = zulchash_test::storage_bytes(t.t);
	EXPECT_EQ(chash_table_lookup(t.get(), 5, nullptr), -22);
	EXPECT_EQ(zulchash_test::storage_bytes(t.t), before);
}

TEST(Lookup, MatchesTheProbeOnRandomStates)
{
	std::mt19937_64 rng(7);
	for (uint8_t key_size : {4, 8}) {
		Table t(6, key_size, 8), probed(6, key_size, 8);
		std::unordered_map<uint64_t, uint64_t> model;
		for (int op = 0; op < 4000; op++) {
			const uint64_t key = rng() % 100;
			if (rng() % 3) {
				const uint64_t v = rng();
				testing::internal::CaptureStderr();
				if (__chash_table_copy_in(t.get(), key, &v) >= 0)
					model[key] = v;
				testing::internal::GetCapturedStderr();
			} else {
				__chash_table_copy_out(t.get(), key, nullptr, true);
				model.erase(key);
			}
			const uint64_t probe_key = rng() % 100;
			const std::vector<uint8_t> before = zulchash_test::storage_bytes(t.t);
			uint64_t got = 0, want = 0;
			const int32_t r = chash_table_lookup(t.get(), probe_key, &got);
			ASSERT_EQ(zulchash_test::storage_bytes(t.t), before);
			copy_into(probed, t.t);
			const int32_t p = __chash_table_copy_out(probed.get(), probe_key, &want, false);
			ASSERT_EQ(r >= 0, p >= 0) << op;
			ASSERT_EQ(r >= 0, model.count(probe_key) == 1) << op;
			if (r >= 0) {
				ASSERT_EQ(got, want);
				ASSERT_EQ(got, model[probe_key]);
			}
		}
	}
}

TEST(FindOrInsert, OneProbeThenTheValueInPlace)
{
	Table t(4, 4, 8);
	bool added = false;
	// Count 13 twice and 34 once, through the slot's value.
	for (uint64_t key : {13, 34, 13}) {
		const int32_t slot = chash_table_find_or_insert(t.get(), key, &added);
		ASSERT_GE(slot, 0);
		chash_iter it = chash_iter_init(t.get(), slot);
		uint64_t *count = reinterpret_cast<uint64_t *>(chash_iter_value(&it));
		*count = added ? 1 : *count + 1;
	}
	uint64_t n = 0;
	EXPECT_EQ(__chash_table_copy_out(t.get(), 13, &n, false), 0);
	EXPECT_EQ(n, 2u);
	EXPECT_EQ(__chash_table_copy_out(t.get(), 34, &n, false), 1);
	EXPECT_EQ(n, 1u);
}

TEST(FindOrInsert, SlotIsWhereTheProbeLeftTheEntry)
{
	// 47 sits behind two tombstones: the probe moves it into the first,
	// and the slot returned is that one.  A new key takes the first
	// tombstone on its path.
	Table t(4, 4, 0);
	run(t.get(), "+13 +34 +47 -13 -34");
	bool added = true;
	EXPECT_EQ(chash_table_find_or_insert(t.get(), 47, &added), 0);
	EXPECT_FALSE(added);
	EXPECT_EQ(picture(t.t), "47 x x");
	EXPECT_EQ(chash_table_find_or_insert(t.get(), 68, &added), 1);
	EXPECT_TRUE(added);
	EXPECT_EQ(picture(t.t), "47 68");
	EXPECT_EQ(chash_table_find_or_insert(t.get(), 0x100000000ull, &added), -22);
	EXPECT_EQ(chash_table_find_or_insert(t.get(), 68, nullptr), 1);
}

TEST(FindOrInsert, FullTable)
{
	Table t(1, 8, 8);
	run(t.get(), "+1 +2");
	testing::internal::CaptureStderr();
	bool added = true;
	EXPECT_EQ(chash_table_find_or_insert(t.get(), 3, &added), -12);
	EXPECT_NE(testing::internal::GetCapturedStderr(), ""); // the overflow line
	EXPECT_TRUE(added); // not written on failure
	EXPECT_GE(chash_table_find_or_insert(t.get(), 2, &added), 0);
	EXPECT_FALSE(added);
}

TEST(Clear, EmptiesEverySlotAndKeepsTheStorage)
{
	Table t(7, 8, 8); // two bitmap words
	for (uint64_t k = 0; k < 100; k++)
		(void)__chash_table_copy_in(t.get(), k * 7919, &k);
	run(t.get(), "-0 -7919");
	void *storage = t->storage;
	chash_table_clear(t.get());
	EXPECT_EQ(t->storage, storage);
	EXPECT_EQ(picture(t.t), "");
	EXPECT_EQ(chash_table_size(t.get()), 0u);
	EXPECT_EQ(broken_invariant(t.t), "");
	uint64_t v = 5;
	EXPECT_EQ(__chash_table_copy_in(t.get(), 7919 * 3, &v), 0);
	EXPECT_EQ(__chash_table_copy_out(t.get(), 7919 * 4, nullptr, false), -22);
}

TEST(Size, CountsLiveEntriesOnly)
{
	Table t(7, 4, 0);
	EXPECT_EQ(chash_table_size(t.get()), 0u);
	for (uint64_t k = 0; k < 128; k++)
		ASSERT_EQ(__chash_table_copy_in(t.get(), k, nullptr), 0);
	EXPECT_EQ(chash_table_size(t.get()), 128u);
	for (uint64_t k = 0; k < 128; k += 3)
		__chash_table_copy_out(t.get(), k, nullptr, true);
	EXPECT_EQ(chash_table_size(t.get()), 128u - 43);
}

struct StatsCase {
	const char *name;
	uint8_t bits;
	const char *script, *picture;
	uint64_t live, tombstones, longest_run, displacement_sum, displacement_max, miss_walk_sum;
};

// Worked by hand from the pictures: a miss starting in a run of L occupied
// slots i slots before its end looks at i + 1 slots; at an empty slot, 1.
const StatsCase kStatsCases[] = {
	{"empty", 4, "", "", 0, 0, 0, 0, 0, 16},
	// runs: 13 x 47 5 (slots 0-3); 47 is 2 from home 0, 5 is 2 from home 1
	{"run with a tombstone", 4, "+13 +34 +47 +5 -34", "13 x 47 5", 3, 1, 4, 4, 2,
	 5 + 4 + 3 + 2 + 12},
	// slots 15, 0, 1 form one run across the wrap; 21 (home 15) is in slot 0
	{"run across the wrap", 4, "+8 +21 +13", "21 13 . . . . . . . . . . . . . 8", 3, 0, 3, 2,
	 1, 4 + 3 + 2 + 13},
	{"tombstone across the wrap", 4, "+8 +21 +13 -8", "21 13 . . . . . . . . . . . . . x", 2,
	 1, 3, 2, 1, 4 + 3 + 2 + 13},
	// every slot occupied: each miss looks at all 4
	{"full", 2, "+0 +1 +2 +3", "0 2 1 3", 4, 0, 4, 1, 1, 16},
	{"one slot", 0, "+5", "5", 1, 0, 1, 0, 0, 1},
	{"one slot, tombstone", 0, "+5 -5", "x", 0, 1, 1, 0, 0, 1},
};

TEST(Stats, ExactOnWorkedTables)
{
	for (const StatsCase &c : kStatsCases) {
		SCOPED_TRACE(c.name);
		Table t(c.bits, 4, 0);
		run(t.get(), c.script);
		ASSERT_EQ(picture(t.t), c.picture);
		chash_table_stats s;
		memset(&s, 0xAB, sizeof s);
		chash_table_get_stats(t.get(), &s);
		EXPECT_EQ(s.slots, uint64_t(1) << c.bits);
		EXPECT_EQ(s.live, c.live);
		EXPECT_EQ(s.tombstones, c.tombstones);
		EXPECT_EQ(s.longest_run, c.longest_run);
		EXPECT_EQ(s.displacement_sum, c.displacement_sum);
		EXPECT_EQ(s.displacement_max, c.displacement_max);
		EXPECT_EQ(s.miss_walk_sum, c.miss_walk_sum);
		EXPECT_EQ(chash_table_size(t.get()), c.live);
		EXPECT_EQ(picture(t.t), c.picture); // read-only
	}
}

TEST(Stats, RunsSpanningWholeBitmapWords)
{
	// 256 slots, occupied by hand: slots 10 to 200 (a run across two word
	// boundaries) and 250 to 255 then 0 to 3 (across the wrap), all
	// tombstones, so no home slot matters.
	Table t(8, 8, 0);
	auto occupy = [&](int32_t from, int32_t to) {
		for (int32_t s = from; s <= to; s++) {
			chash_iter it = chash_iter_init(t.get(), s);
			chash_iter_set_valid(&it);
			chash_iter_set_invalid(&it);
		}
	};
	occupy(10, 200);
	occupy(250, 255);
	occupy(0, 3);
	chash_table_stats s;
	chash_table_get_stats(t.get(), &s);
	EXPECT_EQ(s.live, 0u);
	EXPECT_EQ(s.tombstones, 191u + 10u);
	EXPECT_EQ(s.longest_run, 191u);
	const uint64_t empties = 256 - 201;
	EXPECT_EQ(s.miss_walk_sum, 191u * 192 / 2 + 191 + 10u * 11 / 2 + 10 + empties);
}

} // namespace
