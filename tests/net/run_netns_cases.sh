#!/bin/sh
# Runs the RealStack tests once per topology, each inside a fresh private network namespace
# that vanishes with its last process. Under Wine the cases share one prefix booted for them,
# and each namespace runs its own wineserver (started persistent and warmed, then killed).
# Usage: run_netns_cases.sh native|wine TEST_PROGRAM
set -u
mode=$1
program=$2
here=$(cd "$(dirname "$0")" && pwd)
cases="no_adapter wrong_case tie tunnel_loses tunnel_wins two_physical two_physical_equal
       tunnel_only tunnel_only_fallback ipv6 empty"

if ! unshare --net ip link set lo up 2>/dev/null; then
  echo "SKIPPED: this machine refuses to create network namespaces"
  exit 77
fi

failed=""
if [ "$mode" = native ]; then
  for c in $cases; do
    echo "== topology $c"
    CORVANE_NET_CASE=$c unshare --net sh -c \
      'sh "$1" "$2" && exec "$3" --gtest_filter="RealStack.*" --gtest_color=no' \
      sh "$here/netns_topology.sh" "$c" "$program" || failed="$failed $c"
  done
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-netns-XXXXXX")
  cleanup() {
    WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1
    rm -rf "$work"
  }
  trap cleanup EXIT INT TERM
  # A prefix of our own, booted here and left to settle: a copy of the build's prefix taken
  # while its persistent wineserver runs can miss registry keys not yet written to disk.
  WINEPREFIX="$work/prefix" wineboot -i </dev/null >/dev/null 2>&1 || exit 1
  WINEPREFIX="$work/prefix" wineserver -w
  # Wine keeps the interface list it has seen, so each case gets a fresh namespace and
  # its own wineserver; the copied prefix is reused.
  for c in $cases; do
    echo "== topology $c"
    WINEPREFIX="$work/prefix" CORVANE_NET_CASE=$c unshare --net sh -c '
      sh "$1" "$2" || exit 1
      wineserver -p </dev/null >/dev/null 2>&1
      wine cmd /c exit </dev/null >/dev/null 2>&1
      wine "$3" --gtest_filter="RealStack.*" --gtest_color=no </dev/null
      rc=$?
      wineserver -k >/dev/null 2>&1
      exit $rc
    ' sh "$here/netns_topology.sh" "$c" "$program" || failed="$failed $c"
  done
fi

if [ -n "$failed" ]; then
  echo "FAILED topologies:$failed"
  exit 1
fi
echo "all topologies passed"
