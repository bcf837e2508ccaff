// Helpers shared by the unit tests: an owning table, a picture of its
// slots, and the table's structural invariant.
#pragma once

// The library's own trap, so that the header's slot checks report like the
// library's do (plain user code gets a bare trap instruction).
#include "../lib/services.h"

#include <linux/chash.h>

#include "services_faults.h"
#include "table_check.h"

#include <cstdint>
#include <string>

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

// The two ways into the table: the exported functions, and the header's
// inline wrappers that settle what they can before calling them.
enum class Entry { exported, inline_wrapper };

// Runs a script of whitespace-separated operations and returns the result
// of the last one: "+k" inserts k (no value), "-k" removes k, "?k" looks
// k up.  Every other result must be non-negative.
int32_t run(chash_table *t, const std::string &script, Entry entry = Entry::exported);

} // namespace zulchash_test
