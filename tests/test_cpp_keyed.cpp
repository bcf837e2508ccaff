// Keyed tables: the mix is a bijection, the caller sees its own keys, and
// keys crafted to share a home slot under the public hash are spread out.
#include <zulchash/keyed.h>
#include <zulchash/table.hpp>

#include "table_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using zulchash::insert_result;
using zulchash::status;

namespace {

TEST(KeyMix, RoundTripsOnBothWidths)
{
	std::mt19937_64 rng(11);
	std::vector<std::uint64_t> keys = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF,
					   0x100000000ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
					   ULLONG_MAX - 1, ULLONG_MAX};
	for (int i = 0; i < 64; i++)
		keys.push_back(std::uint64_t(1) << i);
	for (int i = 0; i < 20000; i++)
		keys.push_back(rng());
	for (std::uint64_t seed : {std::uint64_t(0), std::uint64_t(1), std::uint64_t(ULLONG_MAX), std::uint64_t(rng()), std::uint64_t(rng())}) {
		SCOPED_TRACE(seed);
		chash_key_secret secret;
		chash_key_secret_init(&secret, seed);
		EXPECT_EQ(secret.mul0 * secret.inv0, 1u);
		EXPECT_EQ(secret.mul1 * secret.inv1, 1u);
		for (std::uint32_t width : {4u, 8u}) {
			const std::uint64_t top = width == 4 ? 0xFFFFFFFFull : ULLONG_MAX;
			std::size_t unchanged = 0;
			for (std::uint64_t k : keys) {
				k &= top;
				const std::uint64_t m = chash_key_mix(k, &secret, width);
				ASSERT_LE(m, top) << k; // a 4-byte key stays a 4-byte key
				ASSERT_EQ(chash_key_unmix(m, &secret, width), k) << width << " " << k;
				ASSERT_EQ(chash_key_mix(chash_key_unmix(k, &secret, width), &secret, width), k);
				unchanged += m == k;
			}
			EXPECT_LE(unchanged, 2u) << width;
		}
	}
	// Distinct secrets mix differently.
	chash_key_secret a, b;
	chash_key_secret_init(&a, 1);
	chash_key_secret_init(&b, 2);
	EXPECT_NE(chash_key_mix(42, &a, 8), chash_key_mix(42, &b, 8));
	EXPECT_NE(chash_key_mix(42, &a, 4), chash_key_mix(42, &b, 4));
}

// Every call of a keyed table against a model, and iteration gives the
// caller's keys.
template <typename Table>
void against_a_model(std::uint8_t bits, std::uint64_t seed)
{
	using Key = typename Table::key_type;
	constexpr bool is_set = std::is_void_v<typename Table::mapped_type>;
	SCOPED_TRACE(testing::Message() << "bits " << int(bits) << " key size " << sizeof(Key));
	status why = status::invalid_argument;
	auto t = Table::create_keyed(bits, &why);
	ASSERT_TRUE(t);
	EXPECT_EQ(why, status::ok);
	EXPECT_TRUE(t->keyed());
	std::unordered_map<Key, std::uint32_t> model;
	std::mt19937_64 rng(seed);
	const std::size_t slots = t->capacity();
	for (int op = 0; op < 20000; op++) {
		const Key k = Key(rng() % (2 * slots)) - Key(rng() % 2 ? 0 : slots); // negatives too if signed
		const bool present = model.count(k) != 0;
		switch (rng() % 4) {
		case 0:
			if (model.size() < slots * 7 / 8) {
				if constexpr (is_set) {
					ASSERT_EQ(t->insert(k), present ? insert_result::assigned : insert_result::inserted);
					model[k] = 0;
				} else {
					const std::uint32_t v = std::uint32_t(rng());
					ASSERT_EQ(t->insert_or_assign(k, v),
						  present ? insert_result::assigned : insert_result::inserted);
					model[k] = v;
				}
			}
			break;
		case 1:
			ASSERT_EQ(t->erase(k), present);
			model.erase(k);
			break;
		case 2:
			ASSERT_EQ(std::as_const(*t).contains(k), present);
			break;
		default:
			if constexpr (!is_set) {
				if (model.size() < slots * 7 / 8) {
					auto e = t->try_emplace(k, 5u);
					ASSERT_TRUE(e);
					ASSERT_EQ(e.result, present ? insert_result::assigned : insert_result::inserted);
					++*e.value;
					model[k] = present ? model[k] + 1 : 6;
				}
			} else {
				ASSERT_EQ(t->contains(k), present);
			}
		}
	}
	ASSERT_EQ(t->size(), model.size());
	std::size_t seen = 0;
	for (auto &&entry : std::as_const(*t)) {
		seen++;
		if constexpr (is_set) {
			EXPECT_EQ(model.count(entry), 1u) << entry;
		} else {
			ASSERT_EQ(model.count(entry.first), 1u) << entry.first;
			EXPECT_EQ(entry.second, model.at(entry.first));
		}
	}
	EXPECT_EQ(seen, model.size());
	EXPECT_EQ(zulchash_test::broken_invariant(*t->native()), "");
	// The record holds mixed keys: looked up as the caller gave them, the
	// C table finds (almost) none of them.
	std::size_t raw_hits = 0;
	for (const auto &[k, v] : model)
		raw_hits += chash_table_lookup(t->native(), zulchash::detail::pattern(k), nullptr) >= 0;
	EXPECT_LE(raw_hits, 2u);
	// erase_if sees the caller's keys too.
	std::size_t odd = 0;
	for (const auto &[k, v] : model)
		odd += std::uint64_t(k) & 1;
	const std::size_t removed = zulchash::erase_if(*t, [&](auto entry) {
		if constexpr (is_set)
			return (std::uint64_t(entry) & 1) != 0;
		else
			return (std::uint64_t(entry.first) & 1) != 0;
	});
	EXPECT_EQ(removed, odd);
	for (const auto &[k, v] : model)
		EXPECT_EQ(t->contains(k), (std::uint64_t(k) & 1) == 0);
}

