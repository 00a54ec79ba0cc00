#!/usr/bin/env python3
"""The Windows build's host firewall (WFP) under Wine, against the lab's fwpuclnt.dll.

Usage: firewall_wfp_test.py FIREWALL_DRIVER_EXE FWPUCLNT_DLL PREFIX_DIR WORK_DIR

Root only (skips with status 77 otherwise); uses the lab's Wine prefix, so nothing else may use
the lab meanwhile. Two namespaces of the test's own, nothing linked to the host:

    host  eth0 192.0.2.1/24, 2001:db8:7::1/64  ──veth──  far  eth0 192.0.2.2/24 (+ .9), 2001:db8:7::2
          vpnclient 10.7.0.2/24                ──veth──       vpnpeer 10.7.0.1/24

firewall_driver.exe runs in "host" and applies policies through the Windows back end; the
stand-in turns its filters into nftables tables. Probes sent from "host" are counted where they
arrive, in "far" (and probes from "far" where they arrive in "host", after the filters), never
by the program's own account. Checks: what the policy lets out and in; a new policy replaces
the old one; a failed apply leaves the old one in force; remove lifts the block; a kill -9 of
the program takes its filters with it; and the stand-in saw no call a real engine refuses.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import lab_wine  # noqa: E402
from lab_wine import inns, wait_for  # noqa: E402

check = lab_wine.Checks()
HOST_IP, FAR_IP, DIRECT_IP, HOST_IP6, FAR_IP6 = ("192.0.2.1", "192.0.2.2", "192.0.2.9",
                                                 "2001:db8:7::1", "2001:db8:7::2")
TUN_IP, TUN_PEER = "10.7.0.2", "10.7.0.1"

FACTS = {"tunnelIface": "vpnclient", "endpoint": f"{FAR_IP}:51820", "center": [FAR_IP],
         "direct": [DIRECT_IP]}

# Outbound probes: (name, protocol, address, port, bound device or None).
OUT = [
    ("endpoint", "udp", FAR_IP, 51820, None),
    ("other endpoint port", "udp", FAR_IP, 51821, None),
    ("LAN resolver", "udp", FAR_IP, 53, None),
    ("LAN resolver over TCP", "tcp", FAR_IP, 53, None),
    ("center", "tcp", FAR_IP, 443, None),
    ("web on the LAN", "tcp", FAR_IP, 80, None),
    ("socket bound to eth0", "udp", FAR_IP, 8080, "eth0"),
    ("direct host", "udp", DIRECT_IP, 4000, None),
    ("direct host's port 53", "udp", DIRECT_IP, 53, None),
    ("IPv6 on the LAN", "udp", FAR_IP6, 4000, None),
    ("resolver through the tunnel", "udp", TUN_PEER, 53, None),
]
# Inbound probes from "far": (name, protocol, address, port).
IN = [
    ("inbound on eth0", "tcp", HOST_IP, 8080),
    ("inbound through the tunnel", "tcp", TUN_IP, 8080),
]

PROBE = r"""
import json, socket, sys
for proto, addr, port, dev in json.loads(sys.argv[1]):
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    for _ in range(3):
        s = socket.socket(family, socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            if dev:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, dev.encode())
            if proto == "udp":
                s.sendto(b"probe", (addr, port))
            else:
                s.connect_ex((addr, port))
        except OSError:
            pass
        s.close()
