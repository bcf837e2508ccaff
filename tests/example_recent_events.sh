#!/bin/sh
# The main example on a stream worked by hand, window 3: 1 repeats at #2
# (last seen at #0); at #5 the sighting of 1 at #2 has left the window
# [#3, #5], so 1 is new again; 2 repeats at #7 (last at #6).
#   example_recent_events.sh RECENT_EVENTS
set -eu
got=$(printf '1\n2\n1\n3\n4\n1\n2\n2\n' | "$1" 3)
want='repeat 0x0000000000000001 at #2 (last at #0)
repeat 0x0000000000000002 at #7 (last at #6)
8 events, 2 repeats within a window of 3 (table of 8 slots)'
[ "$got" = "$want" ] || { printf 'FAIL: got\n%s\nwant\n%s\n' "$got" "$want"; exit 1; }
echo "recent_events: repeats within a window of the last 3 events, as worked by hand"
