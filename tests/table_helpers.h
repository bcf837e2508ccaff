// Helpers shared by the unit tests: an owning table, a picture of its
// slots, and the table's structural invariant.
#pragma once

// The library's own trap, so that the header's slot checks report like the
// library's do (plain user code gets a bare trap instruction).
#include "../lib/services.h"

#include <linux/chash.h>

#include <cstdint>
#include <string>

extern "C" {
// From the fault-injecting build of the userspace services.
void zulchash_fail_alloc_after(long successes);
size_t zulchash_last_alloc_size(void);
gfp_t zulchash_last_alloc_flags(void);
}

namespace zulchash_test {

// A table that frees itself.  Allocation must succeed.
struct Table {
	chash_table t{};
	Table(uint8_t bits, uint8_t key_size, uint32_t value_size);
	~Table() { chash_table_free(&t); }
	Table(const Table &) = delete;
	Table &operator=(const Table &) = delete;
	chash_table *operator->() { return &t; }
	chash_table *get() { return &t; }
};

enum class State { empty, tombstone, live };
State state_of(const chash_table &t, uint32_t slot);

// Slot states up to the last non-empty slot: "." empty, "x" tombstone,
// the key in decimal when live.  "47 34 x" is a table whose slot 0 holds
// 47, slot 1 holds 34, slot 2 is a tombstone and the rest is empty.
std::string picture(const chash_table &t);

// Runs a script of whitespace-separated operations and returns the result
// of the last one: "+k" inserts k (no value), "-k" removes k, "?k" looks
// k up.  Every other result must be non-negative.
int32_t run(chash_table *t, const std::string &script);

// Empty when the table is consistent, else what is wrong: a live slot
// whose run from its home slot has a hole, a valid bit without its
// occupied bit, a set bit beyond the last slot, or a key stored twice.
std::string broken_invariant(const chash_table &t);

} // namespace zulchash_test
