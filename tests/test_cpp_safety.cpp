// The C++ interface called as users call it: converted arguments, wide and
// negative keys, out-of-range sizes, moved-from and default-constructed
// tables.  Run under AddressSanitizer and UBSan by the sanitize preset.
#include <zulchash/table.hpp>

#include "table_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using zulchash::insert_result;
using zulchash::status;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Each argument differs in type or size from the stored value, such as a 4-byte int for an 8-byte
// slot. Copying the argument's own bytes would read past the int or store a wrong pattern, so
// find() has to give back what an ordinary C++ conversion yields.
TEST(CppValues, ConvertToTheValueTypeBeforeTheirBytesAreCopied)
{
	auto wide = zulchash::table<std::uint64_t, std::uint64_t>::create(4);
	auto real = zulchash::table<std::uint64_t, double>::create(4);
	auto narrow = zulchash::table<std::uint64_t, std::uint32_t>::create(4);
	ASSERT_TRUE(wide && real && narrow);
	const int seven = 7;
	EXPECT_EQ(wide->insert_or_assign(42, seven), insert_result::inserted);
	EXPECT_EQ(wide->find(42), std::optional<std::uint64_t>(7));
	EXPECT_EQ(real->insert_or_assign(1, 1), insert_result::inserted);
	EXPECT_EQ(real->find(1), std::optional<double>(1.0));
	// 0.5 is exact in both float and double, so comparing for equality is fair. Key 1 is already
	// present from the insert above, hence assigned.
	const float half = 0.5f;
	EXPECT_EQ(real->insert_or_assign(1, half), insert_result::assigned);
	EXPECT_EQ(real->find(1), std::optional<double>(0.5));
	// The low four bytes of the double 2.0 are zero, so a raw copy of them would store 0 on a
	// little-endian machine; only a conversion gives 2.
	EXPECT_EQ(narrow->insert_or_assign(2, 2.0), insert_result::inserted);
	EXPECT_EQ(narrow->find(2), std::optional<std::uint32_t>(2));
	const short minus_one = -1; // converts as `std::uint32_t v = minus_one;`
	EXPECT_EQ(narrow->insert_or_assign(3, minus_one), insert_result::inserted);
	EXPECT_EQ(narrow->find(3), std::optional<std::uint32_t>(0xFFFFFFFFu));
	// The same conversions through try_emplace().
	auto e = wide->try_emplace(43, seven);
	ASSERT_TRUE(e);
	EXPECT_EQ(*e.value, 7u);
}

struct Point {
	std::int32_t x, y;
};

// A braced list has no type to deduce from, so this compiles only if the value parameter falls
// back to Point. Point has no operator==, so its fields are compared one by one.
TEST(CppValues, BracedValuesInitialiseTheValueType)
{
	auto t = zulchash::table<std::uint32_t, Point>::create(3);
	ASSERT_TRUE(t);
	EXPECT_EQ(t->insert_or_assign(1, {3, 4}), insert_result::inserted);
	std::optional<Point> p = t->find(1);
	ASSERT_TRUE(p);
	EXPECT_EQ(p->x, 3);
	EXPECT_EQ(p->y, 4);
}

