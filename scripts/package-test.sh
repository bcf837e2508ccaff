#!/usr/bin/env bash
# Builds the Debian packages (libzulchash1, libzulchash-dev, zulchash-dkms)
# from a copy of this tree in build/pkg/src, checks them with lintian, installs
# them on this machine and checks them as a user would:
#   - one version everywhere: packages, library, pkg-config, CMake, DKMS;
#   - a C program built with pkg-config and a C++ program built with
#     find_package and with pkg-config against the installed files run
#     correctly, built at -Wall -Wextra -Wpedantic -Wconversion -Wshadow
#     (-Wold-style-cast for C++) -Werror;
#   - DKMS builds and installs zulchash.ko for Debian's 6.1 and 6.12, whose
#     headers scripts/kernels.sh unpacks into a cache (no kernel is installed
#     on this machine for the test), and the package's postinst builds it for
#     a kernel whose headers are in /lib/modules/<kver>/build;
#   - DKMS keeps each kernel's Module.symvers, and the example client module
#     builds against it and the package's header with zulchash.ko's CRCs;
#   - the kernel test (scripts/kernel-test.sh) boots the DKMS-built
#     zulchash.ko on each of them;
#   - purging the packages removes every file they installed, and the modules.
# The packages are purged on every exit, and what DKMS and the test left in
# /lib/modules and /var/lib/dkms that was not there before is removed, so the
# machine is left as it was; leftovers of an interrupted run are purged
# first.  Runs on one machine are serialised, as they share the system's
# package state.
#   scripts/package-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
scripts/install-deps.sh test kernel docs pkg

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
pkgs=(libzulchash1 libzulchash-dev zulchash-dkms zulchash-tools)
out=$top/build/pkg
fail() { echo "FAIL: $*" >&2; exit 1; }
now() { date +%s.%N; }
declare -A took
timed() { # timed NAME COMMAND...: runs it, keeps its wall time, returns its status
	local name=$1 start status=0
	shift
	start=$(now)
	"$@" || status=$?
	took[$name]=$(echo "$(now) - $start" | bc)
	return $status
}

exec 9>"${TMPDIR:-/tmp}/zulchash-package-test.lock"
flock 9

installed() { dpkg-query -W -f='${db:Status-Abbrev}\n' "$@" 2>/dev/null | grep -q '^[a-z][^n]'; }
purge() {
	if installed "${pkgs[@]}"; then
		$sudo apt-get purge -y -qq "${pkgs[@]}" >"$out/purge.log" 2>&1 ||
			{ cat "$out/purge.log"; return 1; }
	fi
}
# Modules left behind by a DKMS install that no package owns any more.
forget_dkms() {
	local v
	for v in $(dkms status -m zulchash 2>/dev/null | sed -n 's|^zulchash/\([^,:]*\)[,:].*|\1|p' | sort -u); do
		echo "removing a leftover zulchash/$v from DKMS"
		$sudo dkms remove -m zulchash -v "$v" --all >/dev/null
	done
}

# The kernels to build for, from the cache: KVER and its headers' tree.
kvers=()
declare -A kdir
while read -r k d; do
	kvers+=("$k")
	kdir[$k]=$d/usr/src/linux-headers-$k
