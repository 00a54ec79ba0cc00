#!/usr/bin/env python3
"""The main window at 144 DPI (150 %) on a screen lower than the window, and the keyboard in
its dialogs, under Wine and Xvfb.

Usage: ui_window_dpi_test.py HOST_EXE WORK_DIR [--save-screenshots DIR]

The screen is 1920 x 1080: at 150 % the window's 430 x 760 would be 645 x 1140, taller than
the screen, and it cannot be resized. Checks: the window is cut to the screen's height at full
width, the power button keeps its 360 x 360 pixels and its disc is drawn at its shown size
(252 pixels: the gradient row by row, as a stretched 168-pixel disc would not give it);
Enter confirms and Esc cancels in the timer and account dialogs; the city search box holds no
text, so typing filters at once and Enter picks the first match. The screenshot is
docs/screenshots/window-144dpi.png.
"""

import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from ui_window_test import PILL_GHOST, RING, Session, check, disc_row_colour, failures, power_box, run  # noqa: E402

SCREEN = (1920, 1080)  # 1080p
DPI = 144


def scaled(dip):
    return dip * DPI // 96


class HighDpiSession(Session):
    def start(self):
        self.start_display(f"{SCREEN[0]}x{SCREEN[1]}")
        for face in ("Microsoft YaHei", "MS Shell Dlg 2", "MS Shell Dlg", "Tahoma"):
            run("wine", "reg", "add", r"HKCU\Software\Wine\Fonts\Replacements", "/v", face, "/t", "REG_SZ", "/d",
                "WenQuanYi Micro Hei", "/f", env=self.env, timeout=120)
        run("wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD", "/d",
            str(DPI), "/f", env=self.env)
        run("wineserver", "-k", env=self.env, check_rc=False)  # the DPI is read at start
        run("wineserver", "-w", env=self.env, check_rc=False)
        profiles = [p for p in (self.work / "prefix" / "drive_c" / "users").glob("*/AppData/Roaming")
                    if p.parts[-3] != "Public"]
        self.appdata = profiles[0]
        shutil.rmtree(self.appdata / "Norvane", ignore_errors=True)
        self.app = subprocess.Popen(["wine", str(self.host)], env=self.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        self.win = self.wait_window("^Norvane$")


def main():
    host, work = sys.argv[1], sys.argv[2]
    save = Path(sys.argv[sys.argv.index("--save-screenshots") + 1]) if "--save-screenshots" in sys.argv else None
    s = HighDpiSession(host, work)
    try:
        s.start()
        x, y, w, h = s.geometry(s.win)
        outer = (x + w + x, y + h + x)  # no window manager: the X window is the client area
        check(outer == (scaled(430), SCREEN[1]), f"outer size {outer} is {scaled(430)} x {SCREEN[1]}: cut to the screen")
        check(y + h <= SCREEN[1] and x + w <= SCREEN[0], f"client area {(x, y, w, h)} on the screen")

        idle = s.shot("idle-144dpi")
        box = power_box(idle, "idle")
        check(box is not None and box[2:] == (scaled(240), scaled(240)), f"power button ring {box} is 360 x 360")
        if box is None:
            raise RuntimeError("no power button on screen")
        n = 2 * int(scaled(240) // 2 * 0.7)  # 252
        x0, y0 = box[0] + scaled(240) // 2 - n // 2, box[1] + scaled(240) // 2 - n // 2
        rows = [10, 25, 40, 55]  # above the main text
        got = [idle.at(x0 + n // 2, y0 + r) for r in rows]
        want = [disc_row_colour("idle", r, n) for r in rows]
        check(got == want, f"disc drawn at {n} pixels: rows {got} == {want}")
        # The edge at the middle row: one blended pixel, then the disc's full colour. A disc
        # stretched from 168 pixels repeats its blended edge pixel (a stair step).
        edge, next_in = idle.at(x0, y0 + n // 2), idle.at(x0 + 1, y0 + n // 2)
        inside = disc_row_colour("idle", n // 2, n)
        check(all(min(a, b) < c < max(a, b) for a, b, c in zip(RING["idle"], inside, edge) if a != b),
              f"disc edge {edge} between ring {RING['idle']} and disc {inside}")
        check(next_in == inside, f"one pixel in, the disc's own colour {next_in} == {inside}")
        # The log view (white) takes what is left, down to the bottom margin.
        log_bottom = idle.at(w // 2, h - scaled(12) - 4)
        check(log_bottom == (255, 255, 255), f"the log view reaches the bottom of the window {log_bottom}")

        # The header pills, as the main test finds them.
        pill_y = scaled(14 + 9 + 20)
        pills = [xx for xx in range(w // 2, w) if idle.at(xx, pill_y) == PILL_GHOST]
        check(bool(pills), "ghost pills in the header")
        account_x = pills[0] + scaled(20) if pills else w - scaled(160)
        timer_x = pills[-1] - scaled(30) if pills else w - scaled(60)

        # Timer dialog: Enter in the field confirms.
        s.click(timer_x, pill_y)
        s.wait_window("^IP 定时切换$")
        s.keys("End", "BackSpace", "BackSpace")
        s.type("25")
        s.keys("Return")
        check(s.wait_gone("^IP 定时切换$"), "Enter closed the timer dialog")
        check(s.wait_log("已设置定时切换：每 25 分钟换一次 IP"), "Enter confirmed 25 minutes")

        # Account dialog: Esc cancels, Enter saves.
        s.click(account_x, pill_y)
        s.wait_window("^账号设置$")
        s.type("bob")
        s.keys("Escape")
        check(s.wait_gone("^账号设置$"), "Esc closed the account dialog")
        time.sleep(0.5)
        check(s.settings().get("account", "") == "", f"Esc saved nothing: {s.settings().get('account')!r}")
        s.click(account_x, pill_y)
        s.wait_window("^账号设置$")
        s.type("carol")
        s.keys("Return")
        check(s.wait_gone("^账号设置$"), "Enter closed the account dialog")
        time.sleep(0.5)
        check(s.settings().get("account") == "carol", f"Enter saved the account {s.settings().get('account')!r}")

        # City picker: the search box starts empty (the hint is a cue), so what is typed is the
        # search; Enter takes the first match.
        s.move(scaled(22), box[1] + scaled(120))
        before = s.shot("before-city-144dpi")
        city_row_y = None
        for yy in range(box[1] + scaled(250), h - scaled(140)):
            if before.at(w - scaled(30), yy) == PILL_GHOST:
                city_row_y = yy + scaled(14)
                break
        check(city_row_y is not None, "city row pills found")
        pick_x = w - scaled(18 + 9 + 64 + 6 + 44)
        s.click(pick_x, city_row_y or h - scaled(200))
        dlg = s.wait_window("^线路选择$")
        s.shot("city-dialog-144dpi", dlg)
        s.type("广州")
        time.sleep(0.5)
        s.keys("Return")
        check(s.wait_gone("^线路选择$"), "Enter closed the city picker")
        time.sleep(0.5)
        st = s.settings()
        check((st.get("city_code"), st.get("city_name")) == ("gz", "广州"),
              f"typing 广州 and Enter chose it: {st.get('city_code')!r} {st.get('city_name')!r}")

        if save:
            save.mkdir(parents=True, exist_ok=True)
            shutil.copy(s.shots / "idle-144dpi.png", save / "window-144dpi.png")
    finally:
        s.stop()
    if failures:
        print(f"{len(failures)} check(s) failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
