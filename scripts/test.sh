#!/usr/bin/env bash
# Builds and runs every test: the unit tests with g++, with clang, and with
# AddressSanitizer + UBSan; then the kernel module in a qemu-booted kernel.
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh all

passed=0
step() {
	echo "=== $1"
	shift
	"$@"
	passed=$((passed + 1))
}

for preset in release clang sanitize; do
	step "unit tests ($preset)" cmake --workflow --preset "$preset"
done

step "kernel module in qemu" scripts/kernel-test.sh

echo "zulchash: $passed passed, 0 failed"