done < <(scripts/kernels.sh)
[ ${#kvers[@]} -eq 2 ] || fail "scripts/kernels.sh named ${#kvers[@]} kernels"

mkdir -p "$out"
purge
forget_dkms

# What the test may leave in /lib/modules (dkms install runs depmod, which
# writes its indexes, even for a kernel that is not installed) and in
# /var/lib/dkms (the key dkms makes to sign modules when it can): whatever
# of it was not there before the test is removed at the end.
before_modules=$(ls -d /lib/modules /lib/modules/* 2>/dev/null || true)
before_dkms=$(ls /var/lib/dkms 2>/dev/null || true)
tidy() {
	local k m f
	for k in "${kvers[@]}"; do
		m=/lib/modules/$k
		if [ ! -d "$m" ] || grep -qxF "$m" <<<"$before_modules"; then continue; fi
		if [ -L "$m/build" ]; then $sudo rm "$m/build"; fi
		$sudo rm -f "$m"/modules.*
		$sudo find "$m" -depth -type d -empty -delete
	done
	if ! grep -qx /lib/modules <<<"$before_modules"; then $sudo rmdir /lib/modules 2>/dev/null || true; fi
	for f in mok.key mok.pub; do
		if [ -e "/var/lib/dkms/$f" ] && ! grep -qxF "$f" <<<"$before_dkms"; then $sudo rm "/var/lib/dkms/$f"; fi
	done
}
trap 'purge || true; tidy' EXIT

# The packages are built from a copy of the files git knows (tracked, or new
# and not ignored), so that the work tree stays clean and nothing built or
# left over in it reaches the packages.
rm -rf "$out"
mkdir -p "$out/src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
	git ls-files -z --cached --others --exclude-standard |
		while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
		tar --null -T - -cf - | tar -xf - -C "$out/src"
else
	tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$out/src"
fi

# The package build runs the unit tests unless told nocheck; here it is told,
# by default, as scripts/test.sh has run them with g++, clang, the sanitizers
# and valgrind before, and the installed library is used below (they would
# add about 20 s).  DEB_BUILD_OPTIONS= (empty) keeps them.
build_packages() {
	(cd "$out/src" && DEB_BUILD_OPTIONS="parallel=8 ${DEB_BUILD_OPTIONS-nocheck}" \
		dpkg-buildpackage -us -uc -b) >"$out/build.log" 2>&1 ||
		{ tail -n 60 "$out/build.log"; fail "dpkg-buildpackage; log in $out/build.log"; }
}
timed build build_packages
version=$(cd "$out/src" && dpkg-parsechangelog -S Version)
debs=()
for p in "${pkgs[@]}"; do
	f=$(echo "$out/${p}_${version}"_*.deb)
	[ -f "$f" ] || fail "no package $p $version"
	debs+=("$f")
done
echo "packages: built $version in ${took[build]} s: ${debs[*]##*/}"

# Nothing of the tests ships: no package holds a file of tests/ (the kernel
# test's modules and boot script, the probe's entry points, ...), by content.
rm -rf "$out/contents"
for d in "${debs[@]}"; do dpkg-deb -x "$d" "$out/contents"; done
find "$out/contents" -type f -exec sha256sum {} + | sort >"$out/contents.sha"
find tests -type f -exec sha256sum {} + | sort >"$out/tests.sha"
shipped=$(join -o 1.2 "$out/tests.sha" "$out/contents.sha" | xargs)
[ -z "$shipped" ] || fail "the packages ship test files: $shipped"
[ -n "$(find "$out/contents/usr/src" -name zulchash_main.c)" ] || fail "zulchash-dkms has no kernel/zulchash_main.c"

run_lintian() {
	# lintian prefers not to be root; its verdict is the same.
	lintian --fail-on error,warning --info "${debs[@]}" 2>&1 |
		grep -v 'running with root privileges' | tee "$out/lintian.log"
	[ "${PIPESTATUS[0]}" -eq 0 ]
}
timed lintian run_lintian || fail "lintian reports errors or warnings"
echo "lintian: no errors or warnings ($(grep -c . "$out/lintian.log" || true) notes)"

# Every path the packages ship that is not on the system already must be gone
# after the purge.
for d in "${debs[@]}"; do dpkg-deb --fsys-tarfile "$d" | tar -t; done |
	sed 's|^\./|/|; s|/$||' | grep -v '^\.\?$' | sort -u >"$out/shipped.txt"
while read -r path; do [ -e "$path" ] || [ -L "$path" ] || echo "$path"; done \
	<"$out/shipped.txt" >"$out/new-paths.txt"

# No headers of the cached kernels are installed, so DKMS is told where they
# are, as for any kernel whose headers are elsewhere; it installs only for a
# kernel with a /lib/modules directory, so each gets one (removed at the end
# if it was not there before).  At most 8 make jobs, as on this machine.
install_packages() {
	local k
	$sudo apt-get install -y -qq "${debs[@]}" >"$out/install.log" 2>&1 ||
		{ cat "$out/install.log"; fail "apt-get install"; }
	for k in "${kvers[@]}"; do
		# a machine with this kernel's headers installed has it from the postinst
		if dkms status -m zulchash -v "$version" -k "$k" 2>/dev/null | grep -q ': installed$'; then continue; fi
		$sudo mkdir -p "/lib/modules/$k"
		$sudo dkms install -j 8 -m zulchash -v "$version" -k "$k" --kernelsourcedir "${kdir[$k]}" \
			>"$out/dkms-$k.log" 2>&1 || { cat "$out/dkms-$k.log"; fail "dkms install for $k"; }
	done
}
timed install install_packages

# One version: the packages', the library's file name, pkg-config's, the CMake
# package's and DKMS's all name the changelog's.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
for p in "${pkgs[@]}"; do
	[ "$(dpkg-query -W -f='${Version}' "$p")" = "$version" ] || fail "$p is not $version"
done
[ -f "/usr/lib/$multiarch/libzulchash.so.$version" ] || fail "no libzulchash.so.$version"
[ "$(pkg-config --modversion zulchash)" = "$version" ] || fail "pkg-config version"
[ -f "/usr/src/zulchash-$version/dkms.conf" ] || fail "no /usr/src/zulchash-$version"
# The command-line tool, on a table file it builds.
echo "1 2" | zulchash build -k 8 -v 8 - "$out/tool.zch" 2>/dev/null && zulchash check "$out/tool.zch" >/dev/null ||
	fail "zulchash build or check"
man -w zulchash >/dev/null 2>&1 || [ -f /usr/share/man/man1/zulchash.1.gz ] || fail "no zulchash(1) manual page"
# The API reference, as scripts/docs.sh builds it.
html=/usr/share/doc/libzulchash-dev/html
[ -f "$html/index.html" ] || fail "no $html/index.html"
grep -rqs chash_table_alloc "$html" || fail "$html does not document chash_table_alloc"

dkms_module() { find "/lib/modules/$1/updates/dkms" -maxdepth 1 -name 'zulchash.ko*' 2>/dev/null | head -n 1; }
check_dkms() {
	local k ko
	for k in "${kvers[@]}"; do
		dkms status -m zulchash -v "$version" -k "$k" 2>/dev/null | grep -q ': installed$' ||
			fail "dkms status for $k: $(dkms status -m zulchash -k "$k" 2>&1)"
		# compressed as the kernel's own modules are (xz for 6.12)
		ko=$(dkms_module "$k")
		[ -f "$ko" ] || fail "no zulchash.ko in /lib/modules/$k/updates/dkms"
		[ "$(modinfo -F vermagic "$ko" | cut -d' ' -f1)" = "$k" ] || fail "$ko is not built for $k"
		[ "$(modinfo -F description "$ko")" = "Closed hash table" ] || fail "$ko description"
		[ "$(modinfo -F license "$ko")" = "GPL and additional rights" ] || fail "$ko license"
		if [ -n "$(modinfo -F version "$ko")" ]; then fail "$ko declares a version"; fi
		[ "$(modprobe -S "$k" --show-depends zulchash | awk '{print $2}')" = "$ko" ] ||
			fail "modprobe does not find $ko for $k"
	done
}
check_dkms
dkms status -m zulchash 2>/dev/null | sed 's/^/dkms: /'

# DKMS keeps each kernel's Module.symvers (dkms.conf's POST_BUILD) for client
# modules.  The example client builds against it and the package's header,
# as the README tells, and records the CRCs of the module DKMS installed.
arch=$(uname -m)
symvers() { echo "/var/lib/dkms/zulchash/$version/$1/$arch/Module.symvers"; }
for k in "${kvers[@]}"; do
	sv=$(symvers "$k")
	[ -s "$sv" ] || fail "no $sv"
	for sym in chash_table_alloc chash_table_free __chash_table_copy_in __chash_table_copy_out; do
		awk -v s="$sym" '$2 == s {found = 1} END {exit !found}' "$sv" || fail "$sv lacks $sym"
	done
	client=$out/client/$k
	rm -rf "$client"
	mkdir -p "$out/client"
	cp -r examples/kernel_client "$client"
	make -C "$client" KDIR="${kdir[$k]}" ZULCHASH="/usr/src/zulchash-$version" ZULCHASH_SYMVERS="$sv" \
		>"$out/client-$k.log" 2>&1 || { tail -n 30 "$out/client-$k.log"; fail "the client against $sv"; }
	# The client records the four imports with the CRCs of DKMS's build, and
	# depends on zulchash.
	modprobe --dump-modversions "$client/zulchash_client.ko" | awk '$2 ~ /chash_table/ {print $2, $1}' |
		sort >"$out/client/wants-$k"
	awk '{print $2, $1}' "$sv" | sort >"$out/client/symvers-$k"
	[ "$(join "$out/client/wants-$k" "$out/client/symvers-$k" | awk '$2 == $3' | wc -l)" -eq 4 ] ||
		fail "the client's CRCs ($(xargs <"$out/client/wants-$k")) are not those of $sv"
	[ "$(modinfo -F depends "$client/zulchash_client.ko")" = zulchash ] || fail "the client does not depend on zulchash"
done
echo "dkms: Module.symvers for ${kvers[*]}; the example client built against each"

# The kernel test boots the modules DKMS built, on every kernel it tests.
# DKMS compresses them as each kernel's own modules are (xz for 6.12); the
# boot's busybox insmod loads plain ones, so they are unpacked, unchanged.
for k in "${kvers[@]}"; do
	ko=$(dkms_module "$k")
	mkdir -p "$out/dkms/$k"
	case "$ko" in
	*.ko) cp "$ko" "$out/dkms/$k/zulchash.ko" ;;
	*.ko.xz) xz -dc "$ko" >"$out/dkms/$k/zulchash.ko" ;;
	*.ko.zst) zstd -qdc "$ko" >"$out/dkms/$k/zulchash.ko" ;;
	*.ko.gz) gzip -dc "$ko" >"$out/dkms/$k/zulchash.ko" ;;
	*) fail "$ko: unknown compression" ;;
	esac