// Key 5 goes in first because 0x100000005 has 5 as its low 32 bits. If a wide key were cut to the
// key width, insert would report assigned, contains would hit and erase would remove the entry.
TEST(CppKeys, WideKeysAreRefusedAsTheCFunctionsRefuseThem)
{
	auto s = zulchash::set<std::uint32_t>::create(4);
	auto m = zulchash::table<std::uint32_t, std::uint32_t>::create(4);
	ASSERT_TRUE(s && m);
	EXPECT_EQ(s->insert(5), insert_result::inserted);
	EXPECT_EQ(m->insert_or_assign(5, 50u), insert_result::inserted);
	// Taken after the two good inserts and compared once the refusals are done: a refused call
	// must leave every storage byte as it was, not just return the right code. The comparison has
	// to stay ahead of the later inserts into s.
	const std::vector<uint8_t> set_before = zulchash_test::storage_bytes(*s->native());
	const std::vector<uint8_t> map_before = zulchash_test::storage_bytes(*m->native());
	// The C functions refuse the same key on the same tables.
	EXPECT_EQ(__chash_table_copy_in(s->native(), 0x100000005ULL, nullptr), -EINVAL);
	EXPECT_EQ(__chash_table_copy_out(s->native(), 0x100000005ULL, nullptr, false), -EINVAL);

	// Cut to 32 bits these would be 5, which is present, and 0 and 0xFFFFFFFF, which are absent,
	// so both a false hit and a false insert would show.
	const unsigned long long wide_keys[] = {0x100000005ULL, 0x100000000ULL, ULLONG_MAX};
	for (unsigned long long key : wide_keys) {
		SCOPED_TRACE(key);
		EXPECT_EQ(s->insert(key), insert_result::invalid_key);
		EXPECT_FALSE(s->contains(key));
		EXPECT_FALSE(std::as_const(*s).contains(key));
		EXPECT_FALSE(s->erase(key));
		EXPECT_EQ(m->insert_or_assign(key, 1u), insert_result::invalid_key);
		EXPECT_EQ(m->find(key), std::nullopt);
		EXPECT_EQ(std::as_const(*m).find(key), std::nullopt);
		EXPECT_FALSE(m->try_emplace(key, 1u));
		// The callback must not run: on a cut key it would zero the 50 stored under key 5.
		EXPECT_FALSE(m->update(key, [](std::uint32_t &v) { v = 0; }));
	}
	// Negative keys are no values of an unsigned key type either.
	EXPECT_EQ(s->insert(-1), insert_result::invalid_key);
	EXPECT_FALSE(s->contains(-1));
	EXPECT_EQ(zulchash_test::storage_bytes(*s->native()), set_before);
	EXPECT_EQ(zulchash_test::storage_bytes(*m->native()), map_before);
	EXPECT_TRUE(s->contains(5));
	EXPECT_FALSE(s->contains(6));
	EXPECT_EQ(m->find(5), std::optional<std::uint32_t>(50));
	// 128-bit keys: refused when the key type cannot hold them, never cut to
	// their low bits, in tables of either width.
	auto m8 = zulchash::table<std::uint64_t, int>::create(4);
	auto s8 = zulchash::set<std::int64_t>::create(4);
	ASSERT_TRUE(m8 && s8);
	using u128 = unsigned __int128;
	using s128 = __int128;
	// Each row pairs an unsigned key with a signed one that is out of range for 64 bits too. The
	// first row ends in 5, the key put into m8 below, so cutting it would hit a live entry; the
	// last row ends in 5 only when cut to 32 bits. -2^127 is written as -(2^126) * 2 because 2^127
	// itself does not fit a signed 128-bit integer.
	const struct {
		const char *what;
		u128 unsigned_key;
		s128 signed_key;
	} wide128[] = {
		{"2^64 + 5", u128(1) << 64 | 5, s128(u128(1) << 64 | 5)},
		{"2^127", u128(1) << 127, -(s128(1) << 126) * 2},
		{"2^128 - 1 and -2^64", ~u128(0), -(s128(1) << 64)},
		{"2^64 + 2^32 + 5", u128(1) << 64 | u128(1) << 32 | 5, s128(1) << 64 | s128(1) << 32 | 5},
	};
	EXPECT_EQ(m8->insert_or_assign(5, 50), insert_result::inserted);
	for (const auto &c : wide128) {
		SCOPED_TRACE(c.what);
		// Converting the signed key to u128 keeps its bits, so -2^64 becomes 2^128 - 2^64, which
		// is still too wide for any 64-bit key.
		for (u128 key : {c.unsigned_key, u128(c.signed_key)}) {
			EXPECT_EQ(m8->insert_or_assign(key, 1), insert_result::invalid_key);
			EXPECT_FALSE(m8->contains(key));
			EXPECT_EQ(std::as_const(*m8).find(key), std::nullopt);
			EXPECT_EQ(m8->try_emplace(key, 1).result, insert_result::invalid_key);
			EXPECT_FALSE(m8->erase(key));
			EXPECT_EQ(s->insert(key), insert_result::invalid_key);
			EXPECT_EQ(m->insert_or_assign(key, 1u), insert_result::invalid_key);
		}
		EXPECT_EQ(s8->insert(c.signed_key), insert_result::invalid_key);
		EXPECT_EQ(s8->insert(c.unsigned_key), insert_result::invalid_key);
		EXPECT_FALSE(std::as_const(*s8).contains(c.signed_key));
	}
	// Still one entry with its first value: a cut key 5 would have replaced 50 by 1 or erased it.
	EXPECT_EQ(m8->size(), 1u);
	EXPECT_EQ(m8->find(5), std::optional<int>(50));
	EXPECT_TRUE(s8->empty());
	// 128-bit arguments that fit go in as the key they are.
	EXPECT_EQ(m8->insert_or_assign(u128(7), 70), insert_result::inserted);
	EXPECT_EQ(m8->find(7), std::optional<int>(70));
	EXPECT_EQ(s8->insert(s128(-3)), insert_result::inserted);
	EXPECT_TRUE(s8->contains(-3));
	// INT64_MIN and INT64_MAX are the last values that fit on either side, so the range check must
	// include both ends.
	EXPECT_EQ(s8->insert(s128(INT64_MIN)), insert_result::inserted);
	EXPECT_EQ(s8->insert(u128(INT64_MAX)), insert_result::inserted);
	EXPECT_EQ(s->insert(u128(0xFFFFFFFEu)), insert_result::inserted);
	// Keys of narrower or same-width types that fit go in.
	EXPECT_EQ(s->insert(std::uint8_t(200)), insert_result::inserted);
	EXPECT_EQ(s->insert(0xFFFFFFFFULL), insert_result::inserted);
	EXPECT_TRUE(s->contains(0xFFFFFFFFu));
}

