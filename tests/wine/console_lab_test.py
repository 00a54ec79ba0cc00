#!/usr/bin/env python3
"""Console mode of the Windows build under Wine, in the lab, started from a command prompt.

Usage: console_lab_test.py NORVANE_EXE RECORDING_TOOL_EXE CONSOLE_CTRL_EXE PLANTED_TOOL_EXE WORK_DIR FWPUCLNT_DLL

Root only (it brings the lab up; skips with status 77 otherwise), and nothing else may use the
lab meanwhile. `wine cmd /c` on a terminal of its own starts the Ctrl+C helper, which starts
`norvane.exe --cli` in the same console, later sends Ctrl+C, and prints the exit code it saw.
netsh and route in the prefix's system folder are the recording stand-in, fwpuclnt.dll the lab's; copies of a planted
stand-in sit beside this test's copy of norvane.exe and in the prompt's current folder under the
names route.exe, netsh.exe and ping.exe, and must never run. Checks: the start-up clean-up of a
journaled route and the connect run the system folder's tools; the log lines appear on the
prompt's console; Ctrl+C from the helper disconnects, the recorded host commands are undone,
the line is released at the center, and the prompt sees exit code 0.
"""

import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
LAB = HERE.parent.parent / "lab"
sys.path.insert(0, str(HERE))
import lab_wine  # noqa: E402
from lab_wine import run, wait_for, windows_path  # noqa: E402
from ui_lab_test import (CENTER_NS, CLIENT_IP, CLIENT_NS, EXIT1_IP, LAN_GW,  # noqa: E402
                         START_UP, adapter_has_ipv6, connect_commands, disconnect_commands, runs)

# What the recording route stand-in answers to `route print -4 0.0.0.0`: one default route
# through the hub, as the lab client has it.
ROUTE_PRINT = f"""===========================================================================
Interface List
 14...00 e0 4c 68 1a 2b ......Realtek PCIe GbE Family Controller
  1...........................Software Loopback Interface 1
===========================================================================

IPv4 Route Table
===========================================================================
Active Routes:
Network Destination        Netmask          Gateway       Interface  Metric
          0.0.0.0          0.0.0.0     {LAN_GW}   {CLIENT_IP}     25
===========================================================================
Persistent Routes:
  None
"""

STALE_ROUTE = "192.0.2.77"  # a host route an earlier run left in the journal
PLANTED = ("route.exe", "netsh.exe", "ping.exe")

check = lab_wine.Checks()


class Terminal:
    """A pseudo-terminal whose output is collected as text, escape sequences removed.

    Wine's console may draw a space as "cursor forward": that one becomes spaces again."""

    FORWARD = re.compile(r"\x1b\[([0-9]*)C")
    ESCAPES = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07|\r")

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.raw = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                ready, _, _ = select.select([self.master], [], [], 0.5)
                if ready:
                    data = os.read(self.master, 65536)
                    if not data:
                        return
                    with self.lock:
                        self.raw += data
            except OSError:
                return

    def text(self):
        with self.lock:
            text = self.raw.decode("utf-8", "replace")
        text = self.FORWARD.sub(lambda m: " " * int(m.group(1) or 1), text)
        return self.ESCAPES.sub("", text)


