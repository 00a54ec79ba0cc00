#!/usr/bin/env python3
"""The Windows build in console mode under Wine, in the lab, carrying real traffic.

Usage: console_traffic_test.py NORVANE_EXE HOST_TOOL_EXE WINTUN_DLL PREFIX_DIR WORK_DIR [FWPUCLNT_DLL]

Root only (it brings the lab up; skips with status 77 otherwise), and nothing else may use the
lab meanwhile. norvane.exe runs inside the client namespace with the lab's stand-ins as the
system's netsh, route, ping, wintun.dll and fwpuclnt.dll (lab_wine.py), so its routes, addresses and DNS are
really applied and its packets really cross the Wintun binding, the engine and Winsock:
before connecting the web host sees the client's own address; connected it sees exit1's,
while a direct host still sees the client's; the timed switch moves traffic to exit2; the
latency probe reports what real echo requests through the tunnel gave; and at the end, also
after a kill -9 and the next start, the namespace's routes, addresses and resolver are exactly
as before. The driver stand-in must report no break of its contract.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import lab_wine  # noqa: E402
from lab_wine import diff, inns, wait_for  # noqa: E402

N = lab_wine.lab_names()
CLIENT_NS, CENTER_NS, WEB_NS, HUB_NS = (N["LAB_NS_CLIENT"], N["LAB_NS_CENTER"], N["LAB_NS_WEB"],
                                        N["LAB_NS_HUB"])
CLIENT_IP, EXIT1_IP, EXIT2_IP, WEB_IP = (N["LAB_CLIENT_IP"], N["LAB_EXIT1_IP"], N["LAB_EXIT2_IP"],
                                         N["LAB_WEB_IP"])
PROBE_TARGET = "223.5.5.5"
DIRECT_IP = "203.0.113.81"
check = lab_wine.Checks()


def run(*args, timeout=60):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout).stdout


def whoami(address):
    return run(*inns(CLIENT_NS, "curl", "-s", "-m", "3", f"http://{address}/")).strip()


def expect_from(address, source, what):
    seen = []

    def sees():
        seen[:] = [whoami(address)]
        return seen[0] == source

    return check(wait_for(sees, 20, step=0.5), f"{what}: the web host sees {seen[0]!r}, wants {source}")


def snapshot():
    return "".join(run(*inns(CLIENT_NS, *cmd)) for cmd in
                   (["ip", "-4", "route"], ["ip", "-4", "addr"], ["cat", "/etc/resolv.conf"]))


def echo_requests_from(source):
    """Echo requests that reached the web host from `source` (counted by the test's rule)."""
    out = run(*inns(WEB_NS, "nft", "-j", "list", "table", "ip", "nvtest"))
    for item in json.loads(out or "{}").get("nftables", []):
        rule = item.get("rule")
        if rule and rule.get("comment") == f"from {source}":
            return next(e["counter"]["packets"] for e in rule["expr"] if "counter" in e)
    return -1


class Client:
    """norvane.exe --cli in the client namespace; its log is the data directory's client.log."""

    def __init__(self, exe, prefix, work):
        self.exe, self.prefix, self.work = exe, prefix, work
        self.appdata = lab_wine.profile_dirs(prefix)[0] / "Norvane"
        self.proc = None
        self.mark = 0
        self.env = lab_wine.wine_env(
            prefix, NORVANE_RECORD_LOG=lab_wine.windows_path(work / "commands.log"),
            NORVANE_WINTUN_VIOLATIONS=lab_wine.windows_path(work / "violations.txt"))

    def log(self):
        path = self.appdata / "client.log"
        text = path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""
        return text[self.mark:]

    def start(self, *options):
        path = self.appdata / "client.log"
        self.mark = len(path.read_text(encoding="utf-8", errors="replace")) if path.exists() else 0
        out = open(self.work / "console.out", "ab")
        self.proc = subprocess.Popen(inns(CLIENT_NS, "wine", str(self.exe), "--cli", *options),
                                     env=self.env, cwd=self.work, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=subprocess.STDOUT)
        out.close()
        if not wait_for(lambda: "已连接：" in self.log() or self.proc.poll() is not None, 90):
            raise RuntimeError("no connection within 90 s")
        if "已连接：" not in self.log():
            raise RuntimeError(f"the client ended with {self.proc.returncode}: {self.log()[-2000:]}")

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(10)


def main():
    if os.geteuid() != 0:
        print("SKIP: the lab test needs root (network namespaces)")
        return 77
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    exe, tool, wintun = (Path(a).resolve() for a in sys.argv[1:4])
    prefix, work = Path(sys.argv[4]).resolve(), Path(sys.argv[5]).resolve()
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    lab_state = Path(tempfile.mkdtemp()) / "lab"
    env = dict(os.environ, NORVANE_LAB_STATE=str(lab_state))
    wfp = Path(sys.argv[6]).resolve() if len(sys.argv) > 6 else None
    lab_wine.install_stand_ins(prefix, tool, wintun, wfp)
    client = Client(exe, prefix, work)
    shutil.rmtree(client.appdata, ignore_errors=True)
    client.appdata.mkdir(parents=True)
    (client.appdata / "settings.json").write_text(
        json.dumps({"account": "demo", "password": "demo-pass", "direct_hosts": [DIRECT_IP]}),
        encoding="utf-8")
    started = time.time()
    try:
        subprocess.run([str(lab_wine.LAB / "up")], env=env, check=True, capture_output=True,
                       timeout=120)
        subprocess.run(inns(WEB_NS, "ip", "addr", "add", f"{DIRECT_IP}/32", "dev", "eth0"), check=True)
        subprocess.run(inns(HUB_NS, "ip", "route", "add", f"{DIRECT_IP}/32", "via", WEB_IP), check=True)
        rules = "".join(f'    ip saddr {s} icmp type echo-request counter comment "from {s}"\n'
                        for s in (EXIT1_IP, EXIT2_IP))
        subprocess.run(inns(WEB_NS, "nft", "-f", "-"), check=True, text=True,
                       input=f"table ip nvtest {{\n  chain input {{\n    type filter hook input "
                             f"priority 0; policy accept;\n{rules}  }}\n}}\n")
        before = snapshot()
        check(whoami(WEB_IP) == CLIENT_IP, "before connecting, the web host sees the client's address")

        # 1. Connected through exit1; the direct host bypasses; DNS through the tunnel.
        client.start("--switch-min", "1", "--run-seconds", "75")
        connected_at = time.time()
        check(f"出口 {EXIT1_IP}" in client.log(), "connected to exit1 (log: 已连接：…)")
        expect_from(WEB_IP, EXIT1_IP, "connected")
        expect_from(DIRECT_IP, CLIENT_IP, "direct host")
        resolver = run(*inns(CLIENT_NS, "cat", "/etc/resolv.conf"))
        check(resolver.startswith("# netsh dnsservers vpnclient\nnameserver 223.5.5.5\n"),
              f"the adapter's DNS servers lead the resolver file: {resolver!r}")
        names = run(*inns(CLIENT_NS, "getent", "ahostsv4", "whoami.lab"))
        check(names.startswith(WEB_IP), f"a name resolves through the tunnel's DNS: {names!r}")

        # 2. The latency probe: real echo requests through exit1, then none answered.
        probe = re.compile(r"延迟测试 223\.5\.5\.5：平均 (\d+)ms，丢包 (\d+)%（出口 ([0-9.]+)）")
        wait_for(lambda: probe.search(client.log()) or "延迟测试 223.5.5.5 失败" in client.log(), 30)
        m = probe.search(client.log())
        check(m is not None and m.group(2) == "0" and m.group(3) == EXIT1_IP,
              f"first probe line: {m.group(0) if m else client.log()[-300:]!r}")
        check(echo_requests_from(EXIT1_IP) >= 4, f"the probe's echo requests reached the web host "
                                                  f"from exit1 ({echo_requests_from(EXIT1_IP)})")
        subprocess.run(inns(WEB_NS, "nft", "add", "rule", "ip", "nvtest", "input", "icmp", "type",
                            "echo-request", "drop"), check=True)

        # 3. The timed switch moves traffic to exit2.
        check(wait_for(lambda: "已切换线路" in client.log(), 90), "the timed switch (log: 已切换线路)")
        expect_from(WEB_IP, EXIT2_IP, "after the timed switch")
        failed = f"延迟测试 {PROBE_TARGET} 失败（出口 "
        check(wait_for(lambda: failed in client.log(), 30),
              "with the echo requests dropped, the next probe reports the failure")

        # 4. --run-seconds ends with 0 and the namespace exactly as before.
        rc = client.wait(60)
        check(rc == 0, f"exit code {rc} after --run-seconds")
        after = snapshot()
        check(after == before, "routes, addresses and resolver restored" + diff(before, after))
        commands = [json.loads(line) for line in (work / "commands.log").read_text().splitlines()]
        check(["ping", "-n", "4", "-w", "1000", PROBE_TARGET] in commands, "the probe ran ping")
        # A connect's netsh reads its commands from standard input; each is recorded after the run.
        check(["netsh>", "interface", "ipv4", "add", "route", "0.0.0.0/1", "vpnclient", "0.0.0.0",
               "metric=1", "store=active"] in commands, "netsh's command lines are recorded")

        # 5. kill -9 while connected; the next start's clean-up restores the namespace.
        client.start()
        client.kill()
        left = snapshot()
        check(f"{EXIT1_IP} via" in left and "# netsh dnsservers vpnclient" in left,
              "the killed session left its host routes and DNS servers behind")
        check("vpnclient" not in run(*inns(CLIENT_NS, "ip", "link")),
              "the adapter went with the process")
        client.start("--run-seconds", "1")
        rc = client.wait(60)
        check(rc == 0, f"exit code {rc} of the start after the crash")
        after = snapshot()
        check(after == before, "restored after a crash and a new start" + diff(before, after))
        report = work / "violations.txt"
        check(not report.exists(), "no break of the driver's contract: " +
              (report.read_text() if report.exists() else ""))
        print(f"lab part took {time.time() - started:.0f} s (connected at "
              f"{connected_at - started:.0f} s)")
    except Exception as e:  # a step that cannot go on: report it, clean up, fail
        check(False, f"stopped: {e}")
        print(client.log()[-3000:], file=sys.stderr)
    finally:
        client.kill()
        lab_wine.stop_server(prefix)
        subprocess.run([str(lab_wine.LAB / "down")], env=env, capture_output=True)
        shutil.rmtree(lab_state.parent, ignore_errors=True)
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
