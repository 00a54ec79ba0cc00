#!/usr/bin/env python3
"""The main window under Wine and Xvfb, driven with the pointer and the keyboard.

Usage: ui_window_test.py HOST_EXE WORK_DIR [--recording-tool EXE] [--save-screenshots DIR]

HOST_EXE is the program's start-up with the window as its mode and sessions against fakes
(ui_window_host.exe). WORK_DIR holds the Wine prefix (kept between runs: making one takes a
while), a fresh APPDATA and the screenshots. Checks: the window's client size, the power
button's size and its disc colour in each state, hover looks, the missing-account box, the
account, timer and city dialogs and what they save, a session's phases, a wake from sleep
while connected (send_resume.exe beside HOST_EXE sends the broadcast), a city change while
connected (busy through the reconnect, a click meanwhile starting nothing; idle when the
password was emptied), and a second console-mode instance that ends without a box. Then, in a
second run of the window: the settings dialog and what it saves, and a session the server ends
while the kill switch holds the block: the blocked status, "断开并恢复网络" lifting the block,
"重连" taking it over with no gap, the kill switch off restoring at once, and quitting while
blocked lifting it (window_texts.exe beside HOST_EXE reads the labels; the fake block records
its history in a folder of WORK_DIR). The tray: ✖ hides the window while the session runs on, the
icon's status dot follows the session, a second start and a left click on the icon bring the
window back, the menu's 连接, 断开 and 退出 work, and the icon goes with the process; start with
Windows registers and removes its task (schtasks.exe is the recording stand-in given with
--recording-tool). The second run has api_port set: the control API answers with the token and
refuses without it, its connect, hold and disconnect drive the window's session as the window
shows, and the tray menu's hold entry lifts the hold. A third run ends the user's session
(log-off) while connected: the line is released before the window answers.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

from xvfb import start_xvfb

WINDOW_BG = (245, 247, 250)
RING = {"idle": (232, 240, 251), "on": (227, 247, 236), "busy": (238, 241, 245), "blocked": (253, 239, 226)}
DISC = {
    "idle": ((91, 160, 242), (47, 111, 200)),
    "idle_hover": ((111, 175, 248), (59, 128, 218)),
    "on": ((62, 203, 135), (30, 154, 97)),
    "on_hover": ((82, 216, 155), (36, 170, 108)),
    "busy": ((169, 182, 198), (127, 143, 163)),
    "blocked": ((240, 140, 50), (205, 90, 20)),
}
BLOCKED_STATUS = "线路中断，已阻断联网以防真实 IP 泄露"
# The tray icon's status dot per state.
DOT = {"idle": (140, 150, 165), "busy": (240, 180, 30), "on": (30, 170, 100), "blocked": (215, 70, 20)}
# The tray menu's items, top to bottom, as the keyboard reaches them (Down from nothing selected
# takes the first; Up the last).
TRAY_CONNECT, TRAY_QUIT = ("Down",), ("Up",)
# The main window's title, idle or connected.
MAIN_TITLE = "^Norvane( - [0-9.]+)?$"
PILL_GHOST, PILL_GHOST_HOVER = (255, 255, 255), (232, 241, 253)
FOCUS_RING = PILL_PRIMARY = (44, 114, 196)
PILL_BORDER = (213, 221, 233)
# Makes the prefix when missing and starts its server detached from this test's streams.
WINE_PREFIX_SH = Path(__file__).resolve().parent / "wine_prefix.sh"

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def run(*args, env=None, timeout=60, check_rc=True):
    r = subprocess.run(args, env=env, timeout=timeout, capture_output=True, text=True)
    if check_rc and r.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({r.returncode}): {r.stderr.strip()}")
    return r.stdout


class Shot:
    """A screenshot as RGB pixels."""

    def __init__(self, path):
        data = subprocess.run(["convert", str(path), "-depth", "8", "ppm:-"], capture_output=True, check=True).stdout
        parts = data.split(maxsplit=4)
        assert parts[0] == b"P6"
        self.w, self.h = int(parts[1]), int(parts[2])
        self.px = parts[4]

    def at(self, x, y):
        i = (y * self.w + x) * 3
        return tuple(self.px[i:i + 3])

    def bbox(self, colour):
        xs, ys = [], []
        for y in range(self.h):
            row = self.px[y * self.w * 3:(y + 1) * self.w * 3]
            for x in range(self.w):
                if tuple(row[x * 3:x * 3 + 3]) == colour:
                    xs.append(x)
                    ys.append(y)
        if not xs:
            return None
        return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def disc_row_colour(kind, row, n=168):
    top, bottom = DISC[kind]
    t = row / (n - 1)
    return tuple(int(a + (b - a) * t) for a, b in zip(top, bottom))


class Session:
    def __init__(self, host, work, recording_tool=None):
        self.host = Path(host).resolve()
        self.recording_tool = Path(recording_tool).resolve() if recording_tool else None
        self.work = Path(work).resolve()
        self.work.mkdir(parents=True, exist_ok=True)
        self.shots = self.work / "shots"
        shutil.rmtree(self.shots, ignore_errors=True)
        self.shots.mkdir()
        self.display = None  # the X server's, once it has started
        # Where the fake control server takes its orders and the fake block keeps its history.
        self.server = self.work / "fake-server"
        shutil.rmtree(self.server, ignore_errors=True)
        self.server.mkdir()
        self.env = dict(os.environ, WINEPREFIX=str(self.work / "prefix"), WINEDEBUG="-all",
                        NORVANE_UI_TEST_LOGIN_MS="2500",
                        NORVANE_UI_TEST_LOGOUT_MS="1500",
                        NORVANE_UI_TEST_DIR="Z:" + str(self.server).replace("/", "\\"),
                        NORVANE_RECORD_LOG="Z:" + str(self.work / "schtasks.log").replace("/", "\\"))
        self.appdata = None  # Wine sets APPDATA from the prefix's profile: known after start
        self.env.pop("WAYLAND_DISPLAY", None)
        self.xvfb = None
        self.app = None
        self.win = None

    def start_display(self, screen):
        self.xvfb, self.display = start_xvfb(screen)
        self.env["DISPLAY"] = f":{self.display}"

    def start(self):
        self.start_display("1024x900")
        run("sh", str(WINE_PREFIX_SH), "start", self.env["WINEPREFIX"], env=self.env, timeout=180)
        # The window asks for "Microsoft YaHei", the standard controls for "MS Shell Dlg 2", the
        # message box for the system's face: all become the CJK font installed here.
        for face in ("Microsoft YaHei", "MS Shell Dlg 2", "MS Shell Dlg", "Tahoma"):
            run("wine", "reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", face, "/t", "REG_SZ", "/d",
                "WenQuanYi Micro Hei", "/f", env=self.env, timeout=120)
        # schtasks.exe: the recording stand-in, so the test reads the command lines it was given
        # (Wine's own cannot register tasks without its scheduler service).
        if self.recording_tool:
            system32 = self.work / "prefix" / "drive_c" / "windows" / "system32"
            shutil.copy(self.recording_tool, system32 / "schtasks.exe")
            run("wine", "reg", "add", r"HKCU\Software\Wine\DllOverrides", "/v", "schtasks.exe", "/d", "native",
                "/f", env=self.env, timeout=120)
            (self.work / "schtasks.log").unlink(missing_ok=True)
        profiles = [p for p in (self.work / "prefix" / "drive_c" / "users").glob("*/AppData/Roaming")
                    if p.parts[-3] != "Public"]
        self.appdata = profiles[0]
        shutil.rmtree(self.appdata / "Norvane", ignore_errors=True)  # a fresh data directory
        self.launch()

    def launch(self):
        self.app = subprocess.Popen(["wine", str(self.host)], env=self.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        self.win = self.wait_window("^Norvane$")

    def stop(self):
        if self.app and self.app.poll() is None:
            self.app.kill()
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait(timeout=10)

    def xdo(self, *args):
        return run("xdotool", *args, env=self.env, check_rc=False)

    def find_window(self, name):
        ids = self.xdo("search", "--onlyvisible", "--name", name).split()
        return ids[-1] if ids else None

    def wait_window(self, name, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            w = self.find_window(name)
            if w:
                time.sleep(0.5)  # first paint
                return w
            time.sleep(0.2)
        raise RuntimeError(f"no window named {name}")

    def wait_gone(self, name, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if not self.find_window(name):
                return True
            time.sleep(0.2)
        return False

    def geometry(self, win):
        out = self.xdo("getwindowgeometry", "--shell", win)
        g = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def shot(self, name, win=None):
        path = self.shots / f"{name}.png"
        run("import", "-window", win or self.win, str(path), env=self.env)
        return Shot(path)

    def move(self, x, y, win=None):
        wx, wy, _, _ = self.geometry(win or self.win)
        self.xdo("mousemove", str(wx + x), str(wy + y))
        time.sleep(0.4)

    def click(self, x, y, win=None):
        self.move(x, y, win)
        self.xdo("click", "1")
        time.sleep(0.5)

    def drag(self, x0, y0, x1, y1, win=None):
        """Left button down at (x0, y0), up at (x1, y1)."""
        self.move(x0, y0, win)
        self.xdo("mousedown", "1")
        time.sleep(0.3)
        self.move(x1, y1, win)
        self.xdo("mouseup", "1")
        time.sleep(0.8)

    def keys(self, *keys):
        for k in keys:
            self.xdo("key", k)
            time.sleep(0.15)

    def type(self, text):
        self.xdo("type", "--delay", "60", text)
        time.sleep(0.3)

    def settings(self):
        path = self.appdata / "Norvane" / "settings.json"
        return json.loads(path.read_text(encoding="utf-8")) if path.exists() else {}

    def log(self):
        path = self.appdata / "Norvane" / "client.log"
        return path.read_text(encoding="utf-8", errors="replace") if path.exists() else ""

    def wait_log(self, text, timeout=15, count=1):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.log().count(text) >= count:
                return True
            time.sleep(0.2)
        return False

    def title(self):
        return self.xdo("getwindowname", self.win).strip()

    def texts(self, title="Norvane"):
        """What the visible labels of the windows whose title starts with title say."""
        out = run("wine", str(self.host.parent / "window_texts.exe"), title, env=self.env, check_rc=False)
        return [line.strip() for line in out.splitlines()]

    def wait_focus(self, title, timeout=10):
        """Waits until a control of the window whose title starts with title has the keyboard
        focus (a new dialog shows before its first control takes it); true once one has."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            out = run("wine", str(self.host.parent / "window_texts.exe"), "--focus", title, env=self.env,
                      check_rc=False)
            if out.strip():
                return True
            time.sleep(0.2)
        return False

    def tray(self):
        """Wine's own notification area: a small window at the top left, under the main window
        while that is shown."""
        ids = self.xdo("search", "--name", "^Wine System Tray$").split()
        return ids[-1] if ids else None

    def tray_colours(self, name):
        """The colours of our icon, the first in the tray (its status dot among them)."""
        tray = self.tray()
        if not tray:
            return set()
        try:
            shot = self.shot(name, tray)
        except RuntimeError:  # not mapped: Wine hides its tray while it holds no icon
            return set()
        return {shot.at(x, y) for x in range(min(24, shot.w)) for y in range(shot.h)}

    def tray_click(self, button, *keys):
        """Clicks our tray icon: the left button shows the window, the right one opens the menu,
        where keys then choose."""
        self.move(10, 10, self.tray())
        self.xdo("click", button)
        time.sleep(0.8)
        self.keys(*keys)
        time.sleep(0.5)

    def shown(self):
        return self.find_window(MAIN_TITLE) is not None

    def schtasks_calls(self):
        """The command lines schtasks.exe (the recording stand-in) was run with."""
        path = self.work / "schtasks.log"
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()] if path.exists() else []

    def block_events(self):
        path = self.server / "block-events"
        return path.read_text().splitlines() if path.exists() else []

    def end_session(self):
        """The server ends the running session; true once the fake has taken the order."""
        order = self.server / "end-session"
        order.write_text("")
        deadline = time.time() + 10
        while time.time() < deadline and order.exists():
            time.sleep(0.2)
        return not order.exists()


