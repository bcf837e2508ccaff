// Counting occurrences, as a new user counts: 5,000,000 records over 582,734
// distinct 64-bit keys, each key once at least and the rest drawn from the
// same keys with a Zipf-like skew (the key of rank r with weight 1/r), in
// random order, made once with a fixed seed.  Every counter is sized for a
// million entries and used the way its documentation shows:
//   zulchash C      chash_table_find_or_insert(), the count in place through
//                   chash_iter_value() (README.md)
//   zulchash C++    try_emplace(k, 0), then ++*e.value (README.md)
//   boost           boost::unordered_flat_map, ++try_emplace(k, 0).first->second
//   absl, std       absl::flat_hash_map, std::unordered_map: ++m[k]
//   kernel-hlist    the kernel-style chained table (hlist_table.h): a lookup,
//                   then a new object from a preallocated pool at the
//                   chain's head
// A run makes the counter, counts every record and ends the clock; the
// counts are then checked against the true ones and the counter freed.
// The counters take turns within each round; each row reports its best
// and median run.
//   zulchash_count_records [--rounds N]     default 7
#include "c_peers.h"

#include <linux/chash.h>
#include <zulchash/table.hpp>

#include <absl/container/flat_hash_map.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr size_t kRecords = 5000000, kDistinct = 582734, kCapacity = 1000000;

// The smallest zulchash table that holds kCapacity entries at load 0.75,
// as create_for(kCapacity) picks for the C++ row.
constexpr uint8_t kZulchashBits = 21;
static_assert(kCapacity <= 3 * (size_t(1) << kZulchashBits) / 4 &&
	      kCapacity > 3 * (size_t(1) << (kZulchashBits - 1)) / 4);
// The chained table: a head per entry, rounded up to a power of two.
constexpr unsigned kHlistBits = 20;
static_assert(kCapacity <= size_t(1) << kHlistBits);

struct Records {
	std::vector<uint64_t> keys;   // the distinct keys, by rank
	std::vector<uint64_t> counts; // how often keys[i] occurs
	std::vector<uint64_t> stream; // the records, in the order counted
};

