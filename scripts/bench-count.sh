#!/usr/bin/env bash
# Instructions and mispredicted branches per operation (callgrind and its
# branch simulator: conditional and indirect), hits, misses and inserts
# (filling an empty table), map (8-byte keys and values) and set (4-byte
# keys), in a 2^16-slot table at load 0.75 (bench/floor_count.cpp): the
# benchmark's loops around no table ("loop"), the layout's floors and floor-call, zulchash's C++ interface (lookups on a table and on a
# const one, the lookups that tidy, insert_or_assign / insert), its C functions (__chash_table_copy_out,
# __chash_table_copy_in), boost::unordered_flat_map/set and
# absl::flat_hash_map/set.  One markdown table per build as counted, one
# net of the loop (each cell less the loop's count in the same cell: what
# the operation itself costs), then the goals'
# figures: a C++ hit in at most 50 instructions (as counted and net), a
# miss at most 1.5 times the mispredicts of floor-avx2 (the floor:
# branch-free over the run).  Six counts at a time: the machine is shared.
#   scripts/bench-count.sh              the bench (-O2) and bench-o3 (-O3) presets, both baseline x86-64
#   scripts/bench-count.sh DIR...       builds already made (each DIR/bench/zulchash_floor_count)
set -euo pipefail
cd "$(dirname "$0")/.."
dirs=("$@")
if [ ${#dirs[@]} -eq 0 ]; then
	for preset in bench bench-o3; do
		cmake --preset "$preset" >/dev/null
		cmake --build --preset "$preset" --target zulchash_floor_count >/dev/null
		dirs+=("build/$preset")
	done
fi
probes="loop floor-loop floor-word floor-sse2 floor-avx2 floor-home floor-call zulchash zulchash-const zulchash-tidy zulchash-c boost absl"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# One count: "probe op shape instructions mispredicts operations".
count() {
	local bin=$1 p=$2 op=$3 shape=$4 log ev n
	log=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null --branch-sim=yes --collect-atstart=no \
		--toggle-collect=bench_counted "$bin" "$p" "$op" "$shape" 2>&1) || {
		# A probe this build or CPU lacks (an older build, no AVX2) is a blank cell.
		grep -q '^no probe ' <<<"$log" && return 0
		echo "$p $op $shape failed:" >&2
		echo "$log" >&2
		return 1
	}
	ev=$(sed -n 's/.*Collected : \([0-9 ]*\).*/\1/p' <<<"$log")
	n=$(sed -n 's/^ops \([0-9]*\) .*/\1/p' <<<"$log")
	read -r ir _ bcm _ bim <<<"$ev"
	echo "$p $op $shape $ir $((bcm + bim)) $n"
}
export -f count

for dir in "${dirs[@]}"; do
	bin="$dir/bench/zulchash_floor_count"
	for p in $probes; do
		for op in hit miss insert; do
			case "$p/$op" in zulchash-const/insert | zulchash-tidy/insert) continue ;; esac
			echo "$bin $p $op map"
			echo "$bin $p $op set"
		done
	done | xargs -P "$(( $(nproc) < 6 ? $(nproc) : 6 ))" -L 1 bash -c 'count "$@"' _ >"$out/$(basename "$dir").txt"
done

python3 - "$out" "$probes" "${dirs[@]}" <<'PY'
import pathlib, re, sys
out, probes, dirs = pathlib.Path(sys.argv[1]), sys.argv[2].split(), sys.argv[3:]
cols = [(s, o) for s in ("map", "set") for o in ("hit", "miss", "insert")]
for d in dirs:
    cache = pathlib.Path(d, "CMakeCache.txt").read_text()
    kind = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", cache, re.M).group(1)
    flags = re.search(rf"^CMAKE_CXX_FLAGS_{kind.upper()}:\w+=(.*)$", cache, re.M).group(1)
    extra = re.search(r"^CMAKE_CXX_FLAGS:\w+=(.*)$", cache, re.M).group(1)
    c = {}
    for line in (out / f"{pathlib.Path(d).name}.txt").read_text().split("\n"):
        if line:
            p, op, shape, ir, misp, n = line.split()
            c[(p, shape, op)] = (int(ir) / int(n), int(misp) / int(n))
    print(f"### {d}: {kind} ({' '.join(x for x in (flags, extra) if x)}, baseline x86-64)\n")
    print("Instructions / simulated mispredicts per operation; 2^16 slots, load 0.75.\n")
    print("| probe | " + " | ".join(f"{s} {o}" for s, o in cols) + " |")
    print("|---|" + "---:|" * len(cols))
    for p in probes:
        print(f"| {p} | " + " | ".join(f"{c[(p, s, o)][0]:.1f} / {c[(p, s, o)][1]:.2f}" if (p, s, o) in c else "—"
                                       for s, o in cols) + " |")
    print("\nNet of the loop (instructions per operation less the loop's own, as counted in the same cell):\n")
    print("| probe | " + " | ".join(f"{s} {o}" for s, o in cols) + " |")
    print("|---|" + "---:|" * len(cols))
    for p in probes[1:]:
        print(f"| {p} | " + " | ".join(f"{c[(p, s, o)][0] - c[('loop', s, o)][0]:.1f}"
                                       if (p, s, o) in c and ("loop", s, o) in c else "—"
                                       for s, o in cols) + " |")
    print("\nOver floor-avx2 (instructions / mispredicts):\n")
    print("| probe | " + " | ".join(f"{s} {o}" for s, o in cols) + " |")
    print("|---|" + "---:|" * len(cols))
    for p in ("zulchash", "zulchash-const", "zulchash-tidy", "zulchash-c", "boost", "absl"):
        cells = []
        for s, o in cols:
            if (p, s, o) not in c:
                cells.append("—")
                continue
            (ir, m), (fir, fm) = c[(p, s, o)], c[("floor-avx2", s, o)]
            cells.append(f"{ir / fir:.2f} / " + (f"{m / fm:.2f}" if fm else f"{m:.2f} vs 0"))
        print(f"| {p} | " + " | ".join(cells) + " |")
    print("\nGoals:\n")
    for p in ("zulchash", "zulchash-const"):
        hits = [c[(p, s, "hit")][0] for s in ("map", "set")]
        line = (f"- {p} hit at most 50 instructions: map {hits[0]:.1f}, set {hits[1]:.1f}: "
                + ("met" if max(hits) <= 50 else "not met"))
        if all(("loop", s, "hit") in c for s in ("map", "set")):
            net = [c[(p, s, "hit")][0] - c[("loop", s, "hit")][0] for s in ("map", "set")]
            line += (f"; net of the loop map {net[0]:.1f}, set {net[1]:.1f}: "
                     + ("met" if max(net) <= 50 else "not met"))
        print(line)
    for p in ("zulchash", "zulchash-const", "zulchash-c"):
        rs = [c[(p, s, "miss")][1] / c[("floor-avx2", s, "miss")][1] for s in ("map", "set")]
        print(f"- {p} miss at most 1.5x floor-avx2's mispredicts: map {rs[0]:.2f}x, set {rs[1]:.2f}x: "
              + ("met" if max(rs) <= 1.5 else "not met"))
    print()
PY
