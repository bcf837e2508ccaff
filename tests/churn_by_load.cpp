// What churn costs by load: a table of 2^20 slots (8-byte keys and values)
// is filled with random keys to each load, then driven through pairs of one
// removal of a present key and one insert of a new key, the load staying
// put.  After a warm-up of as many pairs as there are slots, so that the
// tombstones reach their steady state, it prints the time per pair and the
// table's statistics.  Not a unit test (speed is never asserted):
//   build/release/tests/zulchash_churn_by_load [PAIRS]
#include <linux/chash.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char **argv)
{
	const uint8_t bits = 20;
	const uint64_t slots = uint64_t(1) << bits;
	const uint64_t pairs = argc > 1 ? strtoull(argv[1], nullptr, 0) : slots;
	std::printf("load  ns/pair  tombstones  longest-run  mean-displacement  miss-walk\n");
	for (double load : {0.5, 0.75, 0.9, 0.97}) {
		chash_table t;
		if (chash_table_alloc(&t, bits, 8, 8, 0) != 0)
			return 1;
		std::mt19937_64 rng(1);
		std::vector<uint64_t> live(uint64_t(load * double(slots)));
		for (uint64_t &k : live) {
			do
				k = rng();
			while (__chash_table_copy_in(&t, k, &k) != 0); // a repeat: draw again
		}
		auto churn = [&](uint64_t n) {
			for (uint64_t i = 0; i < n; i++) {
				uint64_t &k = live[rng() % live.size()];
				if (__chash_table_copy_out(&t, k, nullptr, true) < 0)
					std::abort();
				do
					k = rng();
				while (__chash_table_copy_in(&t, k, &k) != 0);
			}
		};
		churn(slots); // warm-up
		const auto start = std::chrono::steady_clock::now();
		churn(pairs);
		const double ns = std::chrono::duration<double, std::nano>(
					  std::chrono::steady_clock::now() - start).count() / double(pairs);
		chash_table_stats s;
		chash_table_get_stats(&t, &s);
		std::printf("%.2f  %7.0f  %10llu  %11llu  %17.2f  %9.2f\n", load, ns,
			    (unsigned long long)s.tombstones, (unsigned long long)s.longest_run,
			    double(s.displacement_sum) / double(s.live), double(s.miss_walk_sum) / double(s.slots));
		chash_table_free(&t);
	}
	return 0;
}
