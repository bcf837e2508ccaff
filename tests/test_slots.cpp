// Hashing and the slot operations of the header.
#include "table_helpers.h"

#include <gtest/gtest.h>

using namespace zulchash_test;

namespace {

// The expected slots are fixed numbers, so a change to the hash shows up here. For key 1 the
// 10-bit and 4-bit homes agree in their top bits: 632 >> 6 is 9 and 391 >> 6 is 6.
TEST(Hash, HomeSlots)
{
	Table t4(4, 4, 0), t8(4, 8, 0), t4k(10, 4, 0), t8k(10, 8, 0), one(0, 8, 0);
	const uint32_t home4[] = {0, 9, 3, 13, 7, 1, 11, 5, 15, 8, 2, 12};
	const uint32_t home8[] = {0, 6, 12, 2, 8, 14, 4, 10, 0, 7, 13, 3};
	for (uint64_t k = 0; k < 12; k++) {
		EXPECT_EQ(chash_table_hash(t4.get(), k), home4[k]) << "4-byte key " << k;
		EXPECT_EQ(chash_table_hash(t8.get(), k), home8[k]) << "8-byte key " << k;
	}
	// Four keys sharing one home slot, which makes them useful for building probe runs.
	for (uint64_t k : {13, 34, 47, 68})
		EXPECT_EQ(chash_table_hash(t4.get(), k), 0u) << k;
	EXPECT_EQ(chash_table_hash(t4k.get(), 1), 632u);
	EXPECT_EQ(chash_table_hash(t8k.get(), 1), 391u);
	// Only the low half of a key counts in a 4-byte table.
	EXPECT_EQ(chash_table_hash(t4k.get(), (uint64_t(7) << 32) | 1), 632u);
	// With 0 bits slot 0 is the only slot, so even the all-ones key must land there.
	EXPECT_EQ(chash_table_hash(one.get(), ~uint64_t(0)), 0u);
}

TEST(Slots, AdvanceCarriesTheMaskAcrossWordsAndWraps)
{
	// The mask is the slot's bit within its 64-bit bitmap word, so it returns to 1 at slot 64 and
	// at the wrap to slot 0; slot 501 has bit 53.
	const struct { uint8_t bits; int32_t from, to; uint64_t mask; } rows[] = {
		{2, 3, 0, 1},                     // wraps in a table of 4
		{7, 63, 64, 1},                   // into the second bitmap word
		{7, 62, 63, uint64_t(1) << 63},
		{7, 127, 0, 1},                   // wraps from the last word
		{0, 0, 0, 1},                     // one slot: stays
		{10, 500, 501, uint64_t(1) << (501 % 64)},
	};
	for (const auto &row : rows) {
		Table t(row.bits, 4, 0);
		chash_iter it = chash_iter_init(t.get(), row.from);
		chash_iter_advance(&it);
		EXPECT_EQ(it.slot, row.to) << "bits " << int(row.bits) << " from " << row.from;
		EXPECT_EQ(it.mask, row.mask) << "bits " << int(row.bits) << " from " << row.from;
	}
}

TEST(Slots, StateChangesTouchOnlyTheirBits)
{
	Table t(7, 8, 2);
	// Slot 65 is bit 1 of the second bitmap word, hence the expected word value 2, and its 2-byte
	// value starts at byte 130.
	chash_iter it = chash_iter_init(t.get(), 65);
	EXPECT_TRUE(chash_iter_is_empty(&it));
	chash_iter_set_key(&it, 0x1122334455667788ull);
	chash_iter_value(&it)[0] = 'v';
	chash_iter_set_valid(&it);
	EXPECT_EQ(t->valid_map[1], 2u);
	EXPECT_EQ(t->occupied_map[1], 2u);
	// Clearing only the valid bit leaves the slot occupied, which is what makes it a tombstone;
	// setting the bit again brings back the same key and value.
	chash_iter_set_invalid(&it);
	EXPECT_EQ(state_of(t.t, 65), State::tombstone);
	chash_iter_set_valid(&it);
	EXPECT_EQ(state_of(t.t, 65), State::live);
	EXPECT_EQ(chash_iter_key(&it), 0x1122334455667788ull);
	EXPECT_EQ(chash_iter_value(&it)[0], 'v');
	EXPECT_EQ(chash_iter_value(&it), t->values + 130);
	chash_iter_set_invalid(&it);
	chash_iter_set_empty(&it);
	EXPECT_EQ(t->occupied_map[0] | t->occupied_map[1] | t->valid_map[0] | t->valid_map[1], 0u);
	EXPECT_EQ(chash_iter_key(&it), 0x1122334455667788ull); // bytes stay
}

TEST(Slots, FourByteKeysStoreTheLowHalf)
{
	Table t(3, 4, 0);
	chash_iter it = chash_iter_init(t.get(), 5);
	chash_iter_set_key(&it, 0xAAAABBBBCCCCDDDDull);
	EXPECT_EQ(t->keys.u32[5], 0xCCCCDDDDu);
	// The key reads back zero-extended, without the upper half that was passed in.
	EXPECT_EQ(chash_iter_key(&it), 0xCCCCDDDDull);
}

} // namespace
