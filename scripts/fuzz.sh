#!/usr/bin/env bash
# Runs the libFuzzer target (ASan + UBSan) for a bounded time per build of
# the key compare, starting from the committed corpus, and fails on any
# finding.  Builds, each kept slot-exact against the reference probe:
#   library-best   inline paths baseline x86-64 (scalar), the library's widest compare
#   AVX2           inline paths and library both compiled for AVX2
#   AVX-512        inline paths and library both compiled for AVX-512
#   kernel         the kernel's scalar path everywhere (ZULCHASH_NO_SIMD)
# Builds the CPU cannot run are skipped, and said so.  Each run keeps its
# findings in a directory of its own under build/<preset>/findings/, so that
# a finding saved by an earlier run does not fail the next one; a failing
# run names what failed, the reproducer and the full log.  Add the
# reproducer to fuzz/corpus/ with its fix.
#   scripts/fuzz.sh [SECONDS]      per build, default 60
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/install-deps.sh test
flags=$(grep -m1 '^flags' /proc/cpuinfo || true)
has() { [[ " $flags " == *" $1 "* ]]; }

# preset, ZULCHASH_SIMD for the library, CPU flag needed, label
variants=(
	"fuzz avx512 - library-best"
	"fuzz-avx2 avx2 avx2 AVX2"
	"fuzz-avx512 avx512 avx512f AVX-512"
	"fuzz-kernel scalar - kernel-scalar"
)
failed=0
for v in "${variants[@]}"; do
	read -r preset level needs label <<<"$v"
	if [ "$needs" != - ] && ! has "$needs"; then
		echo "fuzz [$label]: skipped, this CPU has no $needs"
		continue
	fi
	cmake --preset "$preset" >/dev/null
	cmake --build --preset "$preset" --target zulchash_fuzz >/dev/null
	work=build/$preset/work
	run=build/$preset/findings/$(date -u +%Y%m%dT%H%M%SZ)-$$
	log=$run/fuzz.log
	mkdir -p "$work" "$run"
	echo "fuzz [$label]: $seconds s"

	status=0
	# Full tables log a line each: ZULCHASH_LOG=off keeps them off stderr,
	# and the filter below keeps them out of the summary either way.
	ZULCHASH_LOG=off ZULCHASH_SIMD=$level build/$preset/fuzz/zulchash_fuzz \
		-max_total_time="$seconds" -print_final_stats=1 \
		-artifact_prefix="$run/" "$work" fuzz/corpus >"$log" 2>&1 || status=$?
	grep -v 'Hash table overflow$' "$log" | tail -n 12 || true

	findings=$(find "$run" -type f ! -name fuzz.log | sort)
	if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
		echo "fuzz [$label]: FAILED (the fuzzer's exit status: $status)" >&2
		grep -m 1 -E '^zulchash fuzz: op|ERROR: |runtime error:' "$log" | sed 's/^/fuzz: what failed: /' >&2 || true
		for f in $findings; do
			echo "fuzz: reproducer: $f (replay it: ZULCHASH_SIMD=$level build/$preset/fuzz/zulchash_fuzz $f)" >&2
		done
		[ -n "$findings" ] || echo "fuzz: no reproducer was written" >&2
		echo "fuzz: full log: $log" >&2
		failed=1
		continue
	fi
	rm -rf "$run"
done
# Table files of mutated header and block bytes, in the library-best build.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target zulchash_fuzz_file >/dev/null
run=build/fuzz/findings-file/$(date -u +%Y%m%dT%H%M%SZ)-$$
mkdir -p build/fuzz/work-file "$run"
echo "fuzz [table files]: $seconds s"
status=0
build/fuzz/fuzz/zulchash_fuzz_file -max_total_time="$seconds" -print_final_stats=1 \
	-artifact_prefix="$run/" build/fuzz/work-file >"$run/fuzz.log" 2>&1 || status=$?
tail -n 4 "$run/fuzz.log" || true
findings=$(find "$run" -type f ! -name fuzz.log | sort)
if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
	echo "fuzz [table files]: FAILED (the fuzzer's exit status: $status)" >&2
	grep -m 1 -E '^zulchash fuzz:|ERROR: |runtime error:' "$run/fuzz.log" | sed 's/^/fuzz: what failed: /' >&2 || true
	for f in $findings; do echo "fuzz: reproducer: $f" >&2; done
	echo "fuzz: full log: $run/fuzz.log" >&2
	failed=1
else
	rm -rf "$run"
fi

[ "$failed" -eq 0 ] || exit 1
echo "fuzz: no findings in $seconds s per build"
