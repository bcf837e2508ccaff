#!/usr/bin/env bash
# Builds zulchash.ko (kernel/) and its test modules (tests/kernel/) for
# Debian's Linux 6.1 and 6.12, whose images and headers scripts/kernels.sh
# unpacks into a cache (nothing is installed as a kernel of this machine),
# checks the module information with the host's modinfo, then boots each
# kernel under qemu (software emulation, no disk, serial console to a file)
# with a busybox initramfs, once per mode:
#   main             kallsyms exports and CRCs, the self-test table (storage
#                    zeroed on poisoned memory, atomic and large tables, the
#                    allocation ceilings), the overflow line at error level,
#                    the README's example client (examples/kernel_client),
#                    100 load/unload cycles, no taint but O and E
#   stress           4 virtual CPUs: zulchash_stress.ko, lock-free readers
#                    (chash_table_read_seqcount) on three CPUs beside a
#                    writer on the fourth for 30 s, a hard-interrupt timer
#                    on the writer's CPU reading with
#                    chash_table_try_read_seqcount; then 3 s of readers
#                    without the sequence check, which must be caught; then
#                    the same on striped counts (chash_stripes_read and
#                    chash_stripes_try_read, 20 s and 3 s), and a writer
#                    call held open 2.5 s whose waiting reader must warn
#                    once, naming itself; then clustered (every home slot
#                    in the first of eight stripes, so lookups walk past
#                    the next stripe while the writer works there), 15 s,
#                    each lookup's repeats counted and none starved, and
#                    3 s of readers that never ask the writer for a pause,
#                    which must starve
#   death_relocate   a relocation between tables of different widths BUGs,
#                    naming tests/probe_entry.cpp and the line
#   death_width      a probe on a corrupted key width BUGs, naming lib/chash.cpp
#   death_slot       a slot operation outside the table BUGs, naming the header
#   death_value      a sequence-checked read into a value buffer smaller than
#                    the table's values BUGs before writing it, naming the
#                    caller's file and line
# Every boot runs with init_on_alloc=0 init_on_free=0 page_poison=1
# slub_debug=FZP: nothing zeroes memory the module does not ask to have
# zeroed, and freed memory is poisoned.  A main or stress boot fails on any
# WARNING, BUG, Oops, KASAN/UBSAN-style or slab report, call trace or
# allocation failure report in the kernel log.  Boots run in parallel
# (ZULCHASH_BOOT_JOBS, default 4), the stress boots first; each one's time
# is printed.
# Exits non-zero and prints what failed on any failure.
#
#   scripts/kernel-test.sh [--kernel KVER]... [--zulchash-ko PATTERN] [MODE...]
#
#   --kernel KVER         test this one of the cached kernels only
#                         (repeatable; the default is both)
#   --zulchash-ko PATTERN boot a zulchash.ko built elsewhere (DKMS, a
#                         package) instead of the tree's, {kver} standing for
#                         the kernel release, e.g.
#                         '/lib/modules/{kver}/updates/dkms/zulchash.ko'.
#                         Also ZULCHASH_KO=PATTERN.  The test modules are
#                         still built from the tree, against the tree's
#                         zulchash.ko; they load against the prebuilt one only
#                         if its symbol CRCs agree, as any client's must.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh kernel

kernels=()
ko_pattern=${ZULCHASH_KO:-}
modes=()
while [ $# -gt 0 ]; do
	case "$1" in
	--kernel) kernels+=("$2"); shift 2 ;;
	--zulchash-ko) ko_pattern=$2; shift 2 ;;
	-*) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
	*) modes+=("$1"); shift ;;
	esac
