// chash_table_read(), the lookup that may run beside a writer, on tables
// no one writes meanwhile: it finds what an oracle map says is there, with
// its value, in the slot the picture shows; it writes nothing, neither to
// the table nor to the caller's buffer when the key is absent; it ends on
// tables with no empty slot.  And the userspace sequence count's protocol.
#include "table_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

using namespace zulchash_test;

namespace {

constexpr uint8_t kUntouched = 0xA5;

// The slot of @key by its stored key and its valid bit, read off the raw
// arrays; -1 when no live slot holds it.
int32_t live_slot_of(const chash_table &t, uint64_t key)
{
	for (uint32_t s = 0; s <= t.size_mask; s++)
		if (state_of(t, s) == State::live &&
		    (t.key_size == 4 ? uint64_t(t.keys.u32[s]) : t.keys.u64[s]) == key)
			return int32_t(s);
	return -1;
}

// 16 slots, 4-byte keys.  Home slots, from the hash's definition: keys 13,
// 34, 47 and 68 -> 0, 5 -> 1, 10 -> 2, 2 -> 3, 1 -> 9, 3 -> 13, 16 -> 14,
// 8 and 21 -> 15.
struct read_case {
	const char *what;
	const char *script;
	const char *picture;
	uint64_t key;
	int32_t slot; // -22 for absent
};

const read_case kCases[] = {
	{"at its home slot", "+13 +5", "13 5", 5, 1},
	{"past a live slot", "+13 +34", "13 34", 34, 1},
	{"past a tombstone", "+13 +34 +47 -34", "13 x 47", 47, 2},
	{"past two tombstones and a foreign key", "+13 +34 +47 +68 -34 -47", "13 x x 68", 68, 3},
	{"a removed key is absent", "+13 +34 +47 -34", "13 x 47", 34, -22},
	{"absent, its run ends at an empty slot", "+13 +34", "13 34", 47, -22},
	{"absent, home slot empty", "+13 +10", "13 . 10", 5, -22},
	{"absent, home slot a tombstone", "+5 +10 -5", ". x 10", 5, -22},
	{"the last slot", "+8", ". . . . . . . . . . . . . . . 8", 8, 15},
	{"a run across the table's end", "+8 +21", "21 . . . . . . . . . . . . . . 8", 21, 0},
	{"across the end, past a tombstone",
	 "+16 +8 +21 -8", "21 . . . . . . . . . . . . . 16 x", 21, 0},
	{"absent after a run across the end", "+8 +21", "21 . . . . . . . . . . . . . . 8", 68,
	 -22},
};

TEST(TableRead, CasesByHand)
{
	for (const read_case &c : kCases) {
		SCOPED_TRACE(c.what);
		Table t(4, 4, 4);
		run(t.get(), c.script);
		ASSERT_EQ(picture(t.t), c.picture);
		const std::vector<uint8_t> before = storage_bytes(t.t);
		uint32_t out = 0xA5A5A5A5u;
		EXPECT_EQ(chash_table_read(&t.t, c.key, &out), c.slot);
		EXPECT_EQ(chash_table_read(&t.t, c.key, nullptr), c.slot);
		if (c.slot < 0) {
			EXPECT_EQ(out, 0xA5A5A5A5u);
		}
		EXPECT_EQ(storage_bytes(t.t), before);
	}
}

// Random tables: inserts, removals and lookups through the probe (which
// move entries and clear tombstones) against an oracle map; after each
// burst, every key of the pool, keys never inserted and, in 4-byte tables,
// keys too wide are read back.
class TableReadRandom : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(TableReadRandom, AgreesWithAnOracle)
{
	const uint8_t key_size = uint8_t(std::get<0>(GetParam()));
	const uint32_t value_size = uint32_t(std::get<1>(GetParam()));
	for (uint8_t bits : {uint8_t(0), uint8_t(3), uint8_t(6), uint8_t(8)}) {
		SCOPED_TRACE("bits " + std::to_string(bits));
		std::mt19937_64 rng(bits * 1000 + key_size * 100 + value_size);
		Table t(bits, key_size, value_size);
		const uint32_t slots = uint32_t(1) << bits;
		std::vector<uint64_t> pool;
		while (pool.size() < slots + slots / 2 + 2) {
			uint64_t k = rng();
			if (key_size == 4)
				k &= 0xFFFFFFFFu;
			pool.push_back(k);
		}
		std::unordered_map<uint64_t, std::vector<uint8_t>> oracle;
		std::vector<uint8_t> buf(value_size + 1), v(value_size);
		uint64_t tombstones_seen = 0, found = 0, absent = 0;
		for (int burst = 0; burst < 40; burst++) {
			for (uint32_t op = 0; op < slots; op++) {
				const uint64_t k = pool[rng() % pool.size()];
				switch (rng() % 4) {
				case 0:
				case 1:
					for (uint8_t &b : v)
						b = uint8_t(rng());
					if (oracle.size() < slots || oracle.count(k)) {
						ASSERT_GE(__chash_table_copy_in(&t.t, k, v.data()), 0);
						oracle[k] = v;
					}
					break;
				case 2:
					__chash_table_copy_out(&t.t, k, nullptr, true);
					oracle.erase(k);
					break;
				default:
					__chash_table_copy_out(&t.t, k, buf.data(), false);
					break;
				}
			}
			ASSERT_EQ(broken_invariant(t.t), "");
			chash_table_stats st;
			chash_table_get_stats(&t.t, &st);
			tombstones_seen += st.tombstones;
			const std::vector<uint8_t> before = storage_bytes(t.t);
			std::vector<uint64_t> probe = pool;
			for (int i = 0; i < 8; i++)
				probe.push_back(key_size == 4 ? rng() & 0xFFFFFFFFu : rng());
			for (uint64_t k : probe) {
				std::fill(buf.begin(), buf.end(), kUntouched);
				const int32_t slot = chash_table_read(&t.t, k, buf.data());
				const auto it = oracle.find(k);
				if (it == oracle.end()) {
					absent++;
					EXPECT_EQ(slot, CHASH_ABSENT) << "key " << k;
					for (uint8_t b : buf)
						EXPECT_EQ(b, kUntouched);
				} else {
					found++;
					EXPECT_EQ(slot, live_slot_of(t.t, k)) << "key " << k;
					EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + value_size),
						  it->second);
					EXPECT_EQ(buf[value_size], kUntouched) << "wrote past the value";
				}
				EXPECT_EQ(chash_table_read(&t.t, k, nullptr), slot);
				if (key_size == 4) {
					const uint64_t wide = k | (uint64_t(1) << 32);
					EXPECT_EQ(chash_table_read(&t.t, wide, buf.data()), CHASH_ABSENT);
				}
			}
			ASSERT_EQ(storage_bytes(t.t), before) << "a read wrote to the table";
		}
		EXPECT_GT(found, 0u);
		EXPECT_GT(absent, 0u);
		if (bits > 0) {
			EXPECT_GT(tombstones_seen, 0u) << "the bursts left no tombstone to walk past";
		}
	}
}

