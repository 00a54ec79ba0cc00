#!/usr/bin/env bash
# The exit identity and the control API of the real client in console mode, in the lab: the
# API answers on the client's loopback only, with the token and a local Host header; the exit
# check through the tunnel sees the exit's address; history.jsonl records the exit; a second
# run with avoid_reuse_hours switches away from that exit at once; --ctl drives the client and
# says so when none runs.
# Usage: control_api_lab_test.sh NORVANE_BINARY NORVANE_WGD_BINARY
set -euo pipefail
norvane=$1
export NORVANE_WGD=$2
. "$(dirname "$0")/lab_client.sh"
port=47600
data=$work/appdata/Norvane
url=http://127.0.0.1:$port

# curl in the client's namespace; prints the status code, the body goes to $work/body.
api() { inclient curl -s -m 30 -o "$work/body" -w '%{http_code}' "$@" || true; }
ctl() { inclient env APPDATA="$work/appdata" "$norvane" --ctl "$@"; }
write_settings() {  # avoid_reuse_hours
  printf '{"account":"demo","password":"demo-pass","api_port":%d,"exit_check_url":"http://%s/","avoid_reuse_hours":%d}' \
    "$port" "$LAB_WEB_IP" "$1" > "$data/settings.json"
}
status_until() {  # pattern: waits for /status to show it
  for _ in $(seq 60); do
    [ "$(api -H "Authorization: Bearer $token" "$url/status")" = 200 ] &&
      grep -q "$1" "$work/body" && return 0
    sleep 0.5
  done
  fail "status never showed $1: $(cat "$work/body")"
}
stop_client() {
  kill -TERM "$client"
  wait_client 0
}

"$lab/up" >/dev/null
mkdir -p "$data"
write_settings 0

# 1. Connected to exit1: the API with the token names it, and the check saw it too.
start_client
token=$(cat "$data/api.token")
[ "${#token}" -eq 64 ] || fail "api.token holds no token"
[ "$(stat -c %a "$data/api.token")" = 600 ] || fail "api.token is not owner-only"
status_until "\"verified_ip\":\"$LAB_EXIT1_IP\""
grep -q "\"exit_ip\":\"$LAB_EXIT1_IP\"" "$work/body" || fail "status: $(cat "$work/body")"
grep -q '"state":"connected"' "$work/body" || fail "status: $(cat "$work/body")"
grep -q "出口已核验：$LAB_EXIT1_IP" "$work/out" || fail "no check line"

# 2. Refused without the token, with a wrong one, and for a foreign Host header.
[ "$(api "$url/status")" = 401 ] || fail "no token: $(cat "$work/body")"
# The last digit changed (to 1 where it is 0 already).
last=${token: -1}
wrong=${token%?}$([ "$last" = 0 ] && echo 1 || echo 0)
[ "$(api -H "Authorization: Bearer $wrong" "$url/status")" = 401 ] || fail "wrong token"
[ "$(api -H "Authorization: Bearer $token" -H "Host: rebound.example:$port" "$url/status")" = 421 ] ||
  fail "foreign Host: $(cat "$work/body")"
grep -qi "access-control" <(inclient curl -s -D - -o /dev/null -H "Authorization: Bearer $token" \
  -H "Origin: http://rebound.example" "$url/status") && fail "a CORS header was sent"

# 3. Only on the client's loopback: nothing listens elsewhere, another namespace gets nowhere.
listening=$(inclient ss -Hltn "sport = :$port" | awk '{print $4}')
[ "$listening" = "127.0.0.1:$port" ] || fail "listening on: $listening"
if ip netns exec "$LAB_NS_HUB" curl -s -m 3 -o /dev/null -H "Authorization: Bearer $token" \
  "http://$LAB_CLIENT_IP:$port/status"; then
  fail "the API answered another namespace"
fi

# 4. history.jsonl holds the exit, verified, owner-only.
for _ in $(seq 20); do [ -s "$data/history.jsonl" ] && break; sleep 0.5; done
grep "\"exit_ip\":\"$LAB_EXIT1_IP\"" "$data/history.jsonl" | grep "\"verified_ip\":\"$LAB_EXIT1_IP\"" |
  grep -q '"via":"connect"' || fail "history: $(cat "$data/history.jsonl" 2>/dev/null)"
[ "$(stat -c %a "$data/history.jsonl")" = 600 ] || fail "history.jsonl is not owner-only"
[ "$(api -H "Authorization: Bearer $token" "$url/history?limit=5")" = 200 ] &&
  grep -q "\"exit_ip\":\"$LAB_EXIT1_IP\"" "$work/body" || fail "/history: $(cat "$work/body")"

# 5. --ctl: status and a hold; the token is in no log.
ctl status > "$work/ctl" || fail "--ctl status failed"
grep -q "\"exit_ip\":\"$LAB_EXIT1_IP\"" "$work/ctl" || fail "--ctl status printed: $(cat "$work/ctl")"
ctl hold > "$work/ctl" || fail "--ctl hold failed"
grep -q '"held":true' "$work/ctl" || fail "--ctl hold printed: $(cat "$work/ctl")"
grep -qF "$token" "$work/out" "$data/client.log" && fail "the token was logged"
stop_client

# 6. No client: --ctl says so and fails.
rc=0; ctl status > /dev/null 2> "$work/ctl" || rc=$?
[ "$rc" -ne 0 ] || fail "--ctl status without a client exited 0"
grep -q "客户端未在运行" "$work/ctl" || fail "--ctl without a client said: $(cat "$work/ctl")"

# 7. avoid_reuse_hours: the login hands out exit1 again, used minutes ago: switched at once.
write_settings 24
start_client
for _ in $(seq 40); do grep -q "出口 $LAB_EXIT1_IP 在 24 小时内用过，换一个" "$work/out" && break; sleep 0.5; done
grep -q "出口 $LAB_EXIT1_IP 在 24 小时内用过，换一个" "$work/out" || fail "the reused exit was kept"
token=$(cat "$data/api.token")
status_until "\"verified_ip\":\"$LAB_EXIT2_IP\""
grep -q "\"exit_ip\":\"$LAB_EXIT2_IP\"" "$work/body" || fail "status: $(cat "$work/body")"
[ "$(inclient curl -s -m 5 "http://$LAB_WEB_IP/")" = "$LAB_EXIT2_IP" ] || fail "traffic not from exit2"
for _ in $(seq 20); do grep -q "\"exit_ip\":\"$LAB_EXIT2_IP\"" "$data/history.jsonl" && break; sleep 0.5; done
[ "$(grep -c "\"exit_ip\":\"$LAB_EXIT1_IP\"" "$data/history.jsonl")" -eq 1 ] ||
  fail "history: $(cat "$data/history.jsonl")"
grep "\"exit_ip\":\"$LAB_EXIT2_IP\"" "$data/history.jsonl" | grep -q '"via":"connect"' ||
  fail "history: $(cat "$data/history.jsonl")"
stop_client
echo PASS
