#!/bin/sh
# A world whose runner is killed leaves no process behind: its servers and its program die
# with it, and with them the namespaces.
set -u
here=$(cd "$(dirname "$0")" && pwd)
note=$(mktemp "${TMPDIR:-/tmp}/corvane-world-note-XXXXXX")
sh "$here/run_in_world.sh" native sh -c 'echo "$CORVANE_WORLD_DIR" >"$1"; exec sleep 600' sh "$note" &
runner=$!
i=0
while [ ! -s "$note" ]; do
  i=$((i + 1))
  if [ $i -gt 200 ] || ! kill -0 "$runner" 2>/dev/null; then
    wait "$runner"
    rc=$?
    rm -f "$note"
    [ $rc -eq 77 ] && exit 77
    echo "FAILED: the world did not start (exit $rc)"
    exit 1
  fi
  sleep 0.05
done
dir=$(cat "$note")
rm -f "$note"

# The world's processes name its folder (the servers) or are its program.
pattern=$(mktemp "${TMPDIR:-/tmp}/corvane-world-pattern-XXXXXX")
printf '%s\n' "$dir" >"$pattern"
world_processes() {
  grep -l -a -F -f "$pattern" /proc/[0-9]*/cmdline 2>/dev/null
}
[ -n "$(world_processes)" ] || { echo "FAILED: no process of the world found"; rm -f "$pattern"; exit 1; }

kill -KILL "$runner"
i=0
while [ -n "$(world_processes)" ]; do
  i=$((i + 1))
  if [ $i -gt 100 ]; then
    echo "FAILED: processes of the killed world still run: $(world_processes)"
    rm -f "$pattern"
    exit 1
  fi
  sleep 0.05
done
rm -rf "$dir" "$pattern"
echo "1 passed, 0 failed"
