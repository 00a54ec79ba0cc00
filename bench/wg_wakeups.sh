#!/usr/bin/env bash
# How often the engine's threads wake up: idle (a tunnel with a completed handshake and no
# traffic) and under full load (one iperf3 TCP stream), for norvane-wgd on side A against
# norvane-wgd on side B. Wake-ups are the voluntary context switches of each thread
# (/proc/PID/task/TID/status), per second; the CPU column is that thread's share of a core.
#
#   ns $A (measured) 10.0.0.1 ==tunnel== 10.0.0.2 ns $B
#   vA 192.0.2.1/24 <---------- veth ----------> vB 192.0.2.2/24
#
# Usage (root): bench/wg_wakeups.sh path/to/norvane-wgd [load-seconds] [idle-seconds]
set -euo pipefail

WGD=${1:?usage: wg_wakeups.sh path/to/norvane-wgd [load-seconds] [idle-seconds]}
LOAD=${2:-10}
IDLE=${3:-20}
id=$(( $$ % 100000 ))
A=nvkA$id B=nvkB$id IFA=nvka$id IFB=nvkb$id
PIDS=()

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

ip netns add "$A"
ip netns add "$B"
ip link add vA netns "$A" type veth peer name vB netns "$B"
ip -n "$A" addr add 192.0.2.1/24 dev vA
ip -n "$B" addr add 192.0.2.2/24 dev vB
for ns in "$A" "$B"; do ip -n "$ns" link set lo up; done
ip -n "$A" link set vA up
ip -n "$B" link set vB up
mkdir -p /var/run/wireguard

# Started from this shell itself, so PIDS holds the daemons and the trap can stop them.
ip netns exec "$A" "$WGD" -f "$IFA" >/dev/null 2>&1 & PIDS+=($!)
pa=$!
ip netns exec "$B" "$WGD" -f "$IFB" >/dev/null 2>&1 & PIDS+=($!)
for s in "$IFA" "$IFB"; do
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$s.sock" ] && break; sleep 0.1; done
done
keyA=$(wg genkey) keyB=$(wg genkey)
pubA=$(echo "$keyA" | wg pubkey) pubB=$(echo "$keyB" | wg pubkey)
ip netns exec "$A" wg set "$IFA" private-key <(echo "$keyA") listen-port 51820 \
  peer "$pubB" endpoint 192.0.2.2:51821 allowed-ips 10.0.0.2/32
ip netns exec "$B" wg set "$IFB" private-key <(echo "$keyB") listen-port 51821 \
  peer "$pubA" allowed-ips 10.0.0.1/32
ip -n "$A" addr add 10.0.0.1/24 dev "$IFA"; ip -n "$A" link set "$IFA" mtu 1420 up
ip -n "$B" addr add 10.0.0.2/24 dev "$IFB"; ip -n "$B" link set "$IFB" mtu 1420 up
ip netns exec "$A" ping -c 3 -i 0.2 -W 2 10.0.0.2 >/dev/null

# snapshot PID: one line per thread: tid name voluntary nonvoluntary cpu-ticks
snapshot() {
  for t in /proc/"$1"/task/*; do
    printf '%s %s %s %s %s\n' "${t##*/}" "$(cat "$t/comm")" \
      "$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")" \
      "$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$t/status")" \
      "$(awk '{print $14 + $15}' "$t/stat")"
  done
}
# report TITLE SECONDS BEFORE AFTER: wake-ups per second per thread, and the total
report() {
  python3 - "$1" "$2" "$3" "$4" "$(getconf CLK_TCK)" <<'EOF'
import sys
title, secs, before, after, hz = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
def parse(text):
    out = {}
    for line in text.splitlines():
        tid, name, vol, nonvol, ticks = line.split()
        out[tid] = (name, int(vol), int(nonvol), int(ticks))
    return out
b, a = parse(before), parse(after)
print(f"{title} ({secs:.0f} s)")
print(f"  {'thread':<14} {'wake-ups/s':>11} {'preempted/s':>12} {'CPU %':>7}")
total = 0.0
for tid in sorted(a, key=int):
    if tid not in b:
        continue
    name, vol, nonvol, ticks = a[tid]
    _, vol0, nonvol0, ticks0 = b[tid]
    w = (vol - vol0) / secs
    total += w
    print(f"  {name:<14} {w:>11.1f} {(nonvol - nonvol0) / secs:>12.1f} "
          f"{100 * (ticks - ticks0) / hz / secs:>7.1f}")
print(f"  {'all threads':<14} {total:>11.1f}")
EOF
}

echo "norvane-wgd <-> norvane-wgd, cores: $(nproc)"
sleep 2
s0=$(snapshot "$pa"); sleep "$IDLE"; s1=$(snapshot "$pa")
report "idle, handshake done" "$IDLE" "$s0" "$s1"

ip netns exec "$B" timeout $((LOAD + 20)) iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
spid=$!
sleep 0.5
s0=$(snapshot "$pa")
mbps=$(ip netns exec "$A" iperf3 -c 10.0.0.2 -p 5201 -t "$LOAD" -J |
  python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e6))')
s1=$(snapshot "$pa")
wait "$spid" 2>/dev/null || true
report "full load, $mbps Mbit/s" "$LOAD" "$s0" "$s1"
