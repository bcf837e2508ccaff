// Copy in and copy out: values, results, a full table, wide keys.
#include "table_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace zulchash_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const char kOverflowLine[] = "zulchash: error: Hash table overflow\n";

TEST(Copy, InsertUpdateLookupRemove)
{
	Table t(4, 8, 8);
	uint64_t v = 111, out = 0;
	EXPECT_EQ(__chash_table_copy_in(t.get(), 0, &v), 0);    // key 0 is a key
	EXPECT_EQ(__chash_table_copy_out(t.get(), 0, &out, false), 0); // slot 0: success
	EXPECT_EQ(out, 111u);
	v = 222;
	EXPECT_EQ(__chash_table_copy_in(t.get(), 0, &v), 1);
	EXPECT_EQ(__chash_table_copy_in(t.get(), 0, nullptr), 1); // changes nothing
	out = 0;
	EXPECT_EQ(__chash_table_copy_out(t.get(), 0, &out, true), 0);
	EXPECT_EQ(out, 222u);
	out = 7;
	EXPECT_EQ(__chash_table_copy_out(t.get(), 0, &out, true), -22);
	EXPECT_EQ(__chash_table_copy_out(t.get(), 0, &out, false), -22);
	EXPECT_EQ(out, 7u); // untouched on a miss
	EXPECT_EQ(__chash_table_copy_out(t.get(), 0, nullptr, false), -22);
}

TEST(Copy, NullValueLeavesTheSlotsBytes)
{
	// A fresh slot keeps its zero bytes; a reused tombstone keeps the bytes
	// of the entry that was removed from it.
	Table t(4, 4, 3);
	EXPECT_EQ(__chash_table_copy_in(t.get(), 13, nullptr), 0);
	char out[3] = {1, 1, 1};
	EXPECT_EQ(__chash_table_copy_out(t.get(), 13, out, true), 0);
	EXPECT_EQ(memcmp(out, "\0\0\0", 3), 0);
	EXPECT_EQ(__chash_table_copy_in(t.get(), 34, "abc"), 0);  // home 0, slot 0
	EXPECT_EQ(__chash_table_copy_out(t.get(), 34, nullptr, true), 0);
	EXPECT_EQ(__chash_table_copy_in(t.get(), 47, nullptr), 0); // the tombstone
	EXPECT_EQ(__chash_table_copy_out(t.get(), 47, out, false), 0);
	EXPECT_EQ(memcmp(out, "abc", 3), 0);
}

TEST(Copy, RemovedEntryKeepsItsBytesInTheTombstone)
{
	Table t(3, 8, 4);
	EXPECT_EQ(__chash_table_copy_in(t.get(), 5, "wxyz"), 0);
	int32_t slot = __chash_table_copy_out(t.get(), 5, nullptr, true);
	ASSERT_GE(slot, 0);
	EXPECT_EQ(state_of(t.t, slot), State::tombstone);
	EXPECT_EQ(t->keys.u64[slot], 5u);
	EXPECT_EQ(memcmp(t->values + 4 * slot, "wxyz", 4), 0);
}

TEST(Copy, ValueSizesRoundTrip)
{
	for (uint32_t value_size : {1u, 3u, 4u, 8u, 13u, 64u}) {
		for (uint8_t key_size : {4, 8}) {
			Table t(6, key_size, value_size);
			std::vector<uint8_t> in(value_size), out(value_size);
			for (uint64_t k = 0; k < 40; k++) {
				for (uint32_t i = 0; i < value_size; i++)
					in[i] = uint8_t(k * 7 + i);
				ASSERT_EQ(__chash_table_copy_in(t.get(), k * 1000003, in.data()), 0);
			}
			for (uint64_t k = 0; k < 40; k++) {
				ASSERT_GE(__chash_table_copy_out(t.get(), k * 1000003, out.data(), false), 0);
				for (uint32_t i = 0; i < value_size; i++)
					ASSERT_EQ(out[i], uint8_t(k * 7 + i)) << value_size << " " << k;
			}
		}
	}
}

