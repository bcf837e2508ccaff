#!/usr/bin/env bash
# Builds and runs every test: the unit tests with g++, with clang, and with
# AddressSanitizer + UBSan; under valgrind; the fuzzer for a bounded time
# per build of the key compare (ZULCHASH_FUZZ_SECONDS, default 60, four
# builds); then the Debian packages, built, checked with lintian, installed
# and used, with the kernel module that DKMS built from them booted in qemu
# on Linux 6.1 and 6.12 on poisoned memory (scripts/kernel-test.sh, run by
# scripts/package-test.sh), and purged.  The kernels are unpacked into a
# cache (scripts/kernels.sh), never installed: what the machine boots does
# not change.
# Exits non-zero on the first failure.
#   scripts/test.sh           everything, as CI runs it
#   scripts/test.sh --quick   the unit tests with g++ alone (the release
#                             preset), between changes: no root, nothing
#                             installed (a missing package is named)
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
"") ;;
--quick)
	scripts/install-deps.sh --check quick
	exec cmake --workflow --preset release
	;;
*) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
esac
scripts/install-deps.sh test kernel docs pkg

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
step "fuzzing (${ZULCHASH_FUZZ_SECONDS:-60} s per build)" scripts/fuzz.sh "${ZULCHASH_FUZZ_SECONDS:-60}"
step "Debian packages; the DKMS-built module in qemu (Linux 6.1 and 6.12)" scripts/package-test.sh

echo "zulchash: $passed passed, 0 failed"
