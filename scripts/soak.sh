#!/usr/bin/env bash
# 10^8 operations of mixed churn on a 2^20-slot table at 75% load, checked
# against a model.  Takes a few minutes.   scripts/soak.sh [OPERATIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake --preset release >/dev/null
cmake --build --preset release --target zulchash_soak >/dev/null
build/release/tests/zulchash_soak "$@"
