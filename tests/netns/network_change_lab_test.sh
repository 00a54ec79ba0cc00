#!/usr/bin/env bash
# A network change under a connected client, in the lab: the client has a second uplink
# (eth1, 192.0.2.10 behind 192.0.2.1 on the hub). While connected, its first link goes down,
# so the default route moves to the second; later the first comes back and the route moves
# back. Each time the client moves its host routes (exit node, center) to the new gateway,
# starts a fresh handshake and logs one line; traffic through the tunnel comes back and still
# leaves from the same exit. Then the first link drops with no other uplink and comes back with
# the same address and gateway: the host routes the kernel dropped with it are put back. At the end the host is restored exactly and the route journal
# holds the lines it held. Prints how long the tunnel's traffic was gone after each move.
#
# Usage: network_change_lab_test.sh NORVANE_BINARY NORVANE_WGD_BINARY [SECONDS]
# SECONDS (default 20) is how long to wait for traffic to come back before failing.
set -euo pipefail
norvane=$1
export NORVANE_WGD=$2
limit=${3:-20}
. "$(dirname "$0")/lab_client.sh"
second_ip=192.0.2.10 second_gw=192.0.2.1

# Sorted: a link that went down and came back lists its routes in another order.
# Addresses without their duplicate-address-detection state, which the kernel changes on its own
# timing after a link comes back.
snapshot() {
  { inclient ip -4 route; inclient ip -6 route; inclient ip addr; } |
    sed -E 's/ (tentative|dadfailed|optimistic)//g' | sort > "$1"
}
journal() { cat "$work/appdata/Norvane/direct.routes" 2>/dev/null; }
# Waits until the web host sees the exit's address again; prints the milliseconds since $1.
traffic_back_after() {
  local since=$1 deadline=$(($(now_ms) + limit * 1000)) got
  while [ "$(now_ms)" -lt "$deadline" ]; do
    got=$(inclient curl -s -m 0.3 "http://$LAB_WEB_IP/" || true)
    if [ -n "$got" ]; then
      [ "$got" = "$LAB_EXIT1_IP" ] || fail "traffic left from '$got', expected the exit $LAB_EXIT1_IP"
      echo $(($(now_ms) - since))
      return 0
    fi
    sleep 0.05
  done
  return 1
}

"$lab/up" >/dev/null
# The second uplink: the hub routes 192.0.2.0/24 like the LAN.
ip link add eth1 netns "$LAB_NS_CLIENT" type veth peer name b-client2 netns "$LAB_NS_HUB"
ip -n "$LAB_NS_HUB" addr add "$second_gw/24" dev b-client2
ip -n "$LAB_NS_HUB" link set b-client2 up
ip -n "$LAB_NS_CLIENT" addr add "$second_ip/24" dev eth1
ip -n "$LAB_NS_CLIENT" link set eth1 up
ip -n "$LAB_NS_CLIENT" route add default via "$second_gw" dev eth1 metric 100
# The first link keeps its IPv6 address while down, as its IPv4 one is put back by hand.
ip netns exec "$LAB_NS_CLIENT" sysctl -qw net.ipv6.conf.eth0.keep_addr_on_down=1

mkdir -p "$work/appdata/Norvane"
printf '{"account":"demo","password":"demo-pass"}' > "$work/appdata/Norvane/settings.json"
snapshot "$work/before"

ip netns exec "$LAB_NS_CLIENT" env APPDATA="$work/appdata" "$norvane" --cli \
  > "$work/out" 2>&1 &
client=$!
for _ in $(seq 100); do grep -q "已连接" "$work/out" 2>/dev/null && break; sleep 0.2; done
grep -q "已连接" "$work/out" || fail "client did not connect"
traffic_back_after "$(now_ms)" >/dev/null || fail "no traffic through the tunnel"
lines=$(journal)
[ -n "$lines" ] || fail "empty route journal"

# 1. The first link goes down: the default route moves to the second uplink.
start=$(now_ms)
ip -n "$LAB_NS_CLIENT" link set eth0 down
took=$(traffic_back_after "$start") || fail "traffic not back within $limit s after the first link went down"
echo "first link down: traffic through the tunnel back after $took ms"
inclient ip -4 route | grep -q "^$LAB_EXIT1_IP via $second_gw dev eth1" ||
  fail "exit's host route not on the second uplink: $(inclient ip -4 route)"
[ "$(journal)" = "$lines" ] || fail "journal changed: $(journal)"
[ "$(grep -c "网络已变化，线路已重新接入" "$work/out")" -ge 1 ] || fail "no network change line"

# 2. The first link comes back with its default route: the route moves back.
start=$(now_ms)
ip -n "$LAB_NS_CLIENT" link set eth0 up
ip -n "$LAB_NS_CLIENT" route add default via "$LAB_LAN_GW" dev eth0
ip -n "$LAB_NS_CLIENT" -6 route add default via "$LAB_LAN_GW6" dev eth0
for _ in $(seq 50); do
  inclient ip -4 route | grep -q "^$LAB_EXIT1_IP via $LAB_LAN_GW dev eth0" && break
  sleep 0.1
done
inclient ip -4 route | grep -q "^$LAB_EXIT1_IP via $LAB_LAN_GW dev eth0" ||
  fail "exit's host route not back on the first link: $(inclient ip -4 route)"
took=$(traffic_back_after "$start") || fail "traffic not back within $limit s after the first link returned"
echo "first link back: traffic through the tunnel back after $took ms"
[ "$(journal)" = "$lines" ] || fail "journal changed: $(journal)"

# 3. The first link drops and comes back on the same network (Wi-Fi out of range and back:
#    the same address and gateway), with no other uplink meanwhile. The kernel takes every route
#    through the link with it, the host routes of the exit and the center among them; the
#    gateway is the one they went through, and still they are put back.
ip -n "$LAB_NS_CLIENT" route del default via "$second_gw" dev eth1
ip -n "$LAB_NS_CLIENT" link set eth0 down
inclient ip -4 route | grep -q "^$LAB_EXIT1_IP " && fail "exit's host route survived the link going down"
sleep 1
start=$(now_ms)
ip -n "$LAB_NS_CLIENT" link set eth0 up
ip -n "$LAB_NS_CLIENT" route add default via "$LAB_LAN_GW" dev eth0
ip -n "$LAB_NS_CLIENT" -6 route add default via "$LAB_LAN_GW6" dev eth0
for _ in $(seq 50); do
  inclient ip -4 route | grep -q "^$LAB_EXIT1_IP via $LAB_LAN_GW dev eth0" && break
  sleep 0.1
done
for address in $lines; do
  inclient ip -4 route | grep -q "^$address via $LAB_LAN_GW dev eth0" ||
    fail "host route of $address not put back after the link came back: $(inclient ip -4 route)"
done
took=$(traffic_back_after "$start") || fail "traffic not back within $limit s after the link came back"
echo "first link dropped and back on the same network: traffic through the tunnel back after $took ms"
[ "$(journal)" = "$lines" ] || fail "journal changed: $(journal)"
ip -n "$LAB_NS_CLIENT" route add default via "$second_gw" dev eth1 metric 100

# 4. Disconnect: the host as it was.
kill -TERM "$client"
rc=0; wait "$client" || rc=$?; client=
[ "$rc" -eq 0 ] || fail "client exit code $rc"
snapshot "$work/after"
diff -u "$work/before" "$work/after" || fail "host not restored"
[ -z "$(journal)" ] || fail "journal not empty after disconnect"
echo PASS
