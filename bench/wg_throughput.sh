#!/usr/bin/env bash
# Throughput through a tunnel between two namespaces, side by side in one run:
#   raw veth (no tunnel), wireguard-go <-> wireguard-go, norvane-wgd <-> wireguard-go,
#   norvane-wgd <-> norvane-wgd (also with a persistent keepalive of 25 s on side A, and
#   with the engines' kernel offloads turned off).
# Each pair carries one TCP stream A->B, one B->A (-R), four streams A->B (-P 4) and small
# UDP datagrams A->B (64 bytes, packets a second received). For both engines it prints CPU
# seconds per GB carried (user + system of the process), peak RSS and peak private memory
# (anonymous pages, sampled every 50 ms); for norvane-wgd the CPU of each engine thread in the
# one-stream runs; then ratios of ours to wireguard-go's.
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

# Peak private (anonymous) memory is not kept by the kernel: sample_private PID FILE writes
# the largest RssAnon seen, every 50 ms, until the process or the file's sampler is stopped.
sample_private() {
  local pid=$1 file=$2 peak=0 key value _ idle
  exec {idle}<> <(:)  # never has data: a read on it with a time-out is a sleep without a process
  while [ -r "/proc/$pid/status" ]; do
    # Read with the shell's own builtins, so sampling starts no process of its own.
    while read -r key value _; do
      if [ "$key" == RssAnon: ] && [ "$value" -gt "$peak" ]; then
        peak=$value
        echo "$peak" >"$file"
      fi
    done <"/proc/$pid/status" 2>/dev/null || break
    read -r -t 0.05 -u "$idle" _ || true
  done
}

# start_pair ENGINE_A ENGINE_B [KEEPALIVE]: sets PA and PB
start_pair() {
  local ea=$1 eb=$2 keepalive=${3:-0} ifa=nvbta$id ifb=nvbtb$id
  start "$A" "$ea" "$ifa"; PA=$STARTED
  start "$B" "$eb" "$ifb"; PB=$STARTED
  wait_socket "$ifa"; wait_socket "$ifb"
  # B first: with a keepalive, A's first initiation leaves as soon as its peer is set.
  ip netns exec "$B" wg set "$ifb" private-key <(echo "$keyB") listen-port 51821 \
    peer "$pubA" allowed-ips 10.0.0.1/32
  ip netns exec "$A" wg set "$ifa" private-key <(echo "$keyA") listen-port 51820 \
    peer "$pubB" endpoint 192.0.2.2:51821 allowed-ips 10.0.0.2/32 persistent-keepalive "$keepalive"
  ip -n "$A" addr add 10.0.0.1/24 dev "$ifa"; ip -n "$A" link set "$ifa" mtu 1420 up
  ip -n "$B" addr add 10.0.0.2/24 dev "$ifb"; ip -n "$B" link set "$ifb" mtu 1420 up
  ip netns exec "$A" ping -c 3 -i 0.2 -W 2 10.0.0.2 >/dev/null
}

# thread_ticks PID: "name ticks" per thread
thread_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    echo "$(cat "$t/comm" 2>/dev/null) $(awk '{print $14 + $15}' "$t/stat" 2>/dev/null)"
  done
}

