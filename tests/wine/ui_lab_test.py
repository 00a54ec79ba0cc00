#!/usr/bin/env python3
"""The window's real connect flow under Wine, in the lab, carrying real traffic.

Usage: ui_lab_test.py NORVANE_EXE HOST_TOOL_EXE WINTUN_DLL PREFIX_DIR WORK_DIR [FWPUCLNT_DLL]
                      [--texts WINDOW_TEXTS_EXE] [--save-screenshots DIR]

Root only (it brings the lab up; skips with status 77 otherwise), and nothing else may use the
lab meanwhile. The Windows build runs inside the client namespace with the lab's Wine prefix
(lab_wine.py), whose netsh, route, ping, wintun.dll (and fwpuclnt.dll) are the lab's stand-ins: the host
commands are applied to the namespace (and recorded, so their command lines are checked too),
and the adapter is a real TUN device. Everything is real: WinHTTP login to the lab's center
over HTTPS with the lab CA, the key file, the engine's handshake with exit1 over Winsock, the
web host seeing exit1's address, the window's ping report through the tunnel, its states and
title, the exit check through the tunnel (the web host answers the caller's address) shown as
verified under the line, the disconnect with the namespace restored, and the logout.

With the lab's fwpuclnt.dll, the line going down and coming back: the center ends the session,
the window shows the block kept (WINDOW_TEXTS_EXE reads its labels), and nothing gets out with
the real address; the center's name then points at a dead address, so 重连 reaches the center
only by the addresses pinned at the first login. The new line carries the traffic, and the web
host never saw the client's own address from the session's end to the new line. Leaks are
counted where they would arrive (lab_wine.install_leak_counters), never by the client's own
account. The disconnect and the quit that follow leave no filters behind.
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

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import lab_wine  # noqa: E402
from lab_wine import LAB, inns, run, wait_for, wfp_tables  # noqa: E402
from xvfb import start_xvfb  # noqa: E402
from ui_window_test import BLOCKED_STATUS, PILL_GHOST, RING, Shot, disc_row_colour, power_box  # noqa: E402

N = lab_wine.lab_names()
CLIENT_NS, CENTER_NS, EXIT1_NS = N["LAB_NS_CLIENT"], N["LAB_NS_CENTER"], N["LAB_NS_EXIT1"]
EXIT1_IP, CENTER_IP, LAN_GW, CLIENT_IP = (N["LAB_EXIT1_IP"], N["LAB_CENTER_IP"], N["LAB_LAN_GW"],
                                          N["LAB_CLIENT_IP"])
WEB_IP, WEB_IP6, CENTER_NAME = N["LAB_WEB_IP"], N["LAB_WEB_IP6"], N["LAB_CENTER_NAME"]
DEAD_IP = "192.0.2.1"  # no host of the lab has it
CLIENT_HOSTS = Path("/etc/netns") / CLIENT_NS / "hosts"  # the client namespace's /etc/hosts

check = lab_wine.Checks()


def netsh(*args, family="ipv4"):
    return ["netsh", "interface", family, *args]


# The clean-up of an earlier run, with an empty journal and no "vpnclient" adapter: nothing to
# run, so nothing holds the window back.
START_UP = []


def lan_index():
    """The client's LAN interface index: Wine reports the namespace's own."""
    links = json.loads(run(*inns(CLIENT_NS, "ip", "-j", "-4", "addr", "show")))
    return next((link["ifindex"] for link in links
                 for a in link.get("addr_info", []) if a.get("local") == CLIENT_IP), 0)


NO_IPV6 = "隧道网卡没有 IPv6，未添加 IPv6 全局路由"


def failure_lines(log):
    """The lines of a client log that tell of a failure, for a check's message."""
    return [line for line in log.splitlines() if "失败" in line]


def adapter_has_ipv6(log):
    """Whether the client found IPv6 on its new adapter, by what its connect logged. Wine tells
    an interface by its addresses, and a new TUN device gets its link-local one a moment after
    it exists, so the namespace may tell either way at the client's look."""
    return NO_IPV6 not in log


def script(*args, family="ipv4"):
    """A command netsh read from its standard input, as the stand-ins record it."""
    return ["netsh>", "interface", family, *args]


