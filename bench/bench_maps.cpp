// zulchash against the hash maps a user would otherwise pick: the C++ flat
// maps (and std::unordered_map), and the C tables of c_peers.h (uthash,
// GLib's GHashTable, Judy, a kernel-style chained table).
//
// Workloads, each at capacity 2^bits for bits 10, 16, 22 and at loads 0.5,
// 0.75 and 0.9, for 8-byte keys with 8-byte values ("map") and 4-byte keys
// without values ("set"):
//   insert  fill an empty, reserved table
//   hit     look up present keys in random order
//   miss    look up absent keys
//   churn   remove a present key, insert a new one (constant load)
// zulchash runs twice: through the C++ interface ("zulchash", which settles
// home-slot calls inline) and through the C functions ("zulchash-c").  Plus
// zulchash's batched lookups with find_many() (hit-batched, shown beside
// the single lookups, not counted against the peers), a baseline of
// independent random 8-byte reads from an array as large as the map's
// table, the memory system's share of a hit in zulchash's block
// (floor-loop's hit-reads: the loads a hit needs at random home slots,
// nothing else), and the floor of zulchash's layout (floor.h: bare probes
// over a zulchash block, hit, miss and insert only, not ranked either).
// Every lookup uses what it finds: a map's hit adds the value found to a
// sum that is checked against the values inserted.  Keys are random, made
// before timing, the same for every map.  Every result carries
// items_per_second (one item = one operation; a churn item is a removal
// plus an insert).
//
// Every cell runs a fixed number of operations (see ops_per_cell; no calibration runs, so
// each table is filled once): hit, miss and churn of one map share the
// filled table, churn last.  Repeat whole runs to see the noise
// (bench/report.py does).
//
//   bench_maps [--quick] [google benchmark flags]
//   --quick: bits 10 and 16 only, fewer operations per cell
//   --core: zulchash, the floors and the peers that are ever the best
//           (for the builds that are compared with the main one)
//   --memory: print bytes per slot of every map and exit
//   --stats: print zulchash's probe statistics and exit
#include "maps.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace bench {
namespace {

struct Keys {
	std::vector<uint64_t> present;  // the entries, in insertion order
	std::vector<uint64_t> shuffled; // the same, in lookup order
	std::vector<uint64_t> shuffled_value; // the value stored with each
	std::vector<uint64_t> absent;   // keys never inserted
	std::vector<uint64_t> fresh;    // churn: inserted after a removal
};

// The value stored with the i-th insertion (floor.h).
inline uint64_t value_of(size_t i)
{
	return floor_value_of(i);
}

// Distinct random keys of the given width, avoiding dense_hash_map's two
// reserved keys; cached per workload shape.
const Keys &keys_for(int bits, double load, bool wide)
{
	static std::map<std::tuple<int, double, bool>, std::unique_ptr<Keys>> cache;
	auto &slot = cache[{bits, load, wide}];
	if (slot)
		return *slot;
	slot = std::make_unique<Keys>();
	const size_t n = size_t(load * double(size_t(1) << bits));
	std::mt19937_64 rng(bits * 1000 + int(load * 100) + wide);
	std::vector<uint64_t> all;
	const size_t want = 3 * n + 1024;
	all.reserve(want + want / 8);
	while (all.size() < want + want / 16) {
		uint64_t k = wide ? rng() : uint32_t(rng());
		if (k != kEmptyKey && k != kDeletedKey && uint32_t(k) != uint32_t(kEmptyKey) &&
		    uint32_t(k) != uint32_t(kDeletedKey))
			all.push_back(k);
	}
	std::sort(all.begin(), all.end());
	all.erase(std::unique(all.begin(), all.end()), all.end());
	std::shuffle(all.begin(), all.end(), rng);
	all.resize(want);
	slot->present.assign(all.begin(), all.begin() + n);
	slot->absent.assign(all.begin() + n, all.begin() + n + 1024 + n);
	slot->fresh.assign(all.begin() + 2 * n + 1024, all.end());
	std::vector<size_t> order(n);
	for (size_t i = 0; i < n; i++)
		order[i] = i;
	std::shuffle(order.begin(), order.end(), rng);
	for (size_t i : order) {
		slot->shuffled.push_back(slot->present[i]);
		slot->shuffled_value.push_back(value_of(i));
	}
	return *slot;
}

enum class Op { insert, hit, miss, churn, hit_batched, hit_reads };

constexpr double kLoads[] = {0.5, 0.75, 0.9};

// The filled table of the last lookup cell, kept for the next cells of the
// same map and workload (hit, miss, churn): one slot, so at most one filled
// table waits at a time.
struct Filled {
	std::shared_ptr<void> table;
	const void *type = nullptr;
	int bits = 0;
	double load = 0;
	size_t churn_cursor = 0;
};
Filled filled;

template <typename Table>
const void *type_id()
{
	static const char id = 0;
	return &id;
}

template <typename Table, typename Key>
Table &filled_table(int bits, double load, const Keys &keys)
{
	if (filled.type != type_id<Table>() || filled.bits != bits || filled.load != load) {
		filled.table.reset();
		auto t = std::make_shared<Table>(uint8_t(bits), keys.present.size());
		fill_table<Key>(*t, keys.present.data(), keys.present.size());
		filled = {t, type_id<Table>(), bits, load, 0};
	}
	return *static_cast<Table *>(filled.table.get());
}

constexpr size_t kBatch = 256; // operations per timed step

template <typename Table, typename Key>
void run(benchmark::State &state, int bits, double load, Op op)
{
	const Keys &keys = keys_for(bits, load, sizeof(Key) == 8);
	const size_t n = keys.present.size();
	int64_t items = 0;

	if (op == Op::insert) {
		filled.table.reset();
		filled.type = nullptr;
		for (auto _ : state) {
			Table table(uint8_t(bits), n);
			const auto start = std::chrono::steady_clock::now();
			fill_table<Key>(table, keys.present.data(), n);
			state.SetIterationTime(
				std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
			benchmark::ClobberMemory();
			items += n;
		}
		state.SetItemsProcessed(items);
		return;
	}

	Table &table = filled_table<Table, Key>(bits, load, keys);
	const std::vector<uint64_t> &probe = op == Op::miss ? keys.absent : keys.shuffled;
	// Churn cycles through present, then fresh keys: the live set is always
	// the n keys before the cursor.
	std::vector<uint64_t> ring;
	if (op == Op::churn) {
		ring = keys.present;
		ring.insert(ring.end(), keys.fresh.begin(), keys.fresh.end());
	}
	size_t cursor = op == Op::churn ? filled.churn_cursor : 0, found = 0;
	uint64_t sum = 0;
	for (auto _ : state) {
		const auto start = std::chrono::steady_clock::now();
		if constexpr (std::is_same_v<Table, ZulchashCppTable<Key, sizeof(Key) == 4>>) {
			if (op == Op::hit_batched) {
				if (cursor + kBatch > probe.size())
					cursor = 0;
				found += table.find_batch(&probe[cursor], kBatch, sum);
				cursor += kBatch;
			}
		}
		if constexpr (has_lookups<Table>::value) {
			if (op == Op::hit_reads)
				found += table.reads(probe.data(), probe.size(), cursor, kBatch, sum);
		}
		if (op == Op::hit_batched || op == Op::hit_reads) {
		} else if (op == Op::churn) {
			for (size_t b = 0; b < kBatch; b++) {
				const size_t r = ring.size();
				table.erase(Key(ring[cursor % r]));
				table.insert(Key(ring[(cursor + n) % r]), value_of(cursor));
				cursor++;
			}
		} else {
			found += lookups_in<Key>(table, probe.data(), probe.size(), cursor, kBatch, sum);
		}
		state.SetIterationTime(
			std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
		items += kBatch;
	}
	if (op == Op::churn)
		filled.churn_cursor = cursor;
	// Every map must answer alike: all hits found, no miss.
	if ((op == Op::hit || op == Op::hit_batched) && found != size_t(items))
		state.SkipWithError("a present key was not found");
	if (op == Op::miss && found != 0)
		state.SkipWithError("an absent key was found");
	// ... and a map's hits their values: the sum of the values of the keys
	// looked up, in the order the cursor took them.
	if (sizeof(Key) == 8 && (op == Op::hit || op == Op::hit_batched)) {
		uint64_t want = 0;
		for (size_t c = 0, done = 0; done < size_t(items); done += kBatch) {
			if (op == Op::hit_batched && c + kBatch > probe.size())
				c = 0;
			for (size_t b = 0; b < kBatch; b++, c = c + 1 == probe.size() ? 0 : c + 1)
				want += keys.shuffled_value[c];
		}
		if (sum != want)
			state.SkipWithError("a value found is not the one inserted");
	}
	benchmark::DoNotOptimize(found);
	benchmark::DoNotOptimize(sum);
	state.SetItemsProcessed(items);
}

// Independent random 8-byte reads from an array of the table's size.
void random_reads(benchmark::State &state, size_t bytes)
{
	std::vector<uint64_t> array(std::max<size_t>(bytes / 8, 1), 1);
	std::mt19937_64 rng(7);
	std::vector<uint32_t> index(1 << 20);
	for (uint32_t &i : index)
		i = uint32_t(rng() % array.size());
	uint64_t sum = 0;
	size_t cursor = 0;
	int64_t items = 0;
	for (auto _ : state) {
		const auto start = std::chrono::steady_clock::now();
		for (size_t b = 0; b < kBatch; b++) {
			sum += array[index[cursor]];
			cursor = (cursor + 1) & (index.size() - 1);
		}
		state.SetIterationTime(
			std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
		items += kBatch;
	}
	benchmark::DoNotOptimize(sum);
	state.SetItemsProcessed(items);
}

const char *op_name(Op op)
{
	switch (op) {
	case Op::insert: return "insert";
	case Op::hit: return "hit";
	case Op::miss: return "miss";
	case Op::hit_batched: return "hit-batched";
	case Op::hit_reads: return "hit-reads";
	default: return "churn";
	}
}

// Operations per cell: 2^19 in a quick run, 2^20 in a full one, but 2^19
// for the 2^22-slot tables, whose operations are slow enough; an insert
// cell fills as many tables as make up that many insertions, at least
// three: one fill of a large table depends on how fast the kernel hands
// out its fresh pages, which varies from one fill to the next.
bool quick_run;

size_t ops_per_cell(int bits)
{
	return quick_run || bits >= 22 ? size_t(1) << 19 : size_t(1) << 20;
}

benchmark::IterationCount iterations(int bits, double load, Op op)
{
	if (op == Op::insert)
		return std::max<benchmark::IterationCount>(
			3, benchmark::IterationCount(ops_per_cell(bits) / size_t(load * double(size_t(1) << bits))));
	return benchmark::IterationCount(ops_per_cell(bits) / kBatch);
}

template <typename M, bool IsSet>
void register_one(int bits, double load, Op op)
{
	char name[160];
	snprintf(name, sizeof(name), "%s/%s/%d/%.2f/%s", M::name, IsSet ? "set" : "map", bits, load,
		 op_name(op));
	benchmark::RegisterBenchmark(name, [=](benchmark::State &s) {
		if constexpr (IsSet)
			run<typename M::Set, uint32_t>(s, bits, load, op);
		else
			run<typename M::Map, uint64_t>(s, bits, load, op);
	})->UseManualTime()->Iterations(iterations(bits, load, op));
}

// Every workload of one map at one size, load and shape, in the order
// that lets hit, miss and churn share one filled table.
template <typename M, bool IsSet>
void register_cells(int bits, double load)
{
	for (Op op : {Op::insert, Op::hit, Op::hit_batched, Op::miss, Op::churn})
		if (op != Op::hit_batched || std::is_same_v<M, ZulchashMaps>)
			register_one<M, IsSet>(bits, load, op);
}

// The layout's floors (floor.h) have no churn.  Every probe that this
// build and this CPU can run: the scalar ones always, the vector ones
// unless the build asks for the kernel's scalar path (CHASH_NO_SIMD),
// where the floor is held to the kind of code the kernel runs.  The
// floor-loop block also times the memory system's share of a hit.
template <bool IsSet>
void register_floors(int bits, double load)
{
	for (Op op : {Op::insert, Op::hit, Op::hit_reads, Op::miss})
		register_one<FloorMaps<FloorKind::loop>, IsSet>(bits, load, op);
	for (Op op : {Op::insert, Op::hit, Op::miss}) {
		register_one<FloorMaps<FloorKind::word>, IsSet>(bits, load, op);
#ifdef FLOOR_HAVE_SSE2
		register_one<FloorMaps<FloorKind::sse2>, IsSet>(bits, load, op);
		register_one<FloorMaps<FloorKind::home>, IsSet>(bits, load, op);
		if (floor_avx2_supported()) {
			register_one<FloorMaps<FloorKind::avx2>, IsSet>(bits, load, op);
			register_one<FloorCall, IsSet>(bits, load, op);
		}
		if (floor_avx512_supported())
			register_one<FloorMaps<FloorKind::avx512>, IsSet>(bits, load, op);
#endif
	}
}

// The maps one after the other for each shape: the cells compared with
// each other run within a second or so, which keeps the ratios steadier
// than the times on a shared machine.
template <typename... M>
void register_all(int bits, double load)
{
	(register_cells<M, false>(bits, load), ...);
	register_floors<false>(bits, load);
	(register_cells<M, true>(bits, load), ...);
	register_floors<true>(bits, load);
}

template <typename T, typename = void>
struct counts_malloc : std::false_type {};
template <typename T>
struct counts_malloc<T, std::void_t<decltype(T::counts_malloc)>> : std::true_type {};
template <typename T, typename = void>
struct counts_itself : std::false_type {};
template <typename T>
struct counts_itself<T, std::void_t<decltype(std::declval<const T &>().bytes())>> : std::true_type {};

// Bytes a map allocates for the workload at the given load: per slot of
// its own (bucket_count(); for the chained tables and the node-based
// std::unordered_map a bucket; Judy and GHashTable, which show no slot
// count, per 2^bits, the workload's capacity, printed as 0 slots) and per
// entry stored.  The count comes from the map's allocator, malloc's own
// statistics (GHashTable) or the map's report of itself (Judy).
template <typename Table, typename Key>
void print_memory_of(const char *name, const char *shape, int bits, double load)
{
	const size_t n = size_t(load * double(size_t(1) << bits));
	const Keys &keys = keys_for(bits, load, sizeof(Key) == 8);
	allocated_bytes = 0;
	const size_t malloc_before = malloc_in_use();
	Table t(uint8_t(bits), n);
	fill_table<Key>(t, keys.present.data(), n);
	size_t bytes = allocated_bytes;
	if constexpr (counts_malloc<Table>::value)
		bytes = malloc_in_use() - malloc_before;
	if constexpr (counts_itself<Table>::value)
		bytes = t.bytes();
	const size_t slots = t.slots() ? t.slots() : size_t(1) << bits;
	// Every map must answer alike (checked after counting its bytes).
	uint64_t sum = 0;
	for (size_t i = 0; i < n; i++)
		if (!t.find(Key(keys.present[i]), sum) || t.find(Key(keys.absent[i]), sum)) {
			fprintf(stderr, "%s (%s) answers wrongly\n", name, shape);
			abort();
		}
	printf("memory\t%s\t%s\t%d\t%.2f\t%zu\t%.3f\t%.3f\n", name, shape, bits, load, t.slots(),
	       double(bytes) / double(slots), double(bytes) / double(n));
}

template <typename M>
void print_memory(int bits, double load)
{
	print_memory_of<typename M::Map, uint64_t>(M::name, "map", bits, load);
	print_memory_of<typename M::Set, uint32_t>(M::name, "set", bits, load);
}

template <typename... M>
void print_memory_all(int bits, double load)
{
	(print_memory<M>(bits, load), ...);
}

// Probe statistics of a zulchash map at a load, fresh and after churn:
// tombstones, mean displacement of live entries from their home slots,
// and the mean walk of an unsuccessful search (slots up to the first
// empty one).  These explain the timings in slots and cache lines.
void print_probe_stats(int bits, double load)
{
	const Keys &keys = keys_for(bits, load, true);
	const size_t n = keys.present.size();
	ZulchashTable<uint64_t, false> z(uint8_t(bits), n);
	const chash_table &t = z.t;
	for (size_t i = 0; i < n; i++)
		z.insert(keys.present[i], i);
	std::vector<uint64_t> ring = keys.present;
	ring.insert(ring.end(), keys.fresh.begin(), keys.fresh.end());
	auto bit = [&](const uint64_t *map, uint64_t s) { return (map[s / 64] >> (s % 64)) & 1; };
	for (const char *when : {"fresh", "after churn"}) {
		if (when[0] == 'a')
			for (size_t c = 0; c < 4 * n; c++) {
				z.erase(ring[c % ring.size()]);
				z.insert(ring[(c + n) % ring.size()], c);
			}
		const uint64_t slots = uint64_t(1) << bits;
		double tomb = 0, disp = 0, walk = 0;
		for (uint64_t s = 0; s < slots; s++) {
			tomb += bit(t.occupied_map, s) && !bit(t.valid_map, s);
			if (bit(t.valid_map, s))
				disp += (s - chash_table_hash(&t, t.keys.u64[s])) & t.size_mask;
			uint64_t w = 0;
			while (w < slots && bit(t.occupied_map, (s + w) & t.size_mask))
				w++;
			walk += double(w + 1);
		}
		printf("probe\t%d\t%.2f\t%s\ttombstones %.1f%%\tmean displacement %.2f slots\t"
		       "unsuccessful walk %.1f slots\n", bits, load, when, 100 * tomb / double(slots),
		       disp / double(n), walk / double(slots));
	}
}

#define BENCH_MAPS ZulchashMaps, ZulchashC, Absl, Boost, Robin, Ska, GoogleDense, StdUnordered, \
	KernelHlist, Uthash, Glib, Judy
// The builds compared with the main one: zulchash, the peers that are
// ever the best of either ranking, and the kernel-style table.
#define BENCH_CORE_MAPS ZulchashMaps, ZulchashC, Absl, Boost, Robin, Ska, GoogleDense, KernelHlist

} // namespace
} // namespace bench

int main(int argc, char **argv)
{
	using namespace bench;
	bool quick = false, memory = false, stats = false, core = false;
	std::vector<char *> args;
	for (int i = 0; i < argc; i++) {
		if (strcmp(argv[i], "--quick") == 0)
			quick = true;
		else if (strcmp(argv[i], "--memory") == 0)
			memory = true;
		else if (strcmp(argv[i], "--stats") == 0)
			stats = true;
		else if (strcmp(argv[i], "--core") == 0)
			core = true;
		else
			args.push_back(argv[i]);
	}
	const std::vector<int> sizes = quick ? std::vector<int>{10, 16} : std::vector<int>{10, 16, 22};

	if (stats) {
		for (int bits : {10, 16})
			for (double load : kLoads)
				print_probe_stats(bits, load);
		return 0;
	}
	if (memory) {
		// All maps reserved for the same entries.
		printf("memory\tmap\tshape\tbits\tload\tslots\tbytes/slot\tbytes/entry\n");
		for (int bits : sizes)
			for (double load : kLoads)
				print_memory_all<BENCH_MAPS>(bits, load);
		return 0;
	}
	quick_run = quick;
	for (int bits : sizes) {
		for (double load : kLoads) {
			if (core)
				register_all<BENCH_CORE_MAPS>(bits, load);
			else
				register_all<BENCH_MAPS>(bits, load);
		}
		for (size_t bytes : {size_t(16) << bits, size_t(4) << bits}) {
			char name[64];
			snprintf(name, sizeof(name), "baseline/random-read/%d/%zu", bits, bytes);
			benchmark::RegisterBenchmark(name, [=](benchmark::State &s) {
				random_reads(s, bytes);
			})->UseManualTime()->Iterations(benchmark::IterationCount(ops_per_cell(bits) / kBatch));
		}
	}
	int n = int(args.size());
	benchmark::Initialize(&n, args.data());
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
