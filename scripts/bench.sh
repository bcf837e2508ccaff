#!/usr/bin/env bash
# Benchmarks zulchash against the C++ flat maps (absl, boost, tsl, ska,
# google::dense_hash_map, std::unordered_map) and the C tables (uthash,
# GHashTable, Judy, a kernel-style chained table), and writes
# build/bench/report/{report.md,ratios.png}.  Three builds take part, all at
# -O2 as users build: baseline x86-64 (the main one), -march=native and the
# kernel's scalar path (CHASH_NO_SIMD); the last two run the core maps only,
# in the same rounds.  (-O3 is built only for scripts/bench-count.sh.)
#   scripts/bench.sh             full run: 2^10, 2^16, 2^22 slots, 3 runs
#   scripts/bench.sh --quick     2^10 and 2^16 only, 5 runs (a few minutes)
#   scripts/bench.sh --publish   full run, then docs/benchmark.md's results and docs/benchmark.png
#   --rounds N                   runs of the whole benchmark (each cell is the median)
#   --from DIR                   report on the results-*.json of an earlier run instead
#   scripts/bench.sh --readers   read throughput with 1 to all-CPUs reader threads beside one
#                                writer, against the concurrent maps: writes
#                                build/bench/report/readers.md (about 2 minutes)
#   scripts/bench.sh --readers --quick   the same, fewer reader counts, shorter cells (under a minute)
#   scripts/bench.sh --count     counting 5 million records (bench/count_records.cpp), baseline
#                                and -march=native builds: writes build/bench/report/count-records.md
#                                (about a minute)
# The runs are pinned to one CPU with taskset: BENCH_CPU, or else the
# quietest CPU this process may use, by the idle time /proc/stat counts
# over one second (the lowest-numbered of the quietest).  On a shared
# machine the report states the noise it saw.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
for preset in bench bench-native bench-kernel; do
	cmake --preset "$preset" >/dev/null
	cmake --build --preset "$preset" >/dev/null
done

args=()
readers=""
count=""
rounds=()
while [ $# -gt 0 ]; do
	case "$1" in
	--readers) readers=1 ;;
	--count) count=1 ;;
	--quick) args+=(--quick) ;;
	--publish) args+=(--publish docs/benchmark.md docs/benchmark.png) ;;
	--rounds) args+=("$1" "$2"); rounds=("$1" "$2"); shift ;;
	--from) args+=("$1" "$2"); shift ;;
	*) echo "usage: $0 [--quick] [--publish] [--rounds N] [--from DIR] | --readers [--quick] | --count [--rounds N]" >&2; exit 2 ;;
	esac
	shift
done
# The reader benchmark places its own threads, one CPU each where it can.
if [ -n "$readers" ]; then
	exec python3 bench/report_readers.py build/bench/bench/zulchash_bench_readers build/bench/report "${args[@]}"
fi

quietest_cpu() {
	python3 - <<'PY'
import os, time
def idle():
    out = {}
    for line in open("/proc/stat"):
        f = line.split()
        if f[0].startswith("cpu") and f[0] != "cpu":
            t = list(map(int, f[1:]))
            out[int(f[0][3:])] = (t[3] + t[4], sum(t[:8]))
    return out
a = idle(); time.sleep(1); b = idle()
cpus = [c for c in sorted(os.sched_getaffinity(0)) if c in a and c in b]
share = {c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]) for c in cpus}
top = max(share.values())
print(min(c for c in cpus if share[c] >= top - 0.005))
PY
}
cpu="${BENCH_CPU:-$(quietest_cpu)}"
echo "pinned to CPU $cpu" >&2
if [ -n "$count" ]; then
	mkdir -p build/bench/report
	for build in "bench:-O2, baseline x86-64" "bench-native:-O2 -march=native"; do
		preset=${build%%:*}
		echo "### $preset (${build#*:})"
		echo
		taskset -c "$cpu" "build/$preset/bench/zulchash_count_records" "${rounds[@]}"
		echo
	done | tee build/bench/report/count-records.md
	exit 0
fi
exec taskset -c "$cpu" python3 bench/report.py build/bench/bench/zulchash_bench build/bench/report \
	--native build/bench-native/bench/zulchash_bench --kernel build/bench-kernel/bench/zulchash_bench "${args[@]}"
