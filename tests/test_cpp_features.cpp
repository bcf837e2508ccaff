// The C++ interface's iteration, in-place updates, read-only lookups on a
// const table, statistics, clear() and find_many().
#include <zulchash/table.hpp>

#include "table_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using zulchash::insert_result;
using zulchash_test::picture;

namespace {

// 16 slots, 4-byte keys.  Home slots, from the hash's definition: keys 13,
// 34, 47 and 68 -> 0, 5 -> 1, 2 -> 3, 1 -> 9, 8 -> 15.

TEST(CppIteration, MapGivesKeysAndValueReferencesInSlotOrder)
{
	// Keys go in as 8, 2, 1, 13, 34 but come out as 34, 2, 1, 8, because the walk follows slots.
	// The tombstone that 13 leaves in slot 0 is passed over.
	auto t = zulchash::table<std::uint32_t, std::uint64_t>::create(4);
	ASSERT_TRUE(t);
	for (std::uint32_t k : {8u, 2u, 1u, 13u, 34u})
		(void)t->insert_or_assign(k, k * 100);
	t->erase(13);
	ASSERT_EQ(picture(*t->native()), "x 34 . 2 . . . . . 1 . . . . . 8");
	std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
	// The entry is bound by value, yet its second member refers to the stored value, so the
	// addition below reaches the table: 34 goes from 3400 to 3401.
	for (auto [key, value] : *t) {
		seen.emplace_back(key, value);
		value += 1; // in place
	}
	EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{
				{34, 3400}, {2, 200}, {1, 100}, {8, 800}}));
	EXPECT_EQ(std::as_const(*t).find(34), std::optional<std::uint64_t>(3401));
	EXPECT_EQ(std::as_const(*t).find(8), std::optional<std::uint64_t>(801));

	// Read-only iteration of a const table.
	const auto &view = *t;
	std::uint64_t sum = 0;
	for (const auto &[key, value] : view)
		sum += key + value;
	EXPECT_EQ(sum, 34u + 3401 + 2 + 201 + 1 + 101 + 8 + 801);
	// Through a const table the value reference is const, so a read-only walk that tries to write
	// a value does not compile.
	static_assert(std::is_same_v<decltype((*view.begin()).second), const std::uint64_t &>);
	EXPECT_EQ(std::distance(view.begin(), view.end()), 4);
}

TEST(CppIteration, SetGivesKeys)
{
	// Of 700 random keys, those with i divisible by 3 (234 of them) are erased right after
	// insertion, so the walk crosses tombstones as well as about 466 live keys in 1024 slots.
	auto s = zulchash::set<std::uint64_t>::create(10);
	ASSERT_TRUE(s);
	std::set<std::uint64_t> want;
	std::mt19937_64 rng(3);
	for (int i = 0; i < 700; i++) {
		const std::uint64_t k = rng();
		(void)s->insert(k);
		want.insert(k);
		if (i % 3 == 0) {
			s->erase(k);
			want.erase(k);
		}
	}
	std::set<std::uint64_t> got;
	// std::set::insert reports false in second for a key it already holds, which is how an entry
	// met twice shows up.
	for (std::uint64_t k : *s)
		EXPECT_TRUE(got.insert(k).second) << "met twice: " << k;
	EXPECT_EQ(got, want);
	EXPECT_EQ(s->size(), want.size());
}

// Lookups that read only may run inside a walk, on the table itself too,
// and the walk binds its entries by reference.
TEST(CppIteration, ReadOnlyLookupsInsideAWalkAreFine)
{
	auto t = zulchash::table<std::uint32_t, std::uint32_t>::create(4);
	ASSERT_TRUE(t);
	// Keys 0 to 11 minus 0, 3, 6 and 9 leave the 8 entries that the walk must count.
	for (std::uint32_t k = 0; k < 12; k++)
		ASSERT_EQ(t->insert_or_assign(k, k), zulchash::insert_result::inserted);
	for (std::uint32_t k = 0; k < 12; k += 3)
		ASSERT_TRUE(t->erase(k)); // tombstones for a lookup to tidy, were it to
	std::size_t walked = 0;
	for (auto &[k, v] : *t) {
		EXPECT_TRUE(t->contains(k));
		// Neighbouring keys give both hits and misses: from k = 1, key 2 is found and key 3 was
		// erased; from k = 11, key 12 was never inserted.
		EXPECT_EQ(t->find(k + 1).has_value(), k + 1 < 12 && (k + 1) % 3 != 0);
		EXPECT_EQ(t->count(k + 2), k + 2 < 12 && (k + 2) % 3 != 0 ? 1u : 0u);
		// This must come before the addition below only for readability of the values; both sides
		// name the same stored value.
		EXPECT_EQ(t->find_entry(k)->second, v);
		v += 100;
		walked++;
	}
	EXPECT_EQ(walked, 8u);
	EXPECT_EQ(t->size(), 8u);
	for (const auto &[k, v] : std::as_const(*t))
		EXPECT_EQ(v, k + 100);
}