// unsigned long long and unsigned long are distinct types even where both have 8 bytes, and
// std::uint64_t names at most one of them. A key type must therefore be accepted by its properties
// and not by matching the fixed-width names; the key_size checks expect a platform with an 8-byte
// unsigned long.
TEST(CppKeys, UnsignedKeyTypesOfEitherWidth)
{
	auto a = zulchash::table<unsigned long long, int>::create(4);
	auto b = zulchash::table<unsigned long, int>::create(4);
	auto c = zulchash::set<unsigned int>::create(4);
	ASSERT_TRUE(a && b && c);
	EXPECT_EQ(a->native()->key_size, 8u);
	EXPECT_EQ(b->native()->key_size, 8u);
	EXPECT_EQ(c->native()->key_size, 4u);
	EXPECT_EQ(a->insert_or_assign(ULLONG_MAX, 1), insert_result::inserted);
	EXPECT_EQ(a->find(ULLONG_MAX), std::optional<int>(1));
	EXPECT_EQ(__chash_table_copy_out(a->native(), ULLONG_MAX, nullptr, false) >= 0, true);
	EXPECT_EQ(b->insert_or_assign(1ul << 40, 2), insert_result::inserted);
	EXPECT_TRUE(b->contains(1ull << 40));
	EXPECT_EQ(c->insert(7u), insert_result::inserted);
	EXPECT_TRUE(c->contains(7));
}

// The key width follows the underlying type, 4 bytes here and 8 below. The enumerators cover all
// bits set, a negative value and one that needs more than 32 bits.
enum class Colour : std::uint32_t { red = 1, green = 0xFFFFFFFF };
enum Level : std::int64_t { low = -3, high = 1LL << 40 };

