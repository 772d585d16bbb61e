#!/bin/sh
# Runs PROGRAM [ARGS...] inside a fresh end-to-end world (see README.md): a client network
# namespace, where PROGRAM runs (natively, or under Wine with a prefix booted inside it),
# joined by a veth to a gateway namespace that holds the VPN server relay and the HTTP
# server. Prints "SKIPPED" and exits 77 when this machine cannot build the world.
# Usage: run_in_world.sh native|wine|wine-shell PROGRAM [ARGS...]
#   wine-shell: the Wine prefix is made ready as for wine, and PROGRAM is a Linux program
#   (a script that runs Windows programs with wine itself).
#   CORVANE_STANDIN_DIR (or CORVANE_LINUX_HELPER) names the built stand-ins.
#   CORVANE_WORLD_PREFIX_TEMPLATE (wine, optional): a folder where one booted prefix is kept;
#   each world then starts from a copy of it instead of booting its own.
# Every namespace is removed when PROGRAM ends, fails or this runner is killed: all of the
# world's processes live in one PID namespace whose first process dies with this one.
set -u
mode=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
helper=${CORVANE_LINUX_HELPER:-${CORVANE_STANDIN_DIR:-.}/corvane-linux-helper}
if [ ! -x "$helper" ]; then
  echo "run_in_world: no Linux helper at $helper" >&2
  exit 2
fi
if ! unshare --net --pid --fork --mount-proc ip link set lo up 2>/dev/null; then
  echo "SKIPPED: this machine refuses to create namespaces"
  exit 77
fi
if ! command -v iptables >/dev/null 2>&1; then
  echo "SKIPPED: iptables is not installed"
  exit 77
fi
# The template is booted once, outside any namespace, and left to settle; each world runs its
# own wineserver on its own copy, so Wine sees only that world's interfaces.
template=${CORVANE_WORLD_PREFIX_TEMPLATE:-}
if [ "$mode" != native ] && [ -n "$template" ]; then
  mkdir -p "$(dirname "$template")"
  (
    flock 9
    if [ ! -f "$template/system.reg" ]; then
      rm -rf "$template.boot"
      WINEPREFIX="$template.boot" WINEDEBUG=-all wineboot -i </dev/null >/dev/null 2>&1 &&
        WINEPREFIX="$template.boot" wineserver -w &&
        rm -rf "$template" && mv "$template.boot" "$template"
    fi
  ) 9>"$template.lock"
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/corvane-world-XXXXXX") || exit 1
chmod 755 "$dir"
exec unshare --net --pid --fork --kill-child --mount-proc \
  sh "$here/world_gateway.sh" "$mode" "$dir" "$helper" "$@"
