// Soak run: 10^8 operations of mixed churn on a 2^20-slot table held at 75%
// load.  Every operation's result (and value) is checked against
// std::unordered_map as it happens, the table's invariant every 2^24
// operations, and every entry at the end.  Prints operations per second and
// the table's statistics at the end, whose longest run of occupied slots
// must agree with a slot-by-slot count.  Not part of the unit tests:
//   build/release/tests/zulchash_soak [OPERATIONS]
#include <linux/chash.h>

#include "table_check.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

[[noreturn]] void fail(const char *what, uint64_t op, uint64_t key)
{
	fprintf(stderr, "soak: op %llu key %llu: %s\n", (unsigned long long)op,
		(unsigned long long)key, what);
	exit(1);
}

// The longest stretch of occupied slots, counting across the wrap.
uint64_t longest_run(const chash_table &t)
{
	const uint64_t slots = uint64_t(t.size_mask) + 1;
	uint64_t best = 0, run = 0;
	for (uint64_t i = 0; i < 2 * slots && best < slots; i++) {
		if (zulchash_test::state_of(t, uint32_t(i % slots)) != zulchash_test::State::empty)
			best = std::max(best, ++run);
		else
			run = 0;
	}
	return std::min(best, slots);
}

} // namespace

int main(int argc, char **argv)
{
	const uint64_t ops = argc > 1 ? strtoull(argv[1], nullptr, 0) : 100000000ull;
	const uint8_t bits = 20;
	const uint64_t slots = uint64_t(1) << bits, target = slots * 3 / 4;
	chash_table t;
	if (chash_table_alloc(&t, bits, 8, 8, 0) != 0)
		fail("allocation", 0, 0);

	std::mt19937_64 rng(20261218);
	std::unordered_map<uint64_t, uint64_t> model;
	std::vector<uint64_t> keys; // the live keys, for picking one to remove
	model.reserve(target);
	keys.reserve(target);
	while (keys.size() < target) {
		uint64_t k = rng();
		if (model.emplace(k, k ^ 1).second) {
			keys.push_back(k);
			if (__chash_table_copy_in(&t, k, &model[k]) != 0)
				fail("fill", 0, k);
		}
	}

	const auto start = std::chrono::steady_clock::now();
	uint64_t v;
	for (uint64_t op = 0; op < ops; op++) {
		const uint64_t pick = rng();
		const size_t i = pick % keys.size();
		switch (pick >> 62) {
		case 0: { // remove a present key, insert a new one
			const uint64_t old = keys[i];
			if (__chash_table_copy_out(&t, old, &v, true) < 0 || v != model[old])
				fail("remove", op, old);
			model.erase(old);
			uint64_t k;
			do
				k = rng();
			while (model.count(k));
			v = k * 3;
			if (__chash_table_copy_in(&t, k, &v) != 0)
				fail("insert", op, k);
			model[k] = v;
			keys[i] = k;
			break;
		}
		case 1: // successful lookup
			if (__chash_table_copy_out(&t, keys[i], &v, false) < 0 || v != model[keys[i]])
				fail("lookup", op, keys[i]);
			break;
		case 2: // unsuccessful lookup
			if (!model.count(pick) && __chash_table_copy_out(&t, pick, &v, false) >= 0)
				fail("absent key found", op, pick);
			break;
		default: // overwrite
			v = pick;
			if (__chash_table_copy_in(&t, keys[i], &v) != 1)
				fail("overwrite", op, keys[i]);
			model[keys[i]] = v;
			break;
		}
		if ((op & ((1u << 24) - 1)) == 0) {
			const std::string broken = zulchash_test::broken_invariant(t);
			if (!broken.empty())
				fail(broken.c_str(), op, 0);
		}
	}
	const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

	uint64_t live = 0;
	for (uint64_t s = 0; s < slots; s++)
		live += zulchash_test::state_of(t, uint32_t(s)) == zulchash_test::State::live;
	if (live != model.size())
		fail("live count differs from the model", ops, live);
	for (const auto &[k, want] : model)
		if (__chash_table_copy_out(&t, k, &v, false) < 0 || v != want)
			fail("final check", ops, k);
	const std::string broken = zulchash_test::broken_invariant(t);
	if (!broken.empty())
		fail(broken.c_str(), ops, 0);

	chash_table_stats stats;
	chash_table_get_stats(&t, &stats);
	if (stats.longest_run != longest_run(t) || stats.live != model.size())
		fail("statistics differ from a slot-by-slot count", ops, stats.longest_run);
	printf("soak: %llu operations on 2^%u slots at %.0f%% load in %.1f s: %.2f M ops/s "
	       "(with the model); all %llu entries checked.  At the end: %llu tombstones, "
	       "longest occupied run %llu slots, displacement mean %.2f max %llu, "
	       "a miss looks at %.2f slots on average\n",
	       (unsigned long long)ops, bits, 100.0 * model.size() / slots, secs, ops / secs / 1e6,
	       (unsigned long long)model.size(), (unsigned long long)stats.tombstones,
	       (unsigned long long)stats.longest_run, double(stats.displacement_sum) / double(stats.live),
	       (unsigned long long)stats.displacement_max, double(stats.miss_walk_sum) / double(slots));
	chash_table_free(&t);
	return 0;
}