TEST(CppKeys, SignedAndEnumKeysByTheirBitPattern)
{
	auto s32 = zulchash::set<std::int32_t>::create(4);
	auto s64 = zulchash::table<std::int64_t, int>::create(4);
	auto colours = zulchash::table<Colour, int>::create(4);
	auto levels = zulchash::set<Level>::create(4);
	ASSERT_TRUE(s32 && s64 && colours && levels);

	EXPECT_EQ(s32->insert(-1), insert_result::inserted);
	EXPECT_EQ(s32->insert(INT32_MIN), insert_result::inserted);
	// Stored as the 4-byte keys 0xFFFFFFFF and 0x80000000: the C functions
	// find them so.
	EXPECT_GE(__chash_table_copy_out(s32->native(), 0xFFFFFFFFu, nullptr, false), 0);
	EXPECT_GE(__chash_table_copy_out(s32->native(), 0x80000000u, nullptr, false), 0);
	// The range check goes by value, not by the argument's type: a long long holding -1 fits an
	// std::int32_t and finds the same entry.
	EXPECT_TRUE(s32->contains(-1LL));
	EXPECT_TRUE(std::as_const(*s32).contains(INT32_MIN));
	// Values an std::int32_t cannot hold are refused, whatever their bits.
	EXPECT_EQ(s32->insert(0xFFFFFFFFu), insert_result::invalid_key);
	// The low 32 bits of INT64_MIN are zero, so a cut key would go in as 0 and appear as a third
	// key in the list below.
	EXPECT_EQ(s32->insert(INT64_MIN), insert_result::invalid_key);
	// Sorting makes the comparison independent of the order in which the table walks its slots.
	// Iteration has to turn the stored patterns back into signed values, or INT32_MIN would not
	// come first.
	std::vector<std::int32_t> keys(s32->begin(), s32->end());
	std::sort(keys.begin(), keys.end());
	EXPECT_EQ(keys, (std::vector<std::int32_t>{INT32_MIN, -1}));

	EXPECT_EQ(s64->insert_or_assign(INT64_MIN, 1), insert_result::inserted);
	EXPECT_EQ(s64->insert_or_assign(-2, 2), insert_result::inserted);
	EXPECT_GE(__chash_table_copy_out(s64->native(), 0x8000000000000000ull, nullptr, false), 0);
	EXPECT_GE(__chash_table_copy_out(s64->native(), 0xFFFFFFFFFFFFFFFEull, nullptr, false), 0);
	EXPECT_EQ(s64->find(-2), std::optional<int>(2));

	EXPECT_EQ(colours->insert_or_assign(Colour::green, 5), insert_result::inserted);
	EXPECT_EQ(colours->find(Colour::green), std::optional<int>(5));
	EXPECT_FALSE(colours->contains(Colour::red));
	EXPECT_GE(__chash_table_copy_out(colours->native(), 0xFFFFFFFFu, nullptr, false), 0);
	for (auto [colour, n] : *colours) {
		EXPECT_EQ(colour, Colour::green);
		EXPECT_EQ(n, 5);
	}

	EXPECT_EQ(levels->insert(low), insert_result::inserted);
	EXPECT_EQ(levels->insert(high), insert_result::inserted);
	// The pattern of -3 in 64 bits is 2^64 - 3, which ends in FD.
	EXPECT_GE(__chash_table_copy_out(levels->native(), 0xFFFFFFFFFFFFFFFDull, nullptr, false), 0);
	EXPECT_TRUE(levels->contains(high));
}

TEST(CppCreate, BitsAreTakenUnnarrowed)
{
	struct Case {
		long long bits;
		status want;
		std::size_t capacity;
	};
	// The capacity is 2^bits, so 0 bits gives one slot. Cut to a byte, 256 would become 0, 266
	// would become 10 and LLONG_MIN would become 0, all of which are accepted sizes; the range
	// must be checked on the argument as passed.
	const Case cases[] = {
		{0, status::ok, 1},    {10, status::ok, 1024}, {-1, status::invalid_argument, 0},
		{32, status::invalid_argument, 0}, {255, status::invalid_argument, 0},
		{256, status::invalid_argument, 0}, {266, status::invalid_argument, 0},
		{INT_MAX, status::invalid_argument, 0}, {LLONG_MIN, status::invalid_argument, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.bits);
		// Starting from ok means that a refused case passes only if create() writes the reason.
		status why = status::ok;
		auto t = zulchash::set<std::uint32_t>::create(c.bits, &why);
		EXPECT_EQ(why, c.want);
		EXPECT_EQ(t.has_value(), c.want == status::ok);
		if (t) {
			EXPECT_EQ(t->capacity(), c.capacity);
		}
		// The same through int and unsigned char arguments where they fit.
		if (c.bits >= INT_MIN && c.bits <= INT_MAX) {
			EXPECT_EQ(zulchash::set<std::uint32_t>::create(int(c.bits)).has_value(),
				  c.want == status::ok);
		}
	}
	EXPECT_FALSE(zulchash::set<std::uint32_t>::create(static_cast<unsigned char>(200)));
	EXPECT_TRUE(zulchash::set<std::uint32_t>::create(static_cast<unsigned char>(5)));
}