TEST(CppIterationDeathTest, WriterCallDuringIterationStops)
{
	// In this style each death test re-runs the test program in a child process up to its own
	// statement. What a statement does to the table stays in that child, so the parent still holds
	// keys 0 to 7 after all five.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto t = zulchash::table<std::uint32_t, std::uint32_t>::create(4);
	ASSERT_TRUE(t);
	for (std::uint32_t k = 0; k < 8; k++)
		(void)t->insert_or_assign(k, k);
	// The message names the loop: the file and line of its begin().
	const char kStop[] = "zulchash: table changed during an iteration over it \\(the iterator "
			     "from .*tests/test_cpp_features\\.cpp:[0-9]+\\)";
	EXPECT_DEATH(
		{
			for (auto [k, v] : *t)
				t->erase(k);
		},
		kStop);
	EXPECT_DEATH(
		{
			for (auto [k, v] : *t)
				(void)t->insert_or_assign(k + 100, v);
		},
		kStop);
	EXPECT_DEATH(
		{
			for (auto [k, v] : *t)
				if (t->contains_and_tidy(k + 1)) // a lookup that may move entries
					v++;
		},
		kStop);
	EXPECT_DEATH(
		{
			for (auto [k, v] : *t) {
				(void)k;
				(void)v;
				// Clearing leaves the storage in place but still has to invalidate the running
				// loop.
				t->clear();
			}
		},
		kStop);
	EXPECT_DEATH(
		{
			for (auto [k, v] : *t) {
				(void)k;
				(void)v;
				// Here the loop's table loses its storage altogether, so the iterator has to stop
				// before it touches the next slot.
				auto moved = std::move(*t);
			}
		},
		kStop);
	// Read-only lookups and in-place changes are fine.
	std::uint32_t n = 0;
	// Keys 0 to 6 each have a successor in the table and 7 has none, so n ends at 7. Doubling
	// turns the value of key 7 into 14.
	for (auto [k, v] : *t) {
		n += std::as_const(*t).contains(k + 1);
		v *= 2;
	}
	EXPECT_EQ(n, 7u);
	EXPECT_EQ(std::as_const(*t).find(7), std::optional<std::uint32_t>(14));
	// Removing keys collected during the walk, afterwards.
	std::vector<std::uint32_t> odd;
	// Erasing an entry inside this loop would stop the program, so the odd keys 1, 3, 5 and 7 are
	// only noted here and erased once the walk is over.
	for (auto [k, v] : std::as_const(*t))
		if (k % 2)
			odd.push_back(k);
	for (std::uint32_t k : odd)
		EXPECT_TRUE(t->erase(k));
	EXPECT_EQ(t->size(), 4u);
}

TEST(CppInPlace, CountingIsOneProbeEach)
{
	auto words = zulchash::table<std::uint64_t, std::uint32_t>::create(6);
	ASSERT_TRUE(words);
	const std::uint64_t text[] = {5, 9, 5, 5, 12, 9, 40};
	for (std::uint64_t w : text) {
		// A new word starts at 0 and a known one keeps its count, so the same increment through
		// the pointer serves both cases without a second lookup. Word 5 occurs three times and
		// ends at 3.
		auto e = words->try_emplace(w, 0);
		ASSERT_TRUE(e);
		++*e.value;
	}
	std::map<std::uint64_t, std::uint32_t> counts;
	for (auto [w, n] : std::as_const(*words))
		counts[w] = n;
	EXPECT_EQ(counts, (std::map<std::uint64_t, std::uint32_t>{{5, 3}, {9, 2}, {12, 1}, {40, 1}}));
}

