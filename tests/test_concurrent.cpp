// zulchash::concurrent_table on one thread: what each call answers, against
// an oracle map, and that its writers leave the storage byte for byte as a
// zulchash::table given the same calls does.  (Its readers beside a writer
// on other CPUs: seq_stress.cpp.)
#include "table_helpers.h"

#include <zulchash/concurrent.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <vector>

using namespace zulchash_test;

namespace {

using Map = zulchash::concurrent_table<std::uint32_t, std::uint64_t>;
using Plain = zulchash::table<std::uint32_t, std::uint64_t>;

// The status variable carries over from call to call, so each failure is checked right after the
// call that set it, and the final successful create must set it back to ok.
TEST(ConcurrentTable, CreateReportsAsTableDoes)
{
	zulchash::status why = zulchash::status::ok;
	EXPECT_FALSE(Map::create(32, &why));
	EXPECT_EQ(why, zulchash::status::invalid_argument);
	EXPECT_FALSE(Map::create(-1, &why));
	EXPECT_EQ(why, zulchash::status::invalid_argument);
	EXPECT_FALSE(Map::create_for(100, 0.0, &why));
	EXPECT_EQ(why, zulchash::status::invalid_argument);
	// Zero makes the very next allocation fail. The -1 afterwards disarms the failure should
	// create() return without allocating, so that it cannot hit a later test.
	zulchash_fail_alloc_after(0);
	EXPECT_FALSE(Map::create(4, &why));
	zulchash_fail_alloc_after(-1);
	EXPECT_EQ(why, zulchash::status::out_of_memory);

	std::optional<Map> m = Map::create(4, &why);
	ASSERT_TRUE(m);
	EXPECT_EQ(why, zulchash::status::ok);
	EXPECT_EQ(m->capacity(), 16u);
	EXPECT_FALSE(m->keyed());
	// Capacity is the smallest power of two that holds n at the given load: 4 / 0.75 is 5.3 and
	// gives 8, 100 / 0.5 is 200 and gives 256, and n = 0 still gets one slot.
	const struct {
		std::uint64_t n;
		double load;
		std::size_t capacity;
	} sizes[] = {{0, 0.75, 1}, {1, 1.0, 1}, {3, 0.75, 4}, {4, 0.75, 8}, {100, 0.5, 256}};
	for (const auto &s : sizes) {
		std::optional<Map> f = Map::create_for(s.n, s.load);
		ASSERT_TRUE(f);
		EXPECT_EQ(f->capacity(), s.capacity) << s.n << " at " << s.load;
	}
}

// A default-constructed table has no slots, so inserts report full, and the other calls must cope
// with capacity 0 instead of failing.
TEST(ConcurrentTable, EmptyTableFindsNothingAndTakesNothing)
{
	Map m;
	EXPECT_EQ(m.capacity(), 0u);
	EXPECT_FALSE(m.find(1));
	EXPECT_FALSE(m.contains(1));
	EXPECT_EQ(m.insert_or_assign(1, 2), zulchash::insert_result::full);
	EXPECT_EQ(m.try_emplace(1, 2), zulchash::insert_result::full);
	EXPECT_FALSE(m.erase(1));
	m.clear();
	EXPECT_EQ(m.size(), 0u);
	EXPECT_TRUE(m.empty());
	EXPECT_TRUE(m.snapshot().empty());
	const std::uint32_t keys[] = {1, 2};
	// The outputs start out holding values, so the test sees that find_many() clears the entry of
	// a key it misses rather than leaving it as it was.
	Map::found_type out[2] = {std::uint64_t(5), std::uint64_t(6)};
	EXPECT_EQ(m.find_many(keys, 2, out), 0u);
	EXPECT_FALSE(out[0]);
	EXPECT_FALSE(out[1]);
	EXPECT_EQ(m.stats().capacity, 0u);
}

// Makes 20000 random calls with a fixed seed, so a failure repeats. The oracle is updated only
// where the table is expected to change.
TEST(ConcurrentTable, CallsAnswerAsTheOracleSays)
{
	std::optional<Map> made = Map::create(6);
	ASSERT_TRUE(made);
	Map &m = *made;
	std::map<std::uint32_t, std::uint64_t> oracle;
	std::mt19937_64 rng(7);
	for (int op = 0; op < 20000; op++) {
		// 90 possible keys for 64 slots, so the table can fill up and the full answers get
		// exercised too.
		const std::uint32_t k = std::uint32_t(rng() % 90);
		const std::uint64_t v = rng();
		switch (rng() % 6) {
		case 0: {
			const zulchash::insert_result r = m.insert_or_assign(k, v);
			// A present key can be assigned even when the table is full; only a new key needs a
			// free place.
			if (oracle.count(k) || oracle.size() < m.capacity()) {
				EXPECT_EQ(r, oracle.count(k) ? zulchash::insert_result::assigned
							     : zulchash::insert_result::inserted);
				oracle[k] = v;
			} else {
				EXPECT_EQ(r, zulchash::insert_result::full);
			}
			break;
		}
		case 1: {
			const zulchash::insert_result r = m.try_emplace(k, v);
			// For a present key the oracle keeps its old value: try_emplace() answers assigned but
			// must not overwrite, which later finds would show.
			if (oracle.count(k))
				EXPECT_EQ(r, zulchash::insert_result::assigned);
			else if (oracle.size() < m.capacity()) {
				EXPECT_EQ(r, zulchash::insert_result::inserted);
				oracle[k] = v;
			} else {
				EXPECT_EQ(r, zulchash::insert_result::full);
			}
			break;
		}
		case 2:
		case 3:
			EXPECT_EQ(m.erase(k), oracle.erase(k) == 1);
			break;
		default: {
			const std::optional<std::uint64_t> got = m.find(k);
			const auto it = oracle.find(k);
			ASSERT_EQ(got.has_value(), it != oracle.end()) << k;
			if (got) {
				EXPECT_EQ(*got, it->second);
			}
			EXPECT_EQ(m.contains(k), it != oracle.end());
		}
		}
		if (op % 1000 == 999) {
			ASSERT_EQ(m.size(), oracle.size());
			using pairs = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
			// The snapshot comes in an order of its own, while std::map iterates by key, so it is
			// sorted before the two are compared.
			pairs snap = m.snapshot();
			std::sort(snap.begin(), snap.end());
			EXPECT_EQ(snap, pairs(oracle.begin(), oracle.end()));
			const zulchash::table_stats s = m.stats();
			EXPECT_EQ(s.size, oracle.size());
			EXPECT_EQ(s.capacity, 64u);
		}
	}
	// Keys the key type cannot hold are refused, as table's are.
	EXPECT_EQ(m.insert_or_assign(std::uint64_t(1) << 32, 1), zulchash::insert_result::invalid_key);
	// As a 32-bit key, -1 would turn into 4294967295, a possible key, so the refusal has to look
	// at the value before it is narrowed.
	EXPECT_EQ(m.try_emplace(-1, 1), zulchash::insert_result::invalid_key);
	EXPECT_FALSE(m.find(std::uint64_t(1) << 32));
	EXPECT_FALSE(m.contains(-1));
	EXPECT_FALSE(m.erase(std::uint64_t(1) << 32));
	// The refused calls must have left the number of entries alone.
	EXPECT_EQ(m.size(), oracle.size());
}

// The same writer calls on a concurrent_table and on a table: the same
// bytes in the storage after each (try_emplace() of an absent key included;
// of a present key the concurrent table writes nothing at all).
TEST(ConcurrentTable, WritersLeaveTheSlotsAPlainTableLeaves)
{
	std::optional<Map> made = Map::create(5);
	std::optional<Plain> twin = Plain::create(5);
	ASSERT_TRUE(made && twin);
	Map &m = *made;
	std::mt19937_64 rng(11);
	for (int op = 0; op < 5000; op++) {
		const std::uint32_t k = std::uint32_t(rng() % 40);
		const std::uint64_t v = rng();
		// Taken before every operation, because only the try_emplace() of a present key is
		// compared with the table's own earlier bytes instead of the twin's.
		const std::vector<uint8_t> before = storage_bytes(*m.native());
		switch (rng() % 5) {
		case 0:
		case 1:
			EXPECT_EQ(m.insert_or_assign(k, v), twin->insert_or_assign(k, v));
			break;
		case 2:
			// Asked through a const view, so that only a const member can answer, and the question
			// itself does not go through a writer call on the twin.
			if (std::as_const(*twin).contains(k)) {
				EXPECT_EQ(m.try_emplace(k, v), zulchash::insert_result::assigned);
				// The continue below skips the comparison with the twin, which loses nothing:
				// neither table has been written in this round.
				EXPECT_EQ(storage_bytes(*m.native()), before);
				continue; // the twin's try_emplace() would probe
			}
			EXPECT_EQ(m.try_emplace(k, v), zulchash::insert_result::inserted);
			EXPECT_TRUE(twin->try_emplace(k, v).inserted);
			break;
		case 3:
			EXPECT_EQ(m.erase(k), twin->erase(k));
			break;
		default: {
			// Drawn once, ahead of both calls, so that the two predicates choose the same entries.
			// Drawing inside them would also put the random sequence at the mercy of how often
			// each is called.
			const std::uint64_t pick = rng() % 4;
			EXPECT_EQ(m.erase_if([&](const std::pair<std::uint32_t, std::uint64_t> &e) {
				return e.second % 4 == pick && e.first % 3 == 0;
			}),
				  twin->erase_if([&](std::pair<std::uint32_t, std::uint64_t &> e) {
					  return e.second % 4 == pick && e.first % 3 == 0;
				  }));
		}
		}
		// Comparing whole storage blocks also covers tombstones and the position of each key,
		// which equal answers alone would not show. ASSERT stops at the first operation that
		// differs, as later ones would only repeat it.
		ASSERT_EQ(storage_bytes(*m.native()), storage_bytes(*twin->native())) << "op " << op;
		ASSERT_EQ(broken_invariant(*m.native()), "");
	}
}

// Runs a table of calls in order, each with the number by which it must raise writes(). The rows
// share one table and build on each other: key 2 is added by one row, erased by the next, and
// absent for the one after.
TEST(ConcurrentTable, WriterCallsThatWriteAreCounted)
{
	std::optional<Map> made = Map::create(4);
	ASSERT_TRUE(made);
	Map &m = *made;
	std::uint64_t at = m.writes();
	// Moves the baseline up after each check, so that a row is measured by its own calls only and
	// one wrong count does not spoil the rows that follow.
	const auto wrote = [&](std::uint64_t by, const char *what) {
		EXPECT_EQ(m.writes() - at, by) << what;
		at = m.writes();
	};
	const struct {
		const char *what;
		std::function<void()> call;
		std::uint64_t writes;
	} calls[] = {
		{"insert", [&] { (void)m.insert_or_assign(1, 10); }, 1},
		{"assign", [&] { (void)m.insert_or_assign(1, 11); }, 1},
		{"try_emplace of a present key", [&] { (void)m.try_emplace(1, 12); }, 0},
		{"try_emplace of an absent key", [&] { (void)m.try_emplace(2, 20); }, 1},
		{"erase of a present key", [&] { EXPECT_TRUE(m.erase(2)); }, 1},
		{"erase of an absent key, which still probes", [&] { EXPECT_FALSE(m.erase(2)); }, 1},
		{"a key too wide", [&] { (void)m.insert_or_assign(std::uint64_t(1) << 40, 1); }, 0},
		{"lookups and whole-table views",
		 [&] {
			 (void)m.find(1);
			 (void)m.contains(1);
			 (void)m.snapshot();
			 (void)m.size();
			 (void)m.stats();
		 },
		 0},
		{"six inserts",
		 [&] {
			 // Keys 3 to 8, which join key 1 from the first row, so seven entries are stored when
			 // erase_if runs.
			 for (std::uint32_t k = 3; k < 9; k++)
				 (void)m.insert_or_assign(k, k);
		 },
		 6},
		{"erase_if removing four (1, 3, 5, 7)",
		 [&] {
			 // An odd key gives 1 and is removed. Each removal counts as a write of its own,
			 // whereas the clear() in the next row counts once although 4, 6 and 8 are still
			 // stored.
			 EXPECT_EQ(m.erase_if([](const std::pair<std::uint32_t, std::uint64_t> &e) {
				 return e.first % 2;
			 }),
				   4u);
		 },
		 4},
		{"clear", [&] { m.clear(); }, 1},
	};
	for (const auto &c : calls) {
		c.call();
		wrote(c.writes, c.what);
	}
	EXPECT_EQ(m.size(), 0u);
	EXPECT_FALSE(m.find(4));
	Map none;
	none.clear();
	(void)none.insert_or_assign(1, 1);
	EXPECT_EQ(none.writes(), 0u) << "a table with no storage writes nothing";
}

// Tables large enough to have many stripes, with runs across their
// boundaries and across the table's end, and (clustered: every key's home
// slot in the table's first eighth) runs across several stripes, whose
// lookups are checked against every stripe's count: every answer as the
// oracle says.
TEST(ConcurrentTable, LargeTablesAnswerAcrossStripes)
{
	const struct {
		unsigned bits;
		bool clustered;
	} shapes[] = {{9, false}, {10, false}, {11, false}, {12, false}, {18, false},
		      {11, true}, {13, true}};
	for (const auto [bits, clustered] : shapes) {
		SCOPED_TRACE("bits " + std::to_string(bits) + (clustered ? ", clustered" : ""));
		std::optional<zulchash::concurrent_table<std::uint64_t, std::uint64_t>> made =
			zulchash::concurrent_table<std::uint64_t, std::uint64_t>::create(bits);
		ASSERT_TRUE(made);
		auto &m = *made;
		const std::size_t slots = std::size_t(1) << bits;
		std::map<std::uint64_t, std::uint64_t> oracle;
		std::mt19937_64 rng(bits);
		// As many candidate keys as slots, drawn from again and again, so that keys are
		// reassigned, erased and put back rather than only added.
		std::vector<std::uint64_t> pool(slots);
		for (std::uint64_t &k : pool)
			do
				k = rng();
			while (clustered && chash_key_hash(k, 8, std::uint8_t(bits)) >= slots / 8);
		// Four operations per slot. About two in three insert while there is room, so the table
		// climbs towards the cap and then churns below it.
		for (std::size_t op = 0; op < 4 * slots; op++) {
			const std::uint64_t k = pool[rng() % pool.size()];
			// The cap of 15/16, 480 entries for 512 slots, keeps the table from filling up, so the
			// insert's result can be ignored and the oracle updated regardless.
			if (rng() % 3 && oracle.size() < slots * 15 / 16) {
				(void)m.insert_or_assign(k, k ^ op);
				// Mixing in the operation number gives the same key a different value each time,
				// so a value left from an earlier insert would be noticed.
				oracle[k] = k ^ op;
			} else {
				m.erase(k);
				oracle.erase(k);
			}
		}
		for (std::uint64_t k : pool) {
			const auto it = oracle.find(k);
			const std::optional<std::uint64_t> got = m.find(k);
			ASSERT_EQ(got.has_value(), it != oracle.end());
			if (got) {
				EXPECT_EQ(*got, it->second);
			}
		}
		// Fresh 64-bit draws: with at most 2^18 keys in the pool, the chance of meeting a stored
		// one is negligible.
		for (int i = 0; i < 1000; i++)
			EXPECT_FALSE(m.contains(rng()));
		EXPECT_EQ(m.size(), oracle.size());
	}
}

TEST(ConcurrentTable, FindManyAnswersAsFind)
{
	std::optional<Map> made = Map::create(10);
	ASSERT_TRUE(made);
	for (std::uint32_t k = 0; k < 500; k++)
		(void)made->insert_or_assign(k * 7, std::uint64_t(k) * 3);
	std::vector<std::uint32_t> keys;
	// Rounds 7k down to an even number. An even k gives 7k itself, stored while k is below 500; an
	// odd k gives 7k - 1, which is no multiple of 7. Hits and misses thus alternate at first: 0,
	// 6, 14, 20.
	for (std::uint32_t k = 0; k < 1000; k++)
		keys.push_back(k * 7 / 2 * 2);
	std::vector<Map::found_type> out(keys.size());
	std::size_t want = 0;
	for (std::uint32_t k : keys)
		want += made->contains(k);
	EXPECT_EQ(made->find_many(keys.data(), keys.size(), out.data()), want);
	for (std::size_t i = 0; i < keys.size(); i++)
		EXPECT_EQ(out[i], made->find(keys[i]));
	// A short batch of keys 0, 6 and 14, of which the first and the last are stored, so the count
	// must be 2.
	EXPECT_EQ(made->find_many(keys.data(), 3, out.data()), std::size_t(made->contains(keys[0])) +
									  made->contains(keys[1]) +
									  made->contains(keys[2]));
}

TEST(ConcurrentTable, SetsAndKeyedTables)
{
	std::optional<zulchash::concurrent_set<std::int64_t>> s =
		zulchash::concurrent_set<std::int64_t>::create_keyed(6);
	ASSERT_TRUE(s);
	EXPECT_TRUE(s->keyed());
	std::set<std::int64_t> oracle;
	// Twenty keys from -30 to 27, so that signed keys must survive the mixing and come back from
	// snapshot() with their sign.
	for (std::int64_t k = -30; k < 30; k += 3) {
		EXPECT_EQ(s->insert(k), zulchash::insert_result::inserted);
		oracle.insert(k);
	}
	EXPECT_EQ(s->insert(-30), zulchash::insert_result::assigned);
	for (std::int64_t k = -40; k < 40; k++)
		EXPECT_EQ(s->contains(k), oracle.count(k) == 1) << k;
	// The C record holds mixed keys: a plain read of the caller's key
	// does not find it (but for a key the mix happens to fix).
	std::size_t plain_hits = 0;
	// Reads the C record with the unmixed key. Requiring fewer hits than keys, and not zero,
	// allows for a key that the mix maps to itself.
	for (std::int64_t k : oracle)
		plain_hits += chash_table_read(s->native(), std::uint64_t(k), nullptr) >= 0;
	EXPECT_LT(plain_hits, oracle.size());
	std::vector<std::int64_t> snap = s->snapshot();
	std::sort(snap.begin(), snap.end());
	EXPECT_EQ(snap, std::vector<std::int64_t>(oracle.begin(), oracle.end()));
	// The predicate must see the caller's keys and not the mixed ones: -30 to -3 in steps of 3 are
	// the ten negative ones.
	EXPECT_EQ(s->erase_if([](std::int64_t k) { return k < 0; }), 10u);
	for (std::int64_t k = -40; k < 40; k++)
		EXPECT_EQ(s->contains(k), k >= 0 && oracle.count(k) == 1) << k;

	std::optional<Map> keyed = Map::create_for_keyed(100);
	ASSERT_TRUE(keyed);
	EXPECT_TRUE(keyed->keyed());
	(void)keyed->insert_or_assign(5, 50);
	EXPECT_EQ(keyed->find(5), std::optional<std::uint64_t>(50));
}

// Covers move construction and move assignment. The moved-from tables are used on purpose
// afterwards, as they must act like default-constructed ones.
TEST(ConcurrentTable, MovesTakeTheTableAndLeaveAnEmptyOne)
{
	std::optional<Map> made = Map::create(4);
	ASSERT_TRUE(made);
	(void)made->insert_or_assign(3, 30);
	Map moved(std::move(*made));
	EXPECT_EQ(made->capacity(), 0u);
	EXPECT_FALSE(made->find(3));
	EXPECT_EQ(made->insert_or_assign(3, 1), zulchash::insert_result::full);
	EXPECT_EQ(moved.capacity(), 16u);
	EXPECT_EQ(moved.find(3), std::optional<std::uint64_t>(30));
	std::optional<Map> other = Map::create(6);
	ASSERT_TRUE(other);
	(void)other->insert_or_assign(4, 40);
	// The target already owns a table holding key 3. The assignment must replace it, so key 3 is
	// gone and the capacity goes from 16 to 64.
	moved = std::move(*other);
	EXPECT_EQ(moved.capacity(), 64u);
	EXPECT_FALSE(moved.find(3));
	EXPECT_EQ(moved.find(4), std::optional<std::uint64_t>(40));
	EXPECT_EQ(other->capacity(), 0u);
	(void)moved.insert_or_assign(5, 50);
	// Key 4 came over with the move and key 5 was inserted after it, so the table is still
	// writable in its new place.
	EXPECT_EQ(moved.size(), 2u);
}

} // namespace

