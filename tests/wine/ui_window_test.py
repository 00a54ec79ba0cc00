#!/usr/bin/env python3
"""The main window under Wine and Xvfb, driven with the pointer and the keyboard.

Usage: ui_window_test.py HOST_EXE WORK_DIR [--save-screenshots DIR]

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
its history in a folder of WORK_DIR).
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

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
PILL_GHOST, PILL_GHOST_HOVER = (255, 255, 255), (242, 247, 255)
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
    def __init__(self, host, work):
        self.host = Path(host).resolve()
        self.work = Path(work).resolve()
        self.work.mkdir(parents=True, exist_ok=True)
        self.shots = self.work / "shots"
        shutil.rmtree(self.shots, ignore_errors=True)
        self.shots.mkdir()
        self.display = self.free_display()
        # Where the fake control server takes its orders and the fake block keeps its history.
        self.server = self.work / "fake-server"
        shutil.rmtree(self.server, ignore_errors=True)
        self.server.mkdir()
        self.env = dict(os.environ, WINEPREFIX=str(self.work / "prefix"), WINEDEBUG="-all",
                        DISPLAY=f":{self.display}", NORVANE_UI_TEST_LOGIN_MS="2500",
                        NORVANE_UI_TEST_LOGOUT_MS="1500",
                        NORVANE_UI_TEST_DIR="Z:" + str(self.server).replace("/", "\\"))
        self.appdata = None  # Wine sets APPDATA from the prefix's profile: known after start
        self.env.pop("WAYLAND_DISPLAY", None)
        self.xvfb = None
        self.app = None
        self.win = None

    @staticmethod
    def free_display():
        for n in range(90, 200):
            if not Path(f"/tmp/.X{n}-lock").exists() and not Path(f"/tmp/.X11-unix/X{n}").exists():
                return n
        raise RuntimeError("no free X display")

    def start(self):
        self.xvfb = subprocess.Popen(["Xvfb", f":{self.display}", "-screen", "0", "1024x900x24", "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(50):
            if Path(f"/tmp/.X11-unix/X{self.display}").exists():
                break
            time.sleep(0.1)
        run("sh", str(WINE_PREFIX_SH), "start", self.env["WINEPREFIX"], env=self.env, timeout=180)
        # The window asks for "Microsoft YaHei", the standard controls for "MS Shell Dlg 2", the
        # message box for the system's face: all become the CJK font installed here.
        for face in ("Microsoft YaHei", "MS Shell Dlg 2", "MS Shell Dlg", "Tahoma"):
            run("wine", "reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", face, "/t", "REG_SZ", "/d",
                "WenQuanYi Micro Hei", "/f", env=self.env, timeout=120)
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

    def texts(self):
        """What the window's visible labels say."""
        out = run("wine", str(self.host.parent / "window_texts.exe"), env=self.env, check_rc=False)
        return [line.strip() for line in out.splitlines()]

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


def power_box(shot, state):
    return shot.bbox(RING[state])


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
    s = Session(host, work)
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
        s.move(account_x, pill_y)
        hovered = s.shot("pill-hover")
        check(hovered.at(account_x, pill_y - 8) == PILL_GHOST_HOVER,
              f"hovered pill {hovered.at(account_x, pill_y - 8)} == {PILL_GHOST_HOVER}")
        s.move(account_x, 14 + 3)  # the header's margin
        check(s.shot("pill-left").at(account_x, pill_y - 8) == PILL_GHOST, "pill back to its normal look")

        # No account: the power button shows the box and stays idle.
        s.click(cx, cy)
        box_win = s.wait_window("^缺少账号$")
        s.shot("missing-account", box_win)
        s.keys("Return")
        check(s.wait_gone("^缺少账号$"), "missing-account box closed")
        check("请先设置账号密码" in s.log(), "log: 请先设置账号密码")
        s.move(22, cy)
        check_disc(s, "idle-after-missing", "idle", "idle", box)

        # Account dialog: spaces around the account are dropped, the password is kept as typed.
        s.click(account_x, pill_y)
        dlg = s.wait_window("^账号设置$")
        s.type("  alice  ")
        s.keys("Tab")
        s.type(" pw 1")
        s.shot("account-dialog", dlg)
        s.keys("Tab", "Return")
        check(s.wait_gone("^账号设置$"), "account dialog closed")
        time.sleep(0.5)
        st = s.settings()
        check(st.get("account") == "alice", f"settings account {st.get('account')!r}")
        raw = (s.appdata / "Norvane" / "settings.json").read_text(encoding="utf-8")
        check(" pw 1" not in raw and "password" in raw and st.get("password"), "password stored protected")

        # Timer dialog: 30 proposed; 15 confirmed.
        timer_x = (pills[-1] - 30) if pills else w - 60
        s.click(timer_x, pill_y)
        dlg = s.wait_window("^IP 定时切换$")
        s.shot("timer-dialog", dlg)
        s.keys("End", "BackSpace", "BackSpace")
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

        # City picker: second province row (广东), its first city (广州).
        city_row_y = None
        shot = s.shot("before-city")
        for yy in range(box[1] + 250, h - 140):
            if shot.at(w - 30, yy) == PILL_GHOST:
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
        check(s.log().count("请先设置账号密码") == missing + 1, "log: 请先设置账号密码 after the city change")
        s.move(22, cy)
        check_disc(s, "city-change-no-password", "blocked", "blocked", box)
        check(s.block_events()[-1:] == ["keep"], f"the city change kept the block {s.block_events()[-1:]}")
        check(s.title() == "Norvane", f"title after the stopped reconnect {s.title()!r}")

        check(edit_password(" pw 1"), "account dialog closed (password set again)")
        s.click(cx, cy)
        check(s.wait_log("已连接：出口 IP 203.0.113.7", count=4), "connected once more")
        released = s.log().count("已下线，线路已释放")
        s.keys("alt+F4")
        try:
            s.app.wait(timeout=20)
            check(True, "process ended after closing")
        except subprocess.TimeoutExpired:
            check(False, "process ended after closing")
        check(s.log().count("已下线，线路已释放") > released, "closing released the running session")

        # A second run of the window, with the settings of the first.
        s.launch()
        connects = s.log().count("已连接：出口 IP 203.0.113.7")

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
            time.sleep(0.8)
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
            labels = s.texts()
            check((BLOCKED_STATUS in labels) == blocked and ("未连接" in labels) != blocked,
                  f"status after the line went down: {labels}")
            return shot

        # Settings: the kill switch is on by default; the LAN is allowed here, and saved alone.
        before = s.settings()
        dlg = settings_dialog("Tab", "space")
        s.shot("settings-dialog", dlg)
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

        # On again; quitting while blocked lifts the block.
        settings_dialog("space")
        s.keys("Return")
        check(s.wait_gone("^设置$"), "settings dialog closed (kill switch on)")
        check(connect(), "connected with the kill switch on again")
        line_down(True)
        s.keys("alt+F4")
        try:
            s.app.wait(timeout=20)
            check(True, "process ended after closing while blocked")
        except subprocess.TimeoutExpired:
            check(False, "process ended after closing while blocked")
        check(s.block_events()[-1:] == ["lift"], f"quitting lifted the block {s.block_events()[-1:]}")

        if save:
            save.mkdir(parents=True, exist_ok=True)
            for name in ("idle", "pill-hover", "account-dialog", "city-dialog", "timer-dialog", "connected",
                         "missing-account", "blocked", "settings-dialog"):
                shutil.copy(s.shots / f"{name}.png", save / f"{name}.png")
    finally:
        s.stop()
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
