"""The Wine prefix of the lab's tests, with the lab's stand-ins installed as system pieces.

The prefix is made once and kept between runs. Its wineserver must run inside the network
namespace of the test that uses it (Wine creates sockets in the server, and its IP helper
answers for the server's namespace), so the server is stopped after set-up and after each
test, and the next wine started inside the namespace starts it there.

The stand-ins go into the prefix's system folder, where the client finds the system's tools
and driver library: netsh, route and ping (tests/support/lab_tools/host_tool_main.cpp) and the
TUN-backed wintun.dll. Wine has programs of its own for those names that it prefers to a file
in the system folder, so the prefix is told to load the native (our) ones.
"""

import difflib
import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

TOOLS = ("netsh", "route", "ping")


def wine_env(prefix, **extra):
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all", **extra)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def quiet(args, env, timeout=180):
    """Runs a Wine command with its streams detached: a first start in a prefix leaves Wine's
    own long-lived processes behind, and they must not hold a caller's pipe open."""
    return subprocess.run(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=timeout).returncode


def stop_server(prefix):
    env = wine_env(prefix)
    quiet(["wineserver", "-k"], env, timeout=60)
    quiet(["wineserver", "-w"], env, timeout=60)


def ensure_prefix(prefix):
    prefix = Path(prefix)
    if not (prefix / "system.reg").is_file():
        prefix.mkdir(parents=True, exist_ok=True)
        quiet(["wineboot", "-i"], wine_env(prefix), timeout=300)
    stop_server(prefix)


def system32(prefix):
    return Path(prefix) / "drive_c" / "windows" / "system32"


def install_stand_ins(prefix, host_tool=None, wintun_dll=None, wfp_dll=None):
    """The lab's netsh, route and ping, the driver library and the filtering engine's library,
    each when given, as the system's."""
    ensure_prefix(prefix)
    env = wine_env(prefix)
    for tool in TOOLS if host_tool else ():
        shutil.copy(host_tool, system32(prefix) / f"{tool}.exe")
        quiet(["wine", "reg", "add", r"HKCU\Software\Wine\DllOverrides", "/v", f"{tool}.exe", "/d",
               "native", "/f"], env)
    if wintun_dll:
        shutil.copy(wintun_dll, system32(prefix) / "wintun.dll")
    else:
        (system32(prefix) / "wintun.dll").unlink(missing_ok=True)
    if wfp_dll:
        install_wfp(prefix, wfp_dll)
    stop_server(prefix)


def install_wfp(prefix, wfp_dll):
    """The lab's fwpuclnt.dll in place of Wine's own, whose calls succeed and filter nothing:
    in the system folder, where the client loads it by full path, and preferred by Wine."""
    shutil.copy(wfp_dll, system32(prefix) / "fwpuclnt.dll")
    quiet(["wine", "reg", "add", r"HKCU\Software\Wine\DllOverrides", "/v", "fwpuclnt", "/d", "native",
           "/f"], wine_env(prefix))


def windows_path(path):
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def profile_dirs(prefix):
    """APPDATA and LOCALAPPDATA of the prefix's user: Wine sets them from its profile, whatever
    the host's environment says."""
    users = Path(prefix) / "drive_c" / "users"
    profile = next(p for p in users.iterdir() if p.name != "Public" and (p / "AppData").is_dir())
    return profile / "AppData" / "Roaming", profile / "AppData" / "Local"


LAB = Path(__file__).resolve().parent.parent.parent / "lab"


def lab_names():
    """The lab's names and addresses (lab/lab.env) by variable name."""
    names = {}
    for line in (LAB / "lab.env").read_text(encoding="utf-8").splitlines():
        key, eq, value = line.partition("=")
        if eq and key.startswith("LAB_") and not value.startswith("$"):
            names[key] = value.strip('"')
    return names


# A query for whoami.lab, as a resolver on the LAN would get it, sent three times from a socket
# bound to the physical interface.
LAN_DNS_QUERY = r"""
import socket, sys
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


def install_leak_counters():
    """Counters where leaks would arrive, by the client's real addresses, never by the client's
    own account: the web host counts packets from the client's IPv4 and IPv6 addresses, the LAN's
    router packets to its port 53 (leak_counts reads them)."""
    n = lab_names()
    for ns, rules in ((n["LAB_NS_WEB"], f'    ip saddr {n["LAB_CLIENT_IP"]} counter comment "IPv4 from the client"\n'
                                        f'    ip6 saddr {n["LAB_CLIENT_IP6"]} counter comment "IPv6 from the client"\n'),
                      (n["LAB_NS_HUB"], f'    ip daddr {n["LAB_LAN_GW"]} udp dport 53 counter comment "DNS to the router"\n')):
        subprocess.run(inns(ns, "nft", "-f", "-"), check=True, text=True, capture_output=True,
                       input=f"table inet nvleak {{\n  chain input {{\n    type filter hook input "
                             f"priority 0; policy accept;\n{rules}  }}\n}}\n")


def leak_counts():
    """Packets counted so far by install_leak_counters' rules, by their comment."""
    n = lab_names()
    found = {}
    for ns in (n["LAB_NS_WEB"], n["LAB_NS_HUB"]):
        out = run(*inns(ns, "nft", "-j", "list", "table", "inet", "nvleak"), check_rc=False)
        for item in json.loads(out or "{}").get("nftables", []):
            rule = item.get("rule")
            if rule and "comment" in rule:
                found[rule["comment"]] = next(e["counter"]["packets"] for e in rule["expr"] if "counter" in e)
    return found


def send_lan_dns_query():
    """LAN_DNS_QUERY from the client namespace to the LAN's router."""
    n = lab_names()
    run(*inns(n["LAB_NS_CLIENT"], "python3", "-c", LAN_DNS_QUERY, n["LAB_LAN_GW"]), check_rc=False)


def wfp_tables():
    """The nftables tables the lab's fwpuclnt.dll holds in the client namespace."""
    out = run(*inns(lab_names()["LAB_NS_CLIENT"], "nft", "list", "tables"), check_rc=False)
    return [t for t in out.split() if t.startswith("wfp_")]


def run(*args, env=None, timeout=120, check_rc=True):
    """A program's standard output; a non-zero exit raises unless check_rc is false."""
    r = subprocess.run(args, env=env, timeout=timeout, capture_output=True, text=True)
    if check_rc and r.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout


def inns(ns, *args):
    return ["ip", "netns", "exec", ns, *args]


def wait_for(predicate, timeout, step=0.3):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


class Checks:
    """Named checks: each prints its outcome; failures are collected for the exit status."""

    def __init__(self):
        self.failures = []

    def __call__(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what, flush=True)
        if not ok:
            self.failures.append(what)
        return ok

    def status(self):
        if self.failures:
            print(f"{len(self.failures)} check(s) failed", file=sys.stderr)
            return 1
        print("PASS")
        return 0


def diff(before, after):
    """"" when equal, else the lines that changed, for a check's message."""
    if before == after:
        return ""
    return ":\n" + "\n".join(difflib.unified_diff(before.splitlines(), after.splitlines(), "before",
                                                  "after", lineterm=""))

