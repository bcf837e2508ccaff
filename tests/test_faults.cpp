// Allocation faults: the one allocating call reports -ENOMEM and leaves
// nothing half-set, and a failure does not disturb other tables.
#include "table_helpers.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace zulchash_test;

namespace {

TEST(Faults, FailedAllocationSetsOnlyANullStorage)
{
	const struct { uint8_t bits, key_size; uint32_t value_size; } rows[] = {
		{0, 4, 0}, {4, 8, 3}, {10, 4, 8}, {16, 8, 16},
	};
	for (const auto &row : rows) {
		chash_table t, expected;
		memset(&t, 0x5A, sizeof t);
		memcpy(&expected, &t, sizeof t);
		expected.storage = nullptr;
		zulchash_fail_alloc_after(0);
		EXPECT_EQ(chash_table_alloc(&t, row.bits, row.key_size, row.value_size, 0), -12);
		EXPECT_EQ(memcmp(&t, &expected, sizeof t), 0) << "bits " << int(row.bits);
		chash_table_free(&t); // harmless

		// The next request succeeds with a clean table.
		ASSERT_EQ(chash_table_alloc(&t, row.bits, row.key_size, row.value_size, 0), 0);
		EXPECT_EQ(picture(t), "");
		EXPECT_EQ(__chash_table_copy_in(&t, 1, nullptr), 0);
		chash_table_free(&t);
	}
}

TEST(Faults, AFailureLeavesOtherTablesAlone)
{
	zulchash_fail_alloc_after(2);
	chash_table a, b, c;
	ASSERT_EQ(chash_table_alloc(&a, 3, 8, 8, 0), 0);
	ASSERT_EQ(chash_table_alloc(&b, 3, 8, 8, 0), 0);
	EXPECT_EQ(chash_table_alloc(&c, 3, 8, 8, 0), -12);
	EXPECT_EQ(c.storage, nullptr);
	for (uint64_t k = 0; k < 8; k++) {
		EXPECT_EQ(__chash_table_copy_in(&a, k, &k), 0);
		EXPECT_EQ(__chash_table_copy_in(&b, k + 100, &k), 0);
	}
	EXPECT_EQ(broken_invariant(a), "");
	EXPECT_EQ(broken_invariant(b), "");
	chash_table_free(&a);
	chash_table_free(&b);
	chash_table_free(&c);
}

} // namespace
