#!/usr/bin/env bash
# Installs what the builds, tests, benchmarks and the kernel boot need beyond a
# fresh machine's toolchain.  Idempotent: packages already present are skipped.
#   scripts/install-deps.sh            everything
#   scripts/install-deps.sh test       unit tests, fuzzer, valgrind
#   scripts/install-deps.sh kernel     module build and qemu boot: the compiler
#                                      and tools Debian's kernel headers need,
#                                      qemu and busybox.  The kernels themselves
#                                      are not installed: scripts/kernels.sh
#                                      unpacks them into a cache.
#   scripts/install-deps.sh bench      the peer hash maps and the chart
#   scripts/install-deps.sh docs       the API reference
#   scripts/install-deps.sh pkg        the Debian packages: build, lintian, DKMS
#   scripts/install-deps.sh quick      the unit tests with g++ alone
# Several groups may be named at once.  With --check first, nothing is
# installed: the missing packages are named, and the exit status is 1 if
# there are any.  Installed packages that the missing ones need newer are
# upgraded, and named first.
set -euo pipefail

check=no
if [ "${1:-}" = --check ]; then check=yes; shift; fi

test_pkgs="cmake g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev libxxhash-dev valgrind pkg-config kmod"
# What the headers' packages depend on, but for the image: gcc-12 and the
# kbuild tools' libraries and pahole.
kernel_pkgs="gcc-12 libelf1 libssl3 zlib1g pahole qemu-system-x86 busybox-static kmod cpio make bc gzip xz-utils"
bench_pkgs="cmake g++ pkg-config python3 util-linux libxxhash-dev liblmdb-dev libbenchmark-dev libabsl-dev libboost1.81-dev robin-map-dev libflathashmap-dev libsparsehash-dev uthash-dev libglib2.0-dev libjudy-dev gnuplot-nox libtbb-dev libcuckoo-dev libck-dev liburcu-dev libdpdk-dev"
docs_pkgs="doxygen"
quick_pkgs="cmake g++ googletest libgtest-dev libgmock-dev libxxhash-dev python3 pkg-config kmod"
pkg_pkgs="build-essential dpkg-dev debhelper dh-dkms dkms lintian devscripts fakeroot python3 xz-utils libxxhash-dev"

want=""
for group in "${@:-all}"; do
	case "$group" in
	test)   want="$want $test_pkgs" ;;
	kernel) want="$want $kernel_pkgs" ;;
	bench)  want="$want $bench_pkgs" ;;
	docs)   want="$want $docs_pkgs" ;;
	pkg)    want="$want $pkg_pkgs" ;;
	quick)  want="$want $quick_pkgs" ;;
	all)    want="$want $test_pkgs $kernel_pkgs $bench_pkgs $docs_pkgs $pkg_pkgs" ;;
	*) echo "usage: $0 [--check] [all|test|kernel|bench|docs|pkg|quick]..." >&2; exit 2 ;;
	esac
done

missing=()
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ $check = yes ]; then
	echo "missing: ${missing[*]}; install them with: sudo apt-get install ${missing[*]}" >&2
	exit 1
fi

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# What installing them upgrades of what is installed already, named before it
# happens: a new package may need a newer version of an installed one (the
# pkg group's lintian and devscripts need Perl modules built against a newer
# perl than a fresh bookworm image may have, and perl pins perl-base,
# perl-modules-5.36 and libperl5.36 to its own version).
upgrades=$(apt-get install -s -qq --no-install-recommends "${missing[@]}" 2>/dev/null |
	sed -n 's/^Inst \([^ ]*\) \[\([^]]*\)\] (\([^ ]*\) .*/\1 \2 -> \3/p')
if [ -n "$upgrades" ]; then
	echo "install-deps: installing ${missing[*]} also upgrades:" >&2
	sed 's/^/  /' <<<"$upgrades" >&2
fi
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
