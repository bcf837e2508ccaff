#!/usr/bin/env bash
# Runs the unit tests, the corpus replay and the shared-library tests under
# valgrind memcheck: no errors, no leaks.  The death tests are left out: they
# end in abort() by design.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
for t in tests/zulchash_tests fuzz/zulchash_fuzz_replay tests/zulchash_shared_tests; do
	echo "valgrind: $t"
	valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=all \
		--show-leak-kinds=all build/release/$t --gtest_filter=-Trap.*:*DeathTest.* --gtest_brief=1
done
echo "valgrind: clean"
