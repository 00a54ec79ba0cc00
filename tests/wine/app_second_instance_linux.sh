#!/bin/sh
# A second instance while the single-instance lock is held (run as root):
#   app_second_instance_linux.sh EXE
# Inside a network namespace of its own (the lock is per namespace, so no other instance on
# this machine interferes), a helper holds the lock; then window mode must tell the user and
# exit 0, console mode must fail with exit code 1, and both must have written their start line
# to client.log before giving up.
set -u
if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || { echo "SKIP: needs root"; exit 77; }
  exec unshare -n sh "$0" --inside "$1"
fi
exe=$2
work=$(mktemp -d)
holder=
cleanup() {
  if [ -n "$holder" ]; then
    kill "$holder" 2>/dev/null
    wait "$holder" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

python3 -c '
import socket, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\0Norvane")
print("held", flush=True)
time.sleep(120)
' >"$work/holder.out" &
holder=$!
for _ in $(seq 100); do
  grep -q held "$work/holder.out" && break
  sleep 0.1
done
grep -q held "$work/holder.out" || { echo "FAIL: the helper could not take the lock"; exit 1; }

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() {  # check NAME WANT_RC ARGS...
  name=$1 want=$2
  shift 2
  APPDATA="$work/appdata" "$exe" "$@" >/dev/null 2>"$work/$name.err" </dev/null
  rc=$?
  [ "$rc" = "$want" ] || fail "$name: exit code $rc, want $want"
  grep -qF "客户端已在运行" "$work/$name.err" || fail "$name: no message: $(cat "$work/$name.err")"
}
check window 0 -account a
check console 1 -cli -switch-min 5

starts=$(grep -c "客户端启动，日志文件 " "$work/appdata/Norvane/client.log" 2>/dev/null)
[ "$starts" = 2 ] || fail "client.log holds ${starts:-no} start lines, want 2"

[ "$failures" = 0 ] && echo "all checks passed"
[ "$failures" = 0 ]
