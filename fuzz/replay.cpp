// Replays every input of the committed corpus through the fuzz target, so
// that the unit tests guard old finds without clang's fuzzer runtime.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

TEST(FuzzCorpus, ReplaysCleanly)
{
	size_t inputs = 0;
	for (const auto &entry : std::filesystem::directory_iterator(ZULCHASH_FUZZ_CORPUS)) {
		std::ifstream file(entry.path(), std::ios::binary);
		std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
					   std::istreambuf_iterator<char>());
		SCOPED_TRACE(entry.path().filename().string());
		testing::internal::CaptureStderr(); // full tables log a line each
		EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
		testing::internal::GetCapturedStderr();
		inputs++;
	}
	EXPECT_GE(inputs, 9u);
}