done
run_kernel_test() {
	scripts/kernel-test.sh --zulchash-ko "$out/dkms/{kver}/zulchash.ko" 2>&1 | tee "$out/kernel-test.log"
}
timed kernel_test run_kernel_test || fail "the kernel test on the DKMS-built modules"
for k in "${kvers[@]}"; do
	grep -qF "$k: $out/dkms/$k/zulchash.ko: " "$out/kernel-test.log" ||
		fail "the kernel test did not boot the DKMS-built module on $k"
done

# A user's C program: pkg-config gives the package's own directory as a
# system include (not /usr/include, which the compilers search already), and
# the header comes from there, not the kernel's linux/.
[ "$(pkg-config --cflags zulchash | xargs)" = "-isystem /usr/include/zulchash" ] ||
	fail "pkg-config --cflags: $(pkg-config --cflags zulchash)"
[ "$(pkg-config --libs zulchash | xargs)" = "-lzulchash" ] || fail "pkg-config --libs: $(pkg-config --libs zulchash)"
[ ! -e /usr/include/linux/chash.h ] || fail "/usr/include/linux/chash.h exists"
user=$out/user
mkdir -p "$user"
cp tests/consumer/consumer.c tests/consumer/consumer.cpp tests/consumer/CMakeLists.txt "$user/"
# shellcheck disable=SC2046 # pkg-config's flags are words
cc -std=c11 -Wall -Wextra -Werror -M "$user/consumer.c" $(pkg-config --cflags zulchash) |
	grep -q '/usr/include/zulchash/linux/chash\.h' || fail "consumer.c does not read the package's header"
