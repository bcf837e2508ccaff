// What keys crafted to share one home slot cost, in a plain and in a keyed
// table, beside random keys: 8192 keys, each given to try_emplace() ten
// times (81920 calls) in a table made by create_for(8192).  Not a unit
// test: it prints milliseconds, best of five runs.
//
//   build/release/tests/zulchash_keyed_collisions
#include <zulchash/table.hpp>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr std::size_t kKeys = 8192;
constexpr int kPasses = 10;

std::uint64_t inverse64(std::uint64_t m)
{
	std::uint64_t x = m;
	for (int i = 0; i < 6; i++)
		x *= 2 - m * x;
	return x;
}

// Keys whose home slot under the public hash is slot 0 of a table of
// 2^bits slots: key * constant = i, whose top bits are zero.
std::vector<std::uint64_t> crafted(std::size_t n)
{
	std::vector<std::uint64_t> out;
	for (std::uint64_t i = 0; i < n; i++)
		out.push_back(inverse64(CHASH_GOLDEN_RATIO_64) * i);
	return out;
}

std::vector<std::uint64_t> random_keys(std::size_t n)
{
	std::mt19937_64 rng(1);
	std::vector<std::uint64_t> out;
	for (std::size_t i = 0; i < n; i++)
		out.push_back(rng());
	return out;
}

double run_ms(bool keyed, const std::vector<std::uint64_t> &keys)
{
	double best = 1e300;
	for (int round = 0; round < 5; round++) {
		auto t = keyed ? zulchash::table<std::uint64_t, std::uint32_t>::create_for_keyed(kKeys)
			       : zulchash::table<std::uint64_t, std::uint32_t>::create_for(kKeys);
		if (!t)
			return -1;
		const auto start = std::chrono::steady_clock::now();
		for (int pass = 0; pass < kPasses; pass++)
			for (std::uint64_t k : keys)
				if (auto e = t->try_emplace(k, 0))
					++*e.value;
		const std::chrono::duration<double, std::milli> took =
			std::chrono::steady_clock::now() - start;
		if (took.count() < best)
			best = took.count();
	}
	return best;
}

} // namespace

int main()
{
	const std::vector<std::uint64_t> bad = crafted(kKeys), good = random_keys(kKeys);
	std::printf("%zu keys x %d try_emplace passes, table of %zu slots, ms (best of 5)\n", kKeys,
		    kPasses, zulchash::table<std::uint64_t, std::uint32_t>::create_for(kKeys)->capacity());
	std::printf("%-8s %10s %10s\n", "table", "random", "crafted");
	for (bool keyed : {false, true})
		std::printf("%-8s %10.2f %10.2f\n", keyed ? "keyed" : "plain", run_ms(keyed, good),
			    run_ms(keyed, bad));
}