INSTANTIATE_TEST_SUITE_P(AllWidths, TableReadRandom,
			 ::testing::Combine(::testing::Values(4, 8), ::testing::Range(0, 18)));

TEST(TableRead, RecordWithNoStorage)
{
	chash_table none{};
	uint64_t out = 7;
	EXPECT_EQ(chash_table_read(&none, 0, &out), CHASH_ABSENT);
	EXPECT_EQ(chash_table_read(&none, 123, nullptr), CHASH_ABSENT);
	EXPECT_EQ(out, 7u);
	chash_table freed{};
	ASSERT_EQ(chash_table_alloc(&freed, 4, 8, 8, 0), 0);
	const uint64_t v = 99;
	ASSERT_EQ(__chash_table_copy_in(&freed, 5, &v), 0);
	chash_table_free(&freed);
	EXPECT_EQ(chash_table_read(&freed, 5, &out), CHASH_ABSENT);
	EXPECT_EQ(out, 7u);
	chash_seq seq{};
	uint32_t retries = 0;
	EXPECT_EQ(chash_table_read_seq(&none, &seq, 5, &out, &retries), CHASH_ABSENT);
	EXPECT_EQ(retries, 0u);
}

// Every slot live: a hit anywhere, a miss after exactly one walk.  Then
// every slot a tombstone (set by hand): nothing found, and the walk ends.
TEST(TableRead, TablesWithNoEmptySlot)
{
	for (uint8_t bits = 0; bits <= 7; bits++) {
		for (uint8_t key_size : {uint8_t(4), uint8_t(8)}) {
			SCOPED_TRACE("bits " + std::to_string(bits) + ", key_size " +
				     std::to_string(key_size));
			Table t(bits, key_size, 8);
			const uint32_t slots = uint32_t(1) << bits;
			for (uint64_t k = 1; k <= slots; k++) {
				const uint64_t v = k * 1000;
				ASSERT_EQ(__chash_table_copy_in(&t.t, k * 977, &v), 0);
			}
			ASSERT_EQ(chash_table_size(&t.t), slots);
			for (uint64_t k = 1; k <= slots; k++) {
				uint64_t out = 0;
				const int32_t slot = chash_table_read(&t.t, k * 977, &out);
				EXPECT_EQ(slot, live_slot_of(t.t, k * 977));
				EXPECT_EQ(out, k * 1000);
			}
			uint64_t out = 1;
			EXPECT_EQ(chash_table_read(&t.t, 3, &out), CHASH_ABSENT);
			EXPECT_EQ(out, 1u);
			for (uint64_t w = 0; w < chash_table_map_words(&t.t); w++)
				t.t.valid_map[w] = 0;
			for (uint32_t s = 0; s < slots; s++)
				ASSERT_EQ(state_of(t.t, s), State::tombstone);
			for (uint64_t k = 1; k <= slots; k++)
				EXPECT_EQ(chash_table_read(&t.t, k * 977, &out), CHASH_ABSENT);
			EXPECT_EQ(out, 1u);
		}
	}
}