TEST(Copy, FullTableLogsOnceAndKeepsItsEntries)
{
	for (uint8_t bits : {0, 2, 6}) {
		for (uint8_t key_size : {4, 8}) {
			SCOPED_TRACE(testing::Message() << "bits " << int(bits) << " key_size " << int(key_size));
			Table t(bits, key_size, 8);
			const uint64_t slots = uint64_t(1) << bits;
			for (uint64_t k = 0; k < slots; k++)
				ASSERT_EQ(__chash_table_copy_in(t.get(), k, &k), 0);
			const std::string full = picture(t.t);
			// Whatever the extra key's home slot, it is refused.
			for (uint64_t extra = slots; extra < slots + 8; extra++) {
				zulchash_log_limit_reset(); // one line per call, below the limit
				CaptureStderr();
				EXPECT_EQ(__chash_table_copy_in(t.get(), extra, &extra), -12);
				EXPECT_EQ(GetCapturedStderr(), kOverflowLine);
			}
			EXPECT_EQ(picture(t.t), full);
			for (uint64_t k = 0; k < slots; k++) {
				uint64_t v = ~k;
				ASSERT_GE(__chash_table_copy_out(t.get(), k, &v, false), 0);
				EXPECT_EQ(v, k);
			}
			// A removal makes room for exactly one more.
			ASSERT_GE(__chash_table_copy_out(t.get(), slots / 2, nullptr, true), 0);
			uint64_t extra = slots + 3;
			EXPECT_EQ(__chash_table_copy_in(t.get(), extra, &extra), 0);
			zulchash_log_limit_reset();
			CaptureStderr();
			EXPECT_EQ(__chash_table_copy_in(t.get(), slots / 2, &extra), -12);
			EXPECT_EQ(GetCapturedStderr(), kOverflowLine);
			EXPECT_EQ(broken_invariant(t.t), "");
		}
	}
}

TEST(Copy, OneSlotTableOfWideKeys)
{
	Table t(0, 8, 0);
	EXPECT_EQ(run(t.get(), "+5"), 0);
	CaptureStderr();
	EXPECT_EQ(run(t.get(), "+6"), -12);
	EXPECT_EQ(GetCapturedStderr(), kOverflowLine);
	EXPECT_EQ(run(t.get(), "-5"), 0);
	EXPECT_EQ(run(t.get(), "+6"), 0);
}

// ZULCHASH_LOG is read at each call: "off" keeps the line off standard
// error, "syslog" sends it there instead, anything else leaves it on stderr.
TEST(Copy, OverflowLineFollowsZulchashLog)
{
	Table t(0, 8, 0);
	ASSERT_EQ(run(t.get(), "+5"), 0);
	const struct { const char *setting, *line; } rows[] = {
		{nullptr, kOverflowLine}, {"off", ""}, {"syslog", ""}, {"", kOverflowLine},
		{"OFF", kOverflowLine}, {"off", ""}, {nullptr, kOverflowLine},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(row.setting ? row.setting : "(unset)");
		if (row.setting)
			setenv("ZULCHASH_LOG", row.setting, 1);
		else
			unsetenv("ZULCHASH_LOG");
		CaptureStderr();
		EXPECT_EQ(run(t.get(), "+6"), -12);
		EXPECT_EQ(GetCapturedStderr(), row.line);
	}
	unsetenv("ZULCHASH_LOG");
}

