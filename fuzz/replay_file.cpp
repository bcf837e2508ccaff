// The table-file fuzz body on inputs drawn from a fixed seed, as an ordinary
// test: every kind of option and mutation without clang's fuzzer runtime.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

TEST(FuzzFile, MutatedFilesAreRefusedByNameOrReadBounded)
{
	std::mt19937_64 rng(24);
	for (int n = 0; n < 3000; n++) {
		std::vector<uint8_t> in(1 + 3 * (1 + rng() % 6));
		for (uint8_t &b : in)
			b = uint8_t(rng());
		// A third of the inputs change only block bytes, with a good header.
		if (n % 3 == 0) {
			in[0] = uint8_t((in[0] & ~4u) | 2u);
			for (size_t i = 1; i + 3 <= in.size(); i += 3)
				in[i + 1] &= 0x3F;
		}
		ASSERT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
	}
}
