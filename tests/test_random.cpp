// Long random operation sequences on small tables, checked after every
// call against std::unordered_map and the table's invariant.
#include "table_helpers.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

using namespace zulchash_test;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

void churn(uint8_t bits, uint8_t key_size, uint32_t value_size, uint64_t seed)
{
	SCOPED_TRACE(testing::Message() << "bits " << int(bits) << " key_size " << int(key_size)
					<< " value_size " << value_size << " seed " << seed);
	Table t(bits, key_size, value_size);
	const uint64_t slots = uint64_t(1) << bits;
	std::unordered_map<uint64_t, std::vector<uint8_t>> model;
	std::mt19937_64 rng(seed);
	std::vector<uint8_t> value(value_size), out(value_size + 1);
	int overflows = 0;

	CaptureStderr();
	for (int op = 0; op < 3000; op++) {
		// A small range of keys makes runs collide; a few far keys too.
		uint64_t key = rng() % (slots + slots / 2 + 3);
		if (rng() % 16 == 0)
			key = key_size == 4 ? uint32_t(rng()) : rng();
		const auto it = model.find(key);
		const unsigned kind = rng() % 8;
		if (kind < 4) {
			const bool with_value = rng() % 4 != 0;
			for (uint8_t &b : value)
				b = uint8_t(rng());
			zulchash_log_limit_reset(); // a line for every overflow, below the limit
			const int32_t r = __chash_table_copy_in(t.get(), key, with_value ? value.data() : nullptr);
			if (it != model.end()) {
				ASSERT_EQ(r, 1) << "op " << op;
				if (with_value)
					it->second = value;
			} else if (model.size() == slots) {
				ASSERT_EQ(r, -12) << "op " << op;
				overflows++;
			} else {
				ASSERT_EQ(r, 0) << "op " << op;
				// A new entry keeps the slot's old bytes without a value;
				// read them back to learn what the model must expect.
				if (with_value) {
					model[key] = value;
				} else {
					std::vector<uint8_t> old(value_size);
					int32_t slot = __chash_table_copy_out(t.get(), key, old.data(), false);
					ASSERT_GE(slot, 0);
					model[key] = old;
				}
			}
		} else {
			const bool remove = kind >= 6;
			out.assign(value_size + 1, 0xEE);
			const int32_t r = __chash_table_copy_out(t.get(), key, out.data(), remove);
			if (it == model.end()) {
				ASSERT_EQ(r, -22) << "op " << op;
				ASSERT_EQ(out, std::vector<uint8_t>(value_size + 1, 0xEE));
			} else {
				ASSERT_GE(r, 0) << "op " << op;
				ASSERT_LT(uint64_t(r), slots);
				ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + value_size), it->second)
					<< "op " << op;
				ASSERT_EQ(out[value_size], 0xEE) << "wrote past the value";
				ASSERT_EQ(state_of(t.t, r), remove ? State::tombstone : State::live);
				if (remove)
					model.erase(it);
			}
		}
		ASSERT_EQ(broken_invariant(t.t), "") << "op " << op;
	}
	std::string log = GetCapturedStderr();
	std::string expected;
	for (int i = 0; i < overflows; i++)
		expected += "zulchash: error: Hash table overflow\n";
	EXPECT_EQ(log, expected);
	for (const auto &[key, bytes] : model) {
		ASSERT_GE(__chash_table_copy_out(t.get(), key, out.data(), false), 0);
		ASSERT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + value_size), bytes);
	}
}

TEST(Random, ChurnAgainstAModel)
{
	uint64_t seed = 1;
	for (uint8_t bits = 0; bits <= 8; bits++)
		for (uint8_t key_size : {4, 8})
			for (uint32_t value_size : {0u, 1u, 3u, 8u})
				churn(bits, key_size, value_size, seed++);
}

} // namespace
