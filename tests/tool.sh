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

# Values wider than 8 bytes: dump prints them as hex bytes, which build reads
# back; a wrong width or a digit that is not hex is a bad line.
printf '\003\000\000\000\001\002\003\004\005\006\007\010\011\012\013\014' >wide.bin
"$tool" build -b -k 4 -v 12 wide.bin wide.zch 2>/dev/null || fail "wide build"
[ "$("$tool" dump wide.zch)" = "3 0102030405060708090a0b0c" ] || fail "wide dump: $("$tool" dump wide.zch)"
"$tool" dump wide.zch | "$tool" build -k 4 -v 12 - back.zch 2>/dev/null || fail "wide text build"
cmp -s wide.zch back.zch || fail "wide values read back differ"
for line in "3 0102030405060708090a0b" "3 0102030405060708090a0b0c0d" "3 0102030405060708090a0b0g"; do
	status=0; echo "$line" | "$tool" build -k 4 -v 12 - x.zch 2>err || status=$?
	[ $status = 1 ] && grep -q '^zulchash: -:1: not "KEY VALUE" of a 4-byte key and a 12-byte value$' err ||
		fail "'$line' exited $status: $(cat err)"
done

# Keys and values lie in the byte order that the file's byte-order mark
# shows (offset 12: 0x01020304 as the writer stored it): a pair built from
# text and the same pair built from binary bytes laid out by the mark make
# the same file, for a 4-byte key and values of every width up to 8 bytes,
# every byte different; each dumps back as the numbers given.
mark=$(od -An -t x1 -j 12 -N 4 t.zch | tr -d ' \n')
case $mark in
04030201) order=little ;;
01020304) order=big ;;
*) fail "byte-order mark $mark" ;;
esac
# The bytes of the low $2 bytes of $1 in the file's order, as printf escapes.
bytes() {
	n=$1 w=$2 out=""
	while [ "$w" -gt 0 ]; do
		b=$(printf '\\%03o' $((n & 255)))
		if [ $order = little ]; then out="$out$b"; else out="$b$out"; fi
		n=$((n >> 8)) w=$((w - 1))
	done
	printf '%s' "$out"
}
key=$((0x0A0B0C0D))
for width in 1 2 3 4 5 6 7 8; do
	value=$((0x7877665544332211))
	[ $width = 8 ] || value=$((value & ((1 << (8 * width)) - 1)))
	echo "$key $value" | "$tool" build -k 4 -v $width - text$width.zch 2>/dev/null || fail "text build, $width-byte value"
	# shellcheck disable=SC2059
	printf "$(bytes $key 4)$(bytes $value $width)" >pair$width.bin
	"$tool" build -b -k 4 -v $width pair$width.bin bin$width.zch 2>/dev/null || fail "binary build, $width-byte value"
	cmp -s text$width.zch bin$width.zch || fail "$width-byte value: text and binary builds differ ($order-endian mark)"
	[ "$("$tool" dump bin$width.zch)" = "$key $value" ] || fail "$width-byte value dumped as $("$tool" dump bin$width.zch)"
done

# Usage errors: status 2, a message and the pointer to --help.
for args in "" "frob t.zch" "info" "build -k 5 pairs.txt x" "build pairs.txt" "dump a b"; do
	status=0
	# shellcheck disable=SC2086
	"$tool" $args >/dev/null 2>err || status=$?
	[ $status = 2 ] || fail "'$args' exited $status"
	grep -q "Try 'zulchash --help'" err || fail "'$args' said: $(cat err)"
done
"$tool" --help | grep -q '^Usage: zulchash COMMAND' || fail "--help"
# Each command's help, and options named as the user wrote them.
for args in "info --help" "check -h" "dump --help" "build --help" "build -k 4 -h"; do
	# shellcheck disable=SC2086
	"$tool" $args 2>err | grep -q '^Usage: zulchash COMMAND' || fail "'$args': $(cat err)"
done
while IFS='|' read -r args said; do
	status=0
	# shellcheck disable=SC2086
	"$tool" $args >/dev/null 2>err || status=$?
	[ $status = 2 ] && [ "$(head -n 1 err)" = "zulchash: $said" ] || fail "'$args' exited $status: $(cat err)"
done <<'EOF'
build -x pairs.txt x.zch|build: bad option '-x'
build -bx pairs.txt x.zch|build: bad option '-x'
build --frob pairs.txt x.zch|build: bad option '--frob'
build --binary=1 pairs.txt x.zch|build: bad option '--binary=1'
build pairs.txt x.zch -k|build: option '-k' needs a value
build pairs.txt x.zch --load|build: option '--load' needs a value
build -v 4294967296 pairs.txt x.zch|value size '4294967296': bytes, 0 to 4294967295
info --frob t.zch|bad option '--frob'
check --|check: needs a FILE
EOF
# "--" ends the options: what follows is a file, whatever its name.
cp t.zch ./-h
"$tool" check -- -h >out 2>err && [ "$(cat out)" = "-h: ok, 1000 entries" ] || fail "check -- -h: $(cat out err)"

# Text numbers: decimal with leading zeros stays decimal, 0x is hex in either
# case; a key given twice keeps its last value and the build says so; a
# comment longer than any buffer is one line.
{ echo "010 09"; echo "0x1F 0X2a"; echo "7 1"; echo "7 2"; echo "010 3"
  printf '# %05000d\n' 0; echo "8 8"; } >numbers.txt
"$tool" build numbers.txt n.zch 2>err || fail "numbers: $(cat err)"
[ "$(cat err)" = "zulchash: n.zch: 4 entries in 8 slots; 2 repeated keys kept the last value given" ] ||
	fail "numbers said: $(cat err)"
[ "$("$tool" dump n.zch | sort -n | tr '\n' ' ')" = "7 2 8 8 10 3 31 42 " ] || fail "numbers: $("$tool" dump n.zch)"
for line in "-1 2" "+1 2" "0x 1" "1 0x" "1 0x-1" "18446744073709551616 1" "08x 1"; do
	status=0; echo "$line" | "$tool" build - x.zch 2>err || status=$?
	[ $status = 1 ] && grep -q '^zulchash: -:1: not "KEY VALUE"' err || fail "'$line' exited $status: $(cat err)"
done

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
