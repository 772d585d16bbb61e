#!/usr/bin/env bash
# The demo's road, run inside the end-to-end world's client namespace (tests/world): the
# service in console mode on the stand-ins, driven with corvanectl in tunnel mode and then in
# proxy mode, every step told in plain lines. Exit code 0 when every step passed.
# Usage: road.sh BUILD_DIR CONFIG.json [--keep] [--windows]
#   --windows: BUILD_DIR is the Windows build; the service and corvanectl run under Wine
#   (the world's mode wine-shell), the system proxy is the prefix's own setting.
set -u
build=$1 config=$2
shift 2
keep="" windows=0
for arg in "$@"; do
  case $arg in
    --keep) keep=--keep ;;
    --windows) windows=1 ;;
  esac
done
world=${CORVANE_WORLD_DIR:?run this inside the world (tests/world/run_in_world.sh)}
demo="$world/demo"
failures=0
interrupted=0
mode=""
routes_before=""
service_pid=""
console_fd_open=0

say() { printf '%s\n' "$*"; }
# corvanectl and the service, as programs of this target (Wine's line ends dropped).
if [ $windows -eq 1 ]; then
  ctl_path="$build/client/corvanectl.exe"
  run_ctl() {
    local out rc
    out=$(wine "$ctl_path" "$@" 2>&1)
    rc=$?
    [ -n "$out" ] && printf '%s\n' "$out" | tr -d '\r'
    return $rc
  }
  run_service() { exec setsid wine "$build/service/corvane_tunnel_service.exe" --console; }
else
  ctl_path="$build/client/corvanectl"
  run_ctl() { "$ctl_path" "$@"; }
  run_service() { exec setsid "$build/service/corvane_tunnel_service" --console; }
fi
step() { printf -- '-- %s\n' "$*"; }
indent() { sed 's/^/   /'; }
fail() {
  say "FAILED: $*"
  failures=$((failures + 1))
}
# corvanectl with its output shown indented; its exit code.
ctl_say() {
  local out rc
  out=$(run_ctl "$@" 2>&1)
  rc=$?
  [ -n "$out" ] && printf '%s\n' "$out" | indent
  return $rc
}

# --- the program folder: the stand-ins a user would have next to the service -------------
mkdir -p "$demo/bin" "$demo/programdata" "$demo/localappdata" "$demo/appdata" "$demo/pipe" "$demo/wintun" || exit 1
find "$build/standins" -maxdepth 1 -type f -exec cp {} "$demo/bin/" \; || exit 1
cp "$build/tests/wintun/wintun.dll" "$demo/bin/wintun.dll" || exit 1
: >"$demo/bin/geoip.dat"
: >"$demo/bin/geosite.dat"
proxy_store="$demo/appdata/internet_settings/proxy"
internet_settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
if [ $windows -eq 1 ]; then
  # The prefix is the world's own: its folders and its proxy setting are the machine's.
  export CORVANE_STANDIN_SCOPE="$(winepath -w "$demo" 2>/dev/null | tr -d '\r')"
  config=$(winepath -w "$config" 2>/dev/null | tr -d '\r')
  # The setting as a fresh machine has it: direct.
  wine reg add "$internet_settings" /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null 2>&1
else
  export PATH="$demo/bin:$PATH"
  export CORVANE_STANDIN_SCOPE="$demo" CORVANE_STANDIN_LOG="$demo/calls.log"
  export CORVANE_PROGRAMDATA="$demo/programdata" CORVANE_APPDATA="$demo/appdata"
  export CORVANE_LOCALAPPDATA="$demo/localappdata"
  export CORVANE_PIPE_DIR="$demo/pipe" CORVANE_WINTUN_STATE="$demo/wintun"
  # The store as a fresh machine has it: direct, no server.
  mkdir -p "$(dirname "$proxy_store")"
  printf 'flags=1\nserver=\nbypass=\n' >"$proxy_store"
fi

# What a user checks: every route of both families in every table.
routes() { { ip -4 route show table all; ip -6 route show table all; } 2>/dev/null | sort; }
# What the narration shows: the main IPv4 table.
show_routes() { ip -4 route show | sed 's/ *$//' | indent; }
# The system proxy: "flags=" (1 direct, 3 through the server) and "server=", from the store
# file of the stand-in target or from the Windows setting in the Wine prefix.
store() {
  if [ $windows -eq 1 ]; then
    wine reg query "$internet_settings" 2>/dev/null | tr -d '\r' | awk '
      $1 == "ProxyEnable" { enable = ($3 == "0x1") }
      $1 == "ProxyServer" { server = $3 }
      END { printf "flags=%d\nserver=%s\n", enable ? 3 : 1, server }'
  else
    cat "$proxy_store" 2>/dev/null || echo "(no store)"
  fi
}