def host_route(ip, index):
    return script("add", "route", f"prefix={ip}/32", f"interface={index}", f"nexthop={LAN_GW}",
                  "metric=1", "store=active")


def connect_commands(tunnel_ip, ipv6=True, index=None):
    """A connect's two processes, `route print` and one netsh reading the rest."""
    index = lan_index() if index is None else index
    v6 = [script("add", "route", "::/1", "vpnclient", "::", "metric=1", "store=active", family="ipv6"),
          script("add", "route", "8000::/1", "vpnclient", "::", "metric=1", "store=active",
                 family="ipv6")] if ipv6 else []
    return [
        ["route", "print", "-4", "0.0.0.0"],
        ["netsh"],
        host_route(EXIT1_IP, index),
        host_route(CENTER_IP, index),
        script("set", "address", "name=vpnclient", "source=static", f"address={tunnel_ip}",
               "mask=255.255.255.255", "gateway=none", "store=active"),
        script("set", "subinterface", "vpnclient", "mtu=1300", "store=active"),
        script("add", "route", "0.0.0.0/1", "vpnclient", "0.0.0.0", "metric=1", "store=active"),
        script("add", "route", "128.0.0.0/1", "vpnclient", "0.0.0.0", "metric=1", "store=active"),
        *v6,
        script("set", "dnsservers", "name=vpnclient", "source=static", "address=223.5.5.5",
               "register=primary", "validate=no"),
    ]


def disconnect_commands(ipv6=True, index=None):
    """A disconnect's one process: netsh reading the undoing."""
    index = lan_index() if index is None else index
    v6 = [script("delete", "route", "::/1", "interface=vpnclient", "store=active", family="ipv6"),
          script("delete", "route", "8000::/1", "interface=vpnclient", "store=active",
                 family="ipv6")] if ipv6 else []
    return [
        ["netsh"],
        script("delete", "route", "0.0.0.0/1", "interface=vpnclient", "store=active"),
        script("delete", "route", "128.0.0.0/1", "interface=vpnclient", "store=active"),
        *v6,
        script("set", "dnsservers", "name=vpnclient", "source=dhcp"),
        script("delete", "route", f"prefix={EXIT1_IP}/32", f"interface={index}", "store=active"),
        script("delete", "route", f"prefix={CENTER_IP}/32", f"interface={index}", "store=active"),
    ]


def runs(recorded):
    """How many child processes the recorded lines stand for."""
    return sum(1 for argv in recorded if argv[0] != "netsh>")


