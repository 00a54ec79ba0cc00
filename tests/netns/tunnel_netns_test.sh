#!/usr/bin/env bash
# The real tunnel in namespaces, against a wireguard-go exit node.
#
#   client (tunnel "vpnclient" 10.9.0.7)          router                 exit (wireguard-go 10.9.0.1)
#   c0 192.0.2.2/24 ------------------- r0 192.0.2.1/24                       + 203.0.113.80 on lo
#                                       r1 198.51.100.1/24 ---------- e0 198.51.100.21/24, :51820
#
# 203.0.113.80 is known only to the exit node, so the client reaches it through the tunnel or
# not at all. Checked: a global start carries the traffic through the tunnel while the
# endpoint's host route keeps the encrypted packets on the physical gateway and the IPv6
# half-default routes keep IPv6 on the tunnel; Close leaves the IPv4 and IPv6 routing tables
# and the resolver file exactly as before; after a run that was killed, the start-up clean-up
# removes what it left.
#
# Usage: tunnel_netns_test.sh HELPER   (as root)
set -euo pipefail

helper=$1
tag="tnl$$"
client="$tag-client" router="$tag-router" exitns="$tag-exit"
wgif="${tag}wg"
state=$(mktemp -d)
wgpid="" helperpid=""

cleanup() {
  set +e
  [ -n "$helperpid" ] && kill -9 "$helperpid" 2>/dev/null && wait "$helperpid" 2>/dev/null
  if [ -n "$wgpid" ]; then
    kill -TERM "$wgpid" 2>/dev/null
    wait "$wgpid" 2>/dev/null
  fi
  rm -f "/var/run/wireguard/$wgif.sock"
  for ns in "$client" "$router" "$exitns"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "/etc/netns/$client" "$state"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
inc() { ip netns exec "$client" "$@"; }
routes() { inc ip -4 route show table main; inc ip -6 route show table main; }

for ns in "$client" "$router" "$exitns"; do ip netns add "$ns"; ip -n "$ns" link set lo up; done
ip link add c0 netns "$client" type veth peer name r0 netns "$router"
ip link add r1 netns "$router" type veth peer name e0 netns "$exitns"
ip -n "$client" addr add 192.0.2.2/24 dev c0
ip -n "$router" addr add 192.0.2.1/24 dev r0
ip -n "$router" addr add 198.51.100.1/24 dev r1
ip -n "$exitns" addr add 198.51.100.21/24 dev e0
ip -n "$exitns" addr add 203.0.113.80/32 dev lo
for l in "$client c0" "$router r0" "$router r1" "$exitns e0"; do set -- $l; ip -n "$1" link set "$2" up; done
ip -n "$client" route add default via 192.0.2.1 metric 100
ip -n "$exitns" route add default via 198.51.100.1
ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1

mkdir -p "/etc/netns/$client"
printf 'nameserver 192.0.2.53\n' > "/etc/netns/$client/resolv.conf"

client_key=$(wg genkey) node_key=$(wg genkey)
client_pub=$(wg pubkey <<<"$client_key") node_pub=$(wg pubkey <<<"$node_key")

rm -f "/var/run/wireguard/$wgif.sock"
ip netns exec "$exitns" wireguard-go -f "$wgif" >/dev/null 2>&1 &
wgpid=$!
for _ in $(seq 50); do [ -S "/var/run/wireguard/$wgif.sock" ] && break; sleep 0.1; done
ip netns exec "$exitns" wg set "$wgif" private-key <(echo "$node_key") listen-port 51820 \
  peer "$client_pub" allowed-ips 10.9.0.7/32
ip -n "$exitns" addr add 10.9.0.1/24 dev "$wgif"
ip -n "$exitns" link set "$wgif" up

inc ping -c1 -W1 203.0.113.80 >/dev/null 2>&1 && fail "the test host is reachable without the tunnel"
before_routes=$(routes)
before_dns=$(cat "/etc/netns/$client/resolv.conf")

start_helper() {
  coproc HELPER { inc "$helper" up "$state" "$client_key" "$node_pub" 198.51.100.21:51820 \
                    10.9.0.7/24 10.9.0.1 198.51.100.50; }
  helperpid=$HELPER_PID
  read -r -t 20 line <&"${HELPER[0]}" || fail "tunnel did not start"
  [ "$line" = up ] || fail "tunnel start: $line"
}

# --- a session that ends with Close ---
start_helper
r=$(routes)
grep -q '^0.0.0.0/1 dev vpnclient .*metric 1' <<<"$r" || fail "no 0.0.0.0/1 route: $r"
grep -q '^128.0.0.0/1 dev vpnclient .*metric 1' <<<"$r" || fail "no 128.0.0.0/1 route: $r"
grep -q '^::/1 dev vpnclient .*metric 1' <<<"$r" || fail "no ::/1 route: $r"
grep -q '^8000::/1 dev vpnclient .*metric 1' <<<"$r" || fail "no 8000::/1 route: $r"
grep -q '^198.51.100.21 via 192.0.2.1 dev c0 metric 1' <<<"$r" || fail "no endpoint route: $r"
grep -q '^198.51.100.50 via 192.0.2.1 dev c0 metric 1' <<<"$r" || fail "no host route: $r"
inc ip -4 -o addr show dev vpnclient | grep -q 'inet 10.9.0.7/32' || fail "tunnel address"
inc ip link show dev vpnclient | grep -q 'mtu 1300' || fail "tunnel MTU"
grep -qx 'nameserver 10.9.0.1' "/etc/netns/$client/resolv.conf" || fail "tunnel DNS not set"
[ "$(cat "$state/direct.routes")" = $'198.51.100.21\n198.51.100.50' ] || fail "journal"
inc ip route get 203.0.113.80 | grep -q 'dev vpnclient' || fail "test host not routed into the tunnel"
inc ping -c3 -i0.2 -W2 203.0.113.80 >/dev/null || fail "no reply through the tunnel"
ip netns exec "$exitns" wg show "$wgif" latest-handshakes | grep -qv '\s0$' || fail "no handshake"

echo close >&"${HELPER[1]}"
read -r -t 20 line <&"${HELPER[0]}" || fail "close did not finish"
wait "$helperpid" || fail "helper failed"
helperpid=""
[ "$(routes)" = "$before_routes" ] || fail "routes after Close: $(routes)"
[ "$(cat "/etc/netns/$client/resolv.conf")" = "$before_dns" ] || fail "resolver file after Close"
[ ! -s "$state/direct.routes" ] || fail "journal not empty after Close"

# --- a session that is killed, then the next start's clean-up ---
start_helper
kill -9 "$helperpid"
wait "$helperpid" 2>/dev/null || true
helperpid=""
grep -q '^198.51.100.21 via' <<<"$(routes)" || fail "expected the killed run's host route"
grep -qx 'nameserver 10.9.0.1' "/etc/netns/$client/resolv.conf" || fail "expected the killed run's DNS"
inc "$helper" cleanup "$state"
[ "$(routes)" = "$before_routes" ] || fail "routes after clean-up: $(routes)"
[ "$(cat "/etc/netns/$client/resolv.conf")" = "$before_dns" ] || fail "resolver file after clean-up"
[ ! -e "$state/direct.routes" ] || fail "journal after clean-up"
[ ! -e "$state/resolv.conf.saved" ] || fail "resolver copy after clean-up"
echo PASS
