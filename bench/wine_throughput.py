#!/usr/bin/env python3
"""TCP through the client's tunnel in the lab: the Windows build under Wine beside the Linux
build, in one run.

    client ns: norvane --cli  ==tunnel==  exit1 (NAT)  -->  web: iperf3 -s
                  (or wine norvane.exe --cli with the lab's stand-ins as netsh, route, ping
                   and wintun.dll)

Usage (root, with the lab free): bench/wine_throughput.py NORVANE NORVANE_EXE HOST_TOOL_EXE
    WINTUN_DLL PREFIX_DIR [seconds]

For each direction (upload: the client encrypts; download: it decrypts) it runs one iperf3
stream without a tunnel, through the Linux build and through the Windows build, and reports
Mbit/s and CPU seconds per GB carried by the client's threads (user + system), with the
busiest thread's share, and for Wine the wineserver's CPU beside it. The Windows figure
includes Wine's own overhead (every event set or waited on is a call to the wineserver) and
the stand-in driver's: it measures the Windows data path as this machine can run it, not as
Windows would.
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

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "wine"))
import lab_wine  # noqa: E402
from lab_wine import inns, wait_for  # noqa: E402

N = lab_wine.lab_names()
CLIENT_NS, WEB_NS, WEB_IP = N["LAB_NS_CLIENT"], N["LAB_NS_WEB"], N["LAB_WEB_IP"]
TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(stat_path):
    fields = Path(stat_path).read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def thread_ticks(pid):
    ticks = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            ticks[task.name] = cpu_ticks(task / "stat")
        except OSError:
            pass  # ended meanwhile
    return ticks


def netns_pids(ns, name):
    out = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True).stdout
    pids = []
    for pid in out.split():
        try:
            if Path(f"/proc/{pid}/comm").read_text().startswith(name):
                pids.append(int(pid))
        except OSError:
            pass
    return pids


def iperf(seconds, reverse):
    args = ["iperf3", "-c", WEB_IP, "-t", str(seconds), "-J"] + (["-R"] if reverse else [])
    out = subprocess.run(inns(CLIENT_NS, *args), capture_output=True, text=True,
                         timeout=seconds + 30).stdout
    report = json.loads(out or "{}")
    received = report.get("end", {}).get("sum_received", {})
    if not received.get("bytes"):
        sys.exit(f"iperf3 carried nothing: {report.get('error', out[-500:])}")
    return received["bits_per_second"], received["bytes"]


def measure(seconds, reverse, pid=None, server=None):
    """(Mbit/s, CPU s per GB of pid, busiest thread's share, CPU s per GB of server)."""
    before = cpu_ticks(f"/proc/{pid}/stat") if pid else 0
    threads = thread_ticks(pid) if pid else {}
    served = cpu_ticks(f"/proc/{server}/stat") if server else 0
    bps, carried = iperf(seconds, reverse)
    gb = carried / 1e9
    if not pid:
        return bps / 1e6, None, None, None
    total = (cpu_ticks(f"/proc/{pid}/stat") - before) / TICK
    busiest = max((t - threads.get(tid, 0) for tid, t in thread_ticks(pid).items()), default=0)
    share = busiest / TICK / total if total else 0
    server_cpu = (cpu_ticks(f"/proc/{server}/stat") - served) / TICK / gb if server else None
    return bps / 1e6, total / gb, share, server_cpu


class Lab:
    def __init__(self):
        self.state = Path(tempfile.mkdtemp()) / "lab"
        self.env = dict(os.environ, NORVANE_LAB_STATE=str(self.state))
        self.procs = []

    def __enter__(self):
        subprocess.run([str(lab_wine.LAB / "up")], env=self.env, check=True, capture_output=True,
                       timeout=120)
        self.spawn(inns(WEB_NS, "iperf3", "-s"))
        time.sleep(0.5)
        return self

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def __exit__(self, *exc):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait(10)
        subprocess.run([str(lab_wine.LAB / "down")], env=self.env, capture_output=True)
        shutil.rmtree(self.state.parent, ignore_errors=True)


def connected(log_path, timeout=90):
    """Connected, and the web host sees the exit's address."""
    up = wait_for(lambda: log_path.exists() and "已连接：" in log_path.read_text(
        encoding="utf-8", errors="replace"), timeout)
    return up and wait_for(lambda: subprocess.run(
        inns(CLIENT_NS, "curl", "-s", "-m", "3", f"http://{WEB_IP}/"), capture_output=True,
        text=True).stdout.strip() == N["LAB_EXIT1_IP"], 20)


def settings(appdata):
    shutil.rmtree(appdata / "Norvane", ignore_errors=True)
    (appdata / "Norvane").mkdir(parents=True)
    (appdata / "Norvane" / "settings.json").write_text(
        json.dumps({"account": "demo", "password": "demo-pass"}), encoding="utf-8")


def main():
    if os.geteuid() != 0 or len(sys.argv) < 6:
        sys.exit(__doc__)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    linux, exe, tool, wintun = (Path(a).resolve() for a in sys.argv[1:5])
    prefix = Path(sys.argv[5]).resolve()
    seconds = int(sys.argv[6]) if len(sys.argv) > 6 else 10
    run_for = str(3 * seconds + 20)  # the client disconnects by itself after both directions
    lab_wine.install_stand_ins(prefix, tool, wintun)
    results = {}
    with tempfile.TemporaryDirectory() as work, Lab() as lab:
        work = Path(work)
        for direction, reverse in (("upload", False), ("download", True)):
            results[("raw", direction)] = measure(seconds, reverse)

        settings(work)
        client = lab.spawn(inns(CLIENT_NS, "env", f"APPDATA={work}", str(linux), "--cli",
                                "--run-seconds", run_for))
        if not connected(work / "Norvane" / "client.log"):
            sys.exit("the Linux build did not connect")
        for direction, reverse in (("upload", False), ("download", True)):
            results[("linux", direction)] = measure(seconds, reverse, client.pid)
        client.wait(int(run_for) + 30)

        appdata = lab_wine.profile_dirs(prefix)[0]
        settings(appdata)
        client = lab.spawn(inns(CLIENT_NS, "wine", str(exe), "--cli", "--run-seconds", run_for),
                           env=lab_wine.wine_env(prefix), cwd=work)
        if not connected(appdata / "Norvane" / "client.log"):
            sys.exit("the Windows build did not connect under Wine")
        server = netns_pids(CLIENT_NS, "wineserver")
        for direction, reverse in (("upload", False), ("download", True)):
            results[("wine", direction)] = measure(seconds, reverse, client.pid,
                                                   server[0] if server else None)
        client.wait(int(run_for) + 30)
        lab_wine.stop_server(prefix)
        engine = (lab.state / "engine").read_text().strip()

    print(f"{seconds}-second runs, one TCP stream, client -> exit1 ({engine}, NAT) -> web host")
    print("| setup | direction | Mbit/s | CPU s per GB | busiest thread | wineserver CPU s per GB |")
    print("|---|---|---:|---:|---:|---:|")
    names = {"raw": "no tunnel", "linux": "norvane (Linux)", "wine": "norvane.exe under Wine"}
    for (setup, direction), (mbps, cpu, share, server) in results.items():
        cells = [f"{mbps:.0f}", f"{cpu:.2f}" if cpu is not None else "–",
                 f"{share:.0%}" if share is not None else "–",
                 f"{server:.2f}" if server is not None else "–"]
        print(f"| {names[setup]} | {direction} | " + " | ".join(cells) + " |")
    for direction in ("upload", "download"):
        w, lx = results[("wine", direction)], results[("linux", direction)]
        print(f"{direction}: Wine / Linux throughput {w[0] / lx[0]:.2f}, CPU per GB {w[1] / lx[1]:.2f}")


if __name__ == "__main__":
    main()
