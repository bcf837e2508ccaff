#!/bin/sh
# zulchash(1) as users run it: build from text and binary pairs, info,
# check, dump back to the same pairs, and Unix exit statuses and messages
# for bad usage (2) and bad files (1).
#   tool.sh ZULCHASH WORK_DIR
set -eu
tool=$1
work=$2
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$work" && mkdir -p "$work" && cd "$work"

i=1; while [ $i -le 1000 ]; do echo "$((i * 7919)) $((i * 3))"; i=$((i + 1)); done >pairs.txt
"$tool" build --checksum -l 50 pairs.txt t.zch 2>build.err || fail "build: $(cat build.err)"
grep -q 't.zch: 1000 entries in 2048 slots' build.err || fail "build said: $(cat build.err)"
"$tool" info t.zch >info.out || fail "info"
grep -q 'entries: *1000$' info.out || fail "info: $(cat info.out)"
grep -q 'load: *48.8%$' info.out || fail "info load: $(cat info.out)"
"$tool" check t.zch >check.out || fail "check"
[ "$(cat check.out)" = "t.zch: ok, 1000 entries" ] || fail "check said: $(cat check.out)"
"$tool" dump t.zch | sort -n >dump.txt
sort -n pairs.txt | cmp -s - dump.txt || fail "dump is not the pairs built"

# Binary records of a set of 4-byte keys.
printf '\001\000\000\000\002\000\000\000\003\000\000\000' >keys.bin
"$tool" build -b -k 4 -v 0 keys.bin set.zch 2>/dev/null || fail "binary build"
[ "$("$tool" dump set.zch | sort | tr '\n' ' ')" = "1 2 3 " ] || fail "binary dump"
printf '\001\000' >short.bin
status=0; "$tool" build -b -k 4 -v 0 short.bin x.zch 2>err || status=$?
[ $status = 1 ] && grep -q 'short.bin: ends inside a record' err || fail "short binary: $status $(cat err)"

# Usage errors: status 2, a message and the pointer to --help.
for args in "" "frob t.zch" "info" "build -k 5 pairs.txt x" "build pairs.txt" "dump a b"; do
	status=0
	# shellcheck disable=SC2086
	"$tool" $args >/dev/null 2>err || status=$?
	[ $status = 2 ] || fail "'$args' exited $status"
	grep -q "Try 'zulchash --help'" err || fail "'$args' said: $(cat err)"
done
"$tool" --help | grep -q '^Usage: zulchash COMMAND' || fail "--help"

# Bad input and bad files: status 1, the file and what is wrong with it.
echo "12 x" >bad.txt
status=0; "$tool" build bad.txt x.zch 2>err || status=$?
[ $status = 1 ] && grep -q '^zulchash: bad.txt:1: not "KEY VALUE"' err || fail "bad text: $(cat err)"
head -c 100 t.zch >cut.zch
status=0; "$tool" info cut.zch 2>err || status=$?
[ $status = 1 ] && grep -q '^zulchash: cut.zch: truncated file' err || fail "truncated: $(cat err)"
cp t.zch flipped.zch
block=$(od -An -t u8 -j 56 -N 8 t.zch | tr -d ' ')  # the header's block offset
printf '\377' | dd of=flipped.zch bs=1 seek=$((block + 5000)) conv=notrunc 2>/dev/null
status=0; "$tool" check flipped.zch t.zch >out 2>err || status=$?
[ $status = 1 ] && grep -q 'flipped.zch: table file block checksum mismatch' err &&
	grep -q 't.zch: ok' out || fail "flipped: $status $(cat err)"
status=0; "$tool" info /nonexistent 2>err || status=$?
[ $status = 1 ] && grep -q '^zulchash: /nonexistent: No such file or directory' err || fail "missing: $(cat err)"
echo "zulchash(1): build, info, check, dump, usage and file errors"
