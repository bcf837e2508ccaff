/*
 * Judges a table from its raw bitmaps, keys and storage rather than by lookups. state_of() folds a
 * slot's two bits into one state, which picture() prints and broken_invariant() walks. These
 * functions only read the table, so a caller can run them between operations.
 */
#include "table_check.h"

#include <set>
#include <sstream>
#include <vector>

namespace zulchash_test {

static bool bit(const uint64_t *map, uint32_t slot)
{
	return (map[slot / 64] >> (slot % 64)) & 1;
}

State state_of(const chash_table &t, uint32_t slot)
{
	// The valid bit decides first, so a slot with only that bit set reads as live;
	// broken_invariant() therefore compares the two bits itself.
	if (bit(t.valid_map, slot))
		return State::live;
	return bit(t.occupied_map, slot) ? State::tombstone : State::empty;
}

static uint64_t key_at(const chash_table &t, uint32_t slot)
{
	return t.key_size == 4 ? t.keys.u32[slot] : t.keys.u64[slot];
}

std::string picture(const chash_table &t)
{
	std::vector<std::string> slots;
	for (uint32_t s = 0; s <= t.size_mask; s++) {
		switch (state_of(t, s)) {
		case State::empty: slots.push_back("."); break;
		case State::tombstone: slots.push_back("x"); break;
		case State::live: slots.push_back(std::to_string(key_at(t, s))); break;
		}
	}
	while (!slots.empty() && slots.back() == ".")
		slots.pop_back();
	std::string out;
	for (const std::string &s : slots)
		out += (out.empty() ? "" : " ") + s;
	return out;
}

std::string broken_invariant(const chash_table &t)
{
	std::ostringstream why;
	const uint32_t slots = t.size_mask + 1;
	const uint32_t words = (slots + 63) / 64;
	std::set<uint64_t> keys;

	for (uint32_t s = 0; s < slots; s++) {
		if (bit(t.valid_map, s) && !bit(t.occupied_map, s))
			why << "slot " << s << " valid but not occupied; ";
		if (state_of(t, s) != State::live)
			continue;
		uint64_t key = key_at(t, s);
		if (!keys.insert(key).second)
			why << "key " << key << " stored twice; ";
		// Walks from the home slot to the key's own, wrapping by the mask: with 16 slots, home 14
		// and slot 1 it checks 14, 15 and 0.
		for (uint32_t h = chash_table_hash(&t, key); h != s; h = (h + 1) & t.size_mask)
			if (state_of(t, h) == State::empty)
				why << "hole at " << h << " before key " << key << " at " << s << "; ";
	}
	// With 16 slots, bits 16 to 63 are spare. A multiple of 64 has none, and a shift by 0 would
	// mark the whole last word.
	if (slots % 64) {
		uint64_t spare = ~uint64_t(0) << (slots % 64);
		if ((t.occupied_map[words - 1] | t.valid_map[words - 1]) & spare)
			why << "bits set beyond the last slot; ";
	}
	return why.str();
}

std::vector<uint8_t> storage_bytes(const chash_table &t)
{
	const size_t words = chash_table_layout(t.bits, t.key_size, t.value_size).words;
	const uint8_t *p = static_cast<const uint8_t *>(t.storage);
	return std::vector<uint8_t>(p, p + 8 * words);
}

} // namespace zulchash_test
