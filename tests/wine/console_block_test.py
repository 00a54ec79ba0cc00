#!/usr/bin/env python3
"""The Windows build's block in the lab: nothing leaves with the real address while connected.

Usage: console_block_test.py NORVANE_EXE HOST_TOOL_EXE WINTUN_DLL FWPUCLNT_DLL PREFIX_DIR WORK_DIR

Root only (it brings the lab up; skips with status 77 otherwise), and nothing else may use the
lab meanwhile. norvane.exe --cli runs in the client namespace with the lab's stand-ins as the
system's netsh, route, ping, wintun.dll and fwpuclnt.dll (whose filters become nftables tables
of the namespace). Leaks are counted where they would arrive, by the client's real addresses,
never by the client's own account: the web host counts packets from the client's IPv4 and IPv6
addresses, the LAN's router packets to its port 53. Connected in global mode: a socket bound to
the physical interface, a DNS query straight to the LAN's router and IPv6 to the web host all
get nothing out, while the web host answers through the tunnel. After a kill -9 the filters
are gone with the process, and the same socket reaches the web host again.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import lab_wine  # noqa: E402
from console_traffic_test import Client  # noqa: E402
from lab_wine import inns, wait_for  # noqa: E402

N = lab_wine.lab_names()
CLIENT_NS, WEB_NS, HUB_NS = N["LAB_NS_CLIENT"], N["LAB_NS_WEB"], N["LAB_NS_HUB"]
CLIENT_IP, CLIENT_IP6, EXIT1_IP = N["LAB_CLIENT_IP"], N["LAB_CLIENT_IP6"], N["LAB_EXIT1_IP"]
WEB_IP, WEB_IP6, LAN_GW = N["LAB_WEB_IP"], N["LAB_WEB_IP6"], N["LAB_LAN_GW"]
check = lab_wine.Checks()

DNS_QUERY = r"""
import socket, sys
# A query for whoami.lab, as a resolver on the LAN would get it.
query = bytes.fromhex("1234010000010000000000000677686f616d69036c61620000010001")
for _ in range(3):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"eth0")
        s.sendto(query, (sys.argv[1], 53))
    except OSError:
        pass
    s.close()
"""


def run(*args, timeout=60):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout).stdout


def counters(ns, table):
    out = run(*inns(ns, "nft", "-j", "list", "table", "inet", table))
    found = {}
    for item in json.loads(out or "{}").get("nftables", []):
        rule = item.get("rule")
        if rule and "comment" in rule:
            found[rule["comment"]] = next(e["counter"]["packets"] for e in rule["expr"] if "counter" in e)
    return found


def leaks():
    """Packets that arrived from the client's real addresses (web) or at the router's port 53."""
    return dict(counters(WEB_NS, "nvleak"), **counters(HUB_NS, "nvleak"))


def bound_curl():
    """The web host's answer to a request from a socket bound to the physical interface."""
    return run(*inns(CLIENT_NS, "curl", "-s", "-m", "3", "--interface", "eth0", f"http://{WEB_IP}/")).strip()


def wfp_tables():
    return [t for t in run(*inns(CLIENT_NS, "nft", "list", "tables")).split() if t.startswith("wfp_")]


