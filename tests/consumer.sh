#!/bin/sh
# Installs the build into a temporary prefix, then builds and runs a C and a
# C++ consumer through pkg-config and a C++ consumer through find_package,
# all at -Wall -Wextra -Wpedantic -Wconversion -Wshadow (and -Wold-style-cast
# for C++) -Werror, and checks that a version that is not there is refused
# by both.
#   consumer.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -eu
build=$1 src=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

# The C header sits in the project's own directory, clear of the kernel's
# userspace headers in include/linux.
[ -f "$prefix/include/zulchash/linux/chash.h" ] || { echo "FAIL: no include/zulchash/linux/chash.h"; exit 1; }
[ ! -e "$prefix/include/linux" ] || { echo "FAIL: installed into include/linux"; exit 1; }

libdir=$(find "$prefix" -name zulchash.pc -exec dirname {} \; | head -n 1)
export PKG_CONFIG_PATH=$libdir
# The prefix it names is the one installed under, whatever the build's default.
[ "$(pkg-config --variable=prefix zulchash)" = "$prefix" ] || { echo "FAIL: pkg-config prefix"; exit 1; }
pkg-config --exists 'zulchash >= 1.0'
if pkg-config --exists 'zulchash >= 99'; then echo "FAIL: pkg-config accepted zulchash >= 99"; exit 1; fi
# The headers come as system headers: a user's strictest warnings, made
# errors, report nothing of them.  The C header at C99, the C++ ones at C++17.
case " $(pkg-config --cflags zulchash) " in
*" -isystem $prefix/include/zulchash "*) ;;
*) echo "FAIL: pkg-config --cflags: $(pkg-config --cflags zulchash)"; exit 1 ;;
esac
strict="-Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror"
# shellcheck disable=SC2046 # pkg-config's flags are words
cc -std=c99 $strict "$src/tests/consumer/consumer.c" $(pkg-config --cflags --libs zulchash) \
	-Wl,-rpath,"$(pkg-config --variable=libdir zulchash)" -o "$work/c_consumer"
"$work/c_consumer"
# shellcheck disable=SC2046
c++ -std=c++17 $strict -Wold-style-cast "$src/tests/consumer/consumer.cpp" \
	$(pkg-config --cflags --libs zulchash) -Wl,-rpath,"$(pkg-config --variable=libdir zulchash)" \
	-o "$work/cpp_pkg_consumer"
"$work/cpp_pkg_consumer"

cmake -S "$src/tests/consumer" -B "$work/cpp" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cpp" >/dev/null
"$work/cpp/consumer"
"$work/cpp/consumer_static"
if cmake -S "$src/tests/consumer" -B "$work/too_new" -DCMAKE_PREFIX_PATH="$prefix" \
	-DZULCHASH_WANT=99 >"$work/too_new.log" 2>&1; then
	echo "FAIL: find_package accepted zulchash 99"; exit 1
fi
grep -q 'version' "$work/too_new.log"
echo "package: pkg-config and find_package consumers built warning-free and ran; version 99 refused"