class LabWindow:
    def __init__(self, exe, tool, wintun, prefix, work):
        self.exe, self.tool, self.wintun = Path(exe).resolve(), Path(tool).resolve(), Path(wintun).resolve()
        self.wfp = None  # the lab's fwpuclnt.dll, when the test is given one
        self.texts_exe = None  # window_texts.exe, when the test is given one
        self.prefix = Path(prefix).resolve()
        self.work = Path(work).resolve()
        self.work.mkdir(parents=True, exist_ok=True)
        self.shots = self.work / "shots"
        shutil.rmtree(self.shots, ignore_errors=True)
        self.shots.mkdir()
        self.commands = self.work / "commands.log"
        self.lab_state = Path(tempfile.mkdtemp()) / "lab"
        self.display = None  # the X server's, once it has started
        self.violations = self.work / "violations.txt"
        self.env = lab_wine.wine_env(self.prefix,
                                     NORVANE_LAB_STATE=str(self.lab_state),
                                     NORVANE_RECORD_LOG=lab_wine.windows_path(self.commands),
                                     NORVANE_WINTUN_VIOLATIONS=lab_wine.windows_path(self.violations))
        self.appdata = self.localappdata = None
        self.last_ipv6 = None  # whether the tunnel of the last reconnect has the IPv6 routes
        self.xvfb = self.app = self.win = None
        self.lab_up = False
        self.seen = 0  # recorded command lines already checked

    def prepare_prefix(self):
        """Fonts, the stand-ins and a fresh data directory, set up outside the lab."""
        lab_wine.install_stand_ins(self.prefix, self.tool, self.wintun, self.wfp)
        for face in ("Microsoft YaHei", "MS Shell Dlg 2", "MS Shell Dlg", "Tahoma"):
            lab_wine.quiet(["wine", "reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", face, "/t",
                            "REG_SZ", "/d", "WenQuanYi Micro Hei", "/f"], self.env)
        lab_wine.stop_server(self.prefix)  # it must start again inside the lab
        self.appdata, self.localappdata = lab_wine.profile_dirs(self.prefix)
        shutil.rmtree(self.appdata / "Norvane", ignore_errors=True)
        shutil.rmtree(self.prefix / "drive_c" / "ProgramData" / "Norvane", ignore_errors=True)
        (self.appdata / "Norvane").mkdir(parents=True)
        (self.appdata / "Norvane" / "settings.json").write_text(
            # ✖ quits here, as the test ends with it (by default it hides to the tray).
            json.dumps({"account": "demo", "password": "demo-pass", "close_to_tray": False,
                        "exit_check_url": f"http://{WEB_IP}/"}), encoding="utf-8")
        self.commands.unlink(missing_ok=True)
        self.violations.unlink(missing_ok=True)

    def start(self):
        self.prepare_prefix()
        run(str(LAB / "up"), env=self.env, timeout=120)
        self.lab_up = True
        self.xvfb, self.display = start_xvfb("1024x900", lambda *args: inns(CLIENT_NS, *args))
        self.env["DISPLAY"] = f":{self.display}"
        self.app = subprocess.Popen(inns(CLIENT_NS, "wine", str(self.exe)), env=self.env, cwd=self.work,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.win = self.wait_window("^Norvane")

    def stop(self):
        if self.app and self.app.poll() is None:
            self.app.kill()
        if self.lab_up:
            lab_wine.stop_server(self.prefix)
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.terminate()
            self.xvfb.wait(timeout=10)
        subprocess.run([str(LAB / "down")], env=self.env, capture_output=True)
        shutil.rmtree(self.lab_state.parent, ignore_errors=True)

    def xdo(self, *args):
        return run("xdotool", *args, env=self.env, check_rc=False)

    def wait_window(self, name, timeout=60):
        found = []

        def visible():
            found[:] = self.xdo("search", "--onlyvisible", "--name", name).split()
            return bool(found)

        if not wait_for(visible, timeout):
            raise RuntimeError(f"no window named {name}")
        time.sleep(0.5)  # first paint
        return found[-1]

    def title(self):
        return self.xdo("getwindowname", self.win).strip()

    def shot(self, name):
        path = self.shots / f"{name}.png"
        run("import", "-window", self.win, str(path), env=self.env)
        return Shot(path)

    def move(self, x, y):
        g = dict(line.split("=", 1) for line in self.xdo("getwindowgeometry", "--shell", self.win).split()
                 if "=" in line)
        self.xdo("mousemove", str(int(g["X"]) + x), str(int(g["Y"]) + y))
        time.sleep(0.4)

    def click(self, x, y):
        self.move(x, y)
        self.xdo("click", "1")

    def log(self):
        path = self.appdata / "Norvane" / "client.log"
        return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""

    def log_since_last(self):
        """What the log gained since the last call."""
        text = self.log()
        new = text[getattr(self, "log_seen", 0):]
        self.log_seen = len(text)
        return new

    def recorded(self):
        """netsh and route command lines the stand-ins recorded since the last call (ping runs
        beside them, from the probe and the ping report)."""
        lines = self.commands.read_text(encoding="utf-8").splitlines() if self.commands.exists() else []
        new = [json.loads(line) for line in lines[self.seen:]]
        self.seen = len(lines)
        return [argv for argv in new if argv[0] != "ping"]

    def whoami(self, *options):
        return run(*inns(CLIENT_NS, "curl", "-s", "-m", "3", *options, f"http://{WEB_IP}/"),
                   check_rc=False).strip()

    def texts(self):
        """What the window's visible labels say."""
        out = run(*inns(CLIENT_NS, "wine", str(self.texts_exe)), env=self.env, check_rc=False)
        return [line.strip() for line in out.splitlines()]

    def snapshot(self):
        return "".join(run(*inns(CLIENT_NS, *cmd)) for cmd in
                       (["ip", "-4", "route"], ["ip", "-4", "addr"], ["cat", "/etc/resolv.conf"]))

    def admin(self, call):
        out = run(*inns(CENTER_NS, "curl", "-s", "-m", "5", f"http://127.0.0.1:8080/admin/{call}"))
        return json.loads(out)

    def exit1_handshake(self):
        out = run(*inns(EXIT1_NS, "wg", "show", "nvx1", "latest-handshakes"), check_rc=False)
        return any(len(f) == 2 and f[1] != "0" for f in (line.split() for line in out.splitlines()))


def restore_pill(shot, box):
    """Whether the "断开并恢复网络" pill is drawn under the status: between the power button and
    the city row, where nothing else is white."""
    status_top = box[1] + 240 + 9
    return any(shot.at(66, y) == PILL_GHOST for y in range(status_top, status_top + 120))


def line_down_and_back(s, cx, cy, box):
    """Connected: the center ends the session, the block holds, and 重连 brings a new line by
    the pinned addresses alone, with nothing from the client's own address in between."""
    # From here the center's name leads nowhere outside the tunnel: only the addresses pinned
    # at the login reach it.
    CLIENT_HOSTS.write_text(CLIENT_HOSTS.read_text().replace(f"{CENTER_IP} {CENTER_NAME}",
                                                             f"{DEAD_IP} {CENTER_NAME}"))
    resolved = run(*inns(CLIENT_NS, "getent", "hosts", CENTER_NAME), check_rc=False).split()
    check(resolved[:1] == [DEAD_IP], f"the center's name now resolves to a dead address ({resolved})")
    check(len(wfp_tables()) == 1, f"connected: the filters are in place ({wfp_tables()})")
    seen = lab_wine.leak_counts()

    downs = s.log().count("连接中断")
    check(s.admin("end_session").get("ended") == 1, "the center ended the session")
    check(wait_for(lambda: s.log().count("连接中断") > downs, 30), "log: 连接中断")
    check(wait_for(lambda: BLOCKED_STATUS in s.texts(), 15), f"blocked status shown: {s.texts()}")
    s.move(22, cy)
    shot = s.shot("blocked")
    check(restore_pill(shot, box), "断开并恢复网络 offered under the status")
    ring, disc = shot.at(box[0] + 120, box[1] + 10), shot.at(box[0] + 120, box[1] + 36 + 10)
    check(ring == RING["blocked"] and disc == disc_row_colour("blocked", 10),
          f"the power button offers 重连: ring {ring}, disc {disc}")
    check(len(wfp_tables()) == 1, f"blocked: the filters stay ({wfp_tables()})")

    # Blocked: nothing reaches the web host or the LAN's resolver, bound to the interface or not.
    lab_wine.send_lan_dns_query()
    check(s.whoami() == "", "blocked: the web host does not answer")
    check(s.whoami("--interface", "eth0") == "", "blocked: nor to a socket bound to the physical interface")
    got = run(*inns(CLIENT_NS, "curl", "-s", "-m", "3", f"http://[{WEB_IP6}]/"), check_rc=False).strip()
    check(got == "", f"blocked: nor over IPv6 ({got!r})")
    now = lab_wine.leak_counts()
    for name in ("IPv4 from the client", "IPv6 from the client", "DNS to the router"):
        check(now.get(name) == seen.get(name), f"blocked: nothing arrives as {name} ({seen.get(name)} -> {now.get(name)})")
    s.recorded()  # the line's routes went; the block is what holds

    # 重连: the same city, a new session, by the pinned addresses.
    connects = s.log().count("已连接：出口 IP ")
    s.click(cx, cy)
    again = wait_for(lambda: s.log().count("已连接：出口 IP ") > connects, 60)
    if not check(again, "重连 from the blocked state connects (log: 已连接：出口 IP …)"):
        print(s.log()[-3000:], file=sys.stderr)
        raise RuntimeError("the reconnect did not come up")
    sessions = s.admin("sessions")
    check(len(sessions) == 1 and sessions[0]["account"] == "demo", f"one new session at the center: {sessions}")
    check(s.log().count(f"已连接：出口 IP {EXIT1_IP}") == connects + 1, "the same city's exit again")
    check(wait_for(lambda: s.title() == f"Norvane - {EXIT1_IP}", 10), f"title after 重连 {s.title()!r}")
    check(wait_for(lambda: s.whoami() == EXIT1_IP, 15), f"the web host sees exit1's address again ({s.whoami()!r})")
    check(BLOCKED_STATUS not in s.texts(), f"the blocked status is gone: {s.texts()}")
    s.move(22, cy)
    shot = s.shot("reconnected")
    check(not restore_pill(shot, box), "断开并恢复网络 gone")
    ring, disc = shot.at(box[0] + 120, box[1] + 10), shot.at(box[0] + 120, box[1] + 36 + 10)
    check(ring == RING["on"] and disc == disc_row_colour("on", 10), f"connected button again: ring {ring}, disc {disc}")
    check(len(wfp_tables()) == 1, f"reconnected: one set of filters ({wfp_tables()})")
    now = lab_wine.leak_counts()
    for name in ("IPv4 from the client", "IPv6 from the client", "DNS to the router"):
        check(now.get(name) == seen.get(name),
              f"from the session's end to the new line nothing arrived as {name} ({seen.get(name)} -> {now.get(name)})")
    got = s.recorded()
    log = s.log_since_last()
    ipv6 = adapter_has_ipv6(log)
    check(got == connect_commands(sessions[0]["tunnel_ip"].split("/")[0] if sessions else "?", ipv6),
          f"reconnect command lines {got}; the client said: {failure_lines(log)}")
    check(runs(got) <= 2, f"reconnect: {runs(got)} child processes")
    s.last_ipv6 = ipv6


def main():
    if os.geteuid() != 0:
        print("SKIP: the lab test needs root (network namespaces)")
        return 77
    # A time-out's SIGTERM must still tear the lab down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    exe, tool, wintun, prefix, work = sys.argv[1:6]
    save = Path(sys.argv[sys.argv.index("--save-screenshots") + 1]) if "--save-screenshots" in sys.argv else None
    s = LabWindow(exe, tool, wintun, prefix, work)
    s.wfp = sys.argv[6] if len(sys.argv) > 6 and not sys.argv[6].startswith("--") else None
    s.texts_exe = Path(sys.argv[sys.argv.index("--texts") + 1]).resolve() if "--texts" in sys.argv else None
    try:
        s.start()
        if s.wfp:
            lab_wine.install_leak_counters()
        before = s.snapshot()
        # Start-up cleans up before the window opens.
        got = s.recorded()
        check(got == START_UP, f"start-up clean-up command lines {got}")

        idle = s.shot("idle")
        box = power_box(idle, "idle")
        if not check(box is not None and box[2:] == (240, 240), f"idle power button {box}"):
            raise RuntimeError("no power button on screen")
        cx, cy = box[0] + 120, box[1] + 120

        # Connect: login, key, driver, engine, host commands.
        s.click(cx, cy)
        wait_for(lambda: "已连接：出口 IP " in s.log() or "连接失败" in s.log(), 60)
        connected = "已连接：出口 IP " in s.log()
        check(connected, "connected (log: 已连接：出口 IP …)")
        if not connected:
            print(s.log()[-3000:], file=sys.stderr)
            raise RuntimeError("the connection did not come up")
        check(f"已连接：出口 IP {EXIT1_IP}" in s.log(), f"exit IP {EXIT1_IP} in the log")
        sessions = s.admin("sessions")
        check(len(sessions) == 1 and sessions[0]["account"] == "demo", f"one session at the center: {sessions}")
        tunnel_ip = sessions[0]["tunnel_ip"].split("/")[0] if sessions else "?"
        check(s.exit1_handshake(), "handshake with exit1 over Winsock")
        check(any(re.fullmatch(r"key-[0-9a-f]{12}\.json", p.name) for p in (s.appdata / "Norvane").iterdir()),
              "key file in the data directory")
        private = s.prefix / "drive_c" / "ProgramData" / "Norvane" / "wintun" / "wintun.dll"
        check(private.exists() and private.read_bytes() == s.wintun.read_bytes(),
              "the library the client carries is written to its administrators' folder and used")
        got = s.recorded()
        log = s.log_since_last()
        ipv6 = adapter_has_ipv6(log)
        check(got == connect_commands(tunnel_ip, ipv6),
              f"connect command lines {got}; the client said: {failure_lines(log)}")
        check(runs(got) <= 2, f"connect: {runs(got)} child processes")
        check(wait_for(lambda: s.title() == f"Norvane - {EXIT1_IP}", 10), f"title {s.title()!r}")
        check(wait_for(lambda: s.whoami() == EXIT1_IP, 15), f"the web host sees exit1's address ({s.whoami()!r})")
        check(wait_for(lambda: "Ping 223.5.5.5：4/4 通" in s.log(), 20),
              "the ping report through the tunnel: 4/4 replies")
        check(wait_for(lambda: f"出口已核验：{EXIT1_IP}" in s.log(), 20), "log: the exit check saw exit1")
        if s.texts_exe:
            check(wait_for(lambda: "已核验" in s.texts(), 10), f"the window shows the exit verified: {s.texts()}")

        s.move(22, cy)  # off the button: no hover look in the screenshot
        on = s.shot("connected")
        ring = on.at(box[0] + 120, box[1] + 10)
        disc = on.at(box[0] + 120, box[1] + 36 + 10)
        check(ring == RING["on"] and disc == disc_row_colour("on", 10), f"connected button: ring {ring}, disc {disc}")
        # The latency probe runs beside the session: give it a moment, then the window must
        # still be connected.
        time.sleep(3)
        check(s.title() == f"Norvane - {EXIT1_IP}", "still connected after a few seconds")

        if s.wfp and s.texts_exe:
            line_down_and_back(s, cx, cy, box)

        # Disconnect: host commands undone, the line released at the center.
        s.click(cx, cy)
        check(wait_for(lambda: "已断开" in s.log(), 30), "disconnected (log: 已断开)")
        check(wait_for(lambda: s.admin("sessions") == [], 10), "no session left at the center")
        got = s.recorded()
        # The tunnel closed is the last one made: the one the line came back on, when it went down.
        check(got == disconnect_commands(ipv6 if s.last_ipv6 is None else s.last_ipv6),
              f"disconnect command lines {got}")
        check(runs(got) <= 2, f"disconnect: {runs(got)} child processes")
        check(wait_for(lambda: s.title() == "Norvane", 10), f"title after disconnect {s.title()!r}")
        check(s.shot("disconnected").at(box[0] + 120, box[1] + 10) == RING["idle"], "idle button again")
        after = s.snapshot()
        check(after == before, "routes, addresses and resolver restored" + lab_wine.diff(before, after))
        seen = lab_wine.leak_counts() if s.wfp else {}
        check(s.whoami() == CLIENT_IP, "the web host sees the client's own address again")
        if s.wfp:
            check(s.whoami("--interface", "eth0") == CLIENT_IP, "the block is lifted: the bound socket too")
            lab_wine.send_lan_dns_query()
            now = lab_wine.leak_counts()
            check(all(now.get(k, 0) > seen.get(k, 0) for k in ("IPv4 from the client", "DNS to the router")),
                  f"the counters count the client's own traffic after the disconnect: {seen} -> {now}")
        check(not s.violations.exists(), "no break of the driver's contract: " +
              (s.violations.read_text() if s.violations.exists() else ""))

        s.xdo("key", "alt+F4")
        check(wait_for(lambda: s.app.poll() is not None, 20), "process ended after closing")
        if s.wfp:
            check(wait_for(lambda: wfp_tables() == [], 10), f"no filters left after quitting ({wfp_tables()})")

        if save:
            save.mkdir(parents=True, exist_ok=True)
            shutil.copy(s.shots / "connected.png", save / "lab-connected.png")
    except Exception as e:  # a step that cannot go on: report it, clean up, fail
        check(False, f"stopped: {e}")
    finally:
        s.stop()
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