// A full table met in a loop logs a burst of 10 lines, then at most one
// line every 5 s, each after a line that counts the lines dropped since the
// last one; a line kept off by ZULCHASH_LOG=off does not count.
TEST(Copy, OverflowLinesAreRateLimited)
{
	constexpr int64_t kSecond = 1'000'000'000;
	const std::string line = kOverflowLine;
	const auto lines = [&](int n) {
		std::string out;
		for (int i = 0; i < n; i++)
			out += line;
		return out;
	};
	const auto dropped = [](int n) {
		return "zulchash: " + std::to_string(n) + " messages suppressed\n";
	};
	Table t(2, 8, 0);
	ASSERT_EQ(run(t.get(), "+1 +2 +3 +4"), 0);
	unsetenv("ZULCHASH_LOG");
	struct Step {
		int64_t advance; // ns the clock moves before the inserts
		int inserts;     // failed inserts
		const char *log; // ZULCHASH_LOG, or null for unset
		std::string want;
	};
	const Step steps[] = {
		{0, 10000, nullptr, lines(10)},               // the burst, then nothing
		{5 * kSecond, 1, nullptr, dropped(9990) + line}, // one interval: one line
		{0, 1, nullptr, ""},
		{4 * kSecond, 1, nullptr, ""},                // not yet the next interval
		{1 * kSecond, 3, nullptr, dropped(2) + line},
		{60 * kSecond, 20, nullptr, dropped(2) + lines(10)}, // a full burst again
		{60 * kSecond, 5, "off", ""},                 // dropped by choice, not counted
		{0, 12, nullptr, dropped(10) + lines(10)},    // the last step's 10 dropped
		{5 * kSecond, 1, "syslog", ""},               // the count went to syslog
		{5 * kSecond, 1, nullptr, line},
	};
	for (const Step &step : steps) {
		SCOPED_TRACE(testing::Message() << "after " << step.advance << " ns, " << step.inserts
						<< " inserts, ZULCHASH_LOG " << (step.log ? step.log : "unset"));
		zulchash_log_clock_advance(step.advance);
		if (step.log)
			setenv("ZULCHASH_LOG", step.log, 1);
		CaptureStderr();
		for (int i = 0; i < step.inserts; i++)
			ASSERT_EQ(__chash_table_copy_in(t.get(), 100 + uint64_t(i), nullptr), -12);
		EXPECT_EQ(GetCapturedStderr(), step.want);
		unsetenv("ZULCHASH_LOG");
	}
}

TEST(Copy, OnlyAFullTableLogs)
{
	Table t(4, 4, 0);
	CaptureStderr();
	EXPECT_GE(run(t.get(), "+1 +2 +1 ?1 -1"), 0);
	EXPECT_EQ(run(t.get(), "?1"), -22);
	EXPECT_EQ(run(t.get(), "-1"), -22);
	EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(Copy, FourByteTablesRefuseWideKeys)
{
	// A 4-byte table holds keys below 2^32; wider keys are refused before
	// any slot is touched, so no entry with a truncated key can appear.
	Table t(4, 4, 4);
	ASSERT_EQ(run(t.get(), "+13 +34 +47 -13"), 0);
	const std::vector<uint8_t> before(static_cast<uint8_t *>(t->storage),
					  static_cast<uint8_t *>(t->storage) + 8 * (2 + 8 + 8));
	const uint64_t wide[] = {uint64_t(1) << 32, (uint64_t(1) << 32) | 47, ~uint64_t(0)};
	CaptureStderr();
	for (uint64_t key : wide) {
		char v[4] = {'a', 'b', 'c', 'd'};
		EXPECT_EQ(__chash_table_copy_in(t.get(), key, v), -22) << key;
		EXPECT_EQ(__chash_table_copy_out(t.get(), key, v, false), -22) << key;
		EXPECT_EQ(__chash_table_copy_out(t.get(), key, v, true), -22) << key;
		EXPECT_EQ(memcmp(v, "abcd", 4), 0);
	}
	EXPECT_EQ(GetCapturedStderr(), "");
	EXPECT_EQ(memcmp(before.data(), t->storage, before.size()), 0);
	// The top 4-byte key is fine, and 8-byte tables take every key.
	EXPECT_EQ(__chash_table_copy_in(t.get(), 0xFFFFFFFFu, "wxyz"), 0);
	Table w(4, 8, 0);
	for (uint64_t key : wide)
		EXPECT_EQ(__chash_table_copy_in(w.get(), key, nullptr), 0);
}

} // namespace
