#!/usr/bin/env bash
# norvane-wgd against wireguard-go, each in its own network namespace, joined by a veth pair:
#
#   ns $A: norvane-wgd ($IFA)                    ns $B: wireguard-go ($IFB)
#     10.0.0.1/24 -- tunnel --------------------   10.0.0.2/24
#     vA 192.0.2.1/24  <------- veth ------->  vB 192.0.2.2/24
#
# Both roles (each side initiates once), ping with exact byte counters, a TCP transfer each
# way, `wg show` / `wg set` on our socket, endpoint roaming in both directions, packets longer
# than the MTU the engine started with once it is raised, and the same again with our kernel
# offloads forced off.
# Needs root. Every peer started here is stopped and every namespace deleted on any exit.
set -euo pipefail

WGD=${1:?usage: wg_interop_test.sh path/to/norvane-wgd}
id=$(( $$ % 100000 ))
A=nvwA$id B=nvwB$id
IFA=nva$id IFB=nvb$id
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
}
trap cleanup EXIT

a() { ip netns exec "$A" "$@"; }
b() { ip netns exec "$B" "$@"; }
fail() { echo "FAIL: $*" >&2; FAILED=1; }
check() {  # check DESCRIPTION EXPECTED ACTUAL
  if [ "$2" == "$3" ]; then echo "ok: $1"; else fail "$1: expected [$2], got [$3]"; fi
}
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq "$limit"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
for tool in wireguard-go wg iperf3 ping; do command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }; done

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
# Started directly (not through a shell function) so that $! is the daemon itself.
ip netns exec "$A" "$WGD" -f "$IFA" & PIDS+=($!)
ip netns exec "$B" wireguard-go -f "$IFB" >/dev/null 2>&1 & PIDS+=($!)
wait_for 10 test -S "/var/run/wireguard/$IFA.sock" || { fail "norvane-wgd socket"; exit 1; }
wait_for 10 test -S "/var/run/wireguard/$IFB.sock" || { fail "wireguard-go socket"; exit 1; }
check "socket mode" "600" "$(stat -c %a /var/run/wireguard/$IFA.sock)"

keyA=$(wg genkey) keyB=$(wg genkey)
pubA=$(echo "$keyA" | wg pubkey) pubB=$(echo "$keyB" | wg pubkey)
a ip addr add 10.0.0.1/24 dev "$IFA"
b ip addr add 10.0.0.2/24 dev "$IFB"
a ip link set "$IFA" up
b ip link set "$IFB" up

configure() {  # configure INITIATOR: who knows the other's endpoint
  a wg set "$IFA" private-key <(echo "$keyA") listen-port 51820
  b wg set "$IFB" private-key <(echo "$keyB") listen-port 51821
  a wg set "$IFA" peer "$pubB" remove 2>/dev/null || true
  b wg set "$IFB" peer "$pubA" remove 2>/dev/null || true
  if [ "$1" == ours ]; then
    a wg set "$IFA" peer "$pubB" endpoint 192.0.2.2:51821 allowed-ips 10.0.0.2/32
    b wg set "$IFB" peer "$pubA" allowed-ips 10.0.0.1/32
  else
    a wg set "$IFA" peer "$pubB" allowed-ips 10.0.0.2/32
    b wg set "$IFB" peer "$pubA" endpoint "$addrA:51820" allowed-ips 10.0.0.1/32
  fi
}

transfer() {  # transfer SERVER-NS CLIENT-NS SERVER-ADDRESS: 4 MB over TCP each way
  local srv=$1 cli=$2 addr=$3 ok=0 spid
  for direction in "" -R; do
    $srv timeout 40 iperf3 -s -1 -p 5201 >/dev/null 2>&1 & spid=$!
    sleep 0.5
    $cli timeout 30 iperf3 -c "$addr" -p 5201 -n 4M $direction >/dev/null 2>&1 || ok=1
    kill "$spid" 2>/dev/null; wait "$spid" 2>/dev/null || true
  done
  return $ok
}

# mtu_raise: both tunnel devices go to 3000 bytes and pings of 2828 come back (the first may be
# lost while our engine takes the new MTU), then the MTUs return.
mtu_raise() {
  local mtuA mtuB got
  mtuA=$(a cat "/sys/class/net/$IFA/mtu") mtuB=$(b cat "/sys/class/net/$IFB/mtu")
  a ip link set "$IFA" mtu 3000
  b ip link set "$IFB" mtu 3000
  got=$(a ping -c 5 -i 0.2 -W 2 -s 2800 -M do 10.0.0.2 | grep -o '[0-9]* received' || true)
  case "$got" in "4 received"|"5 received") echo "ok: long packets after the MTU was raised ($1)" ;;
    *) fail "long packets after the MTU was raised ($1): $got" ;; esac
  a ip link set "$IFA" mtu "$mtuA"
  b ip link set "$IFB" mtu "$mtuB"
}