TEST(KeyedTable, BehavesAsAPlainTableAndGivesTheCallersKeys)
{
	against_a_model<zulchash::table<std::uint64_t, std::uint32_t>>(10, 1);
	against_a_model<zulchash::table<std::uint32_t, std::uint32_t>>(8, 2);
	against_a_model<zulchash::set<std::int32_t>>(9, 3);
	against_a_model<zulchash::set<std::int64_t>>(4, 4);
	against_a_model<zulchash::set<std::uint32_t>>(0, 5);
}

TEST(KeyedTable, RefusesWhatAPlainTableRefuses)
{
	status why = status::ok;
	EXPECT_FALSE(zulchash::set<std::uint32_t>::create_keyed(32, &why));
	EXPECT_EQ(why, status::invalid_argument);
	EXPECT_FALSE(zulchash::set<std::uint32_t>::create_for_keyed(10, 0.0, &why));
	EXPECT_EQ(why, status::invalid_argument);
	auto t = zulchash::table<std::uint32_t, int>::create_for_keyed(100, 0.5, &why);
	ASSERT_TRUE(t);
	EXPECT_EQ(why, status::ok);
	EXPECT_EQ(t->capacity(), 256u);
	EXPECT_EQ(t->insert_or_assign(0x100000000ull, 1), insert_result::invalid_key);
	EXPECT_EQ(t->insert_or_assign(-1, 1), insert_result::invalid_key);
	EXPECT_EQ(t->try_emplace(0x100000000ull, 1).result, insert_result::invalid_key);
	EXPECT_TRUE(t->empty());
	EXPECT_FALSE((zulchash::table<std::uint32_t, int>::create(4)->keyed()));
	// A moved table keeps its secret: its keys are found as before.
	EXPECT_EQ(t->insert_or_assign(7u, 70), insert_result::inserted);
	zulchash::table<std::uint32_t, int> moved = std::move(*t);
	EXPECT_TRUE(moved.keyed());
	EXPECT_EQ(moved.find(7u), std::optional<int>(70));
	EXPECT_EQ((*moved.begin()).first, 7u);
	// Two keyed tables draw different secrets.
	auto a = zulchash::set<std::uint64_t>::create_keyed(12);
	auto b = zulchash::set<std::uint64_t>::create_keyed(12);
	ASSERT_TRUE(a && b);
	(void)a->insert(1);
	(void)b->insert(1);
	EXPECT_NE(a->native()->keys.u64[chash_table_next_live(a->native(), 0)],
		  b->native()->keys.u64[chash_table_next_live(b->native(), 0)]);
}

std::uint64_t inverse64(std::uint64_t m)
{
	std::uint64_t x = m;
	for (int i = 0; i < 6; i++)
		x *= 2 - m * x;
	return x;
}

// Keys whose home slot under the public hash is one slot, h, in a table of
// 2^bits slots: the hash keeps the top bits of key * constant, so
// key = constant^-1 * (h << (width - bits) + i) has home h for every small i.
template <typename Key>
std::vector<Key> crafted(std::uint8_t bits, std::size_t n)
{
	std::vector<Key> out;
	for (std::uint64_t i = 0; i < n; i++) {
		if constexpr (sizeof(Key) == 8)
			out.push_back(Key(inverse64(CHASH_GOLDEN_RATIO_64) * ((std::uint64_t(3) << (64 - bits)) + i)));
		else
			out.push_back(Key(std::uint32_t(inverse64(CHASH_GOLDEN_RATIO_32)) *
					  ((std::uint32_t(3) << (32 - bits)) + std::uint32_t(i))));
	}
	return out;
}

template <typename Key>
void crafted_keys_spread(std::uint8_t bits, std::size_t n)
{
	SCOPED_TRACE(testing::Message() << "key size " << sizeof(Key) << ", " << n << " keys in 2^"
					<< int(bits) << " slots");
	const std::vector<Key> keys = crafted<Key>(bits, n);
	ASSERT_EQ(std::set<Key>(keys.begin(), keys.end()).size(), n);
	auto plain = zulchash::set<Key>::create(bits);
	auto keyed = zulchash::set<Key>::create_keyed(bits);
	ASSERT_TRUE(plain && keyed);
	for (Key k : keys) {
		ASSERT_EQ(chash_table_hash(plain->native(), k), 3u); // the public hash: one home
		ASSERT_EQ(plain->insert(k), insert_result::inserted);
		ASSERT_EQ(keyed->insert(k), insert_result::inserted);
	}
	const zulchash::table_stats p = plain->stats(), q = keyed->stats();
	EXPECT_EQ(p.max_displacement, n - 1);
	EXPECT_GE(p.mean_displacement, double(n - 1) / 2);
	// At a load of 1/8 random keys sit a fraction of a slot from home.
	EXPECT_LT(q.mean_displacement, 1.0);
	EXPECT_LT(q.max_displacement, 32u);
	for (Key k : keys)
		EXPECT_TRUE(std::as_const(*keyed).contains(k));
}

TEST(KeyedTable, CraftedCollidingKeysAreSpreadOut)
{
	crafted_keys_spread<std::uint64_t>(14, 2048);
	crafted_keys_spread<std::uint32_t>(14, 2048);
}

} // namespace
