#!/bin/sh
# The shared library's ELF face: a SONAME, exactly the exported functions
# of lib/exports.h (four, the module's) and of lib/exports_user.h (the
# userspace libraries' own) as dynamic symbols under one version node, the
# same names in the Debian symbols file, and the module information
# readable by modinfo.
#   shared_library.sh LIBRARY WORK_DIR DEBIAN_SYMBOLS EXPORT... -- USER_EXPORT...
set -eu
lib=$1
work=$2
debian_symbols=$3
shift 3
fail() { echo "FAIL: $*"; exit 1; }

module=""
while [ $# -gt 0 ] && [ "$1" != -- ]; do module="$module $1"; shift; done
[ $# -gt 0 ] && shift
user="$*"
# shellcheck disable=SC2086
set -- $module
[ $# = 4 ] || fail "lib/exports.h lists $# functions: $*"
[ -n "$user" ] || fail "lib/exports_user.h lists no function"
# shellcheck disable=SC2086
set -- "$@" $user
readelf -d "$lib" | grep -q 'SONAME.*libzulchash\.so\.1' || fail "no SONAME libzulchash.so.1"
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
want=$({ echo ZULCHASH_1; printf '%s@@ZULCHASH_1\n' "$@"; } | sort | tr '\n' ' ')
[ "$syms" = "$want" ] || fail "exported: $syms; listed: $want"
listed=$(sed -n 's/^ \([^ ]*\)@ZULCHASH_1 .*/\1/p' "$debian_symbols" | sort | tr '\n' ' ')
want=$({ echo ZULCHASH_1; printf '%s\n' "$@"; } | sort | tr '\n' ' ')
[ "$listed" = "$want" ] || fail "$debian_symbols lists: $listed; lib/exports.h: $want"

# kmod reads module information only from files named *.ko.
mkdir -p "$work"
ln -sf "$(realpath "$lib")" "$work/zulchash.ko"
[ "$(modinfo -F name "$work/zulchash.ko")" = zulchash ] || fail "modinfo name"
[ "$(modinfo -F description "$work/zulchash.ko")" = "Closed hash table" ] || fail "modinfo description"
[ "$(modinfo -F license "$work/zulchash.ko")" = "GPL and additional rights" ] || fail "modinfo license"
modinfo "$work/zulchash.ko" | grep -qx 'depends: *' || fail "modinfo depends"
echo "shared library: SONAME, the module's four exports and the table files' under ZULCHASH_1 as Debian's symbols file lists them, module information"
