// What the tests and the fuzzer check on a table's slots: its states, a
// picture of them, and the table's structural invariant.  Needs no test
// framework, so that the fuzzer links it too.
#pragma once

#include <linux/chash.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zulchash_test {

enum class State { empty, tombstone, live };
State state_of(const chash_table &t, uint32_t slot);

// Slot states up to the last non-empty slot: "." empty, "x" tombstone,
// the key in decimal when live.  "47 34 x" is a table whose slot 0 holds
// 47, slot 1 holds 34, slot 2 is a tombstone and the rest is empty.
std::string picture(const chash_table &t);

// Empty when the table is consistent, else what is wrong: a live slot
// whose run from its home slot has a hole, a valid bit without its
// occupied bit, a set bit beyond the last slot, or a key stored twice.
std::string broken_invariant(const chash_table &t);

// The table's whole storage block, byte for byte: what two tables that
// must agree slot for slot are compared by.
std::vector<uint8_t> storage_bytes(const chash_table &t);

} // namespace zulchash_test