# At a user's strictest warnings, made errors: none comes from the headers.
strict="-Wall -Wextra -Wpedantic -Wconversion -Wshadow -Werror"
# shellcheck disable=SC2046,SC2086
cc -std=c99 $strict "$user/consumer.c" $(pkg-config --cflags --libs zulchash) -o "$user/c_consumer"
"$user/c_consumer"
# shellcheck disable=SC2046,SC2086
c++ -std=c++17 $strict -Wold-style-cast "$user/consumer.cpp" $(pkg-config --cflags --libs zulchash) \
	-o "$user/cpp_pkg_consumer"
"$user/cpp_pkg_consumer"
lib=$(ldd "$user/c_consumer" | awk '$1 == "libzulchash.so.1" {print $3}')
[ "$(realpath "$lib")" = "/usr/lib/$multiarch/libzulchash.so.$version" ] ||
	fail "the C consumer runs on $lib, not the package's library"

# A user's C++ program, with find_package and nothing on CMake's path.
cmake -S "$user" -B "$user/cpp" >"$user/cpp.log"
grep -qx -- "-- zulchash $version in /usr/lib/$multiarch/cmake/zulchash" "$user/cpp.log" ||
	fail "find_package: $(grep 'zulchash ' "$user/cpp.log")"
cmake --build "$user/cpp" >/dev/null
"$user/cpp/consumer"
"$user/cpp/consumer_static"

