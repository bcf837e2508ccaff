#!/bin/sh
# A user's build from source on a machine without GoogleTest: the plain
# configure and build the README gives, with no preset, no option and no
# test dependency.  It must say that the tests are off and why, build
# without -Werror, install exactly the files the README lists (no more, no
# fewer), and give consumers that build warning-free (tests/consumer.sh).
#   from_source.sh SOURCE_DIR WORK_DIR
set -eu
src=$1 work=$2
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$work"
mkdir -p "$work"
build=$work/build

# CMake's own switch hides GoogleTest from find_package, as on a machine
# without libgtest-dev.
cmake -S "$src" -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/configure.log" 2>&1 ||
	{ cat "$work/configure.log"; fail "the configure step without GoogleTest"; }
grep -q 'zulchash: the tests are off: GoogleTest was not found' "$work/configure.log" ||
	fail "the configure step does not say that the tests are off: $(cat "$work/configure.log")"
[ ! -e "$build/tests" ] || fail "the tests are configured without GoogleTest"
# -Werror itself; -Werror=format-security and the like may come with the
# user's own CFLAGS (Debian's hardening flags do).
if grep -Eqs -- '-Werror( |$)' "$build/CMakeFiles/zulchash.dir/flags.make"; then fail "a user's build has -Werror"; fi
cmake --build "$build" -j4 >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; fail "the build"; }

# The installed files against the README's list (the block after "installs,
# under the prefix"); <libdir> is lib or lib/<multiarch>.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(cd "$prefix" && dirname "$(find . -name libzulchash.a)" | sed 's|^\./||')
sed -n '/installs, under the prefix/,/^```$/p' "$src/README.md" | sed -n '/^```text/,/^```$/p' |
	sed '1d; $d' | awk '{print $1}' | sed "s|^<libdir>|$libdir|" | sort >"$work/readme-files"
[ -s "$work/readme-files" ] || fail "no list of installed files in the README"
(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$work/installed-files"
diff -u "$work/readme-files" "$work/installed-files" >"$work/files.diff" ||
	{ cat "$work/files.diff"; fail "the README's list of installed files (-) is not what installs (+)"; }

sh "$src/tests/consumer.sh" "$build" "$src" "$work/consumer"
echo "from source: built without GoogleTest or -Werror; installs the README's $(wc -l <"$work/readme-files") files"
