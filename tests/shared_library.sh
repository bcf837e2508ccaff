#!/bin/sh
# The shared library's ELF face: a SONAME, exactly four dynamic symbols
# under one version node, and the module information readable by modinfo.
#   shared_library.sh LIBRARY WORK_DIR
set -eu
lib=$1
work=$2
fail() { echo "FAIL: $*"; exit 1; }

readelf -d "$lib" | grep -q 'SONAME.*libzulchash\.so\.1' || fail "no SONAME libzulchash.so.1"
syms=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
want="ZULCHASH_1 __chash_table_copy_in@@ZULCHASH_1 __chash_table_copy_out@@ZULCHASH_1 chash_table_alloc@@ZULCHASH_1 chash_table_free@@ZULCHASH_1 "
[ "$syms" = "$want" ] || fail "exported: $syms"

# kmod reads module information only from files named *.ko.
mkdir -p "$work"
ln -sf "$(realpath "$lib")" "$work/zulchash.ko"
[ "$(modinfo -F name "$work/zulchash.ko")" = zulchash ] || fail "modinfo name"
[ "$(modinfo -F description "$work/zulchash.ko")" = "Closed hash table" ] || fail "modinfo description"
[ "$(modinfo -F license "$work/zulchash.ko")" = "GPL and additional rights" ] || fail "modinfo license"
modinfo "$work/zulchash.ko" | grep -qx 'depends: *' || fail "modinfo depends"
echo "shared library: SONAME, four exports under ZULCHASH_1, module information"
