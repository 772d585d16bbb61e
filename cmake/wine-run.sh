#!/usr/bin/env bash
# Runs a Windows test program under Wine with one booted prefix per build tree.
# A cold wineserver can hang the first piped call, so it is started persistent and warmed first.
set -u
: "${WINEPREFIX:?WINEPREFIX must name the prefix of the build tree}"
export WINEPREFIX WINEDEBUG="${WINEDEBUG:--all}"
mkdir -p "$(dirname "$WINEPREFIX")"
# The lock's descriptor is closed for every Wine process: the persistent server would
# otherwise inherit it and hold the lock for good.
(
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i </dev/null >/dev/null 2>&1 9>&-
  fi
  wineserver -p </dev/null >/dev/null 2>&1 9>&-
  wine cmd /c exit </dev/null >/dev/null 2>&1 9>&-
) 9>"$WINEPREFIX.lock"
exec wine "$@"