# measure PA PB ADDRESS MODE: iperf3 client in A, server in B (PA, PB 0: no engine).
# MODE: tcp, rev (B sends), p4 (four streams), udp (64-byte datagrams). Sets RESULT to
# "rate cpuA cpuB rssA rssB" (Mbit/s, or packets/s received for udp; CPU seconds per GB
# carried; VmHWM in KiB) and THREADS to each side's busiest threads in % of a core.
measure() {
  local pa=$1 pb=$2 addr=$3 mode=$4 args
  case $mode in
    tcp) args="-t $SECS" ;;
    rev) args="-t $SECS -R" ;;
    p4) args="-t $SECS -P 4" ;;
    udp) args="-t $SECS -u -l 64 -b 0" ;;
  esac
  ip netns exec "$B" timeout $((SECS + 20)) iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
  local spid=$!
  sleep 0.5
  local a0=0 b0=0 ta0="" tb0="" samplers=() pfa pfb
  pfa=$(mktemp) pfb=$(mktemp)
  echo 0 >"$pfa"; echo 0 >"$pfb"
  if [ "$pa" != 0 ]; then
    a0=$(cpu_ticks "$pa"); ta0=$(thread_ticks "$pa")
    sample_private "$pa" "$pfa" & samplers+=($!)
  fi
  if [ "$pb" != 0 ]; then
    b0=$(cpu_ticks "$pb"); tb0=$(thread_ticks "$pb")
    sample_private "$pb" "$pfb" & samplers+=($!)
  fi
  local json
  # shellcheck disable=SC2086
  json=$(ip netns exec "$A" iperf3 -c "$addr" -p 5201 $args -J)
  wait "$spid" 2>/dev/null || true
  local a1=0 b1=0 ra=0 rb=0 ta1="" tb1=""
  if [ "$pa" != 0 ]; then
    a1=$(cpu_ticks "$pa"); ta1=$(thread_ticks "$pa")
    ra=$(awk '/VmHWM/ {print $2}' "/proc/$pa/status")
  fi
  if [ "$pb" != 0 ]; then
    b1=$(cpu_ticks "$pb"); tb1=$(thread_ticks "$pb")
    rb=$(awk '/VmHWM/ {print $2}' "/proc/$pb/status")
  fi
  local out pa_private pb_private
  for pid in "${samplers[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; done
  pa_private=$(cat "$pfa") pb_private=$(cat "$pfb")
  rm -f "$pfa" "$pfb"
  [ "$pa" == 0 ] && pa_private=-
  [ "$pb" == 0 ] && pb_private=-
  out=$(python3 - "$json" "$mode" "$a0" "$a1" "$b0" "$b1" "$(getconf CLK_TCK)" "$ra" "$rb" \
    "$SECS" "$ta0" "$ta1" "$tb0" "$tb1" "$pa_private" "$pb_private" <<'EOF'
import json, sys
from collections import Counter
j = json.loads(sys.argv[1])["end"]
mode = sys.argv[2]
a0, a1, b0, b1, hz, ra, rb = map(int, sys.argv[3:10])
secs = float(sys.argv[10])
if mode == "udp":
    s = j["sum"]
    received = s["packets"] - s["lost_packets"]
    rate = "%.0f" % (received / s["seconds"])
    gb = received * 64 / 1e9
else:
    r = j["sum_received"]
    rate = "%.0f" % (r["bits_per_second"] / 1e6)
    gb = r["bytes"] / 1e9
per = lambda t0, t1: "%.2f" % ((t1 - t0) / hz / gb) if gb and t1 else "-"
def threads(side, before, after):
    start = {}
    for line in before.splitlines():
        name, _, t = line.rpartition(" ")
        if t.isdigit(): start.setdefault(name, []).append(int(t))
    total, seen = Counter(), Counter()
    for line in after.splitlines():
        name, _, t = line.rpartition(" ")
        if not t.isdigit(): continue
        known = start.get(name, [])
        total[name] += int(t) - (known[seen[name]] if seen[name] < len(known) else 0)
        seen[name] += 1
    parts = ["%s %.0f%%" % (n, 100.0 * t / hz / secs) for n, t in total.most_common() if t > 0]
    return side + ": " + (", ".join(parts[:5]) if parts else "-")
print(rate, per(a0, a1), per(b0, b1), ra or "-", rb or "-", sys.argv[15], sys.argv[16])
print(threads("A", sys.argv[11], sys.argv[12]) + "; " + threads("B", sys.argv[13], sys.argv[14]))
EOF
)
  RESULT=$(sed -n 1p <<<"$out")
  THREADS=$(sed -n 2p <<<"$out")
}

ALL=$(mktemp)
trap 'cleanup; rm -f "$ALL"' EXIT
kib() { if [ "$1" == - ]; then echo -; else echo "$1 KiB"; fi; }
row() {  # row SETUP MODE RESULT
  local rate cpa cpb rsa rsb pra prb
  read -r rate cpa cpb rsa rsb pra prb <<<"$3"
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$1" "$2" "$rate" "$cpa" "$cpb" \
    "$(kib "$rsa")" "$(kib "$rsb")" "$(kib "$pra")" "$(kib "$prb")"
  echo "$1|$2|$rate|$cpa|$cpb|$rsa|$rsb|$pra|$prb" >>"$ALL"
}

