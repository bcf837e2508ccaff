#!/usr/bin/env bash
# Builds the library and runs the main example on a demonstration stream.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake --preset release >/dev/null
cmake --build --preset release --target recent_events
build/release/examples/recent_events --demo "$@"