stop_service() {
  [ -n "$service_pid" ] || return 0
  if kill -0 "$service_pid" 2>/dev/null; then
    [ $console_fd_open -eq 1 ] && echo >&7
    local i
    for i in $(seq 1 100); do
      kill -0 "$service_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$service_pid" 2>/dev/null && kill -KILL "$service_pid" 2>/dev/null
  fi
  wait "$service_pid" 2>/dev/null
  local code=$?
  service_pid=""
  # A sanitizer build reports its findings in the exit code too.
  if [ $code -ne 0 ]; then
    fail "the service exited with code $code; its last lines:"
    tail -n 30 "$demo/service.out" | indent
  fi
}

finish() {
  local rc=$?
  trap - EXIT INT TERM
  if [ -n "$service_pid" ]; then
    if [ $interrupted -eq 1 ] && [ -n "$mode" ]; then
      step "corvanectl stop"
      ctl_say stop
      route_verdict "$mode" "$routes_before"
    else
      run_ctl stop >/dev/null 2>&1
    fi
    stop_service
  fi
  [ $interrupted -eq 1 ] && exit 130
  [ $rc -ne 0 ] && [ $failures -eq 0 ] && failures=1
  exit $(( failures > 0 ? 1 : 0 ))
}
interrupted() {
  say "interrupted: stopping the session and the service"
  interrupted=1
  exit 130
}
trap finish EXIT
trap interrupted INT TERM

# --- the service ---------------------------------------------------------------------------
say "== The world: client 192.0.2.2 (this namespace), gateway 192.0.2.1,"
say "   VPN server relay vpn.corvane.test (198.51.100.10:443), web server www.corvane.test (203.0.113.10:80)"
step "starting the service in console mode: corvane_tunnel_service --console"
mkfifo "$demo/console.in" || exit 1
exec 7<>"$demo/console.in"
console_fd_open=1
# Its own session: signals from the terminal reach the road only, which stops the service in order.
(cd "$demo/bin" && run_service <"$demo/console.in" >"$demo/service.out" 2>&1) &
service_pid=$!
ok=0
for i in $(seq 1 150); do
  if run_ctl ping >/dev/null 2>&1; then ok=1; break; fi
  kill -0 "$service_pid" 2>/dev/null || break
  sleep 0.1
done
if [ $ok -eq 0 ]; then
  fail "the service does not answer corvanectl ping"
  indent <"$demo/service.out"
  exit 1
fi
step "corvanectl ping"
ctl_say ping

# The service's own progress lines (console output) since the last call, paths shortened.
seen_lines=0
service_news() {
  local total
  total=$(wc -l <"$demo/service.out")
  tail -n +"$((seen_lines + 1))" "$demo/service.out" | head -n "$((total - seen_lines))" | tr -d '\r' |
    grep -E '^(VPN Service: |System proxy )' | grep -v -E 'Executing: |with command: ' |
    sed -e "s|$demo/bin/||g" -e 's/^VPN Service: //' -e 's/^/   service: /'
  seen_lines=$total
}

# Waits until `corvanectl status` shows WANT (a regular expression), telling the progress.
wait_status() {
  local want=$1 what=$2 line t
  for t in $(seq 1 40); do
    service_news
    line=$(run_ctl status 2>&1)
    if printf '%s' "$line" | grep -Eq "$want"; then
      service_news
      say "   $what after $(awk "BEGIN{print $t/2}") s: $line"
      return 0
    fi
    if [ $t -gt 1 ] && printf '%s' "$line" | grep -q 'running=0'; then
      service_news
      fail "the session ended before $what came up: $line"
      return 1
    fi
    [ $((t % 2)) -eq 0 ] && say "   waiting for $what... $(awk "BEGIN{print $t/2}") s: $line"
    sleep 0.5
  done
  fail "$what did not come within 20 s"
  return 1
}

# Fetches URL with curl ARGS..., shows the page and who served it.
fetch_page() {
  local before_http body last
  before_http=$(cat "$world/http.log" 2>/dev/null | wc -l)
  if ! body=$(curl -sS --max-time 10 "$@" 2>&1); then
    fail "the page did not load: $body"
    return 1
  fi
  printf '%s\n' "$body" | indent
  last=$(tail -n +"$((before_http + 1))" "$world/http.log" 2>/dev/null | tail -n 1)
  say "   the web server logged: $last"
  case "$last" in
    "http 198.51.100.10 GET "*) say "   it came from the web server through the VPN server relay (198.51.100.10), not straight from 192.0.2.2" ;;
    *) fail "the web server did not see the request come through the VPN server relay" ; return 1 ;;
  esac
}

# Downloads in the background (500 KB every half second) while `corvanectl watch` shows the rates.
watch_rates() {
  step "corvanectl watch --count 5   (while 500 KB are fetched every half second)"
  (for i in $(seq 1 12); do curl -s --max-time 5 "$@" -o /dev/null; sleep 0.5; done) &
  local dl=$!
  ctl_say watch --count 5 || fail "corvanectl watch failed"
  kill "$dl" 2>/dev/null
  wait "$dl" 2>/dev/null
}