TEST(CppCreate, ForEntriesAtAMaximumLoad)
{
	struct Case {
		long long entries;
		double max_load;
		std::size_t capacity; // 0: refused
	};
	// The expected capacity is the smallest power of two whose slots times max_load hold the
	// entries: 1024 * 0.75 is 768, so 768 entries fit and 769 need 2048. A load must lie above 0
	// and be at most 1. NAN has its own case because it compares false with everything and slips
	// past a check written as "too low or too high". The last two cases need 2^32 slots, the 32
	// bits that create() refuses.
	const Case cases[] = {
		{0, 0.75, 1},      {1, 1.0, 1},        {2, 1.0, 2},          {3, 0.75, 4},
		{4, 0.75, 8},      {768, 0.75, 1024},  {769, 0.75, 2048},    {1000, 0.5, 2048},
		{1024, 0.5, 2048}, {1025, 0.5, 4096},  {1000, 0.9, 2048},    {900, 0.9, 1024},
		{10, 0.0, 0},      {10, -1.0, 0},      {10, 1.5, 0},         {10, NAN, 0},
		{-1, 0.75, 0},     {(1LL << 30) + 1, 0.5, 0}, {(1LL << 32), 1.0, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.entries << " at " << c.max_load);
		status why = status::ok;
		auto t = zulchash::table<std::uint64_t, std::uint64_t>::create_for(c.entries, c.max_load, &why);
		EXPECT_EQ(t.has_value(), c.capacity != 0);
		EXPECT_EQ(why, c.capacity ? status::ok : status::invalid_argument);
		if (t) {
			EXPECT_EQ(t->capacity(), c.capacity);
		}
	}
	auto t = zulchash::set<std::uint32_t>::create_for(100u);
	ASSERT_TRUE(t);
	// 128 * 0.75 is 96, too few for 100 entries, so the capacity doubles once more.
	EXPECT_EQ(t->capacity(), 256u); // the default maximum load is 0.75
}

// The exact text of the message. It is compared whole in expect_empty_and_safe() and turned into a
// regular expression in the death test, so it must change together with the library's wording.
const char kEmptyTableLine[] = "zulchash: error: an insert into a table of capacity 0 (moved from, "
			       "or never made) was refused as full; later ones are not logged\n";

// What every empty table does, default-constructed or moved from.
template <typename Map>
void expect_empty_and_safe(Map &t)
{
	EXPECT_EQ(t.capacity(), 0u);
	EXPECT_EQ(t.size(), 0u);
	EXPECT_TRUE(t.empty());
	EXPECT_FALSE(t.contains(1));
	EXPECT_FALSE(std::as_const(t).contains(1));
	EXPECT_EQ(t.find(1), std::nullopt);
	EXPECT_EQ(std::as_const(t).find(1), std::nullopt);
	EXPECT_FALSE(t.erase(1));
	EXPECT_FALSE(t.update(1, [](auto &v) { v = 0; }));
	// GoogleTest allows one stderr capture at a time, so this one must be closed by
	// GetCapturedStderr() before another starts.
	CaptureStderr();
	EXPECT_EQ(t.insert_or_assign(2, 20u), insert_result::full);
	EXPECT_FALSE(t.try_emplace(2, 20u));
	// An empty table is not an overflow; the line that says what it is
	// goes out once in the program (CppEmptyDeathTest).
	const std::string said = GetCapturedStderr();
	EXPECT_EQ(said.find("overflow"), std::string::npos) << said;
	// Whether the line appears here depends on what ran earlier in the process, so silence and the
	// whole line both pass; a partial or repeated line does not.
	EXPECT_TRUE(said.empty() || said == kEmptyTableLine) << said;
	// The key is checked before the capacity: an unusable key reports invalid_key even where every
	// insert would be full.
	EXPECT_EQ(t.insert_or_assign(0x100000000ULL, 1u), insert_result::invalid_key);
	EXPECT_EQ(t.begin(), t.end());
	EXPECT_EQ(std::as_const(t).begin(), std::as_const(t).end());
	const std::uint32_t keys[] = {1, 2};
	// Filled with 7 beforehand, so the nullopt checks prove that find_many() writes its misses and
	// does not just leave the output alone.
	std::optional<std::uint32_t> out[2] = {7u, 7u};
	EXPECT_EQ(t.find_many(keys, 2, out), 0u);
	EXPECT_EQ(out[0], std::nullopt);
	EXPECT_EQ(out[1], std::nullopt);
	const zulchash::table_stats s = t.stats();
	EXPECT_EQ(s.capacity, 0u);
	EXPECT_EQ(s.size, 0u);
	// Size over capacity would be 0 / 0 here, a NaN that equals nothing, so this fails if the
	// division is carried out.
	EXPECT_EQ(s.load_factor, 0.0);
	t.clear();
	EXPECT_EQ(t.capacity(), 0u);
}

