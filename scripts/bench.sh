#!/usr/bin/env bash
# Benchmarks zulchash against the C++ flat maps (absl, boost, tsl, ska,
# google::dense_hash_map, std::unordered_map) and the C tables (uthash,
# GHashTable, Judy, a kernel-style chained table), and writes
# build/bench/report/{report.md,ratios.png}.
#   scripts/bench.sh             full run: 2^10, 2^16, 2^22 slots, 3 runs (9 to 16 minutes)
#   scripts/bench.sh --quick     2^10 and 2^16 only, 5 runs (about a minute)
#   scripts/bench.sh --publish   full run, then docs/benchmark.md's results and docs/benchmark.png
#   --rounds N                   runs of the whole benchmark (each cell is the median)
#   --from DIR                   report on the results-*.json of an earlier run instead
#   scripts/bench.sh --readers   read throughput with 1 to all-CPUs reader threads beside one
#                                writer, against the concurrent maps: writes
#                                build/bench/report/readers.md (about 2 minutes)
#   scripts/bench.sh --readers --quick   the same, fewer reader counts, shorter cells (under a minute)
# The runs are pinned to one CPU (BENCH_CPU, default the last one) with
# taskset; on a shared machine the report states the noise it saw.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null

args=()
readers=""
while [ $# -gt 0 ]; do
	case "$1" in
	--readers) readers=1 ;;
	--quick) args+=(--quick) ;;
	--publish) args+=(--publish docs/benchmark.md docs/benchmark.png) ;;
	--rounds|--from) args+=("$1" "$2"); shift ;;
	*) echo "usage: $0 [--quick] [--publish] [--rounds N] [--from DIR] | --readers [--quick]" >&2; exit 2 ;;
	esac
	shift
done
# The reader benchmark places its own threads, one CPU each where it can.
if [ -n "$readers" ]; then
	exec python3 bench/report_readers.py build/bench/bench/zulchash_bench_readers build/bench/report "${args[@]}"
fi
cpu="${BENCH_CPU:-$(($(nproc) - 1))}"
exec taskset -c "$cpu" python3 bench/report.py build/bench/bench/zulchash_bench build/bench/report "${args[@]}"
