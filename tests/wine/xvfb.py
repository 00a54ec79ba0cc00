"""An X server for a window test, on a display number it picks itself.

Xvfb's -displayfd makes the server take the first display nobody holds and write its number
back, so tests that start side by side (one run's window tests, or two runs at once) never
end up on one display, as picking a number that looked free and starting the server on it
could.
"""

import os
import select
import subprocess


def start_xvfb(screen, wrap=lambda *args: list(args)):
    """Starts Xvfb with one screen of `screen` ("WIDTHxHEIGHT"), its command passed through
    wrap (to run it in a namespace); returns the process and its display number."""
    read, write = os.pipe()
    try:
        process = subprocess.Popen(wrap("Xvfb", "-displayfd", str(write), "-screen", "0", f"{screen}x24",
                                        "-nolisten", "tcp"),
                                   pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        os.close(write)
    try:
        answer = b""
        while not answer.endswith(b"\n"):
            ready, _, _ = select.select([read], [], [], 15)
            chunk = os.read(read, 16) if ready else b""
            if not chunk:
                break
            answer += chunk
    finally:
        os.close(read)
    if not answer.strip().isdigit():
        process.kill()
        process.wait()
        raise RuntimeError("Xvfb did not start")
    return process, int(answer)
