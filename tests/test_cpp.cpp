// What the C++ interface adds: types, ownership, optional results, status.
#include <zulchash/table.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// Called with 0 below: the very next create has to fail with out_of_memory and the create after it
// has to succeed, so each arming is used up by one failure.
extern "C" void zulchash_fail_alloc_after(long successes);

namespace {

struct Point {
	int32_t x, y;
	Point(int32_t x_, int32_t y_) : x(x_), y(y_) {} // no default constructor
};

TEST(Cpp, MapOfTriviallyCopyableValues)
{
	// The argument of create() is a power of two: 6 gives 1 << 6 = 64 slots.
	auto t = zulchash::table<std::uint64_t, Point>::create(6);
	ASSERT_TRUE(t);
	EXPECT_EQ(t->capacity(), 64u);
	EXPECT_EQ(t->insert_or_assign(7, Point(1, 2)), zulchash::insert_result::inserted);
	EXPECT_EQ(t->insert_or_assign(7, Point(3, 4)), zulchash::insert_result::assigned);
	std::optional<Point> p = t->find(7);
	ASSERT_TRUE(p);
	EXPECT_EQ(p->x, 3);
	EXPECT_EQ(p->y, 4);
	EXPECT_FALSE(t->find(8));
	EXPECT_TRUE(t->contains(7));
	EXPECT_TRUE(t->erase(7));
	EXPECT_FALSE(t->erase(7));
	EXPECT_FALSE(t->contains(7));
}

TEST(Cpp, SetAndFullTable)
{
	// Two bits give 4 slots, which keys 0 to 3 fill completely.
	auto s = zulchash::set<std::uint32_t>::create(2);
	ASSERT_TRUE(s);
	EXPECT_EQ(s->native()->value_size, 0u);
	EXPECT_EQ(s->native()->key_size, 4u);
	for (std::uint32_t k = 0; k < 4; k++)
		EXPECT_EQ(s->insert(k), zulchash::insert_result::inserted);
	// A key that is already present needs no new slot, so even the full table answers assigned
	// rather than full.
	EXPECT_EQ(s->insert(2), zulchash::insert_result::assigned);
	testing::internal::CaptureStderr();
	EXPECT_EQ(s->insert(9), zulchash::insert_result::full);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "zulchash: error: Hash table overflow\n");
	EXPECT_TRUE(s->erase(1));
	EXPECT_EQ(s->insert(9), zulchash::insert_result::inserted);
}

TEST(Cpp, CreateReportsWhy)
{
	zulchash::status why = zulchash::status::ok;
	// The extra parentheses keep the comma in the template arguments from splitting the macro's
	// argument in two.
	EXPECT_FALSE((zulchash::table<std::uint64_t, int>::create(32, &why)));
	EXPECT_EQ(why, zulchash::status::invalid_argument);
	zulchash_fail_alloc_after(0);
	EXPECT_FALSE((zulchash::table<std::uint64_t, int>::create(4, &why)));
	EXPECT_EQ(why, zulchash::status::out_of_memory);
	EXPECT_TRUE((zulchash::table<std::uint64_t, int>::create(4, &why)));
	EXPECT_EQ(why, zulchash::status::ok);
}

TEST(Cpp, MovesTransferOwnership)
{
	auto a = zulchash::table<std::uint32_t, std::uint16_t>::create(4);
	ASSERT_TRUE(a);
	(void)a->insert_or_assign(5, 50);
	// The optional a stays engaged after this; it is the table inside it that has been moved from.
	zulchash::table<std::uint32_t, std::uint16_t> b = std::move(*a);
	EXPECT_EQ(b.find(5), std::optional<std::uint16_t>(50));
	auto c = zulchash::table<std::uint32_t, std::uint16_t>::create(1);
	ASSERT_TRUE(c);
	*c = std::move(b); // c's own storage is freed, b's moves over
	// 16 slots are 1 << 4, the size a was created with, not the 2 slots c started with.
	EXPECT_EQ(c->capacity(), 16u);
	EXPECT_EQ(c->find(5), std::optional<std::uint16_t>(50));
	// a and b are empty shells now; destroying them frees nothing twice
	// (AddressSanitizer and valgrind watch this test).
	static_assert(!std::is_copy_constructible_v<zulchash::set<std::uint64_t>>);
	static_assert(std::is_nothrow_move_constructible_v<zulchash::set<std::uint64_t>>);
}

TEST(Cpp, FindManyMatchesOneByOne)
{
	// Of 3000 keys, the 1000 whose k is a multiple of 3 are left out, so 2000 of 4096 slots are
	// used and both batch lookups must count 2000.
	auto t = zulchash::table<std::uint64_t, std::uint64_t>::create(12);
	auto s = zulchash::set<std::uint64_t>::create(12);
	ASSERT_TRUE(t && s);
	std::vector<std::uint64_t> keys;
	for (std::uint64_t k = 0; k < 3000; k++) {
		if (k % 3 != 0) {
			(void)t->insert_or_assign(k * 977, k);
			(void)s->insert(k * 977);
		}
		keys.push_back(k * 977);
	}
	std::vector<std::optional<std::uint64_t>> values(keys.size());
	// A std::vector<bool> packs its elements into bits and cannot hand out a bool *, hence the
	// plain array.
	std::unique_ptr<bool[]> present(new bool[keys.size()]);
	EXPECT_EQ(t->find_many(keys.data(), keys.size(), values.data()), 2000u);
	EXPECT_EQ(s->find_many(keys.data(), keys.size(), present.get()), 2000u);
	for (std::size_t i = 0; i < keys.size(); i++) {
		// Key i * 977 was stored with value i, so the index is also the expected value.
		EXPECT_EQ(values[i], i % 3 ? std::optional<std::uint64_t>(i) : std::nullopt) << i;
		EXPECT_EQ(present[i], i % 3 != 0) << i;
	}
}

} // namespace
