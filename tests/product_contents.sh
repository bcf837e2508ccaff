#!/bin/sh
# Nothing of the tests ships:
#   - the shared and the static library hold no symbol that the tests' own
#     objects define (the fault injection, the probe's entry points), and
#     no ceiling on the key compare (ZULCHASH_SIMD);
#   - no file of the tests' folder, wherever it lies, is among zulchash.ko's
#     DKMS sources (cmake --install BUILD --component dkms), which do hold
#     the module's own.
#   product_contents.sh BUILD_DIR TESTS_DIR WORK_DIR SHARED STATIC TEST_OBJECT...
set -eu
build=$1 tests=$2 work=$3 shared=$4 static=$5
shift 5
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$work"
mkdir -p "$work"

# Every global the tests' objects define, weak ones (inline C++) aside.
nm --defined-only "$@" | awk 'NF == 3 && $2 ~ /^[TDBRC]$/ {print $3}' | sort -u > "$work/test-symbols"
[ -s "$work/test-symbols" ] || fail "no symbols in the tests' objects $*"
nm "$shared" "$static" 2>/dev/null | awk 'NF >= 2 {print $NF}' | sort -u > "$work/product-symbols"
grep -qx chash_table_alloc "$work/product-symbols" || fail "no chash_table_alloc in $shared $static"
shipped=$(comm -12 "$work/test-symbols" "$work/product-symbols" | tr '\n' ' ')
[ -z "$shipped" ] || fail "test symbols in the libraries: $shipped"
if grep -q ZULCHASH_SIMD "$shared" "$static"; then fail "ZULCHASH_SIMD in the libraries"; fi

cmake --install "$build" --component dkms --prefix "$work/dkms" >/dev/null
[ -n "$(find "$work/dkms" -name zulchash_main.c)" ] || fail "no kernel/zulchash_main.c among the DKMS sources"
find "$tests" -type f -exec sha256sum {} + | sort > "$work/tests.sha"
find "$work/dkms" -type f -exec sha256sum {} + | sort > "$work/dkms.sha"
shipped=$(join -o 1.2 "$work/tests.sha" "$work/dkms.sha" | tr '\n' ' ')
[ -z "$shipped" ] || fail "the DKMS sources hold files of $tests: $shipped"
echo "product: no test symbol in the libraries, no test file among the DKMS sources"
