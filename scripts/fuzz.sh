#!/usr/bin/env bash
# Runs the libFuzzer target (ASan + UBSan) for a bounded time, starting from
# the committed corpus, and fails on any finding.  Each run keeps its
# findings in a directory of its own under build/fuzz/findings/, so that a
# finding saved by an earlier run does not fail the next one; a failing run
# names what failed, the reproducer and the full log.  Add the reproducer to
# fuzz/corpus/ with its fix.
#   scripts/fuzz.sh [SECONDS]      default 180
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
scripts/install-deps.sh test
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target zulchash_fuzz >/dev/null
work=build/fuzz/work
run=build/fuzz/findings/$(date -u +%Y%m%dT%H%M%SZ)-$$
log=$run/fuzz.log
mkdir -p "$work" "$run"

status=0
# Full tables log a line each: ZULCHASH_LOG=off keeps them off stderr, and
# the filter below keeps them out of the summary either way.
ZULCHASH_LOG=off build/fuzz/fuzz/zulchash_fuzz -max_total_time="$seconds" -print_final_stats=1 \
	-artifact_prefix="$run/" "$work" fuzz/corpus >"$log" 2>&1 || status=$?
grep -v 'Hash table overflow$' "$log" | tail -n 12 || true

findings=$(find "$run" -type f ! -name fuzz.log | sort)
if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
	echo "fuzz: FAILED (the fuzzer's exit status: $status)" >&2
	grep -m 1 -E '^zulchash fuzz: op|ERROR: |runtime error:' "$log" | sed 's/^/fuzz: what failed: /' >&2 || true
	for f in $findings; do
		echo "fuzz: reproducer: $f (replay it: build/fuzz/fuzz/zulchash_fuzz $f)" >&2
	done
	[ -n "$findings" ] || echo "fuzz: no reproducer was written" >&2
	echo "fuzz: full log: $log" >&2
	exit 1
fi
rm -rf "$run"
echo "fuzz: no findings in $seconds s"