def main():
    if os.geteuid() != 0:
        print("SKIP: the lab test needs root (network namespaces)")
        return 77
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    exe, tool, ctrl, planted, work, wfp = (Path(p).resolve() for p in sys.argv[1:7])
    work.mkdir(parents=True, exist_ok=True)
    prefix = work / "prefix"
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all",
               NORVANE_LAB_STATE=str(Path(tempfile.mkdtemp()) / "lab"),
               NORVANE_RECORD_LOG=windows_path(work / "commands.log"),
               NORVANE_RECORD_RULES=windows_path(work / "rules.txt"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    app, cwd = work / "app", work / "cwd"
    for d in (app, cwd):
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir()
    (work / "commands.log").unlink(missing_ok=True)
    go = work / "go"
    go.unlink(missing_ok=True)
    lab_up = False
    client = None
    try:
        # The prefix: made outside the lab, streams detached (its servers outlive the call).
        if not (prefix / "system.reg").exists():
            subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=300)
        system32 = prefix / "drive_c" / "windows" / "system32"
        for name in ("netsh", "route"):
            shutil.copy(tool, system32 / f"{name}.exe")
            run("wine", "reg", "add", r"HKCU\Software\Wine\DllOverrides", "/v", f"{name}.exe", "/d", "native", "/f",
                env=env)
        # The lab's filtering engine, as a global connect puts its block in place through it.
        lab_wine.install_wfp(prefix, wfp)
        run("wineserver", "-k", env=env, check_rc=False)  # it must start again inside the lab
        run("wineserver", "-w", env=env, check_rc=False)
        profile = next(p for p in (prefix / "drive_c" / "users").iterdir()
                       if p.name != "Public" and (p / "AppData").is_dir())
        appdata = profile / "AppData" / "Roaming" / "Norvane"
        shutil.rmtree(appdata, ignore_errors=True)
        shutil.rmtree(prefix / "drive_c" / "ProgramData" / "Norvane", ignore_errors=True)
        appdata.mkdir(parents=True)
        (appdata / "settings.json").write_text(json.dumps({"account": "demo", "password": "demo-pass"}),
                                               encoding="utf-8")
        (appdata / "direct.routes").write_text(STALE_ROUTE + "\n", encoding="utf-8")
        (work / "route-print.txt").write_text(ROUTE_PRINT.replace("\n", "\r\n"), encoding="utf-8")
        (work / "rules.txt").write_text("route print -4 0.0.0.0\t0\troute-print.txt\n", encoding="utf-8")

        shutil.copy(exe, app / "norvane.exe")
        for d in (app, cwd):
            for name in PLANTED:
                shutil.copy(planted, d / name)

        run(str(LAB / "up"), env=env, timeout=120)
        lab_up = True
        term = Terminal()
        # cmd starts the helper, the helper starts norvane.exe in the same console and later
        # sends the Ctrl+C; it prints the exit code it saw, and returns it to cmd.
        client = subprocess.Popen(["ip", "netns", "exec", CLIENT_NS, "wine", "cmd", "/c", windows_path(ctrl),
                                   windows_path(go), windows_path(app / "norvane.exe"), "--cli"],
                                  env=env, cwd=cwd, stdin=term.slave, stdout=term.slave, stderr=term.slave,
                                  start_new_session=True)

        def recorded():
            path = work / "commands.log"
            return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()] if path.exists() else []

        connected = wait_for(lambda: "已连接：" in term.text() or "exit code " in term.text(), 90)
        if not check(connected and "已连接：" in term.text(), "connected; the log line is on the console"):
            print(term.text()[-3000:], file=sys.stderr)
            raise RuntimeError("the connection did not come up")
        check(f"出口 {EXIT1_IP}" in term.text(), f"exit {EXIT1_IP} in the console's log line")
        sessions = json.loads(run("ip", "netns", "exec", CENTER_NS, "curl", "-s", "-m", "5",
                                  "http://127.0.0.1:8080/admin/sessions"))
        tunnel_ip = sessions[0]["tunnel_ip"].split("/")[0] if sessions else "?"
        got = recorded()
        startup = [["route", "delete", STALE_ROUTE]] + START_UP
        check(got[:len(startup)] == startup, f"start-up clean-up through the system's route: {got[:len(startup)]}")
        ipv6 = adapter_has_ipv6(term.text())
        connect = connect_commands(tunnel_ip, ipv6)
        check(got[len(startup):] == connect, f"connect command lines {got[len(startup):]}")
        check(runs(got[len(startup):]) <= 2, f"connect: {runs(got[len(startup):])} child processes")

        # Ctrl+C from the helper in the same console: the disconnect runs and the prompt sees 0.
        time.sleep(1)
        go.write_text("")
        ended = wait_for(lambda: "exit code " in term.text(), 60)
        check(ended, "norvane.exe ended after Ctrl+C")
        check("已断开" in term.text(), "log: 已断开 on the console")
        check("exit code 0" in term.text(), "exit code 0: " +
              (re.findall(r"exit code \S*", term.text()) or ["none"])[0])
        after = recorded()[len(startup) + len(connect):]
        check(after == disconnect_commands(ipv6), f"disconnect command lines {after}")
        check(runs(after) <= 2, f"disconnect: {runs(after)} child processes")
        check(wait_for(lambda: json.loads(run("ip", "netns", "exec", CENTER_NS, "curl", "-s", "-m", "5",
                                              "http://127.0.0.1:8080/admin/sessions")) == [], 10),
              "no session left at the center")
        ran = sorted(str(p.relative_to(work)) for d in (app, cwd) for p in d.glob("*.ran"))
        check(ran == [], f"no planted tool ran: {ran}")
        # The prompt is Wine's cmd, in the console the Ctrl+C went to: now and then Wine ends its
        # loader with SIGKILL once the helper has returned, so the code cmd passed on is lost;
        # what the helper printed is what the prompt was given then.
        ended = wait_for(lambda: client.poll() is not None, 20)
        killed_after = client.returncode == -signal.SIGKILL and "exit code 0" in term.text()
        if killed_after:
            print("note: the prompt's Wine loader was killed after the helper returned 0", flush=True)
        check(ended and (client.returncode == 0 or killed_after),
              f"the prompt ended with exit code 0 ({client.returncode})")
    except Exception as e:  # a step that cannot go on: report it, clean up, fail
        check(False, f"stopped: {e}")
    finally:
        if client and client.poll() is None:
            os.killpg(client.pid, signal.SIGKILL)
        if lab_up:
            subprocess.run(["ip", "netns", "exec", CLIENT_NS, "wineserver", "-k"], env=env, capture_output=True)
        subprocess.run([str(LAB / "down")], env=env, capture_output=True)
        shutil.rmtree(Path(env["NORVANE_LAB_STATE"]).parent, ignore_errors=True)
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
