#!/bin/sh
# Runs a test program beside the gRPC statistics server of grpc_stats_server.py and stops the
# server afterwards. The program finds the ports in CORVANE_GRPC_TEST_PORTS ("grpc control raw").
# Usage: with_grpc_server.sh SERVER_SCRIPT PROGRAM [ARG...]
set -u
script=$1
shift
dir=$(mktemp -d)
# The distribution's interpreter: that is where python3-grpcio installs.
/usr/bin/python3 "$script" "$dir/ports" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$dir"' EXIT INT TERM
i=0
while [ ! -s "$dir/ports" ]; do
  if ! kill -0 "$server" 2>/dev/null || [ $i -ge 600 ]; then
    echo "the gRPC test server did not start" >&2
    exit 1
  fi
  i=$((i + 1))
  sleep 0.1
done
CORVANE_GRPC_TEST_PORTS=$(cat "$dir/ports")
export CORVANE_GRPC_TEST_PORTS
"$@"
