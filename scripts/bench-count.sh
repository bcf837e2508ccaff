#!/usr/bin/env bash
# Instructions per lookup (callgrind) of the layout's floors and of zulchash
# (C++ interface and C functions), hits and misses, map and set, in a
# 2^16-slot table at load 0.75 (bench/floor_count.cpp), from the bench
# preset's build.  Prints one table row per probe: instructions / mispredicted
# branches (callgrind's branch simulator, conditional and indirect) per lookup.
#   scripts/bench-count.sh [BUILD_DIR]   default build/bench (configured by scripts/bench.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/bench}"
if [ "$dir" = build/bench ]; then
	cmake --preset bench >/dev/null
	cmake --build --preset bench --target zulchash_floor_count >/dev/null
fi
bin="$dir/bench/zulchash_floor_count"
probes=(floor-loop floor-word floor-sse2 floor-avx2 zulchash zulchash-c)
echo "| probe | map hit | map miss | set hit | set miss |"
echo "|---|---:|---:|---:|---:|"
for p in "${probes[@]}"; do
	row="| $p |"
	for shape in map set; do
		for op in hit miss; do
			out=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null --branch-sim=yes --collect-atstart=no \
				--toggle-collect=bench_counted "$bin" "$p" "$op" "$shape" 2>&1)
			ev=$(sed -n 's/.*Collected : \([0-9 ]*\).*/\1/p' <<<"$out")
			n=$(sed -n 's/^lookups \([0-9]*\) .*/\1/p' <<<"$out")
			row+=" $(python3 -c "ir, bc, bcm, bi, bim = map(int, '$ev'.split()); print(f'{ir / $n:.1f} / {(bcm + bim) / $n:.2f}')") |"
		done
	done
	echo "$row"
done