def free_port():
    """A loopback port nothing listens on now."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def api(port, path, token=None, body=None, timeout=90):
    """The control API's answer: (status code, JSON body or None)."""
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body.encode() if body else None,
                                 method="POST" if body is not None else "GET")
    if token:
        req.add_header("Authorization", f"Bearer {token}")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")
    except (urllib.error.URLError, OSError):
        return None, None


def power_box(shot, state):
    """The power button's ring: its exact colour covers all of it but the anti-aliased edge."""
    b = shot.bbox(RING[state])
    return (b[0] - 1, b[1] - 1, b[2] + 2, b[3] + 2) if b else None


def check_disc(s, name, state, disc, box):
    """The disc's colour along its vertical axis above the caption text, row by row."""
    shot = s.shot(name)
    x0, y0 = box[0] + 36, box[1] + 36  # the 168-pixel disc inside the 240-pixel ring
    rows = [10, 20, 30, 40]  # above the main text
    got = [shot.at(x0 + 84, y0 + r) for r in rows]
    want = [disc_row_colour(disc, r) for r in rows]
    check(got == want, f"{state}: disc {disc} colours {got} == {want}")
    ring = shot.at(box[0] + 120, box[1] + 10)
    check(ring == RING[state], f"{state}: ring {ring} == {RING[state]}")
    return shot


