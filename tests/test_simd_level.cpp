// The library chooses its build of the key compare through the seam, and
// the tests' ceiling on it (ZULCHASH_SIMD, which the ctest entries of the
// scalar and AVX2 builds set) holds: otherwise those entries would run the
// CPU's widest build again, unnoticed.
#include "table_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

using namespace zulchash_test;

namespace {

TEST(KeyCompare, TheLevelComesThroughTheSeamUnderTheCeiling)
{
#ifdef CHASH_NO_SIMD
	GTEST_SKIP() << "the scalar build has one key compare and asks the seam for no level";
#endif
	Table t(4, 8, 0);
	// The choice is made by the first exported call at the latest.
	ASSERT_EQ(__chash_table_copy_in(t.get(), 1, nullptr), 0);
	__builtin_cpu_init();
	const int cpu = __builtin_cpu_supports("avx512f") ? 2 : __builtin_cpu_supports("avx2") ? 1 : 0;
	const char *env = getenv("ZULCHASH_SIMD");
	const std::string want = env ? env : "avx512";
	ASSERT_TRUE(want == "scalar" || want == "avx2" || want == "avx512") << want;
	const int ceiling = want == "scalar" ? 0 : want == "avx2" ? 1 : 2;
	EXPECT_EQ(zulchash_simd_level_given(), std::min(cpu, ceiling)) << "ZULCHASH_SIMD " << want;
}

} // namespace
