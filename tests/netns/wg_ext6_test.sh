#!/usr/bin/env bash
# TCP over IPv6 with a destination options header on every packet, through two norvane-wgd
# with their kernel offloads on: the sender's kernel hands its tun TSO super-packets whose TCP
# header sits behind the extension header, and the engine must cut them up, not drop them.
#
#   ns $A: norvane-wgd ($IFA)                    ns $B: norvane-wgd ($IFB)
#     fd00:77::1/64 -- tunnel ------------------   fd00:77::2/64
#     vA 192.0.2.1/24  <------- veth ------->  vB 192.0.2.2/24
#
# The transfer goes both ways, with the options and without, and neither daemon may log a
# dropped packet. Needs root. Both daemons are stopped and both namespaces deleted on any exit.
set -euo pipefail

WGD=${1:?usage: wg_ext6_test.sh path/to/norvane-wgd}
id=$(( $$ % 100000 ))
A=nvxA$id B=nvxB$id
IFA=nvxa$id IFB=nvxb$id
tmp=$(mktemp -d)
PIDS=()
FAILED=0

cleanup() {
  set +e
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -f "/var/run/wireguard/$IFA.sock" "/var/run/wireguard/$IFB.sock"
  ip netns del "$A" 2>/dev/null
  ip netns del "$B" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

a() { ip netns exec "$A" "$@"; }
b() { ip netns exec "$B" "$@"; }
fail() { echo "FAIL: $*" >&2; FAILED=1; }
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
for tool in wg python3; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

# server PORT: prints how many bytes one connection brought. client ADDR PORT BYTES ext|plain.
cat > "$tmp/ext6.py" <<'PY'
import socket, sys
OPTIONS = bytes([0, 0, 1, 4, 0, 0, 0, 0])  # an 8-byte destination options header: PadN
if sys.argv[1] == "server":
    s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", int(sys.argv[2])))
    s.listen(1)
    c, _ = s.accept()
    total = 0
    while True:
        data = c.recv(1 << 16)
        if not data:
            break
        total += len(data)
    print(total)
else:
    _, addr, port, count, kind = sys.argv[1:]
    c = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    if kind == "ext":
        c.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_DSTOPTS, OPTIONS)
    c.connect((addr, int(port)))
    chunk = bytes(1 << 16)
    left = int(count)
    while left > 0:
        left -= c.send(chunk[:min(left, len(chunk))])
    c.shutdown(socket.SHUT_WR)
    c.recv(1)
PY

ip netns add "$A"
ip netns add "$B"
ip link add vA netns "$A" type veth peer name vB netns "$B"
a ip addr add 192.0.2.1/24 dev vA
b ip addr add 192.0.2.2/24 dev vB
for ns in "$A" "$B"; do ip -n "$ns" link set lo up; done
a ip link set vA up
b ip link set vB up

mkdir -p /var/run/wireguard
rm -f "/var/run/wireguard/$IFA.sock" "/var/run/wireguard/$IFB.sock"
ip netns exec "$A" "$WGD" -f "$IFA" 2>"$tmp/a.log" & PIDS+=($!)
ip netns exec "$B" "$WGD" -f "$IFB" 2>"$tmp/b.log" & PIDS+=($!)
wait_for 10 test -S "/var/run/wireguard/$IFA.sock" || { fail "norvane-wgd socket ($IFA)"; exit 1; }
wait_for 10 test -S "/var/run/wireguard/$IFB.sock" || { fail "norvane-wgd socket ($IFB)"; exit 1; }

keyA=$(wg genkey) keyB=$(wg genkey)
pubA=$(echo "$keyA" | wg pubkey) pubB=$(echo "$keyB" | wg pubkey)
a wg set "$IFA" private-key <(echo "$keyA") listen-port 51820 \
  peer "$pubB" endpoint 192.0.2.2:51821 allowed-ips fd00:77::2/128
b wg set "$IFB" private-key <(echo "$keyB") listen-port 51821 \
  peer "$pubA" endpoint 192.0.2.1:51820 allowed-ips fd00:77::1/128
a ip -6 addr add fd00:77::1/64 dev "$IFA" nodad
b ip -6 addr add fd00:77::2/64 dev "$IFB" nodad
a ip link set "$IFA" up
b ip link set "$IFB" up

# transfer SERVER-NS CLIENT-NS SERVER-ADDRESS ext|plain: 8 MB, all of it arrives. The time it
# took is printed for comparison (bench/README.md), never checked.
transfer() {
  local srv=$1 cli=$2 addr=$3 kind=$4 spid got start took
  $srv timeout 60 python3 "$tmp/ext6.py" server 5555 >"$tmp/got" 2>&1 & spid=$!
  wait_for 5 $srv sh -c "ss -Hltn 'sport = :5555' | grep -q ."
  start=$(date +%s%N)
  if ! $cli timeout 50 python3 "$tmp/ext6.py" client "$addr" 5555 8000000 "$kind"; then
    kill "$spid" 2>/dev/null
  fi
  wait "$spid" 2>/dev/null || true
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  got=$(cat "$tmp/got")
  if [ "$got" == 8000000 ]; then
    echo "ok: 8 MB $kind to $addr in $took ms"
  else
    fail "$kind to $addr: got [$got] in $took ms"
  fi
}

for kind in ext plain; do
  transfer b a fd00:77::2 "$kind"
  transfer a b fd00:77::1 "$kind"
done
for side in a b; do
  if grep -q "dropped" "$tmp/$side.log"; then fail "norvane-wgd $side dropped packets: $(cat "$tmp/$side.log")"; fi
done

[ $FAILED -eq 0 ] && echo "PASS" || echo "FAILED"
exit $FAILED
