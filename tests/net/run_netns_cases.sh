#!/bin/sh
# Runs the RealStack tests once per topology, each inside a private network namespace that
# vanishes with its last process. Natively every case gets a fresh namespace; under Wine one
# namespace holds a prefix copied from the build's booted one, with its own wineserver
# (started persistent and warmed), and the topology is rebuilt between cases.
# Usage: run_netns_cases.sh native|wine TEST_PROGRAM [WINE_RUN_SCRIPT]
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
  wine_run=$3
  : "${WINEPREFIX:?}"
  work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-netns-XXXXXX")
  cleanup() {
    WINEPREFIX="$work/prefix" wineserver -k >/dev/null 2>&1
    rm -rf "$work"
  }
  trap cleanup EXIT INT TERM
  sh "$wine_run" cmd /c exit </dev/null >/dev/null 2>&1  # boots the build's prefix once
  cp -a "$WINEPREFIX" "$work/prefix" || exit 1
  failed=$(WINEPREFIX="$work/prefix" unshare --net sh -c '
    here=$1; program=$2; shift 2
    ip link set lo up
    wineserver -p </dev/null >/dev/null 2>&1
    wine cmd /c exit </dev/null >/dev/null 2>&1
    for c in "$@"; do
      echo "== topology $c" >&2
      sh "$here/netns_topology.sh" reset && sh "$here/netns_topology.sh" "$c" >&2 &&
        CORVANE_NET_CASE=$c wine "$program" --gtest_filter="RealStack.*" --gtest_color=no \
          </dev/null >&2 || echo " $c"
    done
    wineserver -k >/dev/null 2>&1
  ' sh "$here" "$program" $cases)
fi

if [ -n "$failed" ]; then
  echo "FAILED topologies:$failed"
  exit 1
fi
echo "all topologies passed"
