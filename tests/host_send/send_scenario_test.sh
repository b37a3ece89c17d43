#!/usr/bin/env bash
# Runs the send scenario of one build with a capture and checks what it
# printed: every NBL completed with success and came back as sent, the
# monitor heard each once with Duration 0, unprotected, with consecutive
# sequence numbers, the device counted six frame messages, the run ended
# OK; and the capture dissects in tshark without a malformed frame.
#   send_scenario_test.sh TAVRO_HOST BUILD WORKDIR
set -euo pipefail
host=$1
build=$2
work=$3
mkdir -p "$work"
out=$work/send_$build.out
pcap=$work/send_$build.pcap

fail() {
  echo "send scenario ($build): $*" >&2
  cat "$out" >&2
  exit 1
}

"$host" --build "$build" --pcap "$pcap" send >"$out" 2>&1 || fail "tavro-host exited with $?"

[ "$(grep -c -E 'send +.* -> NDIS_STATUS_SUCCESS, NBL as sent$' "$out")" = 6 ] ||
  fail "not every NBL completed with success, unchanged"
heard=$(grep -E '^\[.*\] heard ' "$out" || true)
[ "$(grep -c . <<<"$heard")" = 6 ] || fail "the monitor did not hear six frames"
[ "$(grep -c 'Duration 0, .* bytes, not protected$' <<<"$heard")" = 6 ] ||
  fail "a frame went with a Duration or protected"
sequences=$(sed -E 's/.*sequence ([0-9]+),.*/\1/' <<<"$heard")
first=$(head -1 <<<"$sequences")
[ "$sequences" = "$(seq "$first" $((first + 5)))" ] || fail "sequence numbers are not consecutive: $sequences"
grep -q -E 'messages .*type 8 x6$' "$out" || fail "the device did not count six frame messages"
grep -q 'result: OK' "$out" || fail "the run did not end OK"

if command -v tshark >/dev/null; then
  malformed=$(tshark -r "$pcap" -Y _ws.malformed 2>/dev/null)
  [ -z "$malformed" ] || fail "malformed frames in the capture: $malformed"
  [ "$(tshark -r "$pcap" 2>/dev/null | grep -c .)" = 6 ] || fail "the capture does not hold six frames"
fi
