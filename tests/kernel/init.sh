#!/bin/sh
# /init of the test boot: proves zulchash.ko in a real kernel, prints one
# "ZULCHASH FAIL: ..." line per failed check, the whole kernel log between
# "ZULCHASH DMESG BEGIN" and "ZULCHASH DMESG END" (the host scans it for
# warnings; the console shows errors only) and "ZULCHASH DONE <mode> N
# failed" at the end, then powers the machine off.  The mode comes from the
# kernel command line: zulchash_mode=main, stress, death_relocate,
# death_width, death_slot or death_value.  Module information is checked on the host, whose modinfo
# reads every kernel's modules (busybox's misses 6.12's licence).
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
failures=0
fail() { echo "ZULCHASH FAIL: $*"; failures=$((failures + 1)); }
mode=$(sed -n 's/.*zulchash_mode=\([a-z_]*\).*/\1/p' /proc/cmdline)
mods=/lib/modules/$(uname -r)
# What zulchash.ko must export: lib/exports.h's list, put here by the host.
exports=$(cat /exports)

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
	want=$(echo $exports | wc -w)
	[ "$want" -gt 0 ] || fail "no exports listed"
	[ "$n" = "$want" ] || fail "zulchash exports $n symbols, not $want"

	insmod $mods/zulchash_selftest.ko || fail "the self-test refused to load"
	dmesg | grep 'zulchash selftest:'
	dmesg | grep -q 'zulchash selftest: [0-9]* passed, 0 failed' || fail "self-test summary"
	dmesg -r | grep -q '^<3>.*Hash table overflow$' || fail "no overflow line at error level"
	# One full table in the self-test; its inserts into records with no
	# storage must log nothing.
	n=$(dmesg | grep -c 'Hash table overflow')
	[ "$n" = 1 ] || fail "$n overflow lines, not 1"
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
stress)
	# Readers on three CPUs beside a writer on the fourth, 30 s; then 3 s
	# of the same without the sequence check, which must be caught.
	[ "$(grep -c ^processor /proc/cpuinfo)" = 4 ] || fail "not 4 CPUs"
	insmod $mods/zulchash.ko || fail "insmod zulchash.ko"
	insmod $mods/zulchash_stress.ko seconds=30 || fail "the stress test refused to load"
	dmesg | grep 'zulchash stress:'
	line=$(dmesg | grep -m 1 'zulchash stress: seqcount readers')
	case "$line" in
	*" 0 torn, 0 false misses, 0 backwards, "*" 0 errors; "*" 0 torn, 0 false misses, 0 elsewhere") ;;
	*) fail "stress summary" ;;
	esac
	echo "$line" | grep -q ' 0 -EAGAIN' && fail "the interrupt never met the writer inside"
	rmmod zulchash_stress || fail "rmmod zulchash_stress"
	# busybox's insmod tries a second way of loading when the first fails:
	# the module runs twice; the first run is judged.
	insmod $mods/zulchash_stress.ko seconds=3 broken=1 && fail "unchecked readers went unnoticed"
	dmesg | grep -m 2 'zulchash stress: unchecked' -A1
	line=$(dmesg | grep -m 1 'zulchash stress: unchecked readers')
	case "$line" in
	*" 0 torn, 0 false misses, 0 backwards, "*) fail "unchecked readers saw nothing wrong" ;;
	"") fail "no summary of the unchecked run" ;;
	esac
	echo "$line" | grep -q ' 0 errors; ' || fail "writer errors in the unchecked run"
	# The striped counts: 20 s of their readers, then a writer call held
	# open for 2.5 s, whose waiting reader must say so once; then 3 s of
	# the striped table without the check, which must be caught.
	insmod $mods/zulchash_stress.ko seconds=20 stripes=1 || fail "the striped stress test refused to load"
	line=$(dmesg | grep -m 1 'zulchash stress: striped readers')
	echo "$line"
	case "$line" in
	*" 0 torn, 0 false misses, 0 backwards, "*" 0 errors; "*" 0 torn, 0 false misses, 0 elsewhere") ;;
	*) fail "striped stress summary" ;;
	esac
	echo "$line" | grep -q ' 0 -EAGAIN' && fail "the interrupt never met the striped writer inside"
	n=$(dmesg | grep -c 'zulchash: a reader at zulchash_stress_init\|zulchash: a reader at stall_reader_fn')
	dmesg | grep 'zulchash: a reader at'
	[ "$n" = 1 ] || fail "$n warnings from the reader held up, not 1"
	dmesg | grep -q 'zulchash stress: a reader held up [0-9]* ms by one writer call answered [0-9]' ||
		fail "the held-up reader did not answer"
	rmmod zulchash_stress || fail "rmmod zulchash_stress"
	insmod $mods/zulchash_stress.ko seconds=3 stripes=1 broken=1 && fail "unchecked striped readers went unnoticed"
	line=$(dmesg | grep -m 1 'zulchash stress: unchecked striped readers')
	echo "$line"
	case "$line" in
	*" 0 torn, 0 false misses, 0 backwards, "*) fail "unchecked striped readers saw nothing wrong" ;;
	"") fail "no summary of the unchecked striped run" ;;
	esac
	# Clustered: every home slot in the first of eight stripes, lookups
	# that walk past the next stripe beside a writer that never pauses,
	# 15 s; none may be repeated 10000 times (their asks get them a
	# pause).  Then 3 s of readers that never ask, which must starve.
	insmod $mods/zulchash_stress.ko seconds=15 stripes=1 clustered=1 ||
		fail "the clustered stress test refused to load"
	line=$(dmesg | grep -m 1 'zulchash stress: clustered striped readers')
	echo "$line"
	case "$line" in
	*" 0 torn, 0 false misses, 0 backwards, "*", 0 starved; "*" 0 errors; "*" 0 torn, 0 false misses, 0 elsewhere") ;;
	*) fail "clustered stress summary" ;;
	esac
	echo "$line" | grep -q ' 0 -EAGAIN' && fail "the interrupt never met the clustered writer inside"
	rmmod zulchash_stress || fail "rmmod zulchash_stress"
	insmod $mods/zulchash_stress.ko seconds=3 stripes=1 clustered=1 no_ask=1 &&
		fail "clustered readers that never ask went unnoticed"
	line=$(dmesg | grep -m 1 'zulchash stress: no-ask clustered striped readers')
	echo "$line"
	case "$line" in
	*", 0 starved; "*) fail "clustered readers that never ask did not starve" ;;
	"") fail "no summary of the no-ask clustered run" ;;
	esac
	echo "$line" | grep -q ' 0 torn, 0 false misses, 0 backwards, .* 0 errors; ' ||
		fail "wrong answers or writer errors in the no-ask clustered run"
	rmmod zulchash || fail "rmmod zulchash"
	;;
death_relocate|death_width|death_slot|death_value)
	check=${mode#death_}
	insmod $mods/zulchash_deathtest.ko check=$check
	dmesg | grep -A1 'kernel BUG at'
	case $check in
	relocate) where=tests/probe_entry.cpp ;;
	width) where=lib/chash.cpp ;;
	slot) where=include/linux/chash.h ;;
	value) where=tests/kernel/zulchash_deathtest_main.c ;;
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
