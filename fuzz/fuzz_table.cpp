// Differential fuzz target: a table driven by arbitrary bytes, checked after
// every call against std::unordered_map and the table's invariant, and kept
// byte for byte equal to a twin table driven through a slot-by-slot
// reference probe (reference_probe.h), so that every speed-up of the
// library keeps every slot state; a third driven through the header's
// inline wrappers (chash_table_copy_in/out); and, for the value sizes the
// C++ interface has types for, a fourth driven through that interface.
// The inline paths compare keys with what this file is compiled for and
// the library with what ZULCHASH_SIMD allows (scripts/fuzz.sh runs each).
//
// The same body is the libFuzzer entry point (built with clang and
// -fsanitize=fuzzer) and, linked with replay.cpp, a unit test that replays
// the committed corpus.
//
// Input: three bytes of geometry, then operations of one opcode byte and
// a few key bytes each.
//   byte 0  bits = byte % 11          byte 1  key_size = 4 or 8 (low bit)
//   byte 2  value_size = byte % 17
//   opcode  bits 0-1  insert with a value, insert without, lookup, remove
//           bits 2-3  key: small range (1 byte), full width (8 bytes),
//                     wide in a 4-byte table (3 bytes), small range again
//           bit 4     lookups and removals pass no value buffer
#include <linux/chash.h>

#include "reference_probe.h"

#include <zulchash/table.hpp>
#include "../tests/table_check.h"

#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

using zulchash_test::State;

namespace {

[[noreturn]] void fail(const char *what, size_t op, const std::string &detail = "")
{
	fprintf(stderr, "zulchash fuzz: op %zu: %s %s\n", op, what, detail.c_str());
	abort();
}

struct Input {
	const uint8_t *data;
	size_t size;
	uint8_t byte() { return size ? (size--, *data++) : 0; }
	uint64_t bytes(int n)
	{
		uint64_t v = 0;
		for (int i = 0; i < n; i++)
			v = v << 8 | byte();
		return v;
	}
};

// A third table driven through the C++ interface, whose home-slot paths
// run inline in its header.  It exists for the value sizes the interface
// has types for (0, 4 and 8); calls it cannot express (an insert without a
// value into a map) go to the C function on its record.
struct CppTwin {
	virtual ~CppTwin() = default;
	virtual int32_t copy_in(uint64_t key, const void *value) = 0;
	virtual bool copy_out(uint64_t key, void *value, bool remove) = 0;
	virtual chash_table *native() = 0;
};

template <typename Key, typename Value>
struct CppTable final : CppTwin {
	zulchash::table<Key, Value> t;
	explicit CppTable(zulchash::table<Key, Value> &&made) : t(std::move(made)) {}

	int32_t copy_in(uint64_t key, const void *value) override
	{
		zulchash::insert_result r;
		if constexpr (std::is_void_v<Value>) {
			r = t.insert(Key(key));
		} else {
			if (!value)
				return __chash_table_copy_in(t.native(), key, nullptr);
			Value v;
			memcpy(&v, value, sizeof(v));
			r = t.insert_or_assign(Key(key), v);
		}
		return r == zulchash::insert_result::assigned ? 1
		     : r == zulchash::insert_result::inserted ? 0 : -12;
	}

	bool copy_out(uint64_t key, void *value, bool remove) override
	{
		if (remove)
			return t.erase(Key(key));
		if constexpr (!std::is_void_v<Value>) {
			if (value) {
				std::optional<Value> v = t.find(Key(key));
				if (v)
					memcpy(value, &*v, sizeof(Value));
				return v.has_value();
			}
		}
		return t.contains(Key(key));
	}

