// The striped sequence counts as C callers use them, on one thread: the
// geometry each table size gets, which counts a writer call holds odd, that
// a reader is held up only by writer calls on the stripes it walks, what a
// reader's ask for a pause costs the writer, the record's check, and the
// waiting reader's one warning.  Readers beside a writer on other CPUs:
// seq_stress.cpp.
#include "table_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace zulchash_test;

namespace {

// A table of 2^bits slots of 8-byte keys and values and its counts, set up
// by chash_stripes_init() or left as zero-filled memory.
struct Striped {
	Table table;
	std::vector<std::uint64_t> lines; // 8 words a line
	chash_stripes *s;
	Striped(uint8_t bits, bool init = true)
		: table(bits, 8, 8), lines(chash_stripes_size(bits) / 8),
		  s(reinterpret_cast<chash_stripes *>(lines.data()))
	{
		if (init)
			chash_stripes_init(s, bits);
	}
	uint32_t count(uint32_t i) const { return chash_stripe_at(s, i)->sequence; }
	// Which stripes' counts are odd, as a string of 0 and 1.
	std::string odd() const
	{
		std::string out;
		for (uint32_t i = 0; i < chash_stripes_count(table.t.bits); i++)
			out += char('0' + (count(i) & 1));
		return out;
	}
	void put(uint64_t key, uint64_t value)
	{
		const chash_stripe_span span = chash_stripes_write_begin(s, &table.t, key);
		ASSERT_GE(__chash_table_copy_in(&table.t, key, &value), 0);
		chash_stripes_write_end(s, span);
	}
};

// Keys of a 2^bits table whose home slot is @home, as many as asked.
std::vector<uint64_t> keys_at(uint8_t bits, uint32_t home, std::size_t n)
{
	std::vector<uint64_t> out;
	for (uint64_t k = 1; out.size() < n; k++)
		if (chash_key_hash(k, 8, bits) == home)
			out.push_back(k);
	return out;
}

TEST(Stripes, GeometryOfEachTableSize)
{
	const struct {
		uint32_t bits, stripes;
	} cases[] = {{0, 1}, {4, 1}, {9, 1}, {10, 2}, {12, 8}, {17, 256}, {18, 256}, {31, 256}};
	for (const auto &c : cases) {
		EXPECT_EQ(chash_stripes_count(c.bits), c.stripes) << c.bits;
		EXPECT_EQ(chash_stripes_size(c.bits), 64 + 64 * std::size_t(c.stripes)) << c.bits;
	}
}

// 4096 slots: 8 stripes of 512.  A writer call holds odd the stripes from
// its key's home slot to the first empty slot, that slot's included, and
// every stripe once no slot is empty.
TEST(Stripes, WriterCallsHoldOddTheStripesTheirProbeMayWrite)
{
	Striped t(12);
	const std::vector<uint64_t> at511 = keys_at(12, 511, 3), at4095 = keys_at(12, 4095, 2),
				    at100 = keys_at(12, 100, 1);
	t.put(at511[0], 1);
	t.put(at4095[0], 2);

	struct {
		const char *what;
		uint64_t key;
		const char *odd;
	} cases[] = {
		{"an empty home slot", at100[0], "10000000"},
		{"a run into the next stripe", at511[1], "11000000"},
		{"a run across the table's end", at4095[1], "10000001"},
	};
	for (const auto &c : cases) {
		const chash_stripe_span span = chash_stripes_write_begin(t.s, &t.table.t, c.key);
		EXPECT_EQ(t.odd(), c.odd) << c.what;
		chash_stripes_write_end(t.s, span);
		EXPECT_EQ(t.odd(), "00000000") << c.what;
	}
	const chash_stripe_span slot = chash_stripes_write_begin_slot(t.s, &t.table.t, 1536);
	EXPECT_EQ(t.odd(), "00010000");
	chash_stripes_write_end(t.s, slot);
	const chash_stripe_span all = chash_stripes_write_begin_all(t.s, &t.table.t);
	EXPECT_EQ(t.odd(), "11111111");
	chash_stripes_write_end(t.s, all);

	// A key the table cannot hold, and a table with no storage: nothing.
	Table narrow(12, 4, 8);
	EXPECT_EQ(chash_stripes_write_begin(t.s, narrow.get(), uint64_t(1) << 32).count, 0u);
	chash_table_free(&t.table.t);
	EXPECT_EQ(chash_stripes_write_begin(t.s, &t.table.t, 1).count, 0u);
	EXPECT_EQ(t.odd(), "00000000");

	// Every slot live: every stripe.
	Striped full(4);
	for (uint64_t k = 1; k <= 16; k++)
		full.put(k, k);
	const chash_stripe_span span = chash_stripes_write_begin(full.s, &full.table.t, 99);
	EXPECT_EQ(span.count, 1u);
	EXPECT_EQ(full.odd(), "1");
	chash_stripes_write_end(full.s, span);
}

// A reader that never waits answers -EAGAIN exactly when a writer call on
// a stripe its lookup walks is inside: its home stripe, the next one, or,
// for a walk past the next stripe, those up to where the walk ends, and no
// other.
TEST(Stripes, ReadersAreHeldUpOnlyByWriterCallsOnTheStripesTheyWalk)
{
	for (bool zero_filled : {false, true}) {
		SCOPED_TRACE(zero_filled ? "zero-filled counts" : "counts set up");
		Striped t(12, !zero_filled);
		// 1100 keys of home slots 0 to 9: a run from stripe 0 into stripe 2.
		std::vector<uint64_t> run;
		for (uint32_t home = 0; home < 10; home++)
			for (uint64_t k : keys_at(12, home, 110))
				run.push_back(k);
		for (uint64_t k : run)
			t.put(k, k * 3);
		const uint64_t near = run.front(), far = run.back(), absent = keys_at(12, 5, 111)[110];
		uint64_t v = 0;
		ASSERT_EQ(chash_stripes_try_read(t.s, &t.table.t, far, &v), 1099);
		EXPECT_EQ(v, far * 3);

		struct {
			uint32_t stripe;
			bool near_held, far_held;
		} cases[] = {{0, true, true}, {1, true, true}, {2, false, true}, {3, false, false},
			     {5, false, false}};
		for (const auto &c : cases) {
			SCOPED_TRACE("stripe " + std::to_string(c.stripe));
			const chash_stripe_span span =
				chash_stripes_write_begin_slot(t.s, &t.table.t, c.stripe * 512);
			EXPECT_EQ(chash_stripes_try_read(t.s, &t.table.t, near, &v) == -CHASH_EAGAIN,
				  c.near_held);
			EXPECT_EQ(chash_stripes_try_read(t.s, &t.table.t, far, &v) == -CHASH_EAGAIN,
				  c.far_held);
			EXPECT_EQ(chash_stripes_try_read(t.s, &t.table.t, absent, &v) == -CHASH_EAGAIN,
				  c.far_held)
				<< "a miss walks the whole run";
			chash_stripes_write_end(t.s, span);
		}
		uint32_t retries = 0;
		EXPECT_EQ(chash_stripes_read(t.s, &t.table.t, far, &v, &retries), 1099);
		EXPECT_EQ(chash_stripes_read(t.s, &t.table.t, absent, &v, &retries), CHASH_ABSENT);
		EXPECT_EQ(chash_stripes_read(t.s, &t.table.t, uint64_t(1) << 40, nullptr, &retries),
			  CHASH_ABSENT);
		EXPECT_EQ(retries, 0u);
	}
	// No storage: nothing found, nothing read.
	Striped none(12);
	chash_table_free(&none.table.t);
	EXPECT_EQ(chash_stripes_read(none.s, &none.table.t, 5, nullptr, nullptr), CHASH_ABSENT);
	EXPECT_EQ(chash_stripes_try_read(none.s, &none.table.t, 5, nullptr), CHASH_ABSENT);
}

// A reader's ask for a pause is seen by the writer calls on the stripes it
// was made on, and by no other; one whose reader never reads (a reader
// gone) costs the next such call a bounded pause and later calls none:
// the writer never waits for a reader that does not come back.
TEST(Stripes, AnAskNobodyServesCostsTheWriterOneBoundedPause)
{
	Striped t(12);
	const uint64_t near = keys_at(12, 3, 1)[0], far = keys_at(12, 5 * 512 + 3, 1)[0];
	const chash_stripe *asked = chash_stripe_at(t.s, 0);
	chash_stripe_ask(asked, false, 1);
	t.put(far, 1);
	EXPECT_EQ(asked->answered, 0u) << "a call on stripe 5 answered an ask on stripe 0";
	std::atomic<bool> done{false};
	std::thread writer([&] {
		for (int i = 0; i < 1000; i++)
			t.put(near, uint64_t(i));
		done = true;
	});
	const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (!done && std::chrono::steady_clock::now() < until)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	ASSERT_TRUE(done) << "the writer waits for an ask nobody serves";
	writer.join();
	EXPECT_EQ(asked->answered, 1u);
	EXPECT_EQ(t.odd(), "00000000");
	uint64_t v = 0;
	EXPECT_EQ(chash_stripes_try_read(t.s, &t.table.t, near, &v) >= 0 && v == 999, true);
}

TEST(StripesDeathTest, CountsSetUpForAnotherTableStopTheCaller)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	Striped small(10), big(14);
	uint64_t v;
	EXPECT_DEATH((void)chash_stripes_read(small.s, &big.table.t, 5, &v, nullptr),
		     "check failed");
	EXPECT_DEATH((void)chash_stripes_try_read(small.s, &big.table.t, 5, &v), "check failed");
	EXPECT_DEATH((void)chash_stripes_write_begin(small.s, &big.table.t, 5), "check failed");
}

