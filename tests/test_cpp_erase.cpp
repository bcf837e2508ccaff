// Removing entries during a walk: erase(iterator), the member and the free
// erase_if(), at high loads with tombstones, checked against a model of
// the entries and a snapshot of the slots taken before the walk.
#include <zulchash/table.hpp>

#include "table_check.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using zulchash::insert_result;
using zulchash_test::State;
using zulchash_test::state_of;

namespace {

enum class Way { member_erase_if, free_erase_if, iterator_loop };

const char *name(Way way)
{
	switch (way) {
	case Way::member_erase_if: return "t.erase_if(pred)";
	case Way::free_erase_if: return "zulchash::erase_if(t, pred)";
	case Way::iterator_loop: return "it = t.erase(it)";
	}
	return "?";
}

struct Slot {
	State state;
	std::uint64_t key;
};

std::vector<Slot> slots_of(const chash_table &t)
{
	std::vector<Slot> out;
	for (std::uint32_t s = 0; s <= t.size_mask; s++) {
		const chash_iter it = chash_iter_init(const_cast<chash_table *>(&t), std::int32_t(s));
		out.push_back({state_of(t, s), chash_iter_key(&it)});
	}
	return out;
}

// Which entries the walks remove: about a third, by a mix of the key's bits
// unrelated to the table's hash.
bool doomed(std::uint64_t key)
{
	key ^= key >> 31;
	key *= 0xD6E8FEB86659FD93ull;
	return (key >> 40) % 3 == 0;
}

struct Case {
	std::uint8_t bits;
	double load;    // live entries / slots during the churn
	int churn;      // removal + insert pairs per slot, which leave tombstones
};

const Case kCases[] = {
	{0, 1.0, 0}, {4, 1.0, 0}, {4, 1.0, 2}, {8, 0.9, 2},  {10, 0.97, 1},
	{10, 0.75, 3}, {12, 0.97, 2}, {12, 1.0, 1}, {6, 0.5, 4},
};

// Fills a table with random keys to the case's load, churns it, then removes
// the doomed entries in one walk and checks that the walk met every entry
// exactly once, that kept entries and every other slot are as they were,
// and that removed entries' slots are tombstones now.
template <typename Table>
void walk_and_remove(const Case &c, Way way, std::uint64_t seed)
{
	using Key = typename Table::key_type;
	constexpr bool is_set = std::is_void_v<typename Table::mapped_type>;
	SCOPED_TRACE(testing::Message() << name(way) << ", bits " << int(c.bits) << ", load "
					<< c.load << ", churn " << c.churn << ", seed " << seed);
	auto made = Table::create(c.bits);
	ASSERT_TRUE(made);
	Table &t = *made;
	std::mt19937_64 rng(seed);
	std::unordered_map<Key, std::uint64_t> model; // key -> value (0 in a set)
	std::vector<Key> keys;                        // the model's keys, to pick from
	const std::size_t slots = t.capacity();
	const std::size_t target = std::size_t(c.load * double(slots));
	const auto add = [&] {
		for (;;) {
			const Key k = Key(rng());
			if (model.count(k))
				continue;
			insert_result r;
			if constexpr (is_set)
				r = t.insert(k);
			else
				r = t.insert_or_assign(k, std::uint64_t(k) * 3);
			ASSERT_EQ(r, insert_result::inserted);
			model[k] = is_set ? 0 : std::uint64_t(k) * 3;
			keys.push_back(k);
			return;
		}
	};
	while (model.size() < target)
		add();
	for (std::size_t i = 0; i < std::size_t(c.churn) * slots && !keys.empty(); i++) {
		const std::size_t at = rng() % keys.size();
		ASSERT_TRUE(t.erase(keys[at]));
		model.erase(keys[at]);
		keys[at] = keys.back();
		keys.pop_back();
		add();
	}
	ASSERT_EQ(t.size(), model.size());
	const std::vector<Slot> before = slots_of(*t.native());

	std::unordered_map<Key, int> visits;
	std::size_t want_removed = 0;
	for (const auto &[k, v] : model)
		want_removed += doomed(std::uint64_t(k));
	const auto pred = [&](auto entry) {
		if constexpr (is_set) {
			visits[entry]++;
			return doomed(std::uint64_t(entry));
		} else {
			visits[entry.first]++;
			EXPECT_EQ(entry.second, model.at(entry.first));
			entry.second += 1; // a kept entry's value may change in place
			return doomed(std::uint64_t(entry.first));
		}
	};
	std::size_t removed = 0;
	switch (way) {
	case Way::member_erase_if: removed = t.erase_if(pred); break;
	case Way::free_erase_if: removed = zulchash::erase_if(t, pred); break;
	case Way::iterator_loop:
		for (auto it = t.begin(); it != t.end();) {
			if (pred(*it)) {
				it = t.erase(it);
				removed++;
			} else {
				++it;
			}
		}
		break;
	}

	EXPECT_EQ(removed, want_removed);
	EXPECT_EQ(visits.size(), model.size());
	for (const auto &[k, n] : visits) {
		EXPECT_EQ(n, 1) << "key " << std::uint64_t(k) << " met " << n << " times";
		EXPECT_EQ(model.count(k), 1u) << "key " << std::uint64_t(k) << " is no entry";
	}
	const std::vector<Slot> after = slots_of(*t.native());
	for (std::size_t s = 0; s < slots; s++) {
		SCOPED_TRACE(testing::Message() << "slot " << s);
		EXPECT_EQ(after[s].key, before[s].key); // no key bytes move
		const bool removed_here = before[s].state == State::live && doomed(before[s].key);
		EXPECT_EQ(after[s].state, removed_here ? State::tombstone : before[s].state);
	}
	EXPECT_EQ(zulchash_test::broken_invariant(*t.native()), "");
	EXPECT_EQ(t.size(), model.size() - want_removed);
	const Table &view = t;
	for (const auto &[k, v] : model) {
		const bool kept = !doomed(std::uint64_t(k));
		EXPECT_EQ(view.contains(k), kept);
		if constexpr (!is_set) {
			if (kept) {
				EXPECT_EQ(view.find(k), std::optional<std::uint64_t>(v + 1));
			}
		}
	}
	// The tombstones make room: every removed key goes back in.
	for (const auto &[k, v] : model) {
		if (!doomed(std::uint64_t(k)))
			continue;
		if constexpr (is_set)
			EXPECT_EQ(t.insert(k), insert_result::inserted);
		else
			EXPECT_EQ(t.insert_or_assign(k, v), insert_result::inserted);
	}
	EXPECT_EQ(t.size(), model.size());
	EXPECT_EQ(zulchash_test::broken_invariant(*t.native()), "");
}

TEST(CppErase, WalksMeetEveryEntryOnceAndMoveNothing)
{
	std::uint64_t seed = 1;
	for (const Case &c : kCases)
		for (Way way : {Way::member_erase_if, Way::free_erase_if, Way::iterator_loop}) {
			walk_and_remove<zulchash::table<std::uint64_t, std::uint64_t>>(c, way, seed++);
			walk_and_remove<zulchash::set<std::uint32_t>>(c, way, seed++);
		}
}

TEST(CppErase, EraseGivesTheNextEntryAndCanEmptyTheTable)
{
	auto t = zulchash::table<std::uint32_t, std::uint32_t>::create(4);
	ASSERT_TRUE(t);
	// 16 slots: keys 13, 34, 47 have home slot 0 and sit in slots 0 to 2.
	for (std::uint32_t k : {13u, 34u, 47u, 8u})
		(void)t->insert_or_assign(k, k);
	ASSERT_EQ(zulchash_test::picture(*t->native()), "13 34 47 . . . . . . . . . . . . 8");
	auto it = t->begin();
	ASSERT_EQ((*it).first, 13u);
	it = t->erase(it);
	ASSERT_NE(it, t->end());
	EXPECT_EQ((*it).first, 34u);
	EXPECT_EQ(zulchash_test::picture(*t->native()), "x 34 47 . . . . . . . . . . . . 8");
	// The const iterator of the same table is accepted too.
	zulchash::table<std::uint32_t, std::uint32_t>::const_iterator c = std::next(it);
	it = t->erase(c);
	EXPECT_EQ((*it).first, 8u);
	it = t->erase(it);
	EXPECT_EQ(it, t->end());
	EXPECT_EQ(zulchash_test::picture(*t->native()), "x 34 x . . . . . . . . . . . . x");
	for (auto i = t->begin(); i != t->end();)
		i = t->erase(i);
	EXPECT_TRUE(t->empty());
	EXPECT_EQ(zulchash_test::picture(*t->native()), "x x x . . . . . . . . . . . . x");
	EXPECT_EQ(zulchash::erase_if(*t, [](auto) { return true; }), 0u);
	// An empty table has nothing to remove.
	zulchash::set<std::uint64_t> none;
	EXPECT_EQ(none.erase_if([](std::uint64_t) { return true; }), 0u);
}

TEST(CppEraseDeathTest, MisusedIteratorsStop)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	auto t = zulchash::set<std::uint32_t>::create(4);
	auto other = zulchash::set<std::uint32_t>::create(4);
	ASSERT_TRUE(t && other);
	for (std::uint32_t k = 0; k < 8; k++) {
		(void)t->insert(k);
		(void)other->insert(k);
	}
	const char kChanged[] = "zulchash: table changed during an iteration over it";
	EXPECT_DEATH(
		{
			auto it = t->begin();
			(void)t->insert(100);
			t->erase(it);
		},
		kChanged);
	EXPECT_DEATH(
		{
			auto it = t->begin();
			auto stale = it;
			it = t->erase(it);
			t->erase(stale); // erased already
		},
		kChanged);
	EXPECT_DEATH(t->erase(t->end()), "zulchash: iterator stepped past the end");
	EXPECT_DEATH(t->erase(other->begin()), "zulchash: erase\\(\\) of another table's iterator");
	EXPECT_DEATH(t->erase_if([&](std::uint32_t k) { return t->erase(k + 1); }), kChanged);
	EXPECT_DEATH(t->erase_if([&](std::uint32_t k) { return t->contains_and_tidy(k + 1); }),
		     kChanged);
	// Read-only lookups inside the predicate are fine, on the table itself too.
	EXPECT_EQ(t->erase_if([&](std::uint32_t k) { return t->contains(k) && k % 2 == 0; }), 4u);
	EXPECT_EQ(t->size(), 4u);
	EXPECT_TRUE(std::as_const(*t).contains(7));
	EXPECT_FALSE(std::as_const(*t).contains(6));
}

} // namespace
