#!/usr/bin/env bash
# Fail closed, in the dual-stack lab, measured where the traffic would arrive: counters in the
# hub and the web host's own view, never the client's logs.
# - Connected in global mode: a socket send to the physical interface (IPv4 and IPv6) and DNS
#   queries sent straight to the LAN's resolver or send to the physical interface get nothing
#   out; the tunnel and the direct host still work.
# - The center ends the session: the web host sees nothing from the client until the console
#   client ends; then it is reachable again and the table is gone.
# - With the kill switch off the web host is reachable right after the session ends.
# - kill -9: the table stays and the host is cut off; a start without --cli removes it and the
#   host is byte for byte as before.
# - Without global mode nothing is blocked.
# Usage: fail_closed_lab_test.sh NORVANE_BINARY NORVANE_WGD_BINARY
set -euo pipefail
norvane=$1
export NORVANE_WGD=$2
. "$(dirname "$0")/lab_client.sh"
direct_ip=203.0.113.81
web6="http://[$LAB_WEB_IP6]/"

inhub() { ip netns exec "$LAB_NS_HUB" "$@"; }
trap 'inhub nft delete table inet nvprobe >/dev/null 2>&1; cleanup' EXIT

whoami() { inclient curl -s -m 2 "$@" || true; }
probe() { inclient curl -s -m 1 "$@" || true; }  # where nothing is expected to answer
admin() { ip netns exec "$LAB_NS_CENTER" curl -s "http://127.0.0.1:$LAB_CENTER_ADMIN_PORT/admin/$1"; }
expect_from() {  # address, expected source, what
  local got
  for _ in $(seq 30); do
    got=$(whoami "http://$1/")
    [ "$got" = "$2" ] && return 0
    sleep 0.5
  done
  fail "$3: web host saw '$got', expected '$2'"
}
wait_log() {  # text
  for _ in $(seq 60); do grep -q "$1" "$work/out" && return 0; sleep 0.5; done
  fail "no '$1' in the log"
}
settings() {  # extra JSON fields
  printf '{"account":"demo","password":"demo-pass","direct_hosts":["%s"]%s}' "$direct_ip" "${1:-}" \
    > "$work/appdata/Norvane/settings.json"
}
has_table() { inclient nft list table inet norvane >/dev/null 2>&1; }
# Addresses without their duplicate-address-detection state, which the kernel changes on its own
# timing in a new lab.
snapshot() {
  { inclient ip -4 route; inclient ip -6 route; inclient ip addr; inclient cat /etc/resolv.conf
    inclient nft list ruleset; } | sed -E 's/ (tentative|dadfailed|optimistic)//g' > "$1"
}

counters() {
  local name
  for name in routed4 routed6 dns4 dns6; do
    inhub nft list counter inet nvprobe "$name" | awk -v n="$name" '/packets/ { printf "%s=%s ", n, $2 }'
  done
}
# A socket, bound to device (SO_BINDTODEVICE, as an app that picks its adapter does) when one is
# given. "get": prints what the web host at address answers, nothing when nothing does. "dns":
# sends one UDP query for whoami.lab to address port 53; a block may refuse the send, and the
# measure is the hub's counters, not what the sender saw.
send() {  # get|dns, address [device]
  inclient python3 - "$@" <<'PY'
import socket, sys
kind, address = sys.argv[1:3]
family = socket.AF_INET6 if ":" in address else socket.AF_INET
s = socket.socket(family, socket.SOCK_STREAM if kind == "get" else socket.SOCK_DGRAM)
if len(sys.argv) > 3:
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, sys.argv[3].encode())
s.settimeout(1)
try:
    if kind == "get":
        s.connect((address, 80))
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
        print(reply.split(b"\r\n\r\n", 1)[-1].decode().strip())
    else:
        s.sendto(bytes.fromhex("1234010000010000000000000677686f616d69036c61620000010001"),
                 (address, 53))
except OSError:
    pass
PY
}
# DNS outside the tunnel: to the LAN's resolver (on-link, so the tunnel's routes never cover
# it), and to the configured resolver from a socket bound to the physical interface.
dns_probes() {
  send dns "$LAB_LAN_GW"
  send dns "$LAB_LAN_GW6"
  send dns "${LAB_DNS_IPS%% *}" eth0
}
# Every way out that skips the tunnel's routes; prints what the web host answered.
leak_probes() {
  send get "$LAB_WEB_IP" eth0
  send get "$LAB_WEB_IP6" eth0
  dns_probes
}

"$lab/up" >/dev/null
ip netns exec "$LAB_NS_WEB" ip addr add "$direct_ip/32" dev eth0
inhub ip route add "$direct_ip/32" via "$LAB_WEB_IP"
# What the hub sees of the client's real addresses: anything it routes to the web network (the
# web host, the public resolvers; the direct host is meant to bypass) and DNS to the gateway
# itself. The tunnel's traffic reaches the web network from the exit's address, and what stays
# on the LAN (the endpoint, the center) never leaves by b-web, so neither counts.
inhub nft -f - <<NFT
table inet nvprobe {
  counter routed4 {}
  counter routed6 {}
  counter dns4 {}
  counter dns6 {}
  chain forward {
    type filter hook forward priority filter; policy accept;
    oifname "b-web" ip saddr $LAB_CLIENT_IP ip daddr != $direct_ip counter name routed4
    oifname "b-web" ip6 saddr $LAB_CLIENT_IP6 counter name routed6
  }
  chain input {
    type filter hook input priority filter; policy accept;
    ip saddr $LAB_CLIENT_IP udp dport 53 counter name dns4
    ip6 saddr $LAB_CLIENT_IP6 udp dport 53 counter name dns6
  }
}
NFT
mkdir -p "$work/appdata/Norvane"
settings
snapshot "$work/before"

