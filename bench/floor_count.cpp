// Instructions per lookup, for callgrind: one probe (a floor of floor.h, or
// zulchash through its C++ interface or its C functions) over a 2^16-slot
// table at load 0.75, hits or misses.  Only bench_counted() is meant to be
// counted:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect=bench_counted
//            zulchash_floor_count PROBE hit|miss map|set
// (scripts/bench-count.sh runs them all).
// PROBE: floor-loop, floor-word, floor-sse2, floor-avx2, zulchash, zulchash-c.
// It prints the lookups made (the count to divide callgrind's total by)
// and what they found, which must be all of them for hits and none for misses.
#include "floor.h"

#include <zulchash/table.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kBits = 16;
constexpr size_t kLookups = size_t(1) << 16;

struct Counted {
	size_t found = 0;
	uint64_t sum = 0;
};

} // namespace

// The counted region: everything the lookups execute, and nothing else.
extern "C" __attribute__((noinline)) void bench_counted(void (*body)(void *), void *ctx)
{
	body(ctx);
}

namespace {

template <typename Key, bool IsMap>
struct Run {
	std::vector<uint64_t> present, absent;
	const std::vector<uint64_t> *probe = nullptr;
	chash_table t{};
	typename std::conditional_t<IsMap, zulchash::table<Key, uint64_t>, zulchash::set<Key>> z;
	std::string what;
	Counted c;

	Run() : z(std::move(*decltype(z)::create(kBits))) {}

	void make_keys()
	{
		std::mt19937_64 rng(42);
		const size_t n = size_t(0.75 * double(size_t(1) << kBits));
		std::vector<uint64_t> all;
		while (all.size() < 2 * n + 4096) {
			all.push_back(sizeof(Key) == 4 ? uint32_t(rng()) : rng());
			if (all.size() == 2 * n + 4096) {
				std::sort(all.begin(), all.end());
				all.erase(std::unique(all.begin(), all.end()), all.end());
			}
		}
		std::shuffle(all.begin(), all.end(), rng);
		present.assign(all.begin(), all.begin() + n);
		absent.assign(all.begin() + n, all.begin() + 2 * n);
		if (chash_table_alloc(&t, kBits, sizeof(Key), IsMap ? 8 : 0, 0) != 0)
			abort();
		bench::floor_fill_with<Key, IsMap, bench::floor_probe_loop<Key>>(t, present.data(), n);
		for (size_t i = 0; i < n; i++) {
			if constexpr (IsMap)
				z.insert_or_assign(Key(present[i]), bench::floor_value_of(i));
			else
				z.insert(Key(present[i]));
		}
	}

	template <bench::floor_result (*Probe)(const chash_table &, Key)>
	static void floor_body(void *p)
	{
		Run &r = *static_cast<Run *>(p);
		size_t cursor = 0;
		r.c.found = bench::floor_lookups_with<Key, IsMap, Probe>(r.t, r.probe->data(), r.probe->size(),
									 cursor, kLookups, r.c.sum);
	}

	static void avx2_body(void *p)
	{
		Run &r = *static_cast<Run *>(p);
		size_t cursor = 0;
		r.c.found = bench::floor_avx2_lookups(r.t, r.probe->data(), r.probe->size(), cursor, kLookups,
						      r.c.sum);
	}

	static void cpp_body(void *p)
	{
		Run &r = *static_cast<Run *>(p);
		for (size_t i = 0; i < kLookups; i++) {
			const Key k = Key((*r.probe)[i % r.probe->size()]);
			if constexpr (IsMap) {
				if (const auto v = r.z.find(k)) {
					r.c.found++;
					r.c.sum += *v;
				}
			} else {
				r.c.found += r.z.contains(k);
			}
		}
	}

	static void c_body(void *p)
	{
		Run &r = *static_cast<Run *>(p);
		chash_table *t = r.z.native();
		for (size_t i = 0; i < kLookups; i++) {
			uint64_t v;
			if (__chash_table_copy_out(t, Key((*r.probe)[i % r.probe->size()]), IsMap ? &v : nullptr,
						   false) >= 0) {
				r.c.found++;
				if constexpr (IsMap)
					r.c.sum += v;
			}
		}
	}

	int main(const std::string &probe_name, bool hits)
	{
		make_keys();
		probe = hits ? &present : &absent;
		void (*body)(void *) = nullptr;
		if (probe_name == "floor-loop")
			body = floor_body<bench::floor_probe_loop<Key>>;
		else if (probe_name == "floor-word")
			body = floor_body<bench::floor_probe_word<Key, IsMap>>;
#ifdef FLOOR_HAVE_SSE2
		else if (probe_name == "floor-sse2")
			body = floor_body<bench::floor_probe_groups<Key, IsMap, bench::floor_group_sse2<Key>>>;
		else if (probe_name == "floor-avx2" && bench::floor_avx2_supported())
			body = avx2_body;
#endif
		else if (probe_name == "zulchash")
			body = cpp_body;
		else if (probe_name == "zulchash-c")
			body = c_body;
		if (!body) {
			fprintf(stderr, "unknown probe %s\n", probe_name.c_str());
			return 2;
		}
		bench_counted(body, this);
		printf("lookups %zu found %zu sum %llu\n", kLookups, c.found, (unsigned long long)c.sum);
		chash_table_free(&t);
		return c.found == (hits ? kLookups : 0) ? 0 : 1;
	}
};

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: %s PROBE hit|miss map|set\n", argv[0]);
		return 2;
	}
	const bool hits = strcmp(argv[2], "hit") == 0;
	if (strcmp(argv[3], "map") == 0)
		return Run<uint64_t, true>().main(argv[1], hits);
	return Run<uint32_t, false>().main(argv[1], hits);
}
