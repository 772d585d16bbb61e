#!/bin/sh
# The run command's demo against the programs of this build: both roads pass, the pages come
# through the VPN server relay, every verdict holds and the world is gone afterwards.
# Usage: demo_road_test.sh SOURCE_DIR BUILD_DIR [--windows]
set -u
src=$1 build=$2 target=${3:-}
if [ "$(id -u)" != 0 ]; then
  echo "SKIPPED: the demo needs root"
  exit 77
fi
if ! command -v curl >/dev/null 2>&1; then
  echo "SKIPPED: curl is not installed"
  exit 77
fi
out=$(mktemp "${TMPDIR:-/tmp}/corvane-demo-out-XXXXXX")
bash "$src/scripts/run" --no-build --build-dir "$build" $target >"$out" 2>&1
rc=$?
cat "$out"
if [ $rc -eq 77 ]; then
  rm -f "$out"
  exit 77
fi
failed=0
if [ $rc -ne 0 ]; then
  echo "FAILED: the run command exited with $rc"
  failed=1
fi
while IFS= read -r line; do
  grep -qxF "$line" "$out" || { echo "FAILED: no line: $line"; failed=1; }
done <<'LINES'
verdict (tunnel mode): the routing table after equals the table before
verdict (proxy mode): the system proxy after is direct (flags=1), as before
verdict (proxy mode): the routing table after equals the table before
== Demo passed: both roads ran and left the machine as it was
== the world is gone: its namespaces, servers, service and stand-ins have ended
LINES
relayed=$(grep -cxF "   it came from the web server through the VPN server relay (198.51.100.10), not straight from 192.0.2.2" "$out")
if [ "$relayed" -ne 2 ]; then
  echo "FAILED: $relayed page(s) came through the relay, expected 2 (tunnel and proxy mode)"
  failed=1
fi
rates=$(grep -c 'down_rate=[1-9]' "$out")
if [ "$rates" -lt 2 ]; then
  echo "FAILED: corvanectl watch showed no live download rate"
  failed=1
fi
rm -f "$out"
[ $failed -eq 0 ] && echo "1 passed, 0 failed"
exit $failed