# dkms's own step at configure time builds for the running and the newest
# kernel (for all of them when the running kernel is not installed, as in a
# container); the package's postinst adds the module for every other kernel
# with headers.  Take it away from one, give that kernel its headers where
# an installed headers package puts them, and run that part of the installed
# postinst.
k=${kvers[0]}
$sudo dkms remove -m zulchash -v "$version" -k "$k" >/dev/null 2>&1
[ -z "$(dkms_module "$k")" ] || fail "dkms remove left the module for $k"
[ ! -e "$(symvers "$k")" ] || fail "dkms remove left $(symvers "$k")"
linked=""
if [ ! -e "/lib/modules/$k/build" ]; then
	$sudo mkdir -p "/lib/modules/$k"
	$sudo ln -s "${kdir[$k]}" "/lib/modules/$k/build"
	linked=/lib/modules/$k/build
fi
sed -n '/^# dkms.s step above/,$p' /var/lib/dpkg/info/zulchash-dkms.postinst >"$out/postinst-tail.sh"
grep -q 'dkms install' "$out/postinst-tail.sh" || fail "no kernel loop in the installed postinst"
timed every_kernel $sudo env parallel_jobs=8 sh -e "$out/postinst-tail.sh" configure >"$out/postinst-tail.log" 2>&1 ||
	{ cat "$out/postinst-tail.log"; fail "the postinst's loop over the kernels"; }
grep -q "Building module" "$out/postinst-tail.log" || fail "the postinst did not build for $k"
if [ -n "$linked" ]; then $sudo rm "$linked"; fi
check_dkms
[ -s "$(symvers "$k")" ] || fail "the postinst's build for $k left no $(symvers "$k")"
echo "dkms: zulchash.ko installed for ${kvers[*]}"

# Purged, nothing of the packages is left: no file, no module, no DKMS tree.
timed purge purge
trap tidy EXIT
if installed "${pkgs[@]}"; then fail "still installed after the purge"; fi
while read -r path; do
	if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done <"$out/new-paths.txt" >"$out/left.txt"
[ ! -s "$out/left.txt" ] || fail "the purge left $(xargs <"$out/left.txt")"
[ -z "$(dkms status -m zulchash 2>/dev/null)" ] || fail "dkms still knows zulchash"
[ ! -e /var/lib/dkms/zulchash ] || fail "/var/lib/dkms/zulchash is left"
for k in "${kvers[@]}"; do
	[ -z "$(find "/lib/modules/$k" -name 'zulchash*.ko*' 2>/dev/null)" ] || fail "a module is left for $k"
	if grep -qs zulchash "/lib/modules/$k/modules.dep"; then fail "modules.dep of $k names zulchash"; fi
done
tidy
trap - EXIT
after_modules=$(ls -d /lib/modules /lib/modules/* 2>/dev/null || true)
[ "$after_modules" = "$before_modules" ] ||
	fail "/lib/modules held ${before_modules//$'\n'/ } and holds ${after_modules//$'\n'/ }"
[ "$(ls /var/lib/dkms 2>/dev/null || true)" = "$before_dkms" ] || fail "/var/lib/dkms holds $(ls -A /var/lib/dkms)"
echo "purge: no file, module or DKMS state left"
printf 'times (s): package build %.1f, lintian %.1f, install with DKMS %.1f, one more kernel %.1f, purge %.1f; kernel test %.1f\n' \
	"${took[build]}" "${took[lintian]}" "${took[install]}" "${took[every_kernel]}" "${took[purge]}" "${took[kernel_test]}"