def main():
    if os.geteuid() != 0:
        print("SKIP: the lab test needs root (network namespaces)")
        return 77
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    exe, tool, wintun, wfp = (Path(a).resolve() for a in sys.argv[1:5])
    prefix, work = Path(sys.argv[5]).resolve(), Path(sys.argv[6]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    lab_state = Path(tempfile.mkdtemp()) / "lab"
    env = dict(os.environ, NORVANE_LAB_STATE=str(lab_state))
    lab_wine.install_stand_ins(prefix, tool, wintun, wfp)
    client = Client(exe, prefix, work)
    violations = work / "wfp-violations.txt"
    client.env["NORVANE_WFP_VIOLATIONS"] = lab_wine.windows_path(violations)
    shutil.rmtree(client.appdata, ignore_errors=True)
    client.appdata.mkdir(parents=True)
    (client.appdata / "settings.json").write_text(
        json.dumps({"account": "demo", "password": "demo-pass"}), encoding="utf-8")
    try:
        subprocess.run([str(lab_wine.LAB / "up")], env=env, check=True, capture_output=True, timeout=120)
        for ns, rules in ((WEB_NS, f'    ip saddr {CLIENT_IP} counter comment "IPv4 from the client"\n'
                                   f'    ip6 saddr {CLIENT_IP6} counter comment "IPv6 from the client"\n'),
                          (HUB_NS, f'    ip daddr {LAN_GW} udp dport 53 counter comment "DNS to the router"\n')):
            subprocess.run(inns(ns, "nft", "-f", "-"), check=True, text=True,
                           input=f"table inet nvleak {{\n  chain input {{\n    type filter hook input "
                                 f"priority 0; policy accept;\n{rules}  }}\n}}\n")

        # The probes count what they should before the client runs (the IPv6 route through the
        # router may take a moment to come up).
        check(bound_curl() == CLIENT_IP, "before connecting, the bound socket reaches the web host")
        run(*inns(CLIENT_NS, "python3", "-c", DNS_QUERY, LAN_GW))
        check(wait_for(lambda: run(*inns(CLIENT_NS, "curl", "-s", "-m", "3", f"http://[{WEB_IP6}]/")).strip()
                       == CLIENT_IP6, 20), "before connecting, IPv6 reaches the web host")
        seen = leaks()
        check(all(seen.get(k, 0) > 0 for k in ("IPv4 from the client", "IPv6 from the client",
                                                "DNS to the router")), f"the counters count: {seen}")

        client.start()
        check(len(wfp_tables()) == 1, f"connected: the filters are in place ({wfp_tables()})")
        whoami = run(*inns(CLIENT_NS, "curl", "-s", "-m", "5", f"http://{WEB_IP}/")).strip()
        check(whoami == EXIT1_IP, f"connected: the web host sees exit1 ({whoami!r})")
        before = leaks()
        answer = bound_curl()
        run(*inns(CLIENT_NS, "python3", "-c", DNS_QUERY, LAN_GW))
        run(*inns(CLIENT_NS, "curl", "-s", "-m", "3", f"http://[{WEB_IP6}]/"))
        after = leaks()
        check(answer == "", f"connected: the bound socket gets no answer ({answer!r})")
        for name in ("IPv4 from the client", "DNS to the router", "IPv6 from the client"):
            check(after.get(name) == before.get(name),
                  f"connected: nothing arrives as {name} ({before.get(name)} -> {after.get(name)})")

        client.kill()
        check(wait_for(lambda: wfp_tables() == [], 10), f"after kill -9 the filters are gone ({wfp_tables()})")
        check(wait_for(lambda: bound_curl() == CLIENT_IP, 10),
              "after kill -9 the bound socket reaches the web host again")
        # The next start puts the routes back.
        client.start("--run-seconds", "1")
        check(client.wait(60) == 0, "the start after the crash ends with 0")
        check(wfp_tables() == [], f"and leaves no filters ({wfp_tables()})")
        check(not violations.exists(), "no call a real engine refuses: " +
              (violations.read_text() if violations.exists() else ""))
    except Exception as e:  # a step that cannot go on: report it, clean up, fail
        check(False, f"stopped: {e}")
        print(client.log()[-3000:], file=sys.stderr)
        out = work / "console.out"
        print(out.read_text(errors="replace")[-3000:] if out.exists() else "", file=sys.stderr)
    finally:
        client.kill()
        lab_wine.stop_server(prefix)
        subprocess.run([str(lab_wine.LAB / "down")], env=env, capture_output=True)
        shutil.rmtree(lab_state.parent, ignore_errors=True)
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
