#!/usr/bin/env bash
# Builds and runs every test: the unit tests with g++, with clang, and with
# AddressSanitizer + UBSan; under valgrind; the fuzzer for a bounded time
# (ZULCHASH_FUZZ_SECONDS, default 180); then the kernel module in qemu-booted
# Linux 6.1 and 6.12 on poisoned memory.
# Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test kernel docs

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

step "API reference builds without warnings" scripts/docs.sh
step "valgrind memcheck" scripts/valgrind.sh
step "fuzzing (${ZULCHASH_FUZZ_SECONDS:-180} s)" scripts/fuzz.sh "${ZULCHASH_FUZZ_SECONDS:-180}"
step "kernel module in qemu (Linux 6.1 and 6.12)" scripts/kernel-test.sh

echo "zulchash: $passed passed, 0 failed"
