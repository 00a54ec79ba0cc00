#!/usr/bin/env bash
# The real client in console mode, in the lab: traffic leaves from the exit's address, a
# direct host bypasses, the center's changes are followed, the timed switch moves the line,
# a session ended by the center disconnects, every way out restores the host, a killed client's
# session is logged out by the next start, and a center
# that holds its waits past the logout does not keep the client from ending.
# Usage: console_lab_test.sh NORVANE_BINARY NORVANE_WGD_BINARY
set -euo pipefail
norvane=$1
export NORVANE_WGD=$2
. "$(dirname "$0")/lab_client.sh"
direct_ip=203.0.113.81

whoami() { inclient curl -s -m 3 "http://$1/" || true; }
admin() { ip netns exec "$LAB_NS_CENTER" curl -s "http://127.0.0.1:$LAB_CENTER_ADMIN_PORT/admin/$1"; }
expect_from() {  # address, expected source, what
  local got
  for _ in $(seq 30); do
    got=$(whoami "$1")
    [ "$got" = "$2" ] && return 0
    sleep 0.5
  done
  fail "$3: web host saw '$got', expected '$2'"
}
open_sessions() {  # account: how many sessions of it the center holds
  admin sessions | python3 -c 'import json, sys; print(sum(s["account"] == sys.argv[1] for s in json.load(sys.stdin)))' "$1"
}
snapshot() { { inclient ip -4 route; inclient ip -4 addr; inclient cat /etc/resolv.conf; } > "$1"; }

"$lab/up" >/dev/null
ip netns exec "$LAB_NS_WEB" ip addr add "$direct_ip/32" dev eth0
ip netns exec "$LAB_NS_HUB" ip route add "$direct_ip/32" via "$LAB_WEB_IP"
mkdir -p "$work/appdata/Norvane"
printf '{"account":"demo","password":"demo-pass","direct_hosts":["%s"]}' "$direct_ip" \
  > "$work/appdata/Norvane/settings.json"
snapshot "$work/before"

# 1. Connect; exit1's address; the direct host bypasses; a second instance ends with 1.
start_client --switch-min 1 --run-seconds 100
expect_from "$LAB_WEB_IP" "$LAB_EXIT1_IP" "connected"
expect_from "$direct_ip" "$LAB_CLIENT_IP" "direct host"
rc=0; inclient env APPDATA="$work/appdata" "$norvane" --cli >/dev/null 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "second instance exit code $rc"

# 2. The center moves the endpoint, then changes the tunnel address: traffic continues.
admin move_endpoint >/dev/null
for _ in $(seq 30); do grep -q "线路已更新" "$work/out" && break; sleep 0.5; done
expect_from "$LAB_WEB_IP" "$LAB_EXIT1_IP" "after endpoint move"
admin change_tunnel_ip >/dev/null
for _ in $(seq 30); do [ "$(grep -c "线路已更新" "$work/out")" -ge 2 ] && break; sleep 0.5; done
expect_from "$LAB_WEB_IP" "$LAB_EXIT1_IP" "after tunnel address change"

# 3. The timed switch moves traffic to exit2.
for _ in $(seq 90); do grep -q "已切换线路" "$work/out" && break; sleep 1; done
grep -q "已切换线路" "$work/out" || fail "no timed switch"
expect_from "$LAB_WEB_IP" "$LAB_EXIT2_IP" "after the timed switch"

# 4. --run-seconds ends with 0 and the host restored.
wait_client 0
snapshot "$work/after"
diff -u "$work/before" "$work/after" || fail "host not restored after --run-seconds"

# 5. The center ends the session: disconnect, host restored; the process keeps waiting.
start_client --run-seconds 15
admin end_session >/dev/null
for _ in $(seq 30); do grep -q "会话已结束" "$work/out" && break; sleep 0.5; done
grep -q "会话已结束" "$work/out" || fail "session end not noticed"
sleep 1
snapshot "$work/after"
diff -u "$work/before" "$work/after" || fail "host not restored after the center ended the session"
wait_client 0

# 6. kill -9 while connected; the next start (clean-up only: no --cli) restores the host and
#    logs the killed client's session out at the center; a start after it connects as usual.
start_client
kill -KILL "$client"; wait "$client" 2>/dev/null || true; client=
inclient ip -4 route | grep -q "^$LAB_EXIT1_IP via" || fail "expected the crashed session's host routes"
[ "$(open_sessions demo)" = 1 ] || fail "expected the killed client's session open at the center"
[ -s "$work/appdata/Norvane/session.pending" ] || fail "no session.pending after a kill"
rc=0; inclient env APPDATA="$work/appdata" "$norvane" > "$work/out" 2>&1 || rc=$?
[ "$rc" -eq 1 ] || fail "clean-up start exit code $rc, expected 1 (no window mode)"
grep -q "上次运行未下线的会话已下线" "$work/out" || fail "no logout of the killed client's session"
[ "$(open_sessions demo)" = 0 ] || fail "the killed client's session is still open at the center"
[ ! -e "$work/appdata/Norvane/session.pending" ] || fail "session.pending left after the logout"
snapshot "$work/after"
diff -u "$work/before" "$work/after" || fail "host not restored after a crash and restart"
start_client --run-seconds 1
wait_client 0
snapshot "$work/after"
diff -u "$work/before" "$work/after" || fail "host not restored after the run that followed"

# 7. The center holds a wait on past the logout of its session. The client ends without it:
#    when the process has gone the center still holds that wait, "已断开" is the last line, and
#    a start right after gets the instance.
admin hold_past_logout >/dev/null
start_client --run-seconds 5
connected=$(date +%s%N)
wait_client 0
ended=$(date +%s%N)
held=$(admin held)
echo "--run-seconds 5 returned $(( (ended - connected) / 1000000 )) ms after connecting; center: $held"
[ "$held" = '{"held": 1}' ] || fail "the client waited for the held wait to end (center: $held)"
[ "$(tail -n 1 "$work/out" | sed 's/^[0-9/]* [0-9:]* //')" = "已断开" ] ||
  fail "a line after 已断开: $(tail -n 1 "$work/out")"
start_client --run-seconds 1
wait_client 0
admin reset >/dev/null
snapshot "$work/after"
diff -u "$work/before" "$work/after" || fail "host not restored after the held waits"
echo PASS
