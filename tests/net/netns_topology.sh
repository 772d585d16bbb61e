#!/bin/sh
# Builds one test topology in the current (private) network namespace.
set -eu
case_name=$1

ip link set lo up


# physical NAME ADDRESS/PREFIX: a veth end that is up, with its address.
physical() {
  ip link add "$1" type veth peer name "$1p"
  ip link set "$1p" up
  ip link set "$1" up
  ip addr add "$2" dev "$1"
}
# tunnel NAME: a TUN device with the tunnel address.
tunnel() {
  ip tuntap add dev "$1" mode tun
  ip link set "$1" up
  ip addr add 10.0.85.2/24 dev "$1"
}

case "$case_name" in
  no_adapter)      # a tunnel-like route on an adapter of another name
    physical phys0 10.1.0.2/24
    ip route add default via 10.1.0.1 dev phys0 metric 5
    physical wg0 10.0.85.3/24
    ip route add default via 10.0.85.1 dev wg0 metric 1 ;;
  wrong_case)      # "corvane" is not the tunnel adapter
    physical phys0 10.1.0.2/24
    ip route add default via 10.1.0.1 dev phys0 metric 5
    tunnel corvane
    ip route add default via 10.0.85.9 dev corvane metric 1 ;;
  tie)
    physical phys0 10.1.0.2/24
    ip route add default via 10.1.0.1 dev phys0 metric 1
    tunnel Corvane
    ip route append default via 10.0.85.1 dev Corvane metric 1 ;;
  tunnel_loses)
    physical phys0 10.1.0.2/24
    ip route add default via 10.1.0.1 dev phys0 metric 1
    tunnel Corvane
    ip route add default via 10.0.85.1 dev Corvane metric 5 ;;
  tunnel_wins)
    physical phys0 10.1.0.2/24
    ip route add default via 10.1.0.1 dev phys0 metric 5
    tunnel Corvane
    ip route add default via 10.0.85.1 dev Corvane metric 1 ;;
  two_physical)
    physical phys0 10.1.0.2/24
    physical phys1 10.2.0.2/24
    ip route add default via 10.1.0.1 dev phys0 metric 7
    ip route add default via 10.2.0.1 dev phys1 metric 3 ;;
  two_physical_equal)  # the row listed first wins, not the smaller address
    physical phys0 10.1.0.2/24
    physical phys1 10.2.0.2/24
    ip route add default via 10.2.0.1 dev phys1 metric 4
    ip route append default via 10.1.0.1 dev phys0 metric 4 ;;
  tunnel_only|tunnel_only_fallback)
    physical phys0 10.1.0.2/24
    tunnel Corvane
    ip route add default via 10.0.85.1 dev Corvane metric 2 ;;
  ipv6)
    physical phys0 10.1.0.2/24
    ip route add default via 10.1.0.1 dev phys0 metric 5
    ip -6 addr add fd00:1::2/64 dev phys0 nodad
    ip -6 route add default via fd00:1::1 dev phys0 metric 3 ;;
  empty) ;;
  *) echo "unknown topology: $case_name" >&2; exit 2 ;;
esac