# Before connecting every probe arrives, and every counter sees it (once the new lab's IPv6
# answers at all).
expect_from "[$LAB_WEB_IP6]" "$LAB_CLIENT_IP6" "IPv6 before connecting"
start=$(counters)
got=$(leak_probes)
[ "$got" = "$LAB_CLIENT_IP"$'\n'"$LAB_CLIENT_IP6" ] || fail "direct probes before connecting: '$got'"
seen=$(counters)
for name in routed4 routed6 dns4 dns6; do
  [ "$(grep -o "$name=[0-9]*" <<<"$start")" != "$(grep -o "$name=[0-9]*" <<<"$seen")" ] ||
    fail "counter $name did not see the probes before connecting ($start / $seen)"
done

# 1. Connected in global mode: nothing gets out outside the tunnel; the tunnel and the direct
#    host work.
start_client --run-seconds 25
has_table || fail "no firewall table while connected"
expect_from "$LAB_WEB_IP" "$LAB_EXIT1_IP" "through the tunnel"
expect_from "$direct_ip" "$LAB_CLIENT_IP" "direct host"
start=$(counters)
got=$(leak_probes)
[ -z "$got" ] || fail "the web host answered probes outside the tunnel while connected: '$got'"
[ "$(counters)" = "$start" ] || fail "leaked while connected: $start -> $(counters)"
has_table || fail "the client ended before the probes were done"

# 2. The center ends the session. Until the console client ends, the web host sees nothing from
#    it: each probe counts only if the table was still there after it.
admin end_session >/dev/null
wait_log "会话已结束"
has_table || fail "the block went with the session"
probes=0
while :; do
  start=$(counters)
  got=$(probe "http://$LAB_WEB_IP/"; probe -6 "$web6"; dns_probes)
  seen=$(counters)
  has_table || break
  [ -z "$got" ] || fail "the web host answered after the session ended: '$got'"
  [ "$seen" = "$start" ] || fail "leaked after the session ended: $start -> $seen"
  probes=$((probes + 1))
done
[ "$probes" -ge 1 ] || fail "the block was gone before a probe ran"
wait_client 0
echo "blocked after the session ended: $probes rounds of probes saw nothing"
grep -q "线路中断，已阻断联网以防真实 IP 泄露" "$work/out" || fail "no line saying the block was kept"
# Lifted as the process ended, not before.
[ "$(tail -n 2 "$work/out" | sed 's/^[0-9/]* [0-9:]* //')" = "已解除联网阻断，网络已恢复"$'\n'"已断开" ] ||
  fail "the block was not lifted last: $(tail -n 2 "$work/out")"
expect_from "$LAB_WEB_IP" "$LAB_CLIENT_IP" "after the client ended"
snapshot "$work/after"
diff -u "$work/before" "$work/after" || fail "host not restored after the kill switch held"

# 3. Kill switch off: reachable directly right after the session ends, while the client runs.
settings ',"kill_switch":false'
start_client --run-seconds 15
admin end_session >/dev/null
wait_log "会话已结束"
expect_from "$LAB_WEB_IP" "$LAB_CLIENT_IP" "kill switch off, after the session ended"
! has_table || fail "kill switch off: the table is still there"
! grep -q "已断开" "$work/out" || fail "kill switch off: the client ended before the check"
! grep -q "已阻断联网" "$work/out" || fail "kill switch off: the block was kept"
wait_client 0
settings

# 4. kill -9 while connected: the table stays and the host is cut off, until a start without
#    --cli (the clean-up alone) removes it.
start_client
kill -KILL "$client"; wait "$client" 2>/dev/null || true; client=
has_table || fail "the table went with the killed client"
start=$(counters)
got=$(probe "http://$LAB_WEB_IP/"; probe -6 "$web6")
[ -z "$got" ] && [ "$(counters)" = "$start" ] || fail "host not cut off after a crash: '$got'"
rc=0; inclient env APPDATA="$work/appdata" "$norvane" >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "a start without --cli exited with $rc"
! has_table || fail "the start-up clean-up left the table"
snapshot "$work/after"
diff -u "$work/before" "$work/after" || fail "host not restored after a crash and a start"
expect_from "$LAB_WEB_IP" "$LAB_CLIENT_IP" "after a crash and a start"

# 5. Without global mode there is no table and nothing is blocked.
start_client --no-global --run-seconds 5
[ -z "$(inclient nft list ruleset)" ] || fail "--no-global: $(inclient nft list ruleset)"
got=$(send get "$LAB_WEB_IP" eth0)
[ "$got" = "$LAB_CLIENT_IP" ] || fail "--no-global: a send socket got '$got'"
wait_client 0
echo PASS
