#!/usr/bin/env bash
# Benchmarks zulchash against absl, boost, tsl, ska, google::dense_hash_map
# and std::unordered_map, and writes build/bench/report/{report.md,ratios.png}.
#   scripts/bench.sh           full run: capacities 2^10, 2^16, 2^22 (a few minutes)
#   scripts/bench.sh --quick   2^10 and 2^16 only, about a minute
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
cmake --preset bench >/dev/null
cmake --build --preset bench >/dev/null
python3 bench/report.py build/bench/bench/zulchash_bench build/bench/report "$@"