echo "== norvane-wgd initiates"
addrA=192.0.2.1
configure ours
if a ping -c 10 -f -W 2 10.0.0.2 >/dev/null; then echo "ok: ping through the tunnel"; else fail "ping (ours initiating)"; fi
read -r _ rx tx < <(a wg show "$IFA" transfer)
check "initiator rx bytes" 1372 "$rx"
case "$tx" in 1428|1460) echo "ok: initiator tx bytes $tx" ;; *) fail "initiator tx bytes: $tx" ;; esac
read -r _ rx tx < <(b wg show "$IFB" transfer)
check "responder counts what we sent" "$(a wg show "$IFA" transfer | awk '{print $3}')" "$rx"
transfer b a 10.0.0.2 && echo "ok: TCP both ways (ours initiating)" || fail "TCP (ours initiating)"
mtu_raise "offloads on"
check "wg show endpoints on wireguard-go" "$pubA	192.0.2.1:51820" "$(b wg show "$IFB" endpoints)"
show=$(a wg show "$IFA")
grep -q "listening port: 51820" <<<"$show" || fail "wg show: listening port"
grep -q "latest handshake:" <<<"$show" || fail "wg show: latest handshake"
grep -q "allowed ips: 10.0.0.2/32" <<<"$show" || fail "wg show: allowed ips"
a wg set "$IFA" peer "$pubB" persistent-keepalive 7 allowed-ips 10.0.0.2/32,198.51.100.0/24
check "wg set keepalive" "$pubB	7" "$(a wg show "$IFA" persistent-keepalive)"
check "wg set allowed-ips" "$pubB	10.0.0.2/32 198.51.100.0/24" "$(a wg show "$IFA" allowed-ips)"
check "wg show public key" "$pubA" "$(a wg show "$IFA" public-key)"

echo "== roaming: our address changes"
a ip addr del 192.0.2.1/24 dev vA
a ip addr add 192.0.2.11/24 dev vA
addrA=192.0.2.11
a ping -c 2 -W 2 10.0.0.2 >/dev/null || fail "ping after our address changed"
check "wireguard-go follows our new address" "$pubA	192.0.2.11:51820" "$(b wg show "$IFB" endpoints)"

echo "== wireguard-go initiates"
configure theirs
if b ping -c 10 -f -W 2 10.0.0.1 >/dev/null; then echo "ok: ping through the tunnel"; else fail "ping (theirs initiating)"; fi
read -r _ rx tx < <(b wg show "$IFB" transfer)
check "responder (ours) counted what the initiator sent" "$tx" "$(a wg show "$IFA" transfer | awk '{print $2}')"
transfer a b 10.0.0.1 && echo "ok: TCP both ways (theirs initiating)" || fail "TCP (theirs initiating)"
check "we learnt the initiator's endpoint" "$pubB	192.0.2.2:51821" "$(a wg show "$IFA" endpoints)"

echo "== roaming: their port changes"
# wireguard-go keeps sending from the source address it first used, so it moves its port.
b wg set "$IFB" listen-port 51831
b ping -c 2 -W 2 10.0.0.1 >/dev/null || fail "ping after their port changed"
check "we follow their new port" "$pubB	192.0.2.2:51831" "$(a wg show "$IFA" endpoints)"

echo "== shutdown"
kill -TERM "${PIDS[0]}"
for _ in $(seq 50); do kill -0 "${PIDS[0]}" 2>/dev/null || break; sleep 0.1; done
if kill -0 "${PIDS[0]}" 2>/dev/null; then fail "norvane-wgd did not stop on SIGTERM"; fi
[ -e "/var/run/wireguard/$IFA.sock" ] && fail "socket left behind"
a ip link show "$IFA" >/dev/null 2>&1 && fail "TUN device left behind"

echo "== norvane-wgd with its kernel offloads forced off"
NORVANE_WG_OFFLOADS=0 ip netns exec "$A" "$WGD" -f "$IFA" & PIDS+=($!)
wait_for 10 test -S "/var/run/wireguard/$IFA.sock" || { fail "norvane-wgd socket"; exit 1; }
a ip addr add 10.0.0.1/24 dev "$IFA"
a ip link set "$IFA" up
configure ours
a ping -c 3 -W 2 10.0.0.2 >/dev/null && echo "ok: ping (offloads off)" || fail "ping (offloads off)"
transfer b a 10.0.0.2 && echo "ok: TCP both ways (offloads off)" || fail "TCP (offloads off)"
mtu_raise "offloads off"

[ $FAILED -eq 0 ] && echo "PASS" || echo "FAILED"
exit $FAILED