done
[ ${#modes[@]} -gt 0 ] || modes=(stress main death_relocate death_width death_slot death_value)
# Each kernel's unpacked tree: boot/vmlinuz-KVER and usr/src/linux-headers-KVER.
declare -A kroot
cached=$(scripts/kernels.sh)
while read -r k d; do kroot[$k]=$d; done <<<"$cached"
if [ ${#kernels[@]} -eq 0 ]; then
	mapfile -t kernels < <(cut -d' ' -f1 <<<"$cached")
fi
for k in "${kernels[@]}"; do
	[ -n "${kroot[$k]:-}" ] || { echo "no cached kernel $k; there are: ${!kroot[*]}" >&2; exit 1; }
done

# Virtual CPUs of each mode's boot: one, unless a mode needs more.
vcpus() {
	case "$1" in
	stress) echo 4 ;;
	*) echo 1 ;;
	esac
}

# TCG by default: KVM is not usable on every machine that shows /dev/kvm.
accel=${ZULCHASH_QEMU_ACCEL:-tcg}
jobs=${ZULCHASH_BOOT_JOBS:-4}
boot_options="init_on_alloc=0 init_on_free=0 page_poison=1 slub_debug=FZP"
# Anything the kernel reports when something went wrong.  Death boots
# expect the BUG of their own check and are judged by it alone.
bad_report='WARNING:|BUG[: ]|Oops|Call Trace|KASAN|UBSAN|KFENCE|general protection|page allocation failure|vmalloc error|Poison overwritten|Redzone|Object padding|corrupted|refcount_t|Kernel panic|scheduling while atomic|sleeping function called|INFO: task|hung_task|RIP: '

out=build/kernel
mkdir -p "$out"
start_all=$(date +%s.%N)

# The tree is copied per kernel: kbuild builds external modules in their
# source directory, and the kernels are built at the same time.
build_one() {
	local k=$1 dir=$out/$1
	rm -rf "$dir/tree"
	mkdir -p "$dir/tree/tests" "$dir/tree/examples"
	cp -r kernel lib include "$dir/tree/"
	cp -r tests/kernel tests/probe_cases.h tests/probe_entry.cpp tests/probe_entry.h "$dir/tree/tests/"
	cp -r examples/kernel_client "$dir/tree/examples/"
	# tests/kernel builds zulchash.ko first, then the test modules against
	# its symbols; the example client builds as the README tells, against
	# the same.
	local kdir=${kroot[$k]}/usr/src/linux-headers-$k
	if ! { make -C "$dir/tree/tests/kernel" KDIR="$kdir" -j4 &&
	       make -C "$dir/tree/examples/kernel_client" KDIR="$kdir"; } \
		> "$dir/make.log" 2>&1; then
		echo "$k: the module build failed:" >&2
		grep -v '^make' "$dir/make.log" | tail -n 30 >&2
		return 1
	fi
	if grep -E 'warning|WARNING|error' "$dir/make.log" >&2; then
		echo "$k: the module build is not clean" >&2
		return 1
	fi
}

# Module information, read by the host's modinfo, which understands every
# kernel's .modinfo.
check_modinfo() {
	local k=$1 ko=$2 bad=0 field
	want() {
		local got
		got=$(modinfo -F "$1" "$ko")
		[ "$got" = "$2" ] || { echo "$k: modinfo $1 is '$got', not '$2'" >&2; bad=1; }
	}
	want name zulchash
	want description "Closed hash table"
	want license "GPL and additional rights"
	want depends ""
	want parm ""
	field=$(modinfo -F vermagic "$ko")
	[ "${field%% *}" = "$k" ] || { echo "$k: vermagic '$field'" >&2; bad=1; }
	return $bad
}

pids=()
for k in "${kernels[@]}"; do
	build_one "$k" & pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

for k in "${kernels[@]}"; do
	dir=$out/$k
	mods=$dir/tree/tests/kernel
	ko=$dir/tree/kernel/zulchash.ko
	if [ -n "$ko_pattern" ]; then
		ko=${ko_pattern//\{kver\}/$k}
		[ -r "$ko" ] || { echo "$k: no prebuilt module $ko" >&2; exit 1; }
	fi
	check_modinfo "$k" "$ko"
	echo "$k: $ko: $(stat -c %s "$ko") bytes, $(size "$ko" | awk 'NR==2 {print $1 + $2 + $3}') bytes loaded (text + data + bss)"

	root=$dir/root
	rm -rf "$root"
	mkdir -p "$root"/{bin,proc,sys,dev,tmp,lib/modules/$k}
	cp /bin/busybox "$root/bin/"
	for app in $(/bin/busybox --list); do [ "$app" = busybox ] || ln -s busybox "$root/bin/$app"; done
	cp "$ko" "$root/lib/modules/$k/zulchash.ko"
	cp "$mods/zulchash_selftest.ko" "$mods/zulchash_stress.ko" "$mods/zulchash_deathtest.ko" \
		"$dir/tree/examples/kernel_client/zulchash_client.ko" "$root/lib/modules/$k/"
	printf '%s\n' zulchash.ko: 'zulchash_selftest.ko: zulchash.ko' 'zulchash_stress.ko: zulchash.ko' \
		zulchash_deathtest.ko: 'zulchash_client.ko: zulchash.ko' > "$root/lib/modules/$k/modules.dep"
	# What zulchash.ko must export, one name a line, from lib/exports.h.
	sed -n 's/^[[:space:]]*X(\([A-Za-z0-9_]*\)).*/\1/p' lib/exports.h > "$root/exports"
	install -m 755 tests/kernel/init.sh "$root/init"
	(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$dir/initramfs.cpio.gz"
	rm -rf "$root"
done

# One boot; its verdict and time go to $dir/boot-<mode>.result.
boot() {
	local k=$1 m=$2 dir=$out/$1 log status=passed start secs
	log=$dir/boot-$m.log
	start=$(date +%s.%N)
	timeout 600 qemu-system-x86_64 -accel "$accel" -m 512M -smp "$(vcpus "$m")" -nodefaults -no-reboot \
		-display none -monitor none -serial "file:$log" \
		-kernel "${kroot[$k]}/boot/vmlinuz-$k" -initrd "$dir/initramfs.cpio.gz" \
		-append "console=ttyS0 panic=-1 quiet loglevel=3 $boot_options zulchash_mode=$m" \
		> "$dir/boot-$m.qemu" 2>&1 || true
	secs=$(echo "$(date +%s.%N) - $start" | bc)
	tr -d '\r' < "$log" > "$log.txt"
	grep -q "ZULCHASH DONE $m 0 failed" "$log.txt" || status=FAILED
	if [[ $m = main || $m = stress ]] && grep -E "$bad_report" "$log.txt" > "$dir/boot-$m.reports"; then
		status="FAILED (kernel reports)"
	fi
	printf '%.1f\t%s\n' "$secs" "$status" > "$dir/boot-$m.result"
}

# Mode by mode, so that the long stress boots of all kernels start first.
running=0
for m in "${modes[@]}"; do
	for k in "${kernels[@]}"; do
		if [ $running -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
		boot "$k" "$m" &
		running=$((running + 1))
	done
done
wait

status=0
for k in "${kernels[@]}"; do
	dir=$out/$k
	for m in "${modes[@]}"; do
		echo "--- $k $m"
		sed '/ZULCHASH DMESG BEGIN/,/ZULCHASH DMESG END/d' "$dir/boot-$m.log.txt" |
			sed 's/^\[ *[0-9.]*\] //' | grep -E 'ZULCHASH|zulchash|kernel BUG|Hash table' |
			awk '!seen[$0]++' || true
		IFS=$'\t' read -r secs verdict < "$dir/boot-$m.result" || verdict=FAILED
		case "$verdict" in
		passed) printf 'boot %s %s: passed in %s s (%s)\n' "$k" "$m" "$secs" "$accel" ;;
		*)
			printf 'boot %s %s: %s after %s s; serial log in %s\n' "$k" "$m" "$verdict" "$secs" "$dir/boot-$m.log"
			[ -s "$dir/boot-$m.reports" ] && head -n 20 "$dir/boot-$m.reports"
			tail -n 40 "$dir/boot-$m.log.txt"
			status=1
			;;
		esac
	done
done
printf 'kernel tests: %.0f s for %d kernels\n' "$(echo "$(date +%s.%N) - $start_all" | bc)" ${#kernels[@]}
exit $status
