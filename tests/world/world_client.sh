#!/bin/sh
# The client namespace: waits for its end of the veth, sets it up, runs the program.
# Usage: world_client.sh MODE DIR HELPER PROGRAM [ARGS...]
set -u
mode=$1 dir=$2 helper=$3
shift 3
echo ready >"$dir/.ready"
read -r _ <"$dir/.go"
# No duplicate address detection: link-local addresses and their routes are final at once,
# so a snapshot taken right after start-up equals one taken later.
for conf in default eth0 eth1; do
  echo 0 >"/proc/sys/net/ipv6/conf/$conf/accept_dad" 2>/dev/null
done
ip link set lo up
ip link set eth0 up
ip addr add 192.0.2.2/24 dev eth0
ip route add default via 192.0.2.1 dev eth0 metric 5
# The second network: addressed, link down (no route) until a test brings it up.
ip addr add 203.0.113.130/25 dev eth1

export CORVANE_WORLD=1 CORVANE_WORLD_MODE="$mode" CORVANE_WORLD_DIR="$dir"
export CORVANE_WORLD_DNS_FILE="$dir/dns" CORVANE_STANDIN_APPLY_ROUTES=1 CORVANE_LINUX_HELPER="$helper"

if [ "$mode" = native ]; then
  mkdir -p "$dir/tmp" "$dir/programdata" "$dir/localappdata"
  # The world's own logs and session journals (under Wine the prefix is the world's own).
  export TMPDIR="$dir/tmp" CORVANE_PROGRAMDATA="$dir/programdata" CORVANE_LOCALAPPDATA="$dir/localappdata"
  exec "$@"
fi
# Wine: a prefix of the world's own, booted inside this namespace, and a warmed wineserver.
export WINEPREFIX="$dir/prefix" WINEDEBUG=-all
template=${CORVANE_WORLD_PREFIX_TEMPLATE:-}
if [ -n "$template" ] && [ -f "$template/system.reg" ]; then
  cp -a "$template" "$WINEPREFIX" || exit 1
else
  wineboot -i </dev/null >/dev/null 2>&1 || { echo "world: wineboot failed" >&2; exit 1; }
  wineserver -w
fi
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1
if [ "$mode" = wine-shell ]; then
  "$@"
else
  wine "$@" </dev/null
fi
rc=$?
wineserver -k >/dev/null 2>&1
exit $rc