# Compares the routing tables with the ones taken before; one verdict line.
route_verdict() {
  local mode=$1 before=$2 t
  for t in $(seq 1 20); do
    [ "$(routes)" = "$before" ] && break
    sleep 0.25
  done
  step "the routing table after"
  show_routes
  if [ "$(routes)" = "$before" ]; then
    say "verdict ($mode mode): the routing table after equals the table before"
  else
    say "verdict ($mode mode): the routing table after DIFFERS from the table before:"
    diff <(printf '%s\n' "$before") <(routes) | grep '^[<>]' | indent
    fail "routes differ after the $mode session"
  fi
}

# --- tunnel mode ---------------------------------------------------------------------------
say ""
say "== Tunnel mode: the whole machine through the VPN server"
step "the routing table before"
show_routes
routes_before=$(routes)
mode=tunnel
service_news >/dev/null
step "corvanectl start demo.json"
if ctl_say start "$config"; then
  if wait_status 'running=1 tunnel=1' "the tunnel"; then
    step "corvanectl status"
    ctl_say status || fail "corvanectl status failed"
    step "the routing table with the tunnel up"
    show_routes
    step "a page fetched through the tunnel: curl http://www.corvane.test/"
    fetch_page http://www.corvane.test/ || true
    watch_rates http://www.corvane.test/bytes/500000
  fi
  step "corvanectl stop"
  ctl_say stop || fail "corvanectl stop failed"
  service_news
else
  fail "corvanectl start demo.json failed"
fi
mode=""
route_verdict tunnel "$routes_before"

# --- proxy mode ----------------------------------------------------------------------------
say ""
say "== Proxy mode: the system proxy points at the local SOCKS port, no route changes"
step "the routing table before"
show_routes
routes_before=$(routes)
mode=proxy
step "the system proxy store before"
store_before=$(store)
printf '%s\n' "$store_before" | indent
service_news >/dev/null
step "corvanectl start demo.json --proxy-only"
if ctl_say start "$config" --proxy-only; then
  port=""
  if wait_status 'running=1' "the proxy session"; then
    say "   waiting for the system proxy to point at the session's SOCKS port..."
    for t in $(seq 1 40); do
      service_news
      now=$(store)
      if printf '%s\n' "$now" | grep -qx 'flags=3'; then
        port=$(printf '%s\n' "$now" | sed -n 's/^server=socks=localhost:\([0-9][0-9]*\)$/\1/p')
        [ -n "$port" ] && break
      fi
      sleep 0.25
    done
    service_news
    step "corvanectl status"
    ctl_say status || fail "corvanectl status failed"
    step "the system proxy store during the session"
    store | indent
    if [ -n "$port" ]; then
      step "a page fetched through the SOCKS port the session reports: curl --socks5 localhost:$port http://www.corvane.test/"
      fetch_page --socks5 "localhost:$port" http://www.corvane.test/ || true
      watch_rates --socks5 "localhost:$port" http://www.corvane.test/bytes/500000
    else
      fail "the system proxy never pointed at a local SOCKS port"
    fi
  fi
  step "corvanectl stop"
  ctl_say stop || fail "corvanectl stop failed"
  service_news
else
  fail "corvanectl start demo.json --proxy-only failed"
fi
step "the system proxy store after"
store | indent
# Like the Windows setting, switching the proxy off keeps the last server text, unused.
flags() { store | sed -n 's/^flags=//p'; }
if [ "$(flags)" = "$(printf '%s\n' "$store_before" | sed -n 's/^flags=//p')" ]; then
  say "verdict (proxy mode): the system proxy after is direct (flags=$(flags)), as before"
else
  say "verdict (proxy mode): the system proxy after is NOT as before (flags=$(flags))"
  fail "the system proxy was not restored"
fi
mode=""
route_verdict proxy "$routes_before"

say ""
if [ "$keep" = "--keep" ]; then
  # The run command tells how to enter; its TERM (Enter or Ctrl-C there) ends the wait.
  say "== the world stays up with the service idle (--keep)"
  released=0
  trap 'released=1' TERM
  printf '%sCORVANE_PIPE_DIR=%s CORVANE_APPDATA=%s CORVANE_PROGRAMDATA=%s PATH=%s\n' "${WINEPREFIX:+WINEPREFIX=$WINEPREFIX WINEDEBUG=-all }" \
    "${CORVANE_PIPE_DIR:-}" "${CORVANE_APPDATA:-}" "${CORVANE_PROGRAMDATA:-}" "$(dirname "$ctl_path"):$demo/bin:/usr/sbin:/usr/bin:/sbin:/bin" >"$demo/kept"
  while [ $released -eq 0 ]; do sleep 0.2; done
  trap interrupted INT TERM
fi
step "ending the service (Enter on its console)"
stop_service
if [ $failures -eq 0 ]; then
  say "== Demo passed: both roads ran and left the machine as it was"
else
  say "== Demo FAILED: $failures step(s) failed"
fi