// The count's protocol, on one thread: even when no writer is inside, odd
// while one is, a read that a writer call began or ran across is retried.
TEST(SeqCount, ReadsSeeWritersBetweenThem)
{
	chash_seq seq{};
	const uint32_t a = chash_seq_read_begin(&seq);
	EXPECT_EQ(a % 2, 0u);
	EXPECT_FALSE(chash_seq_read_retry(&seq, a));
	chash_seq_write_begin(&seq);
	EXPECT_EQ(seq.sequence % 2, 1u);
	EXPECT_TRUE(chash_seq_read_retry(&seq, a)) << "a writer inside";
	chash_seq_write_end(&seq);
	EXPECT_EQ(seq.sequence % 2, 0u);
	EXPECT_TRUE(chash_seq_read_retry(&seq, a)) << "a writer ran";
	const uint32_t b = chash_seq_read_begin(&seq);
	EXPECT_NE(a, b);
	EXPECT_FALSE(chash_seq_read_retry(&seq, b));

	// The wrapped count still tells.
	seq.sequence = 0xFFFFFFFEu;
	const uint32_t c = chash_seq_read_begin(&seq);
	chash_seq_write_begin(&seq);
	chash_seq_write_end(&seq);
	EXPECT_EQ(seq.sequence, 0u);
	EXPECT_TRUE(chash_seq_read_retry(&seq, c));
}

TEST(SeqCount, ReadSeqAnswersAsReadOnAQuietTable)
{
	Table t(6, 8, 16);
	chash_seq seq{};
	uint8_t v[16];
	for (uint64_t k = 0; k < 40; k++) {
		std::memset(v, int(k), sizeof v);
		chash_seq_write_begin(&seq);
		ASSERT_EQ(__chash_table_copy_in(&t.t, k * 31, v), 0);
		chash_seq_write_end(&seq);
	}
	uint32_t retries = 0;
	for (uint64_t k = 0; k < 80; k++) {
		uint8_t a[16] = {}, b[16] = {};
		const int32_t slot = chash_table_read_seq(&t.t, &seq, k * 31, a, &retries);
		EXPECT_EQ(slot, chash_table_read(&t.t, k * 31, b));
		EXPECT_EQ(slot >= 0, k < 40);
		EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
	}
	EXPECT_EQ(retries, 0u);
}

} // namespace
