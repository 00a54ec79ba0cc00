#!/usr/bin/env bash
# norvane-wgd as the user-space implementation behind wg-quick, and the ways a detached
# daemon ends. Run under subreaper.py, so detached daemons are reaped here and none outlives
# the test.
#
#   ns $A: wg-quick + norvane-wgd ($IFA)          ns $B: wireguard-go ($IFB)
#     10.0.0.1/24 -- tunnel --------------------   10.0.0.2/24
#     vA 192.0.2.1/24  <------- veth ------->  vB 192.0.2.2/24
#
# Then, in $A: a daemon whose socket is deleted, one whose socket is moved away and one whose
# TUN device is deleted must each be gone within a second. Needs root.
set -euo pipefail

WGD=${1:?usage: wgd_daemon_test.sh path/to/norvane-wgd}
id=$(( $$ % 100000 ))
A=wgqA$id B=wgqB$id
IFA=wgqa$id IFB=wgqb$id
RUN=/var/run/wireguard
tmp=$(mktemp -d)
PIDS=()
FAILED=0

cleanup() {
  set +e
  for pid in "${PIDS[@]}" $(daemons); do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -f "$RUN"/wgq?"$id"*.sock "$RUN/moved$id.sock"
  ip netns del "$A" 2>/dev/null
  ip netns del "$B" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

a() { ip netns exec "$A" "$@"; }
b() { ip netns exec "$B" "$@"; }
fail() { echo "FAIL: $*" >&2; FAILED=1; }
ok() { echo "ok: $*"; }
wait_for() {  # wait_for TENTHS COMMAND...
  local limit=$1; shift
  for _ in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  "$@" >/dev/null 2>&1
}
# Our detached daemons, found by their unique interface names.
daemons() { pgrep -f "norvane-wgd wgq.$id" || true; }
pid_of() { pgrep -f "norvane-wgd $1\$" || true; }
gone() { [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" == Z ]; }

[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
for tool in wireguard-go wg wg-quick ping pgrep; do
  command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

echo "== command line"
"$WGD" --help >/dev/null && ok "--help exits 0" || fail "--help"
"$WGD" --version | grep -q '^norvane-wgd ' && ok "--version" || fail "--version"
for bad in "" "-x wgqx$id" "wgqx$id wgqy$id" "--foreground"; do
  # shellcheck disable=SC2086
  if "$WGD" $bad >/dev/null 2>"$tmp/err"; then fail "accepted [$bad]"; fi
  grep -q "Usage: norvane-wgd" "$tmp/err" || fail "no usage for [$bad]"
done
[ -e "$RUN/--help.sock" ] && fail "--help created a socket"
ip link show -- --help >/dev/null 2>&1 && fail "--help created an interface"

ip netns add "$A"
ip netns add "$B"
ip link add vA netns "$A" type veth peer name vB netns "$B"
a ip addr add 192.0.2.1/24 dev vA
b ip addr add 192.0.2.2/24 dev vB
for ns in "$A" "$B"; do ip -n "$ns" link set lo up; done
a ip link set vA up
b ip link set vB up
mkdir -p "$RUN"
rm -f "$RUN/$IFA.sock" "$RUN/$IFB.sock"

b wireguard-go -f "$IFB" >/dev/null 2>&1 & PIDS+=($!)
wait_for 100 test -S "$RUN/$IFB.sock" || { fail "wireguard-go socket"; exit 1; }
keyA=$(wg genkey) keyB=$(wg genkey)
pubA=$(echo "$keyA" | wg pubkey) pubB=$(echo "$keyB" | wg pubkey)
b wg set "$IFB" private-key <(echo "$keyB") listen-port 51821 peer "$pubA" allowed-ips 10.0.0.1/32
b ip addr add 10.0.0.2/24 dev "$IFB"
b ip link set "$IFB" up

echo "== wg-quick up and down"
cat > "$tmp/$IFA.conf" <<EOF
[Interface]
PrivateKey = $keyA
ListenPort = 51820
Address = 10.0.0.1/24

[Peer]
PublicKey = $pubB
Endpoint = 192.0.2.2:51821
AllowedIPs = 10.0.0.2/32
EOF
chmod 600 "$tmp/$IFA.conf"
quick() {
  a env PATH="$(dirname "$WGD"):$PATH" WG_QUICK_USERSPACE_IMPLEMENTATION=norvane-wgd \
    wg-quick "$1" "$tmp/$IFA.conf"
}
if quick up >"$tmp/up.log" 2>&1; then ok "wg-quick up"; else cat "$tmp/up.log" >&2; fail "wg-quick up"; fi
pid=$(pid_of "$IFA")
[ -n "$pid" ] && ok "daemon detached (pid $pid)" || fail "no daemon for $IFA"
a ip link show "$IFA" | grep -q "UP" && ok "interface up" || fail "interface not up"
if a ping -c 3 -i 0.2 -W 2 10.0.0.2 >/dev/null; then ok "ping to wireguard-go"; else fail "ping"; fi
a wg show "$IFA" latest-handshakes | grep -q "$pubB	[1-9]" && ok "handshake" || fail "no handshake"
if quick down >"$tmp/down.log" 2>&1; then ok "wg-quick down"; else cat "$tmp/down.log" >&2; fail "wg-quick down"; fi
if [ -n "$pid" ]; then
  wait_for 10 gone "$pid" && ok "daemon gone after wg-quick down" || fail "daemon still running"
fi
a ip link show "$IFA" >/dev/null 2>&1 && fail "interface left behind"
[ -e "$RUN/$IFA.sock" ] && fail "socket left behind"

echo "== a detached daemon ends when its socket or device goes"
ends() {  # ends DESCRIPTION IFNAME ACTION...: start a daemon, do ACTION, expect it gone
  local what=$1 ifname=$2 pid; shift 2
  a "$WGD" "$ifname" || { fail "$what: start"; return; }
  pid=$(pid_of "$ifname")
  [ -n "$pid" ] || { fail "$what: no daemon"; return; }
  "$@"
  if wait_for 10 gone "$pid"; then ok "$what"; else fail "$what: daemon still running"; fi
  a ip link show "$ifname" >/dev/null 2>&1 && fail "$what: interface left behind"
  [ -e "$RUN/$ifname.sock" ] && fail "$what: socket left behind"
  return 0
}
ends "socket deleted" "wgqs$id" rm -f "$RUN/wgqs$id.sock"
ends "socket moved" "wgqm$id" mv "$RUN/wgqm$id.sock" "$RUN/moved$id.sock"
ends "TUN deleted" "wgqt$id" a ip link del "wgqt$id"

[ $FAILED -eq 0 ] && echo "PASS" || echo "FAILED"
exit $FAILED
