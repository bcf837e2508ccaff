#!/usr/bin/env bash
# Fetches the two Debian kernels the module is tested on, Linux 6.1 (what
# linux-image-amd64 depends on) and 6.12 (what linux-image-6.12-amd64 depends
# on), into a cache, and prints each one's release and directory:
#   <kver> <dir>
# <dir>/boot/vmlinuz-<kver> is the image to boot and
# <dir>/usr/src/linux-headers-<kver> the tree to build against (KDIR).
# The packages are downloaded with apt-get download and unpacked with
# dpkg-deb, never installed: nothing here changes what this machine boots,
# and no root is needed once the package lists are there.  A kernel is
# fetched again only when Debian's version of it changes.  The cache is
# ZULCHASH_KERNEL_CACHE, by default ~/.cache/zulchash/kernels (XDG_CACHE_HOME
# is honoured); deleting it is safe.
#   scripts/kernels.sh
set -euo pipefail

cache=${ZULCHASH_KERNEL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zulchash/kernels}
mkdir -p "$cache"
# Absolute: the headers' Makefile is pointed into it, and make runs elsewhere.
cache=$(cd "$cache" && pwd)

# The package lists are needed to name and fetch the kernels; they are
# refreshed when a package is unknown or its version is gone from the mirror.
refreshed=no
refresh() {
	[ $refreshed = no ] || return 1
	refreshed=yes
	local sudo=""
	[ "$(id -u)" -eq 0 ] || sudo="sudo"
	$sudo apt-get update -qq >&2
}
depends() { # the names a package depends on, first alternative only
	apt-cache show --no-all-versions "$1" 2>/dev/null | sed -n 's/^Depends: //p' |
		tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep .
}
# As root, apt would warn that its sandbox user cannot write to the cache.
sandbox=()
[ "$(id -u)" -ne 0 ] || sandbox=(-o APT::Sandbox::User=root)
candidate() { apt-cache policy "$1" | sed -n 's/^ *Candidate: //p'; }

fetch() { # fetch META: the kernel that META depends on
	local meta=$1 image kver headers pkgs=() stamp dir tmp p
	image=$(depends "$meta" | grep -m1 '^linux-image-') || { refresh && image=$(depends "$meta" | grep -m1 '^linux-image-'); } ||
		{ echo "kernels: apt knows no $meta" >&2; return 1; }
	kver=${image#linux-image-}
	headers=linux-headers-$kver
	# The headers' own package, its common part and the kbuild tools; not
	# their dependency on the image, which is the one thing not wanted.
	mapfile -t pkgs < <(echo "$image"; echo "$headers"
		depends "$headers" | grep -E '^linux-(headers-.*-common|kbuild-)')
	[ ${#pkgs[@]} -eq 4 ] || { echo "kernels: cannot name the packages of $kver: ${pkgs[*]}" >&2; return 1; }
	stamp=$(for p in "${pkgs[@]}"; do echo "$p=$(candidate "$p")"; done)
	dir=$cache/$kver
	if [ "$(cat "$dir/packages" 2>/dev/null)" != "$stamp" ]; then
		echo "kernels: fetching $kver (${stamp//$'\n'/ })" >&2
		tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
		(cd "$tmp" && apt-get download -qq "${sandbox[@]}" "${pkgs[@]}" >&2) ||
			{ refresh && (cd "$tmp" && apt-get download -qq "${sandbox[@]}" "${pkgs[@]}" >&2); } ||
			{ rm -rf "$tmp"; echo "kernels: apt-get download ${pkgs[*]} failed" >&2; return 1; }
		mkdir "$tmp/root"
		# Of the image, the kernel alone: its modules are not booted.
		dpkg-deb --fsys-tarfile "$tmp/${image}_"*.deb | tar -x -C "$tmp/root" ./boot/
		for p in "${pkgs[@]:1}"; do dpkg-deb -x "$tmp/${p}_"*.deb "$tmp/root"; done
		# The headers' Makefile includes its common part by absolute path;
		# the kbuild links are relative and hold in the cache as they are.
		sed -i "s|^include /usr/src/|include $dir/usr/src/|" "$tmp/root/usr/src/$headers/Makefile"
		[ -r "$tmp/root/boot/vmlinuz-$kver" ] || { rm -rf "$tmp"; echo "kernels: no vmlinuz in $image" >&2; return 1; }
		echo "$stamp" >"$tmp/root/packages"
		rm -rf "$dir"
		mv "$tmp/root" "$dir"
		rm -rf "$tmp"
	fi
	echo "$kver $dir"
}

exec 9>"$cache/.lock"
flock 9
rm -rf "$cache"/.fetch.* # an interrupted fetch's
fetch linux-image-amd64
fetch linux-image-6.12-amd64