using Counter = zulchash::table<std::uint32_t, std::uint32_t>;

TEST(CppEmpty, MovedFromTableIsEmptyAndSafe)
{
	std::optional<Counter> a = Counter::create(4);
	ASSERT_TRUE(a);
	(void)a->insert_or_assign(1, 10u);
	std::optional<Counter> b;
	b.emplace(std::move(*a));
	expect_empty_and_safe(*a);
	EXPECT_FALSE(b->contains(2)); // a's insert did not reach b's storage
	EXPECT_EQ(b->find(1), std::optional<std::uint32_t>(10));
	// From here on, a pointer left behind in a would refer to freed memory, which AddressSanitizer
	// reports on the next lookup.
	b.reset(); // b's storage is freed
	EXPECT_FALSE(a->contains(1)); // and a does not look at it
	expect_empty_and_safe(*a);

	// Met naturally: the table moved out of create()'s optional.
	std::optional<Counter> made = Counter::create(3);
	ASSERT_TRUE(made);
	(void)made->insert_or_assign(3, 30u);
	Counter c{std::move(*made)};
	EXPECT_TRUE(made.has_value()); // still engaged, but empty
	expect_empty_and_safe(*made);
	EXPECT_EQ(c.find(3), std::optional<std::uint32_t>(30));

	// Move-assigned from, and self-move-assigned.
	Counter d;
	d = std::move(c);
	expect_empty_and_safe(c);
	// Moving through a reference avoids the compiler's self-move warning. The assignment must
	// notice that both sides are one table: releasing the target's storage first would lose key 3.
	Counter &alias = d;
	d = std::move(alias);
	EXPECT_EQ(d.find(3), std::optional<std::uint32_t>(30));
}

// The refusals of an empty table's inserts are told once, on standard
// error, in a program of its own (the death test's fresh process): the
// first insert's line, and nothing for the later ones of any kind.
TEST(CppEmptyDeathTest, FirstRefusalIsToldOnce)
{
	// This style runs the test binary again instead of forking the current process, where an
	// earlier test may already have used up the one line. It must be set before EXPECT_EXIT.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	const auto refuse_all = [] {
		std::optional<Counter> a = Counter::create(2);
		Counter b{std::move(*a)};
		// Nine refusals in all: two on the moved-from table and one on a fresh default-constructed
		// table in each of three rounds. A wrong result leaves with code 1, which the exit check
		// tells apart from a wrong message.
		for (int i = 0; i < 3; i++) {
			if (a->insert_or_assign(i, 1u) != insert_result::full || a->try_emplace(i, 1u) ||
			    Counter().insert_or_assign(i, 1u) != insert_result::full)
				std::exit(1);
		}
		std::exit(0);
	};
	// The parentheses in the message are escaped since they would otherwise form a group; any
	// other special character added to the text would need the same. The anchors tie the pattern
	// to the whole output, so a second copy of the line fails the test.
	std::string line = "^";
	for (const char *c = kEmptyTableLine; *c; c++)
		line += std::string(*c == '(' || *c == ')' ? "\\" : "") + *c;
	EXPECT_EXIT(refuse_all(), testing::ExitedWithCode(0), line + "$");
}

