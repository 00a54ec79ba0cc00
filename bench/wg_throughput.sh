#!/usr/bin/env bash
# TCP throughput through a tunnel between two namespaces, side by side in one run:
#   raw veth (no tunnel), wireguard-go <-> wireguard-go, norvane-wgd <-> wireguard-go,
#   norvane-wgd <-> norvane-wgd.
# For the engine on side A it prints Mbit/s, CPU seconds per GB carried (user + system of
# the engine process) and peak RSS, then the ratios of ours to wireguard-go's.
#
#   ns $A (engine under test) 10.0.0.1 ==tunnel== 10.0.0.2 ns $B (peer)
#   vA 192.0.2.1/24 <------------- veth -------------> vB 192.0.2.2/24
#
# Usage (root): bench/wg_throughput.sh path/to/norvane-wgd [seconds]
set -euo pipefail

WGD=${1:?usage: wg_throughput.sh path/to/norvane-wgd [seconds]}
SECS=${2:-10}
id=$(( $$ % 100000 ))
A=nvbA$id B=nvbB$id
PIDS=()

stop_engines() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  PIDS=()
  rm -f /var/run/wireguard/nvbt*"$id".sock
}
cleanup() {
  set +e
  stop_engines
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

keyA=$(wg genkey) keyB=$(wg genkey)
pubA=$(echo "$keyA" | wg pubkey) pubB=$(echo "$keyB" | wg pubkey)

# Engines are started from this shell itself (never a subshell), so PIDS always holds them
# and the trap can stop them.
start() {  # start NS ENGINE IFNAME: sets STARTED to the pid
  local ns=$1 engine=$2 ifname=$3
  if [ "$engine" == ours ]; then
    ip netns exec "$ns" "$WGD" -f "$ifname" >/dev/null 2>&1 &
  else
    ip netns exec "$ns" wireguard-go -f "$ifname" >/dev/null 2>&1 &
  fi
  STARTED=$!
  PIDS+=("$STARTED")
}

wait_socket() {
  for _ in $(seq 100); do [ -S "/var/run/wireguard/$1.sock" ] && return 0; sleep 0.1; done
  echo "no socket for $1" >&2
  return 1
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# run ENGINE_A ENGINE_B: sets RESULT to "mbps cpu_s_per_gb rss_kib" of side A's engine
run() {
  local ea=$1 eb=$2 ifa=nvbta$id ifb=nvbtb$id pa
  start "$A" "$ea" "$ifa"; pa=$STARTED
  start "$B" "$eb" "$ifb"
  wait_socket "$ifa"; wait_socket "$ifb"
  ip netns exec "$A" wg set "$ifa" private-key <(echo "$keyA") listen-port 51820 \
    peer "$pubB" endpoint 192.0.2.2:51821 allowed-ips 10.0.0.2/32
  ip netns exec "$B" wg set "$ifb" private-key <(echo "$keyB") listen-port 51821 \
    peer "$pubA" allowed-ips 10.0.0.1/32
  ip -n "$A" addr add 10.0.0.1/24 dev "$ifa"; ip -n "$A" link set "$ifa" mtu 1420 up
  ip -n "$B" addr add 10.0.0.2/24 dev "$ifb"; ip -n "$B" link set "$ifb" mtu 1420 up
  ip netns exec "$A" ping -c 3 -i 0.2 -W 2 10.0.0.2 >/dev/null
  measure "$pa" 10.0.0.2
  stop_engines
}

# measure PID ADDRESS: iperf3 from A to B's server; sets RESULT to "mbps cpu_s_per_gb rss_kib"
measure() {
  local pid=$1 addr=$2
  ip netns exec "$B" timeout $((SECS + 20)) iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
  local spid=$!
  sleep 0.5
  local t0=0
  [ "$pid" != 0 ] && t0=$(cpu_ticks "$pid")
  local json
  json=$(ip netns exec "$A" iperf3 -c "$addr" -p 5201 -t "$SECS" -J)
  wait "$spid" 2>/dev/null || true
  local t1=0 rss=0
  if [ "$pid" != 0 ]; then
    t1=$(cpu_ticks "$pid")
    rss=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  fi
  RESULT=$(python3 - "$json" "$t0" "$t1" "$(getconf CLK_TCK)" "$rss" <<'EOF'
import json, sys
r = json.loads(sys.argv[1])["end"]["sum_received"]
t0, t1, hz, rss = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
gb = r["bytes"] / 1e9
print("%.0f %.2f %d" % (r["bits_per_second"] / 1e6, (t1 - t0) / hz / gb if gb else 0, rss))
EOF
)
}

echo "seconds per run: $SECS, cores: $(nproc)"
measure 0 192.0.2.2; read -r raw _ _ <<<"$RESULT"
printf '%-28s %10s %14s %10s\n' "setup (engine on side A)" "Mbit/s" "CPU s per GB" "peak RSS"
printf '%-28s %10s %14s %10s\n' "raw veth" "$raw" "-" "-"
run go go; read -r g_mbps g_cpu g_rss <<<"$RESULT"
printf '%-28s %10s %14s %9sK\n' "wireguard-go <-> wireguard-go" "$g_mbps" "$g_cpu" "$g_rss"
run ours go; read -r o_mbps o_cpu o_rss <<<"$RESULT"
printf '%-28s %10s %14s %9sK\n' "norvane-wgd <-> wireguard-go" "$o_mbps" "$o_cpu" "$o_rss"
run ours ours; read -r oo_mbps oo_cpu oo_rss <<<"$RESULT"
printf '%-28s %10s %14s %9sK\n' "norvane-wgd <-> norvane-wgd" "$oo_mbps" "$oo_cpu" "$oo_rss"
python3 - "$g_mbps" "$g_cpu" "$g_rss" "$o_mbps" "$o_cpu" "$o_rss" <<'EOF'
import sys
g_mbps, g_cpu, g_rss, o_mbps, o_cpu, o_rss = map(float, sys.argv[1:])
print("ours / wireguard-go (same peer): throughput %.2f, CPU per GB %.2f, peak RSS %.2f"
      % (o_mbps / g_mbps, o_cpu / g_cpu if g_cpu else 0, o_rss / g_rss if g_rss else 0))
EOF
