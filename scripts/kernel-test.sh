#!/usr/bin/env bash
# Builds zulchash.ko and its test clients, then boots the Debian kernel they
# were built for under qemu (software emulation, no disk, serial console to
# a file) with a busybox initramfs, once per mode:
#   main             load, modinfo, kallsyms exports and CRCs, the self-test
#                    table, the overflow line, 100 load/unload cycles
#   death_relocate   a relocation between tables of different widths BUGs,
#                    naming lib/chash.cpp and the line
#   death_width      a probe on a corrupted key width BUGs, naming lib/chash.cpp
#   death_slot       a slot operation outside the table BUGs, naming the header
# Exits non-zero and prints what failed on any failure.
#   scripts/kernel-test.sh [MODE...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh kernel

kver=$(for d in /lib/modules/*/build; do basename "$(dirname "$d")"; done | sort -V | tail -n 1)
kernel=/boot/vmlinuz-$kver
[ -r "$kernel" ] || { echo "no kernel image $kernel for the headers of $kver" >&2; exit 1; }

out=build/kernel
mkdir -p "$out"
make -C kernel KVER="$kver" 2>&1 | tee "$out/make.log" | { grep -v '^make' || true; }
if grep -E 'warning|WARNING|error' "$out/make.log"; then
	echo "the module build is not clean" >&2
	exit 1
fi
echo "zulchash.ko: $(stat -c %s kernel/zulchash.ko) bytes, $(size kernel/zulchash.ko | awk 'NR==2 {print $1 + $2 + $3}') bytes loaded (text + data + bss)"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,proc,sys,dev,tmp,lib/modules/$kver}
cp /bin/busybox "$root/bin/"
for app in $(/bin/busybox --list); do [ "$app" = busybox ] || ln -s busybox "$root/bin/$app"; done
cp kernel/zulchash.ko kernel/zulchash_selftest.ko kernel/zulchash_deathtest.ko "$root/lib/modules/$kver/"
printf 'zulchash.ko:\nzulchash_selftest.ko: zulchash.ko\nzulchash_deathtest.ko:\n' > "$root/lib/modules/$kver/modules.dep"
install -m 755 kernel/init.sh "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$out/initramfs.cpio.gz"

# TCG by default: KVM is not usable on every machine that shows /dev/kvm.
accel=${ZULCHASH_QEMU_ACCEL:-tcg}

status=0
for mode in "${@:-main death_relocate death_width death_slot}"; do
	for m in $mode; do
		log=$out/boot-$m.log
		start=$(date +%s.%N)
		timeout 240 qemu-system-x86_64 -accel $accel -m 512M -smp 1 -nodefaults -no-reboot \
			-display none -monitor none -serial "file:$log" \
			-kernel "$kernel" -initrd "$out/initramfs.cpio.gz" \
			-append "console=ttyS0 panic=-1 quiet loglevel=3 zulchash_mode=$m" || true
		secs=$(echo "$(date +%s.%N) - $start" | bc)
		tr -d '\r' < "$log" | grep -E 'ZULCHASH|zulchash|kernel BUG|Hash table' | grep -v '^\[' || true
		if grep -q "ZULCHASH DONE $m 0 failed" "$log"; then
			printf 'boot %s: passed in %.1f s (%s)\n' "$m" "$secs" "$accel"
		else
			printf 'boot %s: FAILED after %.1f s; serial log in %s\n' "$m" "$secs" "$log"
			tail -n 40 "$log"
			status=1
		fi
	done
done
exit $status
