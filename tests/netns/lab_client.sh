# Shared by the lab tests that run the real client in console mode; sourced after the test has
# set `norvane` (the client binary) and exported NORVANE_WGD. Brings in the lab's names, a work
# folder, a clean-up on every way out (client killed, lab down, files gone) and the helpers
# below. $work/out holds the running client's output.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
lab=$here/../../lab
. "$lab/lab.env"
export NORVANE_LAB_STATE=$(mktemp -d)/lab
work=$(mktemp -d)
client=

cleanup() {
  [ -n "$client" ] && kill -KILL "$client" 2>/dev/null
  "$lab/down" >/dev/null 2>&1
  rm -rf "$work" "$(dirname "$NORVANE_LAB_STATE")"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; echo "--- client log" >&2; cat "$work/out" >&2 2>/dev/null; exit 1; }
inclient() { ip netns exec "$LAB_NS_CLIENT" "$@"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
start_client() {  # extra options...
  # Started directly (not through a shell function), so $! is the client itself.
  ip netns exec "$LAB_NS_CLIENT" env APPDATA="$work/appdata" "$norvane" --cli "$@" > "$work/out" 2>&1 &
  client=$!
  for _ in $(seq 100); do grep -q "已连接" "$work/out" 2>/dev/null && return 0; sleep 0.2; done
  fail "client did not connect"
}
wait_client() {  # [expected exit code, 0 unless given]
  local rc=0
  wait "$client" || rc=$?
  client=
  [ "$rc" -eq "${1:-0}" ] || fail "exit code $rc, expected ${1:-0}"
}
