#!/usr/bin/env bash
# Runs the libFuzzer target (ASan + UBSan) for a bounded time per build of
# the key compare, starting from the committed corpus, and fails on any
# finding.  Builds, each kept slot-exact against the reference probe:
#   library-best     inline paths baseline x86-64 (scalar), the library's widest compare
#   AVX2             inline paths and library both compiled for AVX2
#   AVX-512          inline paths and library both compiled for AVX-512
#   kernel           the kernel's scalar path everywhere (ZULCHASH_NO_SIMD)
# Builds the CPU cannot run are skipped, and said so.  A finding is written
# to build/<preset>/findings/; add it to fuzz/corpus/ with its fix.
#   scripts/fuzz.sh [SECONDS]      per build, default 60
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/install-deps.sh test
jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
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
	findings=build/$preset/findings
	mkdir -p "$work" "$findings"
	echo "fuzz [$label]: $seconds s"
	# Full tables log a line each; only the fuzzer's own report is kept.
	set +e
	ZULCHASH_SIMD=$level build/$preset/fuzz/zulchash_fuzz -max_total_time="$seconds" \
		-print_final_stats=1 -artifact_prefix="$findings/" "$work" fuzz/corpus 2>&1 \
		| grep -v '^<3>Hash table overflow$' | tail -n 12
	status=${PIPESTATUS[0]}
	set -e
	if [ "$status" -ne 0 ] || ls "$findings" | grep -q .; then
		echo "fuzz [$label]: FAILED; findings in $findings" >&2
		failed=1
	fi
done
[ "$failed" -eq 0 ] || exit 1
echo "fuzz: no findings in $seconds s per build"
