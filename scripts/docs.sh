#!/usr/bin/env bash
# Builds the API reference (warnings are errors): build/docs/html/index.html
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh docs
mkdir -p build/docs
doxygen docs/Doxyfile
echo "docs: build/docs/html/index.html"