TEST(CppInPlace, TryEmplaceLeavesPresentValuesAndReportsNewOnes)
{
	auto t = zulchash::table<std::uint32_t, std::uint64_t>::create(4);
	ASSERT_TRUE(t);
	auto first = t->try_emplace(13, 7);
	ASSERT_TRUE(first);
	EXPECT_TRUE(first.inserted);
	EXPECT_EQ(*first.value, 7u);
	auto again = t->try_emplace(13, 8);
	EXPECT_FALSE(again.inserted);
	EXPECT_EQ(again.value, first.value);
	EXPECT_EQ(*again.value, 7u); // not overwritten
	// A reused tombstone's old bytes are replaced by the initial value.
	(void)t->insert_or_assign(34, 99);
	// With 34 and 13 both gone, slots 0 and 1 are tombstones that once held the values 99 and 7.
	// Key 47 has home slot 0 as well, so it lands on a used slot and must still read 1.
	t->erase(34);
	t->erase(13);
	auto reused = t->try_emplace(47, 1);
	ASSERT_TRUE(reused);
	EXPECT_EQ(*reused.value, 1u);
	EXPECT_EQ(t->find(47), std::optional<std::uint64_t>(1));
}

TEST(CppInPlace, PointerIsWhereTheProbeLeftTheEntry)
{
	// 47 behind two tombstones: the probe moves it into slot 0, and the
	// value pointer given is slot 0's.
	auto t = zulchash::table<std::uint32_t, std::uint32_t>::create(4);
	ASSERT_TRUE(t);
	for (std::uint32_t k : {13u, 34u, 47u})
		(void)t->insert_or_assign(k, k);
	t->erase(13);
	t->erase(34);
	ASSERT_EQ(picture(*t->native()), "x x 47");
	auto e = t->try_emplace(47, 0);
	ASSERT_TRUE(e);
	EXPECT_EQ(picture(*t->native()), "47 x x");
	// The values array starts with slot 0's value, so equality with its base address proves that
	// the pointer follows the moved entry.
	EXPECT_EQ(reinterpret_cast<std::uint8_t *>(e.value), t->native()->values);
	EXPECT_EQ(*e.value, 47u);
	*e.value = 48;
	// The callback gets the stored value by reference: 48, written through the pointer above,
	// becomes 49.
	EXPECT_TRUE(t->update(47, [](std::uint32_t &v) { v++; }));
	EXPECT_EQ(std::as_const(*t).find(47), std::optional<std::uint32_t>(49));
	// Key 68 shares home slot 0 but was never inserted, so update() must return false without
	// running the callback.
	EXPECT_FALSE(t->update(68, [](std::uint32_t &) { ADD_FAILURE(); }));
}

TEST(CppInPlace, FullTable)
{
	// One bit gives two slots, which keys 1 and 2 fill.
	auto t = zulchash::table<std::uint32_t, std::uint32_t>::create(1);
	ASSERT_TRUE(t);
	EXPECT_TRUE(t->try_emplace(1, 1));
	EXPECT_TRUE(t->try_emplace(2, 2));
	testing::internal::CaptureStderr();
	auto e = t->try_emplace(3, 3);
	EXPECT_NE(testing::internal::GetCapturedStderr(), ""); // the overflow line
	EXPECT_FALSE(e);
	EXPECT_EQ(e.value, nullptr);
	EXPECT_FALSE(e.inserted);
	EXPECT_EQ(e.result, insert_result::full);
	// The initial value 0 is ignored here, since the key exists and keeps its value 2.
	auto present = t->try_emplace(2, 0); // present: found in a full table
	EXPECT_TRUE(present);
	EXPECT_EQ(present.result, insert_result::assigned);
	EXPECT_EQ(*present.value, 2u);
}

