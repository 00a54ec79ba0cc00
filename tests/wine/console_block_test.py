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
from lab_wine import inns, wait_for, wfp_tables  # noqa: E402

N = lab_wine.lab_names()
CLIENT_NS, CLIENT_IP, CLIENT_IP6 = N["LAB_NS_CLIENT"], N["LAB_CLIENT_IP"], N["LAB_CLIENT_IP6"]
EXIT1_IP, WEB_IP, WEB_IP6 = N["LAB_EXIT1_IP"], N["LAB_WEB_IP"], N["LAB_WEB_IP6"]
check = lab_wine.Checks()


def run(*args, timeout=60):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout).stdout


def bound_curl():
    """The web host's answer to a request from a socket bound to the physical interface."""
    return run(*inns(CLIENT_NS, "curl", "-s", "-m", "3", "--interface", "eth0", f"http://{WEB_IP}/")).strip()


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
        lab_wine.install_leak_counters()

        # The probes count what they should before the client runs (the IPv6 route through the
        # router may take a moment to come up).
        check(bound_curl() == CLIENT_IP, "before connecting, the bound socket reaches the web host")
        lab_wine.send_lan_dns_query()
        check(wait_for(lambda: run(*inns(CLIENT_NS, "curl", "-s", "-m", "3", f"http://[{WEB_IP6}]/")).strip()
                       == CLIENT_IP6, 20), "before connecting, IPv6 reaches the web host")
        seen = lab_wine.leak_counts()
        check(all(seen.get(k, 0) > 0 for k in ("IPv4 from the client", "IPv6 from the client",
                                                "DNS to the router")), f"the counters count: {seen}")

        client.start()
        check(len(wfp_tables()) == 1, f"connected: the filters are in place ({wfp_tables()})")
        whoami = run(*inns(CLIENT_NS, "curl", "-s", "-m", "5", f"http://{WEB_IP}/")).strip()
        check(whoami == EXIT1_IP, f"connected: the web host sees exit1 ({whoami!r})")
        before = lab_wine.leak_counts()
        answer = bound_curl()
        lab_wine.send_lan_dns_query()
        run(*inns(CLIENT_NS, "curl", "-s", "-m", "3", f"http://[{WEB_IP6}]/"))
        after = lab_wine.leak_counts()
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
