// Broken invariants stop the program, naming the failed check.
#include "table_helpers.h"

#include "probe_entry.h"

#include <gtest/gtest.h>

using namespace zulchash_test;

namespace {

const char kTrap[] =
	"zulchash: BUG: .*(lib/chash\\.cpp|tests/probe_entry\\.cpp|include/linux/chash(/[a-z0-9_]+)?\\.h):[0-9]+: check failed";

class Trap : public testing::Test {
protected:
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Trap, RelocationOntoItself)
{
	Table t(3, 8, 0);
	chash_iter a = chash_iter_init(t.get(), 1), b = a;
	chash_iter_set_valid(&a);
	EXPECT_DEATH(chash_iter_relocate(&a, &b), kTrap);
}

TEST_F(Trap, RelocationBetweenDifferentWidths)
{
	Table narrow(3, 4, 8), wide(3, 8, 8), other_value(3, 8, 4);
	chash_iter n = chash_iter_init(narrow.get(), 1);
	chash_iter w = chash_iter_init(wide.get(), 1);
	chash_iter v = chash_iter_init(other_value.get(), 1);
	chash_iter_set_valid(&n);
	chash_iter_set_valid(&w);
	EXPECT_DEATH(chash_iter_relocate(&w, &n), kTrap);
	EXPECT_DEATH(chash_iter_relocate(&n, &w), kTrap);
	EXPECT_DEATH(chash_iter_relocate(&v, &w), kTrap);
}

TEST_F(Trap, SlotOutsideTheTable)
{
	Table t(4, 4, 2);
	for (int32_t slot : {16, 64, -1, INT32_MAX}) {
		chash_iter it = chash_iter_init(t.get(), slot);
		EXPECT_DEATH(chash_iter_is_valid(&it), kTrap) << slot;
		EXPECT_DEATH(chash_iter_set_empty(&it), kTrap) << slot;
		EXPECT_DEATH(chash_iter_value(&it), kTrap) << slot;
	}
}

TEST_F(Trap, BadKeyWidthInAProbe)
{
	Table t(4, 4, 0);
	ASSERT_EQ(run(t.get(), "+13 +34"), 0);
	t->key_size = 5;
	chash_iter it = chash_iter_init(t.get(), 0);
	EXPECT_DEATH(chash_table_find(&it, 34, false), kTrap);
	EXPECT_DEATH(chash_table_hash(t.get(), 34), "");
	// Through either entry, before any slot is read.
	for (bool remove : {false, true}) {
		EXPECT_DEATH(__chash_table_copy_out(t.get(), 34, nullptr, remove), kTrap);
		EXPECT_DEATH(chash_table_copy_out(t.get(), 34, nullptr, remove), kTrap);
	}
	EXPECT_DEATH((void)__chash_table_copy_in(t.get(), 34, nullptr), kTrap);
	EXPECT_DEATH((void)chash_table_copy_in(t.get(), 34, nullptr), kTrap);
	t->key_size = 4;
}

// A record whose slot mask disagrees with its bits (a mask too small would
// let a home slot fall outside it, one too large slots outside the block)
// stops every call that takes the record's geometry, before a slot is read.
TEST_F(Trap, BrokenGeometry)
{
	Table t(4, 8, 8);
	ASSERT_EQ(run(t.get(), "+13 +34"), 0);
	const uint64_t v = 1;
	for (uint32_t mask : {7u, 31u, 0xFFFFFFFFu}) {
		t->size_mask = mask;
		// A lookup and a removal are separate paths through the library.
		for (bool remove : {false, true})
			EXPECT_DEATH(__chash_table_copy_out(t.get(), 34, nullptr, remove), kTrap) << mask;
		EXPECT_DEATH((void)__chash_table_copy_in(t.get(), 99, &v), kTrap) << mask;
		EXPECT_DEATH(chash_table_copy_out(t.get(), 34, nullptr, false), kTrap) << mask;
		EXPECT_DEATH((void)chash_table_lookup(t.get(), 34, nullptr), kTrap) << mask;
		EXPECT_DEATH((void)chash_table_read(t.get(), 34, nullptr), kTrap) << mask;
	}
	t->size_mask = 15;
	t->bits = 32;
	EXPECT_DEATH(__chash_table_copy_out(t.get(), 34, nullptr, false), kTrap);
	EXPECT_DEATH(__chash_table_copy_out(t.get(), 34, nullptr, true), kTrap);
	EXPECT_DEATH((void)__chash_table_copy_in(t.get(), 99, &v), kTrap);
	t->bits = 4;
	EXPECT_GE(__chash_table_copy_out(t.get(), 34, nullptr, false), 0);
}

// A home slot given by a batch's caller outside the table stops the lookup
// from it before a slot is read; the last slot is a home like any other,
// whose walk wraps to slot 0.
TEST_F(Trap, HomeOutsideTheTable)
{
	Table t(4, 8, 8);
	ASSERT_EQ(run(t.get(), "+13 +34"), 0);
	uint64_t v = 0;
	for (uint32_t home : {16u, 17u, 0xFFFFFFFFu}) {
		EXPECT_DEATH((void)chash_table_lookup_from(t.get(), home, 34, &v, 8, 8), kTrap) << home;
		EXPECT_DEATH((void)chash_table_lookup_walkable_from(t.get(), home, 34, &v, 8, 8), kTrap)
			<< home;
		EXPECT_DEATH(chash_table_copy_out_from(t.get(), home, 34, &v, false, 8, 8), kTrap) << home;
	}
	// 13 and 34 are both at home in the last slot, 34 wrapped to slot 0.
	ASSERT_EQ(chash_table_hash(t.get(), 34), 15u);
	EXPECT_EQ(chash_table_lookup_walkable_from(t.get(), 15, 34, &v, 8, 8), 0);
	EXPECT_EQ(chash_table_lookup_from(t.get(), 15, 34, &v, 8, 8), 0);
	EXPECT_EQ(chash_table_lookup_walkable_from(t.get(), 1, 34, &v, 8, 8), -EINVAL);
}

// A value buffer that the compiler knows to be smaller than the table's
// values stops the call before a byte is read or written, naming the
// caller's file and line; a buffer of the right size or larger, NULL, and
// a buffer of a size the compiler does not know pass.  (The compiler knows
// sizes only when it optimises.)
TEST_F(Trap, ValueBufferSmallerThanTheValues)
{
#ifndef __OPTIMIZE__
	GTEST_SKIP() << "buffer sizes are known to the compiler only when it optimises";
#else
	Table t(4, 8, 16);
	const char value[16] = "0123456789abcde";
	ASSERT_EQ(__chash_table_copy_in(t.get(), 1, value), 0);
	const char kSmall[] = "zulchash: BUG: .*tests/test_death\\.cpp:[0-9]+: check failed: the value "
			      "buffer is smaller than the table's value_size";
	uint32_t small = 0;
	chash_seq seq{};
	EXPECT_DEATH((void)chash_table_lookup(t.get(), 1, &small), kSmall);
	EXPECT_DEATH((void)chash_table_read(t.get(), 1, &small), kSmall);
	EXPECT_DEATH((void)chash_table_read_seq(t.get(), &seq, 1, &small, nullptr), kSmall);
	EXPECT_DEATH((void)chash_table_copy_out(t.get(), 1, &small, false), kSmall);
	EXPECT_DEATH((void)__chash_table_copy_out(t.get(), 1, &small, true), kSmall);
	EXPECT_DEATH((void)chash_table_copy_in(t.get(), 2, &small), kSmall);
	EXPECT_DEATH((void)__chash_table_copy_in(t.get(), 2, &small), kSmall);
	EXPECT_DEATH((void)chash_table_lookup_sized(t.get(), 1, &small, 8, t->value_size), kSmall);
#if !defined(__clang__)
	// An allocation of a size known only at run time, which g++ follows
	// (clang 14 does not here: the call is then not checked).
	const std::size_t bytes = std::size_t(t->value_size) - 1 + (small & 1);
	char *heap = static_cast<char *>(malloc(bytes));
	ASSERT_NE(heap, nullptr);
	EXPECT_DEATH((void)chash_table_lookup(t.get(), 1, heap), kSmall);
	free(heap);
#endif
	EXPECT_EQ(small, 0u);

	// Nothing was written or removed, and buffers that fit pass.
	char out[16] = {}, larger[40] = {};
	EXPECT_GE(chash_table_lookup(t.get(), 1, out), 0);
	EXPECT_EQ(memcmp(out, value, 16), 0);
	EXPECT_GE(chash_table_read_seq(t.get(), &seq, 1, larger, nullptr), 0);
	EXPECT_GE(__chash_table_copy_out(t.get(), 1, nullptr, false), 0);
	EXPECT_EQ(__chash_table_copy_in(t.get(), 3, larger), 0);
#endif
}

} // namespace