TEST(CppInPlace, TryEmplaceSaysWhy)
{
	auto t = zulchash::table<std::uint32_t, std::uint32_t>::create(1);
	zulchash::table<std::uint32_t, std::uint32_t> none;
	ASSERT_TRUE(t);
	(void)t->insert_or_assign(1, 10);
	(void)t->insert_or_assign(2, 20);
	// The key is a long long, wider than the table's key type, so that -1 and 1LL << 32 reach
	// try_emplace unchanged. Converted to 32 bits first, the latter would become the valid key 0.
	struct Case {
		zulchash::table<std::uint32_t, std::uint32_t> *table;
		long long key;
		insert_result want;
	};
	// A default-constructed table has no slots, so a valid key gets full there. The key's range
	// takes precedence: -1 is invalid_key even with capacity 0.
	const Case cases[] = {
		{&*t, 1, insert_result::assigned},          {&*t, 3, insert_result::full},
		{&*t, -1, insert_result::invalid_key},      {&*t, 1LL << 32, insert_result::invalid_key},
		{&none, 1, insert_result::full},            {&none, -1, insert_result::invalid_key},
	};
	// The full results may log overflow lines; they are captured to keep the output quiet and are
	// not compared.
	testing::internal::CaptureStderr();
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.key << (c.table == &none ? " (capacity 0)" : ""));
		const auto e = c.table->try_emplace(c.key, 7u);
		EXPECT_EQ(e.result, c.want);
		EXPECT_EQ(bool(e), c.want == insert_result::assigned || c.want == insert_result::inserted);
		EXPECT_EQ(e.inserted, c.want == insert_result::inserted);
	}
	testing::internal::GetCapturedStderr();
	// Key 3 was refused as full above; freeing one slot is enough for it to go in.
	ASSERT_TRUE(t->erase(2));
	const auto e = t->try_emplace(3, 7u);
	EXPECT_EQ(e.result, insert_result::inserted);
	EXPECT_TRUE(e.inserted);
	EXPECT_EQ(*e.value, 7u);
}

TEST(CppEmpty, StopsAtTheFirstEntry)
{
	// A large table: empty() must agree with size() wherever the one entry
	// sits, and after it is gone (a tombstone is no entry).
	auto t = zulchash::set<std::uint64_t>::create(16);
	ASSERT_TRUE(t);
	EXPECT_TRUE(t->empty());
	std::mt19937_64 rng(9);
	for (int i = 0; i < 50; i++) {
		const std::uint64_t k = rng();
		ASSERT_EQ(t->insert(k), insert_result::inserted);
		EXPECT_FALSE(t->empty());
		EXPECT_EQ(t->size(), 1u);
		ASSERT_TRUE(t->erase(k));
		EXPECT_TRUE(t->empty());
	}
	// The erased keys leave tombstones among the 65536 slots, so empty() cannot be judging by
	// untouched slots alone.
	EXPECT_GT(t->stats().tombstones, 0u); // tombstones left, no entry
}

TEST(CppConst, LookupsOnAConstTableWriteNothing)
{
	auto t = zulchash::table<std::uint32_t, std::uint32_t>::create(4);
	ASSERT_TRUE(t);
	// All but 5 have home slot 0, and 5 has home slot 1, so the keys fill slots 0 to 4. Erasing 13
	// and 34 puts two tombstones ahead of every remaining entry, which gives a tidying lookup
	// something to move.
	for (std::uint32_t k : {13u, 34u, 47u, 5u, 68u})
		(void)t->insert_or_assign(k, k + 1);
	t->erase(13);
	t->erase(34);
	const std::string before = picture(*t->native());
	ASSERT_EQ(before, "x x 47 5 68");
	// The picture shows only keys and slot states, so the raw bytes are kept too for a stricter
	// comparison.
	const std::vector<uint8_t> bytes = zulchash_test::storage_bytes(*t->native());
	const auto &view = *t;
	for (std::uint32_t k = 0; k < 100; k++) {
		const bool present = k == 47 || k == 5 || k == 68;
		EXPECT_EQ(view.contains(k), present) << k;
		EXPECT_EQ(view.find(k), present ? std::optional<std::uint32_t>(k + 1) : std::nullopt);
	}
	// Key 13 was erased, so the batch has a miss between two hits and its result must stay at
	// index 1.
	const std::uint32_t keys[] = {47, 13, 68};
	std::optional<std::uint32_t> out[3];
	EXPECT_EQ(view.find_many(keys, 3, out), 2u);
	EXPECT_EQ(out[0], std::optional<std::uint32_t>(48));
	EXPECT_EQ(out[1], std::nullopt);
	EXPECT_EQ(zulchash_test::storage_bytes(*t->native()), bytes);
	// The lookups on the table itself read only too; the ones named so tidy.
	EXPECT_TRUE(t->contains(68));
	EXPECT_EQ(t->find(5), std::optional<std::uint32_t>(6));
	EXPECT_EQ(t->count(13), 0u);
	EXPECT_NE(t->find_entry(47), t->end());
	EXPECT_EQ(t->find_many(keys, 3, out), 2u);
	EXPECT_EQ(zulchash_test::storage_bytes(*t->native()), bytes);
	EXPECT_TRUE(t->contains_and_tidy(68));
	// Key 68 sits in slot 4 behind the tombstones, so tidying it has to change the layout.
	EXPECT_NE(picture(*t->native()), before);
}