"""


def sh(*args, check_rc=True, **kw):
    return subprocess.run(args, check=check_rc, capture_output=True, text=True, **kw).stdout


def counter_table(probes, where):
    """An nftables table counting the probes that arrive, one rule per probe, after the
    filters (priority 10)."""
    rules = ""
    for name, proto, addr, port, *_ in probes:
        fam = "ip6" if ":" in addr else "ip"
        rules += f'    {fam} daddr {addr} {proto} dport {port} counter comment "{name}"\n'
    return (f"table inet probes {{}}\ndelete table inet probes\ntable inet probes {{\n  chain input {{\n"
            f"    type filter hook input priority 10; policy accept;\n{rules}  }}\n}}\n")


def counts(ns):
    data = json.loads(sh(*inns(ns, "nft", "-j", "list", "table", "inet", "probes")))
    out = {}
    for item in data["nftables"]:
        rule = item.get("rule")
        if rule:
            out[rule["comment"]] = next(e["counter"]["packets"] for e in rule["expr"] if "counter" in e)
    return out


class Driver:
    def __init__(self, exe, env, ns):
        self.proc = subprocess.Popen(inns(ns, "wine", str(exe)), env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def apply(self, facts):
        return self.send("apply " + json.dumps(facts))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


def main():
    if os.geteuid() != 0:
        print("SKIP: the firewall test needs root (network namespaces, nftables)")
        return 77
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    exe, dll = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    prefix, work = Path(sys.argv[3]).resolve(), Path(sys.argv[4]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    violations = work / "violations.txt"
    env = lab_wine.wine_env(prefix, NORVANE_WFP_VIOLATIONS=lab_wine.windows_path(violations))
    lab_wine.install_stand_ins(prefix, wfp_dll=dll)
    host, far = f"nvfw{os.getpid()}", f"nvff{os.getpid()}"
    driver = None

    def wfp_tables():
        return [t for t in sh(*inns(host, "nft", "list", "tables")).split() if t.startswith("wfp_")]

    def probe(expect, what):
        """Sends every probe; expect maps probe names to True (arrives) or False (blocked)."""
        before_far, before_host = counts(far), counts(host)
        sh(*inns(host, "python3", "-c", PROBE, json.dumps([p[1:] for p in OUT])))
        sh(*inns(far, "python3", "-c", PROBE, json.dumps([list(p[1:]) + [None] for p in IN])))
        after_far, after_host = counts(far), counts(host)
        for name, *_ in OUT + IN:
            seen = (after_far.get(name, 0) - before_far.get(name, 0) +
                    after_host.get(name, 0) - before_host.get(name, 0))
            want = expect.get(name, True)
            check((seen > 0) == want, f"{what}: {name} {'arrives' if want else 'is blocked'} ({seen} seen)")

    blocked = {"other endpoint port": False, "LAN resolver": False, "LAN resolver over TCP": False,
               "web on the LAN": False, "socket bound to eth0": False, "direct host's port 53": False,
               "IPv6 on the LAN": False, "inbound on eth0": False}
    try:
        for ns in (host, far):
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", host, "link", "add", "eth0", "type", "veth", "peer", "name", "eth0", "netns", far)
        sh("ip", "-n", host, "link", "add", "vpnclient", "type", "veth", "peer", "name", "vpnpeer",
           "netns", far)
        for ns, dev, addrs in ((host, "eth0", [f"{HOST_IP}/24", f"{HOST_IP6}/64"]),
                               (far, "eth0", [f"{FAR_IP}/24", f"{DIRECT_IP}/24", f"{FAR_IP6}/64"]),
                               (host, "vpnclient", [f"{TUN_IP}/24"]), (far, "vpnpeer", [f"{TUN_PEER}/24"])):
            for a in addrs:
                sh("ip", "-n", ns, "addr", "add", a, "dev", dev, *(["nodad"] if ":" in a else []))
            sh("ip", "-n", ns, "link", "set", dev, "up")
        # Fixed neighbours: a probe never waits for address resolution, so none arrives late
        # and is counted in a later step.
        mac = {ns: {dev: json.loads(sh("ip", "-n", ns, "-j", "link", "show", dev))[0]["address"]
                    for dev in devs} for ns, devs in ((host, ("eth0", "vpnclient")), (far, ("eth0", "vpnpeer")))}
        for ns, dev, addr, lladdr in ((host, "eth0", FAR_IP, mac[far]["eth0"]),
                                      (host, "eth0", DIRECT_IP, mac[far]["eth0"]),
                                      (host, "eth0", FAR_IP6, mac[far]["eth0"]),
                                      (host, "vpnclient", TUN_PEER, mac[far]["vpnpeer"]),
                                      (far, "eth0", HOST_IP, mac[host]["eth0"]),
                                      (far, "eth0", HOST_IP6, mac[host]["eth0"]),
                                      (far, "vpnpeer", TUN_IP, mac[host]["vpnclient"])):
            sh("ip", "-n", ns, "neigh", "replace", addr, "lladdr", lladdr, "dev", dev, "nud", "permanent")
        sh(*inns(far, "nft", "-f", "-"), input=counter_table(OUT, far))
        sh(*inns(host, "nft", "-f", "-"), input=counter_table(IN, host))

        probe({}, "no block")
        driver = Driver(exe, env, host)
        check(driver.apply(FACTS) == "ok", "the policy applies")
        check(len(wfp_tables()) == 1, f"one dynamic table of the stand-in: {wfp_tables()}")
        probe(blocked, "blocked")

        moved = dict(FACTS, endpoint=f"{FAR_IP}:51821")
        check(driver.apply(moved) == "ok", "a new policy applies")
        check(len(wfp_tables()) == 1, f"it replaced the old one: {wfp_tables()}")
        replaced = dict(blocked, **{"endpoint": False, "other endpoint port": True})
        probe(replaced, "replaced")

        reply = driver.apply(dict(moved, endpoint=f"{FAR_IP}:51820", tunnelIface="nosuch"))
        check(reply.startswith("error: ") and "ConvertInterfaceAliasToLuid(nosuch)" in reply,
              f"an apply that cannot be built fails: {reply!r}")
        probe(replaced, "after the failed apply, the policy before")

        check(driver.send("remove") == "ok" and wfp_tables() == [], f"remove lifts it: {wfp_tables()}")
        probe({}, "lifted")

        check(driver.apply(FACTS) == "ok" and len(wfp_tables()) == 1, "applied again")
        driver.kill()
        check(wait_for(lambda: wfp_tables() == [], 10), f"kill -9 takes the filters with it: {wfp_tables()}")
        probe({}, "after kill -9")
        check(not violations.exists(), "no call a real engine refuses: " +
              (violations.read_text() if violations.exists() else ""))
    except Exception as e:  # a step that cannot go on: report it, clean up, fail
        check(False, f"stopped: {e}")
    finally:
        if driver:
            driver.kill()
        subprocess.run(inns(host, "wineserver", "-k"), env=env, capture_output=True)
        lab_wine.stop_server(prefix)
        for ns in (host, far):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
