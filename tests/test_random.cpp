// Long random operation sequences on small tables, checked after every
// call against std::unordered_map and the table's invariant: the C calls,
// and the C++ class's calls named as std's, which must do what std's do.
#include "table_helpers.h"

#include <zulchash/table.hpp>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <unordered_map>
#include <utility>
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

// The std-named calls of a zulchash::table against std::unordered_map:
// emplace() and insert(pair) add only an absent key, count() and
// find_entry() find what the map finds, erase(find_entry()) removes that
// entry, size() follows every change, and a walk binds the entries by
// reference.  The keys cover more than the slots, so the table fills: a
// full table's refusal leaves the model as it was; keys of 2^32 and more
// are refused, and told apart from absent ones.
void std_calls(uint8_t bits, uint64_t seed)
{
	SCOPED_TRACE(testing::Message() << "bits " << int(bits) << " seed " << seed);
	using Map = zulchash::table<uint32_t, uint64_t>;
	using zulchash::insert_result;
	using zulchash::lookup_status;
	std::optional<Map> made = Map::create(bits);
	ASSERT_TRUE(made);
	Map &t = *made;
	std::unordered_map<uint32_t, uint64_t> model;
	std::mt19937_64 rng(seed);
	const uint64_t slots = uint64_t(1) << bits;
	CaptureStderr(); // the overflow lines of a full table
	for (int op = 0; op < 4000; op++) {
		const uint32_t k = uint32_t(rng() % (slots + slots / 2 + 2));
		const uint64_t v = rng();
		const bool present = model.count(k) != 0;
		const bool full = !present && model.size() == slots;
		const insert_result added = full ? insert_result::full : insert_result::inserted;
		switch (rng() % 7) {
		case 0: {
			const zulchash::emplace_result<uint64_t> e = t.emplace(k, v);
			const auto m = full ? std::make_pair(model.end(), false) : model.emplace(k, v);
			ASSERT_EQ(e.inserted, m.second);
			ASSERT_EQ(e.result, present ? insert_result::assigned : added);
			if (e) {
				ASSERT_EQ(*e.value, m.first->second);
			}
			break;
		}
		case 1: {
			const insert_result r = rng() % 2 ? t.insert({k, v}) : t.insert(std::make_pair(int64_t(k), v));
			ASSERT_EQ(r, present ? insert_result::assigned : added);
			if (!full)
				model.insert({k, v});
			break;
		}
		case 2:
			ASSERT_EQ(t.insert_or_assign(k, v), present ? insert_result::assigned : added);
			if (!full)
				model[k] = v;
			break;
		case 3:
			ASSERT_EQ(t.erase(k), model.erase(k) == 1);
			break;
		case 4: {
			const Map::iterator it = t.find_entry(k);
			const auto m = model.find(k);
			ASSERT_EQ(it == t.end(), m == model.end());
			if (m != model.end()) {
				ASSERT_EQ(it->first, m->first);
				ASSERT_EQ(it->second, m->second);
				t.erase(it);
				model.erase(m);
			}
			break;
		}
		case 5: {
			ASSERT_EQ(t.count(k), model.count(k));
			lookup_status why;
			ASSERT_EQ(t.find(k, &why), present ? std::optional<uint64_t>(model[k]) : std::nullopt);
			ASSERT_EQ(why, present ? lookup_status::found : lookup_status::absent);
			const uint64_t wide = (uint64_t(1) << 32) + k;
			ASSERT_FALSE(t.contains(wide, &why));
			ASSERT_EQ(why, lookup_status::invalid_key);
			ASSERT_EQ(t.count(wide), 0u);
			ASSERT_EQ(t.find_entry(wide), t.end());
			ASSERT_EQ(t.emplace(wide, v).result, insert_result::invalid_key);
			ASSERT_EQ(t.insert(std::make_pair(wide, v)), insert_result::invalid_key);
			break;
		}
		default: {
			// Every entry once, bound by reference; values changed in place.
			std::map<uint32_t, uint64_t> walked;
			for (auto &[key, value] : t) {
				value ^= 1;
				walked.emplace(key, value);
			}
			for (auto &[key, value] : model)
				value ^= 1;
			const std::map<uint32_t, uint64_t> want(model.begin(), model.end());
			ASSERT_EQ(walked, want);
			break;
		}
		}
		ASSERT_EQ(t.size(), model.size()) << "op " << op;
		ASSERT_EQ(t.empty(), model.empty());
	}
	(void)GetCapturedStderr();
	ASSERT_EQ(t.size(), size_t(chash_table_size(std::as_const(t).native())));
	for (const auto &[key, value] : model)
		ASSERT_EQ(std::as_const(t).find(key), std::optional<uint64_t>(value));
}

TEST(Random, StdNamedCallsAgainstAModel)
{
	for (uint8_t bits = 0; bits <= 8; bits += 2)
		std_calls(bits, 100 + bits);
}

} // namespace
