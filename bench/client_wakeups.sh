#!/usr/bin/env bash
# How often a connected, idle console client wakes up: the real client in the lab, connected
# with no traffic of its own, its threads' voluntary context switches
# (/proc/PID/task/TID/status) counted over a window and printed per thread and in all, per second.
# The session's own work in that window (the long-poll held by the control server, the 25 s
# keepalive, the watchdog's tick) is included: it is what an idle user's laptop pays.
#
# Usage (root, the lab free): bench/client_wakeups.sh path/to/norvane path/to/norvane-wgd [seconds]
set -euo pipefail
norvane=${1:?usage: client_wakeups.sh path/to/norvane path/to/norvane-wgd [seconds]}
export NORVANE_WGD=${2:?usage: client_wakeups.sh path/to/norvane path/to/norvane-wgd [seconds]}
window=${3:-30}
lab=$(cd "$(dirname "$0")/../lab" && pwd)
. "$lab/lab.env"
export NORVANE_LAB_STATE=$(mktemp -d)/lab
work=$(mktemp -d)
client=

cleanup() {
  set +e
  if [ -n "$client" ]; then
    kill -INT "$client" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$client" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$client" 2>/dev/null
  fi
  "$lab/down" >/dev/null 2>&1
  rm -rf "$work" "$(dirname "$NORVANE_LAB_STATE")"
}
trap cleanup EXIT

"$lab/up" >/dev/null
mkdir -p "$work/appdata/Norvane"
printf '{"account":"demo","password":"demo-pass"}' > "$work/appdata/Norvane/settings.json"
ip netns exec "$LAB_NS_CLIENT" env APPDATA="$work/appdata" "$norvane" --cli > "$work/out" 2>&1 &
client=$!
for _ in $(seq 100); do grep -q "已连接" "$work/out" 2>/dev/null && break; sleep 0.2; done
grep -q "已连接" "$work/out" || { cat "$work/out" >&2; exit 1; }
sleep 5  # past the connect's own handshake and first probe

sample() {  # thread id, name and voluntary switches of every thread of the client
  for t in /proc/"$client"/task/*; do
    printf '%s %s %s\n' "${t##*/}" "$(cat "$t/comm")" \
      "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")"
  done 2>/dev/null | sort
}
sample > "$work/before"
sleep "$window"
sample > "$work/after"

echo "connected console client, idle, ${window} s: wake-ups per second"
join "$work/before" "$work/after" | awk -v w="$window" '
  { n = ($5 - $3) / w; total += n; printf "  %-16s %8.2f\n", $2, n }
  END { printf "  %-16s %8.2f\n", "all threads", total }'