TEST(CppStats, MatchTheWorkedTable)
{
	// 13 x 47 5: slots 0-3 occupied; 47 two slots from home 0, 5 two from
	// home 1; misses from homes 0-3 look at 5, 4, 3, 2 slots, 1 elsewhere.
	auto s = zulchash::set<std::uint32_t>::create(4);
	ASSERT_TRUE(s);
	for (std::uint32_t k : {13u, 34u, 47u, 5u})
		(void)s->insert(k);
	s->erase(34);
	ASSERT_EQ(picture(*s->native()), "13 x 47 5");
	const zulchash::table_stats st = s->stats();
	EXPECT_EQ(st.capacity, 16u);
	EXPECT_EQ(st.size, 3u);
	EXPECT_EQ(st.tombstones, 1u);
	// Only the three live entries count towards the load; the tombstone in slot 1 does not,
	// although it does count in the longest run of 4.
	EXPECT_DOUBLE_EQ(st.load_factor, 3.0 / 16);
	EXPECT_EQ(st.longest_run, 4u);
	// Displacements are 0 for 13, 2 for 47 and 2 for 5, so 4 in total over three entries.
	EXPECT_DOUBLE_EQ(st.mean_displacement, 4.0 / 3);
	EXPECT_EQ(st.max_displacement, 2u);
	// The walks from homes 0 to 3 add up to 5 + 4 + 3 + 2 = 14 and the other 12 homes add 1 each:
	// 26 over 16 homes.
	EXPECT_DOUBLE_EQ(st.expected_miss_walk, 26.0 / 16);
	EXPECT_EQ(s->size(), 3u);
	EXPECT_FALSE(s->empty());
}

TEST(CppClear, EmptiesAndKeepsTheStorage)
{
	auto t = zulchash::table<std::uint64_t, std::uint64_t>::create(8);
	ASSERT_TRUE(t);
	for (std::uint64_t k = 0; k < 200; k++)
		(void)t->insert_or_assign(k * 31, k);
	// The address is kept to show that clear() reuses the same block instead of allocating a new
	// one.
	const void *storage = t->native()->storage;
	t->clear();
	EXPECT_EQ(t->native()->storage, storage);
	EXPECT_EQ(t->capacity(), 256u);
	EXPECT_TRUE(t->empty());
	EXPECT_EQ(t->begin(), t->end());
	EXPECT_FALSE(t->contains(31));
	// Unlike erasing the entries one by one, clear() leaves no tombstones behind.
	EXPECT_EQ(t->stats().tombstones, 0u);
	// Key 31 was in the table before (k = 1), so inserted rather than assigned shows that it is
	// really forgotten.
	EXPECT_EQ(t->insert_or_assign(31, 5u), insert_result::inserted);
	EXPECT_EQ(t->size(), 1u);
}

TEST(CppFindMany, SetsReportPlainBooleans)
{
	auto s = zulchash::set<std::uint32_t>::create(5);
	ASSERT_TRUE(s);
	(void)s->insert(3);
	(void)s->insert(30);
	const std::uint32_t keys[] = {3, 4, 30, 31};
	// Each element starts as the opposite of its expected answer, so an element that find_many
	// leaves unwritten fails the checks below.
	bool out[4] = {false, true, false, true};
	static_assert(std::is_same_v<zulchash::set<std::uint32_t>::found_type, bool>);
	EXPECT_EQ(s->find_many(keys, 4, out), 2u);
	EXPECT_TRUE(out[0]);
	EXPECT_FALSE(out[1]);
	EXPECT_TRUE(out[2]);
	EXPECT_FALSE(out[3]);
	bool again[4];
	EXPECT_EQ(std::as_const(*s).find_many(keys, 4, again), 2u);
	EXPECT_TRUE(std::equal(out, out + 4, again));
}

} // namespace