// Against the table's own bytes: a removal or insert whose writer call
// holds no count odd stores at most one bit, of the valid map, and each
// kind of such call happens: a removal of an entry with no tombstone
// before it, an entry put back into its own tombstone with its own value,
// calls that store nothing.  Churn at a high load in a table of two
// stripes, with values that are sometimes the entry's own, sometimes
// shared by other keys and sometimes new, so that tombstones lie before
// entries and other keys' tombstones, holding the same value, are reused.
TEST(Stripes, ACallThatHoldsNoCountStoresOneBitOfTheValidMapAtMost)
{
	Striped t(10);
	const chash_layout layout = chash_table_layout(10, 8, 8);
	std::vector<uint64_t> before(layout.words);
	const auto *block = static_cast<const uint64_t *>(t.table.t.storage);
	uint64_t seed = 0x9e3779b97f4a7c15ull, quiet_bit[2] = {0, 0}, quiet_none = 0, held = 0;
	for (int i = 0; i < 60000; i++) {
		seed = seed * 6364136223846793005ull + 1442695040888963407ull;
		const uint64_t key = 1 + (seed >> 33) % 1000;
		// Mostly the key's own value; now and then one that many keys
		// share, or one no other call stores.
		const uint64_t pick = (seed >> 20) % 8;
		const uint64_t value = pick > 1 ? key * 3 : pick ? 7 : seed;
		const bool remove = (seed >> 28) % 3 == 0;
		std::memcpy(before.data(), block, layout.words * 8);
		const chash_stripe_span span =
			remove ? chash_stripes_write_begin_remove(t.s, &t.table.t, key)
			       : chash_stripes_write_begin_insert(t.s, &t.table.t, key, &value);
		if (remove)
			(void)__chash_table_copy_out(&t.table.t, key, nullptr, true);
		else
			ASSERT_GE(__chash_table_copy_in(&t.table.t, key, &value), 0);
		chash_stripes_write_end(t.s, span);
		if (span.count) {
			held++;
			continue;
		}
		std::size_t changed_bits = 0, at = 0;
		for (std::size_t w = 0; w < layout.words; w++)
			if (const uint64_t d = before[w] ^ block[w]) {
				changed_bits += std::size_t(__builtin_popcountll(d));
				at = w;
			}
		ASSERT_LE(changed_bits, 1u) << "call " << i << (remove ? ": removal of " : ": insert of ") << key;
		if (changed_bits) {
			ASSERT_GE(at, layout.map_words) << "call " << i << ": not the valid map";
			ASSERT_LT(at, 2 * layout.map_words) << "call " << i << ": not the valid map";
			quiet_bit[remove]++;
		} else {
			quiet_none++;
		}
	}
	EXPECT_EQ(t.odd(), "00");
	EXPECT_GT(quiet_bit[1], 300u) << "removals that left a tombstone";
	EXPECT_GT(quiet_bit[0], 300u) << "entries put back";
	EXPECT_GT(quiet_none, 300u) << "calls that stored nothing";
	EXPECT_GT(held, 300u) << "calls that held their stripes odd";
	EXPECT_EQ(broken_invariant(t.table.t), "");
}

