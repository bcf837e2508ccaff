#!/bin/sh
# The libraries' code stays small: the shared library's .text, and the code
# of the static library's objects summed, each at most CEILING bytes.  Run
# on the optimised builds of the developers' presets, where the figure is
# the one the README gives; the size of every object is printed.
#   library_text.sh SHARED STATIC CEILING
set -eu
shared=$1 static=$2 ceiling=$3
fail() { echo "FAIL: $*"; exit 1; }

# Every section whose name starts with .text (.text.unlikely, .text.hot,
# ...), as the linker gathers them into the shared library's .text.
code() { size -A "$1" | awk '$1 ~ /^\.text/ {n += $2} END {print n + 0}'; }

so=$(size -A "$shared" | awk '$1 == ".text" {print $2}')
[ -n "$so" ] || fail "no .text in $shared"
objects=$(size -A "$static" | awk '
	/^[^ ]+ +\(ex / {name = $1; if (seen[name]++) name = name "#" seen[name]}
	$1 ~ /^\.text/ {n[name] += $2}
	END {for (o in n) printf "%s %d\n", o, n[o]}' | sort)
[ -n "$objects" ] || fail "no objects in $static"
echo "$objects" | sed 's/^/  /'
archive=$(echo "$objects" | awk '{n += $2} END {print n}')
echo "$shared: .text $so bytes; $static: $archive bytes of code; ceiling $ceiling"
[ "$so" -le "$ceiling" ] || fail "$shared: .text of $so bytes, above $ceiling"
[ "$archive" -le "$ceiling" ] || fail "$static: $archive bytes of code, above $ceiling"