def main():
    host, work = sys.argv[1], sys.argv[2]
    save = Path(sys.argv[sys.argv.index("--save-screenshots") + 1]) if "--save-screenshots" in sys.argv else None
    tool = sys.argv[sys.argv.index("--recording-tool") + 1] if "--recording-tool" in sys.argv else None
    s = Session(host, work, tool)
    try:
        s.start()

        # Size: a 430 x 760 outer window; without a window manager the X window is its client area.
        x, y, w, h = s.geometry(s.win)
        check((x + w + x, y + h + x) == (430, 760), f"outer size {(x + w + x, y + h + x)} is 430 x 760")

        idle = s.shot("idle")
        check(idle.at(5, h - 5) == WINDOW_BG, f"background {idle.at(5, h - 5)}")
        box = power_box(idle, "idle")
        check(box is not None and box[2:] == (240, 240), f"power button ring {box} is 240 x 240")
        if box is None:
            raise RuntimeError("no power button on screen")
        check_disc(s, "idle", "idle", "idle", box)
        cx, cy = box[0] + 120, box[1] + 120

        # Hover: the lighter disc under the pointer, the normal one back from the row's background.
        s.move(cx, cy)
        check_disc(s, "idle-hover", "idle", "idle_hover", box)
        s.move(22, cy)  # the power row's own margin
        check_disc(s, "idle-after-hover", "idle", "idle", box)

        # The account pill: header row, right end; find its white fill left of the timer pill.
        header = s.shot("header")
        pill_y = 14 + 9 + 20  # header margin + row margin + half the 40-pixel logo row
        pills = [xx for xx in range(w // 2, w) if header.at(xx, pill_y) == PILL_GHOST]
        check(bool(pills), "ghost pills in the header")
        account_x = pills[0] + 20 if pills else w - 160

        # Smooth edges: the ring's outermost pixel blends into the window; a pill's round end
        # blends its outline into the window with no white fringe outside it.
        def between(a, b, c):
            return all(min(x, y) <= z <= max(x, y) for x, y, z in zip(a, b, c)) and c not in (a, b)
        ring_edge = idle.at(box[0], box[1] + 120)
        check(between(WINDOW_BG, RING["idle"], ring_edge), f"ring edge {ring_edge} blended into the window")
        if pills:
            end = [header.at(xx, pill_y) for xx in range(pills[0] - 5, pills[0])]
            check(PILL_GHOST not in end and any(between(WINDOW_BG, PILL_BORDER, p) for p in end),
                  f"pill end {end} anti-aliased, no white fringe")
        s.move(account_x, pill_y)
        hovered = s.shot("pill-hover")
        check(hovered.at(account_x, pill_y - 8) == PILL_GHOST_HOVER,
              f"hovered pill {hovered.at(account_x, pill_y - 8)} == {PILL_GHOST_HOVER}")
        s.move(account_x, 14 + 3)  # the header's margin
        check(s.shot("pill-left").at(account_x, pill_y - 8) == PILL_GHOST, "pill back to its normal look")

        # No account: the power button shows the box and stays idle; the account dialog follows.
        s.click(cx, cy)
        box_win = s.wait_window("^缺少账号$")
        s.shot("missing-account", box_win)
        s.keys("Return")
        check(s.wait_gone("^缺少账号$"), "missing-account box closed")
        check("请先设置账号密码" in s.log(), "log: 请先设置账号密码")

        # Account dialog, opened by the box: spaces around the account are dropped, the password
        # is kept as typed.
        dlg = s.wait_window("^账号设置$")
        s.type("  alice  ")
        s.keys("Tab")
        s.type(" pw 1")
        shot = s.shot("account-dialog", dlg)
        check(shot.at(3, shot.h - 3) == WINDOW_BG and shot.at(shot.w // 2, 3) == WINDOW_BG,
              f"the account dialog has the window's background {shot.at(3, shot.h - 3)}")
        s.keys("Tab", "Return")
        check(s.wait_gone("^账号设置$"), "account dialog closed")
        time.sleep(0.5)
        s.move(22, cy)
        check_disc(s, "idle-after-missing", "idle", "idle", box)
        st = s.settings()
        check(st.get("account") == "alice", f"settings account {st.get('account')!r}")
        raw = (s.appdata / "Norvane" / "settings.json").read_text(encoding="utf-8")
        check(" pw 1" not in raw and "password" in raw and st.get("password"), "password stored protected")

        # Timer dialog: 30 proposed and selected, so typing 15 gives 15; confirmed.
        timer_x = (pills[-1] - 30) if pills else w - 60
        s.click(timer_x, pill_y)
        dlg = s.wait_window("^IP 定时切换$")
        s.shot("timer-dialog", dlg)
        s.type("15")
        s.keys("Tab", "Return")
        check(s.wait_gone("^IP 定时切换$"), "timer dialog closed")
        check(s.wait_log("已设置定时切换：每 15 分钟换一次 IP"), "log: 已设置定时切换：每 15 分钟换一次 IP")
        check(s.settings().get("auto_switch_min") == 15, f"settings auto_switch_min {s.settings().get('auto_switch_min')}")
        s.move(22, cy)
        s.shot("timer-set")

        # With an account set: a right click on the power button does nothing.
        s.move(cx, cy)
        s.xdo("click", "3")
        time.sleep(1.0)
        check("登录账号" not in s.log(), "right click does not connect")
        s.move(22, cy)

        # A refused account: one box, task-modal (a click meanwhile opens no second one), with
        # the server's words alone, no log path.
        def set_account(name):
            s.click(account_x, pill_y)
            s.wait_window("^账号设置$")
            s.keys("End", *["BackSpace"] * 10)
            s.type(name)
            s.keys("Return")
            return s.wait_gone("^账号设置$")
        check(set_account("refused"), "account dialog closed (refused)")
        s.click(cx, cy)
        box_win = s.wait_window("^连接失败$")
        s.shot("refused-box", box_win)
        said = s.texts("连接失败")
        check("账号或密码错误" in said and not any("日志" in t for t in said), f"refusal box says {said}")
        s.click(cx, cy, s.win)
        time.sleep(1.0)
        boxes = s.xdo("search", "--onlyvisible", "--name", "^连接失败$").split()
        check(len(boxes) == 1, f"one box while it shows ({len(boxes)})")
        s.xdo("windowfocus", box_win)
        s.keys("Return")
        check(s.wait_gone("^连接失败$"), "refusal box closed")
        check(set_account("alice"), "account dialog closed (alice again)")

        # City picker: second province row (广东), its first city (广州).
        city_row_y = None
        shot = s.shot("before-city")
        for yy in range(box[1] + 250, h - 140):  # the middle of "刷新", clear of its round end
            if shot.at(w - 18 - 9 - 32, yy) == PILL_GHOST:
                city_row_y = yy + 14
                break
        check(city_row_y is not None, "city row pills found")
        # "刷新": pressed, dragged off and released outside runs nothing; a click fetches again.
        refresh_x, refresh_y = w - 18 - 9 - 32, city_row_y or h - 200
        updates = s.log().count("线路列表已更新")
        s.drag(refresh_x, refresh_y, refresh_x, refresh_y - 60)
        check(s.log().count("线路列表已更新") == updates, "pill released outside runs nothing")
        s.click(refresh_x, refresh_y)
        check(s.wait_log("线路列表已更新", count=updates + 1), "pill click fetches the city list again")
        s.move(22, refresh_y)
        before = s.shot("before-city")
        pick_x = w - 18 - 9 - 64 - 6 - 44
        s.click(pick_x, city_row_y or h - 200)
        dlg = s.wait_window("^线路选择$")
        s.keys("Tab", "Down", "Down")  # province list: 全部, then 广东
        s.keys("Tab", "Down")  # city list: 全部, then 广州
        s.shot("city-dialog", dlg)
        s.keys("Tab", "Return")
        check(s.wait_gone("^线路选择$"), "city picker closed")
        time.sleep(0.5)
        st = s.settings()
        check((st.get("city_code"), st.get("city_name")) == ("gz", "广州"), f"settings city {st.get('city_code')!r}")
        after = s.shot("city-set")
        label_changed = any(before.at(xx, city_row_y) != after.at(xx, city_row_y) for xx in range(80, 200))
        check(label_changed, "city label redrawn with the new city")

        # A session: busy while logging in, then connected with the exit IP in the title. The
        # press on the power button is released off it: the captured release still connects.
        s.drag(cx, cy, 22, cy)
        time.sleep(0.6)
        s.move(22, cy)
        check_disc(s, "connecting", "busy", "busy", box)
        check(s.wait_log("已连接：出口 IP 203.0.113.7"), "log: 已连接：出口 IP 203.0.113.7")
        time.sleep(0.5)
        check_disc(s, "connected", "on", "on", box)
        check(s.title() == "Norvane - 203.0.113.7", f"title {s.title()!r}")
        check(s.wait_log("Ping 223.5.5.5：4/4 通"), "log: ping report")
        # A wake from sleep while connected: the session starts a fresh handshake and says so.
        woke = run("wine", str(s.host.parent / "send_resume.exe"), env=s.env, check_rc=False, timeout=60)
        check(s.wait_log("网络已变化，线路已重新接入"), f"resume broadcast starts a handshake {woke!r}")
        s.move(cx, cy)
        check_disc(s, "connected-hover", "on", "on_hover", box)

        # "换 IP" fails (the fake server has no other line): the status line says so for a while,
        # then shows the line again.
        s.move(22, cy)
        before = [t for t in s.texts() if "203.0.113.7" in t]
        line_shot = s.shot("before-switch")
        switch_ys = [yy for yy in range(box[1] + 240, city_row_y or h - 200) if line_shot.at(w - 60, yy) == PILL_PRIMARY]
        check(bool(switch_ys), "换 IP enabled while connected")
        if switch_ys:
            s.click(w - 60, switch_ys[0] + 10)
            deadline = time.time() + 10
            while time.time() < deadline and "换 IP 失败：暂无可用线路" not in s.texts():
                time.sleep(0.3)
            s.shot("switch-failed")
            check("换 IP 失败：暂无可用线路" in s.texts(), f"the failed switch is shown: {s.texts()}")
            deadline = time.time() + 20
            while time.time() < deadline and not (before and before[0] in s.texts()):
                time.sleep(0.5)
            check(bool(before) and before[0] in s.texts(), f"the line shown again after the failure: {s.texts()}")

        # Disconnect, then close while connected: the session is released before the process ends.
        s.click(cx, cy)
        check(s.wait_log("已断开"), "log: 已断开")
        time.sleep(0.5)
        check(s.title() == "Norvane", f"title after disconnect {s.title()!r}")
        s.move(22, cy)
        check_disc(s, "disconnected", "idle", "idle", box)
        s.click(cx, cy)
        check(s.wait_log("已连接：出口 IP 203.0.113.7", count=2), "connected again")

        # A second console-mode instance while this one runs: exit code 1 at once, no box.
        windows = len(s.xdo("search", "--onlyvisible", "--name", "^Norvane$").split())
        try:
            second = subprocess.run(["wine", str(s.host), "--cli"], env=s.env, timeout=30,
                                    capture_output=True, text=True, errors="replace")
            check(second.returncode == 1, f"second --cli instance exit code {second.returncode}")
            check("客户端已在运行" in second.stderr, f"second --cli instance said {second.stderr.strip()!r}")
        except subprocess.TimeoutExpired:
            check(False, "second --cli instance ended (it waits on a box?)")
        now = len(s.xdo("search", "--onlyvisible", "--name", "^Norvane$").split())
        check(now == windows, f"no box from the second instance ({now} windows named Norvane, {windows} before)")

        def pick_city(city_downs):
            """广东 and its city city_downs rows below 全部 (1: 广州, 2: 深圳)."""
            s.click(pick_x, city_row_y or h - 200)
            s.wait_window("^线路选择$")
            s.keys("Tab", "Home", "Down")
            s.keys("Tab", "Home", *["Down"] * city_downs)
            s.keys("Tab", "Return")
            return s.wait_gone("^线路选择$")

        # A city change while connected, and at once a click on the power button: the button is
        # busy through the old teardown and the new connect, so the click starts nothing. Read
        # from the standard log's lines (the file log repeats the session's messages).
        def std_lines():
            return [l for l in s.log().splitlines() if re.match(r"\d{4}/\d\d/\d\d ", l)]
        before = len(std_lines())
        check(pick_city(2), "city picker closed (深圳)")
        s.click(cx, cy)
        s.move(22, cy)
        check_disc(s, "city-change-gap", "busy", "busy", box)
        check(s.wait_log("已连接：出口 IP 203.0.113.7", count=3), "connected after the city change")
        time.sleep(1.0)  # room for a second connection, should one have started
        since = std_lines()[before:]
        logins = [i for i, l in enumerate(since) if "登录账号" in l]
        releases = [i for i, l in enumerate(since) if "已下线，线路已释放" in l]
        check(len(logins) == 1, f"one connection after the city change ({len(logins)})")
        check(bool(logins) and bool(releases) and releases[0] < logins[0],
              "the new connection began after the old line was released")
        time.sleep(0.5)
        check_disc(s, "city-changed", "on", "on", box)

        # The picker opens on the current city: 确定 at once keeps the line.
        changes = s.log().count("线路城市已更改")
        s.click(pick_x, city_row_y or h - 200)
        dlg = s.wait_window("^线路选择$")
        s.shot("city-reopened", dlg)
        s.keys("Return")
        check(s.wait_gone("^线路选择$"), "city picker closed (no change)")
        time.sleep(1.0)
        check(s.log().count("线路城市已更改") == changes, "确定 on the current city keeps the line")
        check(s.settings().get("city_code") == "sz", f"settings city {s.settings().get('city_code')!r}")

        def edit_password(text):
            s.click(account_x, pill_y)
            s.wait_window("^账号设置$")
            s.keys("Tab", "End", *["BackSpace"] * 12)
            if text:
                s.type(text)
            s.keys("Tab", "Return")
            return s.wait_gone("^账号设置$")

        # The password emptied, then a city change while connected: the reconnect stops at the
        # missing password, and the window shows the block the city change kept (the kill
        # switch is on), not the old line.
        check(edit_password(""), "account dialog closed (password emptied)")
        missing = s.log().count("请先设置账号密码")
        check(pick_city(1), "city picker closed (广州)")
        box_win = s.wait_window("^缺少账号$")
        s.keys("Return")
        s.wait_gone("^缺少账号$")
        s.wait_window("^账号设置$")  # opened after the box; left as it is
        s.keys("Escape")
        check(s.wait_gone("^账号设置$"), "account dialog after the box closed")
        check(s.log().count("请先设置账号密码") == missing + 1, "log: 请先设置账号密码 after the city change")
        s.move(22, cy)
        check_disc(s, "city-change-no-password", "blocked", "blocked", box)
        check(s.block_events()[-1:] == ["keep"], f"the city change kept the block {s.block_events()[-1:]}")
        check(s.title() == "Norvane", f"title after the stopped reconnect {s.title()!r}")

        check(edit_password(" pw 1"), "account dialog closed (password set again)")
        s.click(cx, cy)
        check(s.wait_log("已连接：出口 IP 203.0.113.7", count=4), "connected once more")
        time.sleep(0.5)
        released = s.log().count("已下线，线路已释放")
        disconnects = s.log().count("正在断开")

        # ✖ hides the window to the tray, where the icon shows the line; the session runs on.
        s.keys("alt+F4")
        check(s.wait_gone(MAIN_TITLE), "✖ hid the window")
        time.sleep(0.5)
        s.shot("still-running", "root")
        check(s.app.poll() is None, "the process runs on in the tray")
        check(DOT["on"] in s.tray_colours("tray-connected"), "tray icon: connected")
        check(s.log().count("正在断开") == disconnects, "hiding to the tray kept the session")
        # Explorer made its taskbar anew ("TaskbarCreated"): the icon is there, with the line.
        run("wine", str(s.host.parent / "send_resume.exe"), "--taskbar-created", env=s.env, check_rc=False, timeout=60)
        time.sleep(0.5)
        check(DOT["on"] in s.tray_colours("tray-after-taskbar"), "tray icon there after TaskbarCreated")

        def main_windows():
            """Visible windows named Norvane: the main window, and any box with that caption."""
            return [i for i in s.xdo("search", "--onlyvisible", "--name", "^Norvane").split()]

        # A second start brings the hidden window back, and shows no box.
        try:
            second = subprocess.run(["wine", str(s.host)], env=s.env, timeout=60, capture_output=True)
            check(second.returncode == 0, f"second start exit code {second.returncode}")
        except subprocess.TimeoutExpired:
            check(False, "second start ended (it waits on a box?)")
        time.sleep(1.0)
        check(len(main_windows()) == 1 and s.shown(), f"second start raised the window ({len(main_windows())} shown)")
        if s.shown():
            s.win = s.find_window(MAIN_TITLE)
            check(s.geometry(s.win)[2:] == (w, h), "the raised window is the main window")

        # The tray's left click shows the window as well.
        s.keys("alt+F4")
        s.wait_gone(MAIN_TITLE)
        s.tray_click("1")
        check(s.shown(), "a left click on the tray icon shows the window")

        # 退出 in the tray menu disconnects and ends the process, the icon with it.
        s.keys("alt+F4")
        s.wait_gone(MAIN_TITLE)
        s.tray_click("3")
        s.shot("tray-menu-connected", "root")
        s.keys(*TRAY_QUIT, "Return")
        try:
            s.app.wait(timeout=20)
            check(True, "process ended after 退出 in the tray menu")
        except subprocess.TimeoutExpired:
            check(False, "process ended after 退出 in the tray menu")
        check(s.log().count("已下线，线路已释放") > released, "退出 released the running session")
        check(DOT["on"] not in s.tray_colours("tray-after-quit"), "the tray icon went with the process")

        # A second run of the window, with the settings of the first and the control API on.
        port = free_port()
        path = s.appdata / "Norvane" / "settings.json"
        path.write_text(json.dumps(dict(s.settings(), api_port=port)), encoding="utf-8")
        s.launch()
        connects = s.log().count("已连接：出口 IP 203.0.113.7")

        # The control API of the window: the token or nothing, then its actions show in the window.
        token_file = s.appdata / "Norvane" / "api.token"
        deadline = time.time() + 15
        while time.time() < deadline and api(port, "/status")[0] is None:
            time.sleep(0.3)
        token = token_file.read_text().strip() if token_file.exists() else ""
        check(len(token) == 64, "api.token made at the start of the window")
        code, body = api(port, "/status", token)
        check(code == 200 and body and body.get("state") == "idle" and body.get("held") is False,
              f"GET /status with the token: {code} {body}")
        code, _ = api(port, "/status")
        check(code == 401, f"GET /status without the token: {code}")
        code, _ = api(port, "/status", "0" * 64)
        check(code == 401, f"GET /status with another token: {code}")
        check(s.wait_log("控制接口已在 127.0.0.1:"), "log: the API listens")
        code, body = api(port, "/connect", token, "")
        connects += 1
        check(code == 200 and body and body.get("state") == "connected" and body.get("exit_ip") == "203.0.113.7",
              f"POST /connect answers once connected: {code} {body}")
        check(s.wait_log("已连接：出口 IP 203.0.113.7", count=connects), "the window's log has the API's connect")
        deadline = time.time() + 10
        while time.time() < deadline and s.title() != "Norvane - 203.0.113.7":
            time.sleep(0.3)
        check(s.title() == "Norvane - 203.0.113.7", f"the window shows the API's connect: {s.title()!r}")
        code, body = api(port, "/connect", token, "")
        check(code == 409 and body == {"error": "已经连接"}, f"a second POST /connect: {code} {body}")
        counting = lambda: [x for x in s.texts() if re.fullmatch(r"\d+:\d\d 后换 IP", x)]
        deadline = time.time() + 5
        while time.time() < deadline and not counting():
            time.sleep(0.3)
        check(bool(counting()), f"the time to the next switch is shown: {s.texts()}")
        code, body = api(port, "/hold", token, '{"on": true}')
        check(code == 200 and body and body.get("held") is True and isinstance(body.get("next_switch_seconds"), int),
              f"POST /hold: {code} {body}")
        time.sleep(0.5)
        labels = s.texts()
        check("恢复定时" in labels and any(x.startswith("定时已暂停（剩 ") for x in labels),
              f"the window shows the hold: {labels}")
        gone = s.log().count("已断开")
        code, body = api(port, "/disconnect", token, "")
        check(code == 200 and body and body.get("state") == "idle" and body.get("held") is True,
              f"POST /disconnect answers once idle: {code} {body}")
        check(s.wait_log("已断开", count=gone + 1), "the window's log has the API's disconnect")
        code, body = api(port, "/disconnect", token, "")
        check(code == 409 and body == {"error": "未连接"}, f"POST /disconnect while idle: {code} {body}")
        time.sleep(0.5)

        # The keyboard alone: Tab reaches the pills and the power button (its focus ring shows),
        # Space and Enter press them; each custom widget has a name for screen readers.
        labels = s.texts()
        check("连接，点击开始加速" in labels and "账号" in labels and "定时 15 分钟" in labels,
              f"the widgets' names: {labels}")
        s.move(22, cy)
        s.keys("Tab", "space")  # 账号
        check(s.find_window("^账号设置$") is not None, "Tab, Space: the account dialog")
        s.keys("Escape")
        s.wait_gone("^账号设置$")
        # Back on 账号 after the dialog: the timer, the hold, 设置, the power button.
        s.keys("Tab", "Tab", "Tab", "Tab")
        ring = s.shot("power-focused")
        check(ring.at(box[0] + 120, box[1] + 1) == FOCUS_RING, f"focus ring on the power button {ring.at(box[0] + 120, box[1] + 1)}")
        s.keys("Return")
        connects += 1
        check(s.wait_log("已连接：出口 IP 203.0.113.7", count=connects), "Enter on the power button connects")
        gone = s.log().count("已断开")
        time.sleep(0.5)
        s.keys("space")
        check(s.wait_log("已断开", count=gone + 1), "Space on the power button disconnects")
        time.sleep(0.5)

        # From the tray alone: 连接, then 断开, the icon following the session.
        s.keys("alt+F4")
        check(s.wait_gone(MAIN_TITLE), "✖ hid the window (second run)")
        check(DOT["idle"] in s.tray_colours("tray-idle"), "tray icon: idle")
        s.tray_click("3", *TRAY_CONNECT, "Return")
        time.sleep(0.5)
        check(DOT["busy"] in s.tray_colours("tray-connecting"), "tray icon: connecting")
        connects += 1
        check(s.wait_log("已连接：出口 IP 203.0.113.7", count=connects), "连接 in the tray menu connected")
        time.sleep(0.5)
        check(DOT["on"] in s.tray_colours("tray-on"), "tray icon: connected (second run)")
        gone = s.log().count("已断开")
        s.tray_click("3")
        s.shot("tray-menu", "root")
        s.keys(*TRAY_CONNECT, "Return")  # the first item is 断开 now
        check(s.wait_log("已断开", count=gone + 1), "断开 in the tray menu disconnected")
        time.sleep(0.5)
        check(DOT["idle"] in s.tray_colours("tray-idle-again"), "tray icon: idle again")
        # The menu's hold entry, fourth from the bottom, lifts the hold the API set.
        s.tray_click("3", "Up", "Up", "Up", "Up", "Return")
        code, body = api(port, "/status", token)
        check(code == 200 and body and body.get("held") is False, f"the tray's hold entry lifted the hold: {body}")
        check(s.wait_log("定时切换已恢复"), "log: 定时切换已恢复")
        s.tray_click("1")
        check(s.shown(), "the window back from the tray")
        s.win = s.find_window(MAIN_TITLE) or s.win

        def connect():
            nonlocal connects
            s.click(cx, cy)
            connects += 1
            ok = s.wait_log("已连接：出口 IP 203.0.113.7", count=connects)
            time.sleep(0.5)
            s.move(22, cy)
            return ok

        def settings_dialog(*keys):
            """Opens the settings from the pill at the end of the account row and presses keys."""
            shot = s.shot("before-settings")
            ys = [yy for yy in range(pill_y + 20, box[1]) if shot.at(w - 59, yy) == PILL_GHOST]
            s.click(w - 59, (ys[0] + 14) if ys else pill_y + 60)
            dlg = s.wait_window("^设置$")
            # The window appears before its first check box has the keyboard focus; on a loaded
            # machine a key pressed at once went to no control.
            check(s.wait_focus("设置"), "the settings dialog took the keyboard focus")
            s.keys(*keys)
            return dlg

        def line_down(blocked):
            """The server ends the session; the window shows the block kept, or idle."""
            downs = s.log().count("连接中断")
            check(s.end_session(), "the fake server ended the session")
            check(s.wait_log("连接中断", count=downs + 1), "log: 连接中断")
            time.sleep(1.0)
            s.move(22, cy)
            state = "blocked" if blocked else "idle"
            shot = check_disc(s, f"line-down-{state}", state, state, box)
            if not blocked:  # said for a few seconds, then the idle status
                check("线路已断开，已恢复直连" in s.texts(), f"the line going down is shown: {s.texts()}")
                deadline = time.time() + 20
                while time.time() < deadline and "未连接" not in s.texts():
                    time.sleep(0.5)
            labels = s.texts()
            check((BLOCKED_STATUS in labels) == blocked and ("未连接" in labels) != blocked,
                  f"status after the line went down: {labels}")
            return shot

        # Settings: the kill switch is on by default; the LAN is allowed here, and saved alone.
        before = s.settings()
        dlg = settings_dialog("Tab", "space")
        shot = s.shot("settings-dialog", dlg)
        # The rows of check boxes too, behind their text.
        row_bg = [shot.at(x, y) for y in range(10, 60) for x in (3, shot.w - 30)]
        check(row_bg.count(WINDOW_BG) == len(row_bg), "the settings dialog's rows have the window's background")
        s.keys("Return")
        check(s.wait_gone("^设置$"), "settings dialog closed")
        time.sleep(0.5)
        after = s.settings()
        check((after.get("kill_switch"), after.get("allow_lan")) == (True, True),
              f"settings kill_switch {after.get('kill_switch')!r}, allow_lan {after.get('allow_lan')!r}")
        # The password is protected afresh at each save: it differs as text, so it is only there.
        same = {k: v for k, v in after.items() if k not in ("allow_lan", "password")}
        check(same == {k: v for k, v in before.items() if k not in ("allow_lan", "password")} and after.get("password"),
              "the settings dialog changed nothing else")

        # Start with Windows, connecting at once: a task through schtasks (the recording stand-in
        # here) that runs this program at logon with the highest privileges and "--auto".
        settings_dialog("Tab", "Tab", "Tab", "space", "Tab", "space")
        s.keys("Return")
        check(s.wait_gone("^设置$"), "settings dialog closed (start with Windows)")
        check(s.wait_log("已设置开机启动，启动后自动连接"), "log: 已设置开机启动，启动后自动连接")
        st = s.settings()
        check((st.get("start_with_windows"), st.get("auto_connect")) == (True, True),
              f"settings start_with_windows {st.get('start_with_windows')!r}, auto_connect {st.get('auto_connect')!r}")
        calls = s.schtasks_calls()
        create = calls[-1] if calls else []
        check(create[:5] == ["schtasks", "/Create", "/TN", "Norvane", "/XML"] and create[6:] == ["/F"],
              f"schtasks registers the task: {create}")
        task = s.appdata / "Norvane" / "startup-task.xml"
        xml = task.read_bytes().decode("utf-16") if task.exists() else ""
        check(len(create) > 5 and create[5].lower().endswith("\\norvane\\startup-task.xml"), f"the definition's file {create[5:6]}")

        def element(name):
            m = re.search(f"<{name}>(.*?)</{name}>", xml, re.S)
            return m.group(1).strip() if m else None
        check(element("Command") is not None and element("Command").lower().endswith("\\ui_window_host.exe"),
              f"the task runs this program: {element('Command')!r}")
        check(element("Arguments") == "--auto", f"the task connects at once: {element('Arguments')!r}")
        check(element("RunLevel") == "HighestAvailable" and "<LogonTrigger>" in xml,
              f"at logon, with the highest privileges: {element('RunLevel')!r}")
        # Turned off: the task goes.
        settings_dialog("Tab", "Tab", "Tab", "space")
        s.keys("Return")
        check(s.wait_gone("^设置$"), "settings dialog closed (start with Windows off)")
        check(s.wait_log("已关闭开机启动"), "log: 已关闭开机启动")
        calls = s.schtasks_calls()
        check(calls[-1:] == [["schtasks", "/Delete", "/TN", "Norvane", "/F"]], f"schtasks removes the task: {calls[-1:]}")

        # The line goes down with the kill switch on: the block stays and the window says so;
        # "断开并恢复网络" lifts it.
        check(connect(), "connected (second run)")
        check(s.block_events()[-1:] == ["apply lan=1"], f"the session's block lets the LAN pass {s.block_events()[-1:]}")
        blocked = line_down(True)
        check(s.block_events()[-1:] == ["keep"], f"the block stayed {s.block_events()[-1:]}")
        status_top = box[1] + 240 + 9
        ys = [yy for yy in range(status_top, status_top + 160) if blocked.at(66, yy) == PILL_GHOST]
        check(bool(ys), "断开并恢复网络 shown")
        restore_y = (ys[0] + 14) if ys else status_top + 80
        s.click(66, restore_y)
        time.sleep(0.5)
        check(s.block_events()[-1:] == ["lift"], f"断开并恢复网络 lifted the block {s.block_events()[-1:]}")
        check(s.wait_log("已解除联网阻断，网络已恢复"), "log: 已解除联网阻断，网络已恢复")
        s.move(22, cy)
        check_disc(s, "restored", "idle", "idle", box)
        labels = s.texts()
        check("未连接" in labels and BLOCKED_STATUS not in labels, f"idle after the restore: {labels}")

        # Down again, then "重连" (the power button): the new tunnel takes the block over.
        check(connect(), "connected again (second run)")
        line_down(True)
        s.shot("blocked")
        events = len(s.block_events())
        check(connect(), "重连 from the blocked state connects")
        check(s.block_events()[events:] == ["apply lan=1"], f"no gap in the block: {s.block_events()[events - 1:]}")
        check_disc(s, "reconnected", "on", "on", box)

        # The kill switch off: a session started after that restores the network at once.
        settings_dialog("space")
        s.keys("Return")
        check(s.wait_gone("^设置$"), "settings dialog closed (kill switch off)")
        check(s.settings().get("kill_switch") is False, f"settings kill_switch {s.settings().get('kill_switch')!r}")
        disconnects = s.log().count("已断开")
        s.click(cx, cy)
        check(s.wait_log("已断开", count=disconnects + 1), "disconnected")
        check(s.block_events()[-1:] == ["close"], f"an explicit disconnect restores {s.block_events()[-1:]}")
        check(connect(), "connected with the kill switch off")
        line_down(False)
        check(s.block_events()[-1:] == ["close"], f"the line went down and took the block along {s.block_events()[-1:]}")

        # On again, and ✖ set to quit; quitting while blocked lifts the block.
        settings_dialog("space", "Tab", "Tab", "space")
        s.keys("Return")
        check(s.wait_gone("^设置$"), "settings dialog closed (kill switch on)")
        check(s.settings().get("close_to_tray") is False, f"settings close_to_tray {s.settings().get('close_to_tray')!r}")
        check(connect(), "connected with the kill switch on again")
        line_down(True)
        s.keys("alt+F4")
        try:
            s.app.wait(timeout=20)
            check(True, "process ended after closing while blocked")
        except subprocess.TimeoutExpired:
            check(False, "process ended after closing while blocked")
        check(s.block_events()[-1:] == ["lift"], f"quitting lifted the block {s.block_events()[-1:]}")

        # Log-off: the window answers the end of the user's session only once the line is released.
        s.launch()
        check(connect(), "connected (third run)")
        released = s.log().count("已下线，线路已释放")
        try:
            run("wine", str(s.host.parent / "send_resume.exe"), "--end-session", env=s.env, timeout=60)
            check(True, "the window took the end of the session")
        except RuntimeError as e:
            check(False, f"the window took the end of the session: {e}")
        log = s.log()
        check("Windows 正在注销或关机，断开连接" in log, "log: the end of the session")
        check(log.count("已下线，线路已释放") > released, "the line was released before the end of the session was answered")
        s.keys("alt+F4")
        try:
            s.app.wait(timeout=20)
        except subprocess.TimeoutExpired:
            check(False, "process ended after the end of the session")

        if save:
            save.mkdir(parents=True, exist_ok=True)
            for name in ("idle", "pill-hover", "account-dialog", "city-dialog", "timer-dialog", "connected",
                         "missing-account", "blocked", "settings-dialog"):
                shutil.copy(s.shots / f"{name}.png", save / f"{name}.png")
            # The tray at the screen's top left and its menu, while connected.
            run("convert", str(s.shots / "tray-menu-connected.png"), "-crop", "102x100+0+0", "+repage",
                str(save / "tray-menu.png"))
    finally:
        s.stop()
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