echo "seconds per run: $SECS, cores: $(nproc), kernel: $(uname -r)"
echo
echo "| setup (A <-> B) | traffic | Mbit/s or packets/s | CPU s/GB A | CPU s/GB B | peak RSS A | peak RSS B | peak private A | peak private B |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
for mode in tcp rev p4 udp; do
  measure 0 0 192.0.2.2 "$mode"; row "raw veth" "$mode" "$RESULT"
done
declare -A THREAD_LINES
# Then: a keepalive of 25 s on A, both engines without their kernel offloads, and both
# without crypto workers (the producers' threads do the crypto, as on two cores or fewer).
for pair in "go go" "ours go" "ours ours" "ours ours 25" "ours ours 0 off" "ours ours 0 - 0"; do
  read -r ea eb ka off workers <<<"$pair"
  [ "$off" == - ] && off=""
  name="wireguard-go"; [ "$ea" == ours ] && name="norvane-wgd"
  if [ "$eb" == ours ]; then name="$name <-> norvane-wgd"; else name="$name <-> wireguard-go"; fi
  [ "${ka:-0}" != 0 ] && name="$name, keepalive 25 s"
  [ -n "$off" ] && name="$name, offloads off"
  [ -n "$workers" ] && name="$name, no crypto workers"
  for mode in tcp rev p4 udp; do
    if [ -n "$ka" ] && [ "$mode" != tcp ] && [ "$mode" != rev ]; then continue; fi
    if [ -n "$off" ]; then export NORVANE_WG_OFFLOADS=0; else unset NORVANE_WG_OFFLOADS; fi
    if [ -n "$workers" ]; then export NORVANE_WG_CRYPTO_WORKERS=$workers; fi
    start_pair "$ea" "$eb" "${ka:-0}"
    unset NORVANE_WG_OFFLOADS NORVANE_WG_CRYPTO_WORKERS
    measure "$PA" "$PB" 10.0.0.2 "$mode"
    stop_engines
    row "$name" "$mode" "$RESULT"
    THREAD_LINES["$name $mode"]=$THREADS
  done
done
echo
echo "Threads, % of a core (tcp: A sends; rev: A receives):"
for k in "norvane-wgd <-> norvane-wgd tcp" "norvane-wgd <-> norvane-wgd rev" \
         "norvane-wgd <-> norvane-wgd, no crypto workers tcp" \
         "norvane-wgd <-> norvane-wgd, no crypto workers rev" \
         "norvane-wgd <-> wireguard-go tcp" "norvane-wgd <-> wireguard-go rev"; do
  echo "- $k: ${THREAD_LINES[$k]}"
done
echo
python3 - "$ALL" <<'EOF'
import sys
rows = {}
for line in open(sys.argv[1]):
    setup, mode, rate, cpa, cpb, rsa, rsb, pra, prb = line.rstrip("\n").split("|")
    rows[(setup, mode)] = (float(rate), cpa, cpb, rsa, rsb, pra, prb)
f = lambda x: float(x) if x not in ("-", "") else None
GG = "wireguard-go <-> wireguard-go"
OG = "norvane-wgd <-> wireguard-go"
OO = "norvane-wgd <-> norvane-wgd"
for mode in ("tcp", "rev", "p4", "udp"):
    raw, gg, og, oo = (rows[(s, mode)][0] for s in ("raw veth", GG, OG, OO))
    print("- %s: ours <-> ours %.2f of raw veth and %.2fx the wireguard-go pair; "
          "ours <-> wireguard-go %.2fx the pair" % (mode, oo / raw, oo / gg, og / gg))
for mode in ("tcp", "rev", "p4"):
    g, o = rows[(GG, mode)], rows[(OO, mode)]
    ratio = lambda i: "%.2f" % (f(o[i]) / f(g[i])) if f(o[i]) and f(g[i]) else "-"
    print("- %s, ours <-> ours over the wireguard-go pair: CPU per GB A %s, B %s; "
          "peak RSS A %s, B %s; peak private memory A %s, B %s"
          % (mode, ratio(1), ratio(2), ratio(3), ratio(4), ratio(5), ratio(6)))
EOF
