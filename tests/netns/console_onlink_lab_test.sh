#!/usr/bin/env bash
# The real client in console mode, in the lab, where the client's default route has no gateway:
# a device route on a point-to-point-like link, as PPPoE dialled on the computer gives. The
# client keeps only its own /32 address, so every destination, the exit node's included, is
# reached through that default route; the hub answers ARP for what lies behind it. The
# endpoint and the center must get device routes on eth0, or the half-default routes would
# carry the engine's own packets into the tunnel. Checks: connected, traffic leaves from the
# exit's address, the bypass routes are device routes, and Ctrl+C restores the host.
# Usage: console_onlink_lab_test.sh NORVANE_BINARY NORVANE_WGD_BINARY
set -euo pipefail
norvane=$1
export NORVANE_WGD=$2
. "$(dirname "$0")/lab_client.sh"

snapshot() { { inclient ip -4 route; inclient ip -4 addr; inclient cat /etc/resolv.conf; } > "$1"; }

"$lab/up" >/dev/null
# The device-only default route: the client's address alone, no subnet, no gateway.
inclient ip addr flush dev eth0
inclient ip addr add "$LAB_CLIENT_IP/32" dev eth0
inclient ip route add default dev eth0
ip netns exec "$LAB_NS_HUB" sysctl -qw net.ipv4.conf.nvbr0.proxy_arp=1
[ "$(inclient curl -s -m 3 "http://$LAB_WEB_IP/" || true)" = "$LAB_CLIENT_IP" ] ||
  fail "the web host is not reachable through the device route before connecting"
mkdir -p "$work/appdata/Norvane"
printf '{"account":"demo","password":"demo-pass"}' > "$work/appdata/Norvane/settings.json"
snapshot "$work/before"

ip netns exec "$LAB_NS_CLIENT" env APPDATA="$work/appdata" "$norvane" --cli > "$work/out" 2>&1 &
client=$!
for _ in $(seq 100); do grep -q "已连接" "$work/out" 2>/dev/null && break; sleep 0.2; done
grep -q "已连接" "$work/out" || fail "client did not connect"

routes=$(inclient ip -4 route)
for ip in "$LAB_EXIT1_IP" "$LAB_CENTER_IP"; do
  echo "$routes" | grep -q "^$ip dev eth0 .*metric 1" || fail "no device route for $ip: $routes"
done
got=
for _ in $(seq 30); do
  got=$(inclient curl -s -m 3 "http://$LAB_WEB_IP/" || true)
  [ "$got" = "$LAB_EXIT1_IP" ] && break
  sleep 0.5
done
[ "$got" = "$LAB_EXIT1_IP" ] || fail "web host saw '$got' through the tunnel, expected $LAB_EXIT1_IP"

kill -INT "$client"
rc=0
wait "$client" || rc=$?
client=
[ "$rc" -eq 0 ] || fail "exit code $rc after Ctrl+C"
grep -q "已断开" "$work/out" || fail "no 已断开"
snapshot "$work/after"
diff -u "$work/before" "$work/after" || fail "host not restored"
echo PASS
