/*
 * Runs scripted operations on C tables for the unit tests, and resets the log's rate limit as each
 * test starts. The listener is hooked in by a static initializer, so no test has to ask for it.
 * run() goes through either entry with the same script.
 */
#include "table_helpers.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// Each test starts with the overflow line's full burst, whatever the tests
// before it in the same process logged.
class FreshLogLimit : public testing::EmptyTestEventListener {
	void OnTestStart(const testing::TestInfo &) override { zulchash_log_limit_reset(); }
};

// The comma expression yields true only to give the initializer a value; the listener list owns
// the new object.
const bool fresh_log_limit_registered =
	(testing::UnitTest::GetInstance()->listeners().Append(new FreshLogLimit), true);

} // namespace

namespace zulchash_test {

Table::Table(uint8_t bits, uint8_t key_size, uint32_t value_size)
{
	EXPECT_EQ(chash_table_alloc(&t, bits, key_size, value_size, 0), 0);
}

int32_t run(chash_table *t, const std::string &script, Entry entry)
{
	const bool wrapper = entry == Entry::inline_wrapper;
	std::istringstream in(script);
	std::string op;
	int32_t result = 0;
	bool first = true;
	while (in >> op) {
		// Checks the previous operation's result; the last one goes unchecked to the caller, who
		// may expect an error.
		if (!first) {
			EXPECT_GE(result, 0) << "before " << op << " in " << script;
		}
		first = false;
		uint64_t key = std::stoull(op.substr(1));
		switch (op[0]) {
		case '+':
			result = wrapper ? chash_table_copy_in(t, key, nullptr)
					 : __chash_table_copy_in(t, key, nullptr);
			break;
		case '-':
			result = wrapper ? chash_table_copy_out(t, key, nullptr, true)
					 : __chash_table_copy_out(t, key, nullptr, true);
			break;
		case '?':
			result = wrapper ? chash_table_copy_out(t, key, nullptr, false)
					 : __chash_table_copy_out(t, key, nullptr, false);
			break;
		default: ADD_FAILURE() << "bad op " << op; return -1;
		}
	}
	return result;
}

} // namespace zulchash_test
