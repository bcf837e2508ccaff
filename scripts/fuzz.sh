#!/usr/bin/env bash
# Runs the libFuzzer target (ASan + UBSan) for a bounded time, starting from
# the committed corpus, and fails on any finding.  A finding is written to
# build/fuzz/findings/; add it to fuzz/corpus/ with its fix.
#   scripts/fuzz.sh [SECONDS]      default 180
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
scripts/install-deps.sh test
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target zulchash_fuzz >/dev/null
work=build/fuzz/work
findings=build/fuzz/findings
mkdir -p "$work" "$findings"
jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
# Full tables log a line each; only the fuzzer's own report is kept.
build/fuzz/fuzz/zulchash_fuzz -max_total_time="$seconds" -print_final_stats=1 \
	-artifact_prefix="$findings/" "$work" fuzz/corpus 2>&1 \
	| grep -v '^zulchash: error: Hash table overflow$' | tail -n 12
status=${PIPESTATUS[0]}
if [ "$status" -ne 0 ] || ls "$findings" | grep -q .; then
	echo "fuzz: FAILED; findings in $findings" >&2
	exit 1
fi
echo "fuzz: no findings in $seconds s"
