#!/usr/bin/env bash
# Builds the API reference (warnings are errors): build/docs/html/index.html
# and checks the C header's kernel-doc with the kernel's own scripts/kernel-doc
# at -Wall (every parameter and return value described), from the newest
# kernel of the cache (scripts/kernels.sh; 6.1's kernel-doc has no -Wall).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh docs
mkdir -p build/docs
doxygen docs/Doxyfile
echo "docs: build/docs/html/index.html"

read -r kver kroot < <(scripts/kernels.sh | sort -V | tail -n 1)
kdoc=$(ls "$kroot"/usr/lib/linux-kbuild-*/scripts/kernel-doc 2>/dev/null | head -n 1)
[ -n "$kdoc" ] || { echo "docs: no scripts/kernel-doc in the headers of $kver ($kroot)" >&2; exit 1; }
headers=(include/linux/chash.h include/linux/chash/*.h)
report=$(perl "$kdoc" -Wall -none "${headers[@]}" 2>&1) || true
if [ -n "$report" ]; then
	echo "$report" >&2
	echo "docs: kernel-doc -Wall ($kver) reports $(grep -c . <<<"$report") lines on the C header" >&2
	exit 1
fi
echo "docs: kernel-doc -Wall ($kver) clean on ${headers[*]}"
