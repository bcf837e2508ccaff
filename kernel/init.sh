#!/bin/sh
# /init of the test boot: proves zulchash.ko in a real kernel, prints one
# "ZULCHASH FAIL: ..." line per failed check, the whole kernel log between
# "ZULCHASH DMESG BEGIN" and "ZULCHASH DMESG END" (the host scans it for
# warnings; the console shows errors only) and "ZULCHASH DONE <mode> N
# failed" at the end, then powers the machine off.  The mode comes from the
# kernel command line: zulchash_mode=main, death_relocate, death_width or
# death_slot.  Module information is checked on the host, whose modinfo
# reads every kernel's modules (busybox's misses 6.12's licence).
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
failures=0
fail() { echo "ZULCHASH FAIL: $*"; failures=$((failures + 1)); }
mode=$(sed -n 's/.*zulchash_mode=\([a-z_]*\).*/\1/p' /proc/cmdline)
mods=/lib/modules/$(uname -r)
exports="chash_table_alloc chash_table_free __chash_table_copy_in __chash_table_copy_out"

case "$mode" in
main)
	taint=$(cat /proc/sys/kernel/tainted)
	[ "$taint" = 0 ] || fail "kernel tainted ($taint) before zulchash was loaded"
	insmod $mods/zulchash.ko || fail "insmod zulchash.ko"
	[ -d /sys/module/zulchash/parameters ] && fail "module has parameters"
	grep '\[zulchash\]$' /proc/kallsyms > /tmp/kallsyms
	for sym in $exports; do
		grep -q " T $sym	" /tmp/kallsyms || fail "$sym not in kallsyms"
		grep -q " __crc_$sym	" /tmp/kallsyms || fail "no CRC for $sym"
	done
	n=$(grep -c ' __ksymtab_[a-z_]*	' /tmp/kallsyms)
	[ "$n" = 4 ] || fail "zulchash exports $n symbols, not 4"

	insmod $mods/zulchash_selftest.ko || fail "the self-test refused to load"
	dmesg | grep 'zulchash selftest:'
	dmesg | grep -q 'zulchash selftest: [0-9]* passed, 0 failed' || fail "self-test summary"
	dmesg -r | grep -q '^<3>.*Hash table overflow$' || fail "no overflow line at error level"
	rmmod zulchash_selftest || fail "rmmod zulchash_selftest"
	insmod $mods/zulchash_client.ko || fail "the example client refused to load"
	dmesg | grep 'zulchash client:'
	dmesg | grep -q 'zulchash client: 1001 of 1001 entries found' || fail "example client"
	rmmod zulchash_client || fail "rmmod zulchash_client"
	rmmod zulchash || fail "rmmod zulchash"

	i=0
	while [ $i -lt 100 ]; do
		insmod $mods/zulchash.ko && rmmod zulchash || { fail "load/unload cycle $i"; break; }
		i=$((i + 1))
	done
	echo "zulchash: $i load/unload cycles"
	grep -q zulchash /proc/modules && fail "module still loaded"

	# Loading an out-of-tree (O, bit 12), unsigned (E, bit 13) module taints
	# the kernel; anything else (a warning, a bad page, a BUG) must not.
	taint=$(cat /proc/sys/kernel/tainted)
	echo "zulchash: kernel taint $taint"
	[ $((taint & ~(1 << 12 | 1 << 13))) = 0 ] || fail "kernel tainted: $taint"
	;;
death_relocate|death_width|death_slot)
	check=${mode#death_}
	insmod $mods/zulchash_deathtest.ko check=$check
	dmesg | grep -A1 'kernel BUG at'
	case $check in
	relocate) where=lib/chash_testing.cpp ;;
	width) where=lib/chash.cpp ;;
	slot) where=include/linux/chash.h ;;
	esac
	dmesg | grep -q "kernel BUG at $where:[0-9]*!" || fail "no BUG report naming $where"
	dmesg | grep -q 'survived a broken invariant' && fail "the broken invariant went unnoticed"
	;;
*)
	fail "unknown mode '$mode'"
	;;
esac
echo "ZULCHASH DMESG BEGIN"
dmesg
echo "ZULCHASH DMESG END"
echo "ZULCHASH DONE $mode $failures failed"
poweroff -f