// A writer call held open for 3.2 s (a writer that stopped inside one): the
// reader waiting for it says so once, naming where it waits and why, and
// answers when the call ends.
TEST(Stripes, AReaderHeldUpFarLongerThanAWriterCallSaysSoOnce)
{
	Striped t(12);
	t.put(7, 70);
	const chash_stripe_span span = chash_stripes_write_begin(t.s, &t.table.t, 7);
	std::atomic<int32_t> answer{-1};
	uint64_t v = 0;
	testing::internal::CaptureStderr();
	std::thread reader([&] { answer = chash_stripes_read(t.s, &t.table.t, 7, &v, nullptr); });
	std::this_thread::sleep_for(std::chrono::milliseconds(3200));
	EXPECT_EQ(answer.load(), -1);
	chash_stripes_write_end(t.s, span);
	reader.join();
	const std::string said = testing::internal::GetCapturedStderr();
	EXPECT_GE(answer.load(), 0);
	EXPECT_EQ(v, 70u);
	const std::string line = "zulchash: a reader at 0x";
	ASSERT_NE(said.find(line), std::string::npos) << said;
	EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << said;
	for (const char *cause : {"has waited over a second", "interrupts the writer",
				  "a writer call that never ended", "still waiting"})
		EXPECT_NE(said.find(cause), std::string::npos) << cause;
}

} // namespace