// Every shape of table, empty (default-made, moved from, keyed and moved
// from): its lookups miss without a storage test, key 0 and the widest
// keys too, and nothing a writer call does reaches the block they walk.
TEST(CppEmpty, EveryShapeMissesWithoutStorage)
{
	struct wide {
		std::uint64_t words[40];
	};
	const auto misses = [](auto &t, auto key) {
		using T = std::remove_reference_t<decltype(t)>;
		EXPECT_EQ(t.capacity(), 0u);
		EXPECT_EQ(t.native()->storage, nullptr);
		EXPECT_FALSE(std::as_const(t).contains(key)) << key;
		EXPECT_FALSE(t.contains_and_tidy(key)) << key;
		EXPECT_FALSE(t.erase(key)) << key;
		EXPECT_EQ(std::as_const(t).find_entry(key), std::as_const(t).end());
		// A set has void as its mapped type and is not asked for values; the branch is discarded
		// for it at compile time.
		if constexpr (!std::is_same_v<typename T::mapped_type, void>) {
			EXPECT_FALSE(std::as_const(t).find(key)) << key;
			EXPECT_FALSE(t.find_and_tidy(key)) << key;
		}
		EXPECT_EQ(t.stats().capacity, 0u);
		t.clear();
	};
	const auto each_key = [&](auto &t) {
		using K = typename std::remove_reference_t<decltype(t)>::key_type;
		// For unsigned keys the last two are the same value, which does no harm. For a signed key
		// they differ: ~0 is -1, with all bits set, and max() is the largest positive value.
		for (const K key : {K(0), K(1), K(~K(0)), std::numeric_limits<K>::max()})
			misses(t, key);
	};
	zulchash::set<std::uint32_t> s4;
	zulchash::set<std::uint64_t> s8;
	zulchash::table<std::uint64_t, std::uint64_t> m8;
	zulchash::table<std::int32_t, wide> big;
	each_key(s4);
	each_key(s8);
	each_key(m8);
	each_key(big);
	auto keyed = zulchash::table<std::uint64_t, std::uint64_t>::create_keyed(4);
	ASSERT_TRUE(keyed);
	(void)keyed->insert_or_assign(0, 1);
	zulchash::table<std::uint64_t, std::uint64_t> took{std::move(*keyed)};
	each_key(*keyed);
	// Found only if the secret moved along with the storage, as the stored key is a mixed one.
	EXPECT_EQ(took.find(0), std::optional<std::uint64_t>(1));
	CaptureStderr();
	EXPECT_EQ(big.insert_or_assign(0, wide{}), insert_result::full);
	EXPECT_EQ(s4.insert(0), insert_result::full);
	(void)GetCapturedStderr();
	// Checked last, after the erase, clear and insert calls above: a non-zero word left here could
	// be taken for an entry by a lookup on an empty table.
	for (const std::uint64_t word : zulchash::detail::empty_block)
		EXPECT_EQ(word, 0u);
}

TEST(CppEmpty, DefaultConstructedTableIsEmptyAndAssignable)
{
	Counter t;
	expect_empty_and_safe(t);
	// Replaces an empty table by a real one of 2^3 slots, so assignment has to work with nothing
	// to release on the left; the assignment of Counter() below covers the reverse.
	t = std::move(*Counter::create(3));
	EXPECT_EQ(t.capacity(), 8u);
	EXPECT_EQ(t.insert_or_assign(2, 20u), insert_result::inserted);
	EXPECT_EQ(t.find(2), std::optional<std::uint32_t>(20));
	t = Counter(); // frees the table
	expect_empty_and_safe(t);
	static_assert(std::is_nothrow_default_constructible_v<Counter>);
	static_assert(std::is_nothrow_move_assignable_v<Counter>);
}

} // namespace
