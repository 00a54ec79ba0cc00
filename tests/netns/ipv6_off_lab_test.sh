#!/usr/bin/env bash
# Global mode on a host with IPv6 switched off (disable_ipv6 in the client's namespace, as a
# system with IPv6 disabled has it): the connect comes up, IPv4 leaves through the exit, the log
# says why no IPv6 routes were added, and the routes are as before after the disconnect.
# Usage: ipv6_off_lab_test.sh NORVANE_BINARY NORVANE_WGD_BINARY
set -euo pipefail
norvane=$1
export NORVANE_WGD=$2
. "$(dirname "$0")/lab_client.sh"

routes() { inclient ip -4 route show table main; }

"$lab/up" >/dev/null
mkdir -p "$work/appdata/Norvane"
printf '{"account":"demo","password":"demo-pass"}' > "$work/appdata/Norvane/settings.json"
# Every device of the namespace, and the tunnel's when it is made.
inclient sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
routes > "$work/before"

start_client --run-seconds 8
grep -q "隧道网卡没有 IPv6，未添加 IPv6 全局路由" "$work/out" || fail "no log line for the IPv6 routes"
r=$(inclient ip -4 route show table main)
for prefix in 0.0.0.0/1 128.0.0.0/1; do
  grep -q "^$prefix dev vpnclient .*metric 1" <<<"$r" || fail "no $prefix route: $r"
done
got=$(inclient curl -sS -m 5 "http://$LAB_WEB_IP/") || fail "web host not reached through the tunnel"
[ "$got" = "$LAB_EXIT1_IP" ] || fail "the web host saw '$got', not the exit's address"

wait_client
routes > "$work/after"
diff -u "$work/before" "$work/after" || fail "routes not restored after disconnect"
echo PASS