	chash_table *native() override { return t.native(); }
};

template <typename Key>
std::unique_ptr<CppTwin> make_cpp_twin(uint8_t bits, uint32_t value_size)
{
	auto make = [&](auto made) -> std::unique_ptr<CppTwin> {
		if (!made)
			fail("C++ table", 0);
		using T = typename std::decay_t<decltype(*made)>;
		return std::make_unique<CppTable<Key, typename T::mapped_type>>(std::move(*made));
	};
	switch (value_size) {
	case 0: return make(zulchash::table<Key>::create(bits));
	case 4: return make(zulchash::table<Key, uint32_t>::create(bits));
	case 8: return make(zulchash::table<Key, uint64_t>::create(bits));
	default: return nullptr;
	}
}

// The first value_size bytes of got are want.
bool same_value(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want)
{
	return std::equal(want.begin(), want.end(), got.begin());
}

void snapshot(const chash_table &t, std::vector<uint8_t> &out)
{
	const uint64_t slots = uint64_t(t.size_mask) + 1;
	const size_t words = 2 * ((slots + 63) / 64) + (t.key_size * slots + 7) / 8 +
			     (t.value_size * slots + 7) / 8;
	const uint8_t *p = static_cast<const uint8_t *>(t.storage);
	out.assign(p, p + 8 * words);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	Input in{data, size};
	const uint8_t bits = in.byte() % 11;
	const uint8_t key_size = in.byte() & 1 ? 8 : 4;
	const uint32_t value_size = in.byte() % 17;
	const uint64_t slots = uint64_t(1) << bits;

	chash_table t, twin, inl;
	if (chash_table_alloc(&t, bits, key_size, value_size, 0) != 0 ||
	    chash_table_alloc(&twin, bits, key_size, value_size, 0) != 0 ||
	    chash_table_alloc(&inl, bits, key_size, value_size, 0) != 0)
		fail("allocation", 0);
	std::vector<uint8_t> twin_out(value_size + 1), cpp_out(value_size + 1);
	std::vector<uint8_t> inl_out(value_size + 1);
	std::unique_ptr<CppTwin> cpp = key_size == 4 ? make_cpp_twin<uint32_t>(bits, value_size)
						     : make_cpp_twin<uint64_t>(bits, value_size);
	std::unordered_map<uint64_t, std::vector<uint8_t>> model;
	std::vector<uint8_t> value(value_size), out(value_size + 1), before, after;

	for (size_t op = 1; in.size; op++) {
		const uint8_t code = in.byte();
		uint64_t key;
		bool wide = false;
		switch ((code >> 2) & 3) {
		case 1:
			key = in.bytes(8);
			if (key_size == 4)
				key &= 0xFFFFFFFFu;
			break;
		case 2:
			key = in.bytes(2);
			if (key_size == 4) {
				key |= uint64_t(in.byte() | 1) << 32;
				wide = true;
			}
			break;
		default:
			key = in.byte() % (2 * slots + 3);
			break;
		}
		for (uint32_t i = 0; i < value_size; i++)
			value[i] = uint8_t(op * 31 + i);

		const auto it = model.find(key);
		if (wide)
			snapshot(t, before);
		switch (code & 3) {
		case 0:
		case 1: {
			const bool with_value = (code & 3) == 0;
			const int32_t r = __chash_table_copy_in(&t, key, with_value ? value.data() : nullptr);
			if (zulchash_reference::copy_in(&twin, key, with_value ? value.data() : nullptr) != r)
				fail("insert result differs from the reference's", op);
			if (chash_table_copy_in(&inl, key, with_value ? value.data() : nullptr) != r)
				fail("insert result differs through the inline wrapper", op);
			if (cpp && !wide && cpp->copy_in(key, with_value ? value.data() : nullptr) != r)
				fail("insert result differs through the C++ interface", op);
			const int32_t want = wide ? -22 : it != model.end() ? 1
					   : model.size() == slots ? -12 : 0;
			if (r != want)
				fail("insert result", op, std::to_string(r) + " not " + std::to_string(want));
			if (r == 1 && with_value)
				it->second = value;
			if (r == 0) {
				// Without a value the entry keeps the slot's old bytes.
				std::vector<uint8_t> kept(value);
				if (!with_value && __chash_table_copy_out(&t, key, kept.data(), false) < 0)
					fail("new entry not found", op);
				model[key] = kept;
			}
			break;
		}
		default: {
			const bool remove = (code & 3) == 3;
			const bool no_buffer = code & 0x10;
			out.assign(value_size + 1, 0xEE);
			const int32_t r = __chash_table_copy_out(&t, key, no_buffer ? nullptr : out.data(), remove);
			if (zulchash_reference::copy_out(&twin, key, no_buffer ? nullptr : twin_out.data(), remove) != r)
				fail("lookup result differs from the reference's", op);
			inl_out.assign(value_size + 1, 0xEE);
			if (chash_table_copy_out(&inl, key, no_buffer ? nullptr : inl_out.data(), remove) != r)
				fail("lookup result differs through the inline wrapper", op);
			if (inl_out != out)
				fail("value differs through the inline wrapper", op);
			if (cpp && !wide && cpp->copy_out(key, no_buffer ? nullptr : cpp_out.data(), remove) != (r >= 0))
				fail("lookup result differs through the C++ interface", op);
			if (wide || it == model.end()) {
				if (r != -22)
					fail("lookup of an absent key", op, std::to_string(r));
				if (out != std::vector<uint8_t>(value_size + 1, 0xEE))
					fail("a miss wrote the caller's buffer", op);
				break;
			}
			if (r < 0 || uint64_t(r) >= slots)
				fail("lookup result", op, std::to_string(r));
			if (!no_buffer && (!same_value(out, it->second) || out[value_size] != 0xEE))
				fail("value", op);
			if (zulchash_test::state_of(t, r) != (remove ? State::tombstone : State::live))
				fail("state of the returned slot", op);
			if (remove)
				model.erase(it);
			break;
		}
		}
		if (wide) {
			snapshot(t, after);
			if (before != after)
				fail("a wide key changed the table", op);
		}
		snapshot(t, after);
		snapshot(twin, before);
		if (before != after)
			fail("slots differ from the reference's", op);
		snapshot(inl, before);
		if (before != after)
			fail("slots differ through the inline wrapper", op);
		if (cpp) {
			snapshot(*cpp->native(), before);
			if (before != after)
				fail("slots differ through the C++ interface", op);
		}
		const std::string broken = zulchash_test::broken_invariant(t);
		if (!broken.empty())
			fail("invariant", op, broken);
	}

	size_t live = 0;
	for (uint32_t s = 0; s < slots; s++)
		live += zulchash_test::state_of(t, s) == State::live;
	if (live != model.size())
		fail("live entries", 0, std::to_string(live) + " not " + std::to_string(model.size()));
	for (const auto &[key, bytes] : model) {
		if (__chash_table_copy_out(&t, key, out.data(), false) < 0)
			fail("entry lost", 0, std::to_string(key));
		if (!same_value(out, bytes))
			fail("value at the end", 0);
	}
	chash_table_free(&t);
	chash_table_free(&twin);
	chash_table_free(&inl);
	return 0;
}
