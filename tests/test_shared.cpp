// The shared library is the module's userspace twin: loaded at run time,
// it offers the four functions and nothing else.
#include <linux/chash.h>

#include "../lib/exports.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace {

// Each test loads the library afresh and looks its functions up by name, so nothing here depends
// on linking against it.
class Shared : public testing::Test {
protected:
	void SetUp() override
	{
		lib = dlopen(ZULCHASH_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
		ASSERT_NE(lib, nullptr) << dlerror();
	}
	void TearDown() override
	{
		// TearDown() also runs after a failed SetUp(), when the handle is null.
		if (lib)
			dlclose(lib);
	}
	template <typename Fn>
	Fn *get(const char *name)
	{
		// The lookup names the version node, so a function exported without ZULCHASH_1 comes back
		// null.
		return reinterpret_cast<Fn *>(dlvsym(lib, name, "ZULCHASH_1"));
	}
	void *lib = nullptr;
};

TEST_F(Shared, ExportsTheFourFunctionsOnly)
{
#define ZULCHASH_NAME(name) #name,
	for (const char *name : {CHASH_EXPORTS(ZULCHASH_NAME)})
		EXPECT_NE(get<void>(name), nullptr) << name;
	// Looked up without a version, so an export under another version would be noticed too.
	for (const char *name : {"chash_table_find", "chash_iter_relocate", "chash_kzalloc",
				 "chash_kfree", "chash_log_error", "chash_bug"})
		EXPECT_EQ(dlsym(lib, name), nullptr) << name;
}

TEST_F(Shared, WorksThroughDlopen)
{
	auto alloc = get<decltype(chash_table_alloc)>("chash_table_alloc");
	auto in = get<decltype(__chash_table_copy_in)>("__chash_table_copy_in");
	auto out = get<decltype(__chash_table_copy_out)>("__chash_table_copy_out");
	auto release = get<decltype(chash_table_free)>("chash_table_free");
	ASSERT_TRUE(alloc && in && out && release);

	chash_table t{};
	ASSERT_EQ(alloc(&t, 4, 4, 0, 0), 0);
	// All three keys have home slot 0 and fill slots 0, 1 and 2; removing 13 leaves slot 0 as the
	// tombstone.
	for (uint64_t k : {13, 34, 47})
		EXPECT_EQ(in(&t, k, nullptr), 0);
	EXPECT_EQ(out(&t, 13, nullptr, true), 0);
	EXPECT_EQ(out(&t, 47, nullptr, false), 0); // moved into the tombstone
	EXPECT_EQ(in(&t, uint64_t(1) << 32, nullptr), -22);
	// The refused call leaves the record alone, so release() still frees the first storage.
	EXPECT_EQ(alloc(&t, 32, 4, 0, 0), -22);
	release(&t);
}

} // namespace
