#!/bin/sh
# First process of the world (PID namespace, mount namespace, gateway network namespace).
# Usage: world_gateway.sh MODE DIR HELPER PROGRAM [ARGS...]
set -u
mode=$1 dir=$2 helper=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
trap 'rm -rf "$dir"' EXIT

ip link set lo up
ip link add wan0 type veth peer name eth0 || exit 1
ip addr add 192.0.2.1/24 dev wan0
ip link set wan0 up
# A second network the client can move to (its end stays down until a test switches over).
ip link add wan1 type veth peer name eth1 || exit 1
ip addr add 203.0.113.129/25 dev wan1
ip link set wan1 up
for a in 198.51.100.10 203.0.113.10 203.0.113.20 8.8.8.8 1.1.1.1; do
  ip addr add "$a/32" dev lo
done
# IPv6 for the tests that give the client some (none does by default). Where the kernel has
# no IPv6 this stays undone and those tests skip.
ip -6 addr add 2001:db8:2::1/64 dev wan0 nodad 2>/dev/null
ip -6 addr add 2001:db8:80::10/128 dev lo nodad 2>/dev/null

# Names of the world, and a name server where nothing answers, for every program inside.
printf '127.0.0.1 localhost\n198.51.100.10 vpn.corvane.test\n203.0.113.10 www.corvane.test\n203.0.113.20 panel.corvane.test\n' >"$dir/hosts"
printf 'nameserver 192.0.2.1\noptions timeout:1 attempts:1\n' >"$dir/resolv.conf"
mount --bind "$dir/hosts" /etc/hosts || exit 1
mount --bind "$dir/resolv.conf" /etc/resolv.conf || exit 1

"$helper" serve "$dir" </dev/null &
i=0
while [ ! -f "$dir/servers.ready" ]; do
  i=$((i + 1))
  [ $i -le 100 ] || { echo "world: the servers did not start" >&2; exit 1; }
  sleep 0.05
done

mkfifo "$dir/.ready" "$dir/.go"
unshare --net sh "$here/world_client.sh" "$mode" "$dir" "$helper" "$@" &
client=$!
read -r _ <"$dir/.ready"
ip link set eth0 netns "$client" || exit 1
ip link set eth1 netns "$client" || exit 1
echo go >"$dir/.go"
wait "$client"
