#!/usr/bin/env bash
# Global mode on a dual-stack network, in the lab: IPv6 that reaches the web host directly
# before connecting goes nowhere while connected (refused at once by the engine's unreachable
# answer, not after a time-out), a dual-stack name is fetched over IPv4 through the exit, and
# the IPv6 routes are exactly as before after a disconnect and after a crash and restart.
# Prints how long the refused IPv6 connection and the dual-stack fetch took.
# Usage: global_ipv6_lab_test.sh NORVANE_BINARY NORVANE_WGD_BINARY
set -euo pipefail
norvane=$1
export NORVANE_WGD=$2
. "$(dirname "$0")/lab_client.sh"

routes() { inclient ip -6 route show table main; inclient ip -4 route show table main; }

"$lab/up" >/dev/null
mkdir -p "$work/appdata/Norvane"
printf '{"account":"demo","password":"demo-pass"}' > "$work/appdata/Norvane/settings.json"
web6="http://[$LAB_WEB_IP6]/"
routes > "$work/before"

# Before connecting, IPv6 reaches the web host directly, and so does the dual-stack name.
got=$(inclient curl -6 -sS -m 3 "$web6") || fail "no direct IPv6 to the web host"
[ "$got" = "$LAB_CLIENT_IP6" ] || fail "web host saw '$got' over IPv6"
got=$(inclient curl -sS -m 3 "http://$LAB_DUAL_NAME/") || fail "dual-stack name not fetched"
[ "$got" = "$LAB_CLIENT_IP6" ] || fail "dual-stack name came from '$got' before connecting"

start_client --run-seconds 12
r=$(routes)
for prefix in ::/1 8000::/1; do
  grep -q "^$prefix dev vpnclient .*metric 1" <<<"$r" || fail "no $prefix route: $r"
done

# Connected: an IPv6 connection is refused with "no route to host" (the engine's unreachable
# answer), not left to time out.
err=$(inclient python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET6)
s.settimeout(5)
start = time.monotonic()
try:
    s.connect((sys.argv[1], 80))
    print("connected")
except socket.timeout:
    print("timed out")
except OSError as e:
    print(f"errno {e.errno} ({e.strerror}) after {(time.monotonic() - start) * 1000:.1f} ms")
' "$LAB_WEB_IP6")
grep -q "^errno 113 " <<<"$err" || fail "IPv6 while connected: $err"
echo "IPv6 connection refused: $err"

# The dual-stack name falls back to IPv4 and leaves from the exit's address.
start=$(now_ms)
got=$(inclient curl -sS -m 5 "http://$LAB_DUAL_NAME/") || fail "dual-stack name not fetched"
took=$(($(now_ms) - start))
[ "$got" = "$LAB_EXIT1_IP" ] || fail "dual-stack name came from '$got' while connected"
echo "dual-stack name fetched over IPv4 through the exit in $took ms"

wait_client
routes > "$work/after"
diff -u "$work/before" "$work/after" || fail "routes not restored after disconnect"
inclient curl -6 -sS -m 3 -o /dev/null "$web6" || fail "no direct IPv6 after disconnect"

# A crash, then the next start's clean-up.
start_client
kill -KILL "$client"; wait "$client" 2>/dev/null || true; client=
start_client --run-seconds 1
wait_client
routes > "$work/after"
diff -u "$work/before" "$work/after" || fail "routes not restored after a crash and restart"
echo PASS
