#!/usr/bin/env bash
# The record of host changes, with the real client in the lab:
#  1. killed (SIGKILL) right after each `ip` command of a start and connect in turn, the next
#     start's clean-up (`norvane` without --cli) leaves the host as it was, byte for byte:
#     routes of both families, addresses, rules and the resolver file;
#  2. with a read-only data folder, and then a full one, the connect fails with
#     "无法写入数据目录 <folder>: …" and the host is not changed at all.
# A stand-in `ip` first on the client's PATH runs the real one, and after the call chosen by
# STOP_AT it stops until killed, so the client is caught right behind that change. The data
# folder of part 2 is a small tmpfs in a mount namespace of this test's own.
#
# Usage: host_journal_lab_test.sh NORVANE_BINARY NORVANE_WGD_BINARY
set -euo pipefail
if [ -z "${NORVANE_OWN_MOUNTS:-}" ]; then
  NORVANE_OWN_MOUNTS=1 exec unshare -m --propagation private "$BASH" "$0" "$@"
fi
norvane=$1
export NORVANE_WGD=$2
. "$(dirname "$0")/lab_client.sh"
data=$work/appdata/Norvane
stub=$work/stub
real_ip=$(command -v ip)

# Addresses without their duplicate-address-detection state, which the kernel changes on its own
# timing after the lab comes up.
snapshot() {
  { inclient ip -4 route; inclient ip -6 route; inclient ip addr; inclient ip rule
    inclient ip -6 rule; inclient cat /etc/resolv.conf; } |
    sed -E 's/ (tentative|dadfailed|optimistic)//g' > "$1"
}
# The start-up clean-up alone, with the real tools.
cleanup_run() {
  inclient env APPDATA="$work/appdata" "$norvane" > "$work/cleanup.out" 2>&1 || true
  grep -q -- "--cli" "$work/cleanup.out" || fail "clean-up run: $(cat "$work/cleanup.out")"
}
stop_stub() {  # the paused stand-in, if any
  if [ -s "$stub/paused" ]; then kill -KILL "$(cat "$stub/paused")" 2>/dev/null || true; fi
  rm -f "$stub/paused"
}
# The tmpfs of part 2 comes off first, or the work folder could not be removed.
trap 'stop_stub; umount "$data" 2>/dev/null || true; cleanup' EXIT

mkdir -p "$stub/bin" "$data"
cat > "$stub/bin/ip" <<EOF
#!/usr/bin/env bash
n=\$((\$(cat "$stub/count" 2>/dev/null || echo 0) + 1))
echo "\$n" > "$stub/count"
echo "\$n ip \$*" >> "$stub/log"
rc=0
"$real_ip" "\$@" || rc=\$?
if [ "\$n" = "\${STOP_AT:-0}" ]; then echo \$\$ > "$stub/paused"; exec sleep 600; fi
exit \$rc
EOF
chmod +x "$stub/bin/ip"

# Starts the client through the stand-in; returns once it is paused, connected or gone.
start_stubbed() {  # STOP_AT
  rm -f "$stub/count" "$stub/log" "$stub/paused"
  ip netns exec "$LAB_NS_CLIENT" env STOP_AT="$1" PATH="$stub/bin:$PATH" \
    APPDATA="$work/appdata" "$norvane" --cli > "$work/out" 2>&1 &
  client=$!
  for _ in $(seq 150); do
    [ -s "$stub/paused" ] && return 0
    grep -q "已连接" "$work/out" 2>/dev/null && return 0
    kill -0 "$client" 2>/dev/null || return 0
    sleep 0.1
  done
  fail "client neither paused nor connected (step $1)"
}
kill_client() {
  kill -KILL "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  client=
  stop_stub
}

"$lab/up" >/dev/null
printf '{"account":"demo","password":"demo-pass"}' > "$data/settings.json"
snapshot "$work/before"

# 1. How many ip commands a start and connect takes, then a kill right after each of them.
start_stubbed 0
grep -q "已连接" "$work/out" || fail "client did not connect"
steps=$(cat "$stub/count")
cp "$stub/log" "$work/steps"
kill_client
cleanup_run
snapshot "$work/after"
diff -u "$work/before" "$work/after" || fail "host not restored after a kill while connected"
[ "$steps" -ge 10 ] || fail "only $steps ip commands in a connect: $(cat "$work/steps")"
for n in $(seq "$steps"); do
  start_stubbed "$n"
  kill_client
  cleanup_run
  snapshot "$work/after"
  diff -u "$work/before" "$work/after" ||
    fail "host not restored after a kill behind: $(sed -n "${n}p" "$work/steps")"
  [ ! -s "$data/direct.routes" ] || fail "journal left after the clean-up (step $n)"
  [ ! -e "$data/resolv.conf.saved" ] || fail "resolver copy left after the clean-up (step $n)"
done
echo "killed behind each of $steps ip commands: host restored every time"

# 2. A data folder that takes no records. The key pair is made by a first connect, as it would
#    be on the day the folder was still writable.
rm -rf "$data"
mkdir -p "$data"
mount -t tmpfs -o size=256k,mode=0755 norvane-data "$data"
printf '{"account":"demo","password":"demo-pass"}' > "$data/settings.json"
start_client --run-seconds 1
wait_client 0
snapshot "$work/before"
expect_refused() {  # what
  local rc=0
  inclient env APPDATA="$work/appdata" "$norvane" --cli > "$work/out" 2>&1 || rc=$?
  [ "$rc" -eq 1 ] || fail "$1: exit code $rc, expected 1"
  grep -q "无法写入数据目录 $data: " "$work/out" || fail "$1: no message naming the folder"
  snapshot "$work/after"
  diff -u "$work/before" "$work/after" || fail "$1: host changed"
}
mount -o remount,ro "$data"
expect_refused "read-only data folder"
mount -o remount,rw "$data"
dd if=/dev/zero of="$data/filler" bs=4k 2>/dev/null || true
expect_refused "full data folder"
rm -f "$data/filler"
start_client --run-seconds 1
wait_client 0
echo PASS
