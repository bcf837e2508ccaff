// Table storage: geometry, sizes, bad parameters, failed allocations.
#include "table_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace zulchash_test;

namespace {

struct GeometryRow {
	uint8_t bits, key_size;
	uint32_t value_size;
	uint64_t map_words, key_words, value_words;
};

const GeometryRow kGeometry[] = {
	// the worked examples
	{4, 4, 3, 1, 8, 6},
	{10, 8, 5, 16, 1024, 640},
	{0, 4, 0, 1, 1, 0},
	// fewer than 64 slots still take one word per bitmap
	{1, 8, 1, 1, 2, 1},
	{6, 4, 0, 1, 32, 0},
	{7, 4, 8, 2, 64, 128},
	{12, 8, 16, 64, 4096, 8192},
};

TEST(Storage, LayoutAndSize)
{
	for (const GeometryRow &row : kGeometry) {
		SCOPED_TRACE(testing::Message() << "bits " << int(row.bits) << " key_size "
						<< int(row.key_size) << " value_size " << row.value_size);
		Table t(row.bits, row.key_size, row.value_size);
		const uint64_t *block = static_cast<const uint64_t *>(t->storage);
		const uint64_t words = 2 * row.map_words + row.key_words + row.value_words;

		EXPECT_EQ(t->bits, row.bits);
		EXPECT_EQ(t->key_size, row.key_size);
		EXPECT_EQ(t->value_size, row.value_size);
		EXPECT_EQ(t->size_mask, (uint32_t(1) << row.bits) - 1);
		EXPECT_EQ(t->occupied_map, block);
		EXPECT_EQ(t->valid_map, block + row.map_words);
		EXPECT_EQ(static_cast<void *>(t->keys.u64), block + 2 * row.map_words);
		EXPECT_EQ(static_cast<void *>(t->values), block + 2 * row.map_words + row.key_words);
		EXPECT_EQ(zulchash_last_alloc_size(), 8 * words);
		EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
		for (uint64_t i = 0; i < words; i++)
			ASSERT_EQ(block[i], 0u) << "word " << i;
	}
}

// The zeroing is the allocator's promise, not a flag the table adds: the
// caller's flags reach the allocator exactly as they were passed.
TEST(Storage, CallerFlagsReachTheAllocatorUnchanged)
{
	for (gfp_t flags : {0u, 1u, 0x440u, 0x8000u, 0x80000000u, 0x12345678u, ~0u}) {
		chash_table t{};
		ASSERT_EQ(chash_table_alloc(&t, 3, 8, 8, flags), 0);
		EXPECT_EQ(zulchash_last_alloc_flags(), flags);
		chash_table_free(&t);
	}
}

// A new table is all zeros even when its block was used, dirtied and given
// back just before: the storage is zero-filled by the allocator, whatever
// the memory held.
TEST(Storage, NewTableIsZeroAfterItsBlockWasDirtied)
{
	const struct { uint8_t bits, key_size; uint32_t value_size; } rows[] = {
		{0, 4, 0}, {4, 4, 3}, {10, 8, 5}, {16, 8, 8}, {18, 8, 8},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(testing::Message() << "bits " << int(row.bits));
		chash_table t{};
		ASSERT_EQ(chash_table_alloc(&t, row.bits, row.key_size, row.value_size, 0), 0);
		const size_t size = zulchash_last_alloc_size();
		memset(t.storage, 0x6b, size);
		chash_table_free(&t);

		ASSERT_EQ(chash_table_alloc(&t, row.bits, row.key_size, row.value_size, 0), 0);
		ASSERT_EQ(zulchash_last_alloc_size(), size);
		const unsigned char *bytes = static_cast<const unsigned char *>(t.storage);
		size_t dirty = 0;
		for (size_t i = 0; i < size; i++)
			dirty += bytes[i] != 0;
		EXPECT_EQ(dirty, 0u) << "of " << size << " bytes";
		EXPECT_EQ(picture(t), "");
		chash_table_free(&t);
	}
}

TEST(Storage, BadParametersLeaveTheRecordUntouched)
{
	const struct { uint8_t bits, key_size; } rows[] = {
		{32, 4}, {32, 8}, {255, 8},
		{4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 5}, {4, 6}, {4, 7}, {4, 9}, {4, 12}, {4, 0x84},
	};
	for (const auto &row : rows) {
		chash_table t, before;
		memset(&t, 0xA5, sizeof t);
		memcpy(&before, &t, sizeof t);
		EXPECT_EQ(chash_table_alloc(&t, row.bits, row.key_size, 4, 0), -22)
			<< "bits " << int(row.bits) << " key_size " << int(row.key_size);
		EXPECT_EQ(memcmp(&t, &before, sizeof t), 0);
	}
}

TEST(Storage, UnobtainableStorageIsNoMemoryAndFreeable)
{
	// About 4 TiB: 16 + 16 + 1024 words plus (2^32 - 1) * 1024 / 8 of values.
	chash_table t;
	memset(&t, 0xA5, sizeof t);
	EXPECT_EQ(chash_table_alloc(&t, 10, 8, 0xFFFFFFFFu, 0), -12);
	EXPECT_EQ(t.storage, nullptr);
	EXPECT_EQ(zulchash_last_alloc_size(), 8 * (32 + 1024 + 549755813760ull));
	chash_table_free(&t);

	// The allocator saying no: the record holds a null storage only.
	memset(&t, 0xA5, sizeof t);
	zulchash_fail_alloc_after(0);
	EXPECT_EQ(chash_table_alloc(&t, 4, 4, 4, 0), -12);
	EXPECT_EQ(t.storage, nullptr);
	EXPECT_EQ(t.bits, 0xA5);
	chash_table_free(&t);
}

TEST(Storage, LargestTableIsAcceptedAndSizedExactly)
{
	// bits 31 passes the parameter test; with the allocator refusing, the
	// request shows its size: 2^25 + 2^25 + 2^30 words.
	chash_table t{};
	zulchash_fail_alloc_after(0);
	EXPECT_EQ(chash_table_alloc(&t, 31, 4, 0, 0), -12);
	EXPECT_EQ(zulchash_last_alloc_size(), 8 * ((uint64_t(1) << 26) + (uint64_t(1) << 30)));
	chash_table_free(&t);
}

TEST(Storage, OneSlotTable)
{
	Table t(0, 8, 4);
	EXPECT_EQ(t->size_mask, 0u);
	EXPECT_EQ(__chash_table_copy_in(t.get(), 99, "abc"), 0);
	char out[4] = {};
	EXPECT_EQ(__chash_table_copy_out(t.get(), 99, out, false), 0);
	EXPECT_STREQ(out, "abc");
}

TEST(Storage, RecordCanBeAllocatedAgainAfterFree)
{
	chash_table t{};
	ASSERT_EQ(chash_table_alloc(&t, 2, 4, 0, 0), 0);
	ASSERT_EQ(__chash_table_copy_in(&t, 7, nullptr), 0);
	chash_table_free(&t);
	ASSERT_EQ(chash_table_alloc(&t, 5, 8, 2, 0), 0);
	EXPECT_EQ(picture(t), "");
	EXPECT_EQ(t.size_mask, 31u);
	chash_table_free(&t);
}

// A record pointed at a shared block of zeros: an empty table to every
// call, whose lookups without a storage test walk the block and miss
// (key 0 too, which the block's one key holds); writers refuse it and
// leave the block as it was, and the record takes storage later.
TEST(Storage, EmptyRecordIsWalkedAndRefusesWriters)
{
	static const uint64_t block[CHASH_EMPTY_BLOCK_WORDS] = {};
	const struct {
		uint8_t key_size;
		uint32_t value_size;
	} shapes[] = {{4, 0}, {8, 0}, {4, 4}, {8, 8}, {8, 3}, {4, 4096}};
	for (const auto &shape : shapes) {
		SCOPED_TRACE(testing::Message() << "key " << int(shape.key_size) << ", value "
						<< shape.value_size);
		chash_table t;
		std::memset(&t, 0xA5, sizeof t);
		chash_table_point_empty(&t, shape.key_size, shape.value_size, block);
		EXPECT_EQ(t.storage, nullptr);
		EXPECT_EQ(t.key_size, shape.key_size);
		EXPECT_EQ(t.value_size, shape.value_size);
		EXPECT_EQ(chash_table_size(&t), 0u);
		EXPECT_EQ(chash_table_next_live(&t, 0), -1);
		std::vector<uint8_t> value(shape.value_size + 1, 0x5A);
		for (const uint64_t key : {uint64_t(0), uint64_t(1), uint64_t(0xFFFFFFFF),
					   uint64_t(1) << 32, ~uint64_t(0)}) {
			int32_t found, from_home;
			if (shape.key_size == 4) {
				found = chash_table_lookup_walkable(&t, key, value.data(), 4, shape.value_size);
				from_home = chash_table_lookup_walkable_from(&t, 0, key, value.data(), 4,
									     shape.value_size);
			} else {
				found = chash_table_lookup_walkable(&t, key, value.data(), 8, shape.value_size);
				from_home = chash_table_lookup_walkable_from(&t, 0, key, value.data(), 8,
									     shape.value_size);
			}
			EXPECT_EQ(found, -EINVAL) << key;
			EXPECT_EQ(from_home, -EINVAL) << key;
			EXPECT_EQ(chash_table_lookup(&t, key, value.data()), -EINVAL) << key;
			EXPECT_EQ(chash_table_read(&t, key, value.data()), -EINVAL) << key;
			EXPECT_EQ(__chash_table_copy_out(&t, key, value.data(), true), -EINVAL) << key;
			EXPECT_EQ(__chash_table_copy_in(&t, key, value.data()), -ENOMEM) << key;
		}
		EXPECT_EQ(value, std::vector<uint8_t>(shape.value_size + 1, 0x5A));
		chash_table_clear(&t);
		chash_table_free(&t);
		EXPECT_EQ(t.storage, nullptr);
		for (const uint64_t word : block)
			EXPECT_EQ(word, 0u);
		ASSERT_EQ(chash_table_alloc(&t, 3, shape.key_size, shape.value_size, 0), 0);
		EXPECT_EQ(__chash_table_copy_in(&t, 5, value.data()), 0);
		EXPECT_EQ(chash_table_lookup(&t, 5, nullptr), int32_t(chash_table_hash(&t, 5)));
		chash_table_free(&t);
	}
}

} // namespace