namespace {

// The changes in place, against a plain table given the same calls: the
// counting idiom, update() of present and absent keys, refused keys and a
// full table (the function not called), then for_each() against snapshot().
TEST(ConcurrentTable, ChangesInPlaceAsThePlainTableMakesThem)
{
	std::optional<Map> made = Map::create(4);
	std::optional<Plain> twin = Plain::create(4);
	ASSERT_TRUE(made && twin);
	Map &m = *made;
	std::mt19937_64 rng(23);
	// 24 possible keys for 16 slots, so some calls can meet a full table. Two thirds of the rounds
	// emplace; the rest are split between update and erase.
	for (int op = 0; op < 3000; op++) {
		const std::uint32_t k = std::uint32_t(rng() % 24);
		if (rng() % 3) {
			bool called = false;
			// The function does in place what the twin does through the returned pointer, and must
			// run exactly when that pointer is not null. The flag only tells that it ran; a second
			// run would add 4 instead of 2 and show in the storage comparison.
			const zulchash::insert_result r = m.try_emplace(k, 5, [&](std::uint64_t &n) {
				called = true;
				n += 2;
			});
			const zulchash::emplace_result<std::uint64_t> e = twin->try_emplace(k, 5);
			if (e.value)
				*e.value += 2;
			EXPECT_EQ(r, e.result);
			EXPECT_EQ(called, e.value != nullptr);
		} else if (rng() % 2) {
			// Both sides also report whether the key was there, so an absent key must give false
			// from each and leave the bytes as they were.
			EXPECT_EQ(m.update(k, [](std::uint64_t &n) { n *= 3; }),
				  twin->update(k, [](std::uint64_t &n) { n *= 3; }));
		} else {
			EXPECT_EQ(m.erase(k), twin->erase(k));
		}
		ASSERT_EQ(storage_bytes(*m.native()), storage_bytes(*twin->native())) << "op " << op;
	}
	bool called = false;
	EXPECT_EQ(m.try_emplace(std::uint64_t(1) << 40, 1, [&](std::uint64_t &) { called = true; }),
		  zulchash::insert_result::invalid_key);
	EXPECT_FALSE(m.update(-1, [&](std::uint64_t &) { called = true; }));
	// Keys from 100 up cannot have been used by the loop above, so each one takes a new place
	// until none is left.
	for (std::uint32_t k = 100; m.size() < m.capacity(); k++)
		ASSERT_NE(m.insert_or_assign(k, k), zulchash::insert_result::full);
	// Key 99 was used neither by the random rounds, which stop at 23, nor by the fill, so it is
	// new and finds no room.
	EXPECT_EQ(m.try_emplace(99, 1, [&](std::uint64_t &) { called = true; }),
		  zulchash::insert_result::full);
	// One flag serves the three refused calls above; a run of the function in any of them would
	// leave it set.
	EXPECT_FALSE(called);

	std::vector<std::pair<std::uint32_t, std::uint64_t>> walked;
	m.for_each([&](std::uint32_t k, std::uint64_t v) { walked.emplace_back(k, v); });
	// Compared without sorting, so for_each() must visit the entries in the same order as
	// snapshot() lists them.
	EXPECT_EQ(walked, m.snapshot());
	const std::uint64_t writes = m.writes();
	ASSERT_FALSE(walked.empty());
	// The function changes nothing, yet the call has to count: what is counted is finding the key
	// and running the function, not a difference in the value.
	EXPECT_TRUE(m.update(walked.front().first, [](std::uint64_t &) {}));
	EXPECT_EQ(m.writes(), writes + 1) << "an update is a writer call";
}

} // namespace