Records make_records()
{
	Records r;
	std::mt19937_64 rng(20240611);
	while (r.keys.size() < kDistinct) {
		while (r.keys.size() < kDistinct + 1024)
			r.keys.push_back(rng());
		std::sort(r.keys.begin(), r.keys.end());
		r.keys.erase(std::unique(r.keys.begin(), r.keys.end()), r.keys.end());
	}
	std::shuffle(r.keys.begin(), r.keys.end(), rng);
	r.keys.resize(kDistinct);
	std::vector<double> cdf(kDistinct);
	double total = 0;
	for (size_t i = 0; i < kDistinct; i++)
		cdf[i] = total += 1.0 / double(i + 1);
	r.counts.assign(kDistinct, 1);
	for (size_t n = kDistinct; n < kRecords; n++) {
		const double u = double(rng() >> 11) * 0x1p-53 * total;
		const size_t i = size_t(std::upper_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
		r.counts[std::min(i, kDistinct - 1)]++;
	}
	for (size_t i = 0; i < kDistinct; i++)
		r.stream.insert(r.stream.end(), r.counts[i], r.keys[i]);
	std::shuffle(r.stream.begin(), r.stream.end(), rng);
	return r;
}

struct ZulchashC {
	static constexpr const char *name = "zulchash C: chash_table_find_or_insert()";
	struct chash_table t {};
	ZulchashC()
	{
		if (chash_table_alloc(&t, kZulchashBits, 8, sizeof(uint64_t), 0) != 0)
			abort();
	}
	~ZulchashC() { chash_table_free(&t); }
	void count(const std::vector<uint64_t> &records)
	{
		for (const uint64_t k : records) {
			bool added;
			const int32_t slot = chash_table_find_or_insert(&t, k, &added);
			if (slot < 0)
				abort();
			struct chash_iter it = chash_iter_init(&t, slot);
			uint64_t *count = (uint64_t *)chash_iter_value(&it);
			*count = added ? 1 : *count + 1;
		}
	}
	std::optional<uint64_t> get(uint64_t k)
	{
		uint64_t v;
		return chash_table_lookup(&t, k, &v) >= 0 ? std::optional<uint64_t>(v) : std::nullopt;
	}
	size_t size()
	{
		struct chash_table_stats s;
		chash_table_get_stats(&t, &s);
		return size_t(s.live);
	}
};

struct ZulchashCpp {
	static constexpr const char *name = "zulchash C++: try_emplace(k, 0)";
	zulchash::table<uint64_t, uint64_t> t;
	ZulchashCpp() : t(std::move(*zulchash::table<uint64_t, uint64_t>::create_for(kCapacity))) {}
	void count(const std::vector<uint64_t> &records)
	{
		for (const uint64_t k : records)
			if (auto e = t.try_emplace(k, 0))
				++*e.value;
			else
				abort();
	}
	std::optional<uint64_t> get(uint64_t k) { return std::as_const(t).find(k); }
	size_t size() { return t.size(); }
};

// The C++ maps, each counting the way its users write it.
template <typename Map>
struct Std {
	Map m;
	Std() { m.reserve(kCapacity); }
	std::optional<uint64_t> get(uint64_t k)
	{
		const auto it = m.find(k);
		return it == m.end() ? std::nullopt : std::optional<uint64_t>(it->second);
	}
	size_t size() { return m.size(); }
};

struct Boost : Std<boost::unordered_flat_map<uint64_t, uint64_t>> {
	static constexpr const char *name = "boost::unordered_flat_map: try_emplace(k, 0)";
	void count(const std::vector<uint64_t> &records)
	{
		for (const uint64_t k : records)
			++m.try_emplace(k, 0).first->second;
	}
};

template <typename Map>
struct Subscript : Std<Map> {
	void count(const std::vector<uint64_t> &records)
	{
		for (const uint64_t k : records)
			++this->m[k];
	}
};

struct Absl : Subscript<absl::flat_hash_map<uint64_t, uint64_t>> {
	static constexpr const char *name = "absl::flat_hash_map: ++m[k]";
};

struct StdUnordered : Subscript<std::unordered_map<uint64_t, uint64_t>> {
	static constexpr const char *name = "std::unordered_map: ++m[k]";
};

struct Hlist {
	static constexpr const char *name = "kernel-hlist: lookup, then hash_add()";
	bench::HlistTable<uint64_t, false> h{kHlistBits, kCapacity};
	void count(const std::vector<uint64_t> &records)
	{
		for (const uint64_t k : records) {
			if (auto *o = h.lookup(k)) {
				o->value++;
			} else {
				o = h.pool.get();
				o->key = k;
				o->value = 1;
				hl_hash_add(h.heads, h.bits, &o->node, k);
			}
		}
	}
	std::optional<uint64_t> get(uint64_t k)
	{
		const auto *o = h.lookup(k);
		return o ? std::optional<uint64_t>(o->value) : std::nullopt;
	}
	size_t size() { return h.pool.used; }
};

struct Row {
	const char *name;
	double (*run)(const Records &);
	std::vector<double> ms;
};

// One run of counter C: made, every record counted (timed), then checked.
template <typename C>
double run(const Records &r)
{
	std::optional<C> c;
	const auto start = std::chrono::steady_clock::now();
	c.emplace();
	c->count(r.stream);
	const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
	bool right = c->size() == kDistinct;
	for (size_t i = 0; right && i < kDistinct; i++)
		right = c->get(r.keys[i]) == r.counts[i];
	if (!right) {
		fprintf(stderr, "%s: the counts are wrong\n", C::name);
		exit(1);
	}
	return ms;
}

template <typename C>
Row row()
{
	return {C::name, run<C>, {}};
}

double median(std::vector<double> xs)
{
	std::sort(xs.begin(), xs.end());
	return xs.size() % 2 ? xs[xs.size() / 2] : (xs[xs.size() / 2 - 1] + xs[xs.size() / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
	int rounds = 7;
	if (argc == 3 && strcmp(argv[1], "--rounds") == 0)
		rounds = atoi(argv[2]);
	else if (argc != 1)
		rounds = 0;
	if (rounds < 1) {
		fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
		return 2;
	}
	const Records records = make_records();
	std::vector<Row> rows = {row<ZulchashC>(), row<ZulchashCpp>(), row<Boost>(), row<Absl>(),
				 row<StdUnordered>(), row<Hlist>()};
	for (int k = 0; k < rounds; k++)
		for (Row &r : rows)
			r.ms.push_back(r.run(records));
	const double boost = *std::min_element(rows[2].ms.begin(), rows[2].ms.end());
	printf("%zu records, %zu distinct keys (the commonest %llu times), every counter sized for %zu "
	       "entries; best and median of %d runs, one process; all counts checked.\n\n",
	       kRecords, kDistinct, (unsigned long long)*std::max_element(records.counts.begin(), records.counts.end()),
	       kCapacity, rounds);
	printf("| counter | best ms | median ms | best / boost's |\n|---|---:|---:|---:|\n");
	for (const Row &r : rows) {
		const double best = *std::min_element(r.ms.begin(), r.ms.end());
		printf("| %s | %.1f | %.1f | %.2f |\n", r.name, best, median(r.ms), best / boost);
	}
	return 0;
}
