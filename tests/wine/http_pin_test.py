#!/usr/bin/env python3
"""WinHTTP with a host name pinned to an address, under Wine, against the lab's center.

Usage: http_pin_test.py HTTP_PIN_EXE PREFIX_DIR

Root only (it brings the lab up; skips with status 77 otherwise), and nothing else may use the
lab meanwhile. In the client namespace the center's name is made to resolve to an address where
nothing answers, so only the pin reaches the center; the lab CA is trusted there like a system
root. Checks: pinned to the center's address, the center's name gets an HTTP reply over TLS;
unpinned it does not; a name the center's certificate is not for, pinned to the same address,
is refused with the certificate phrase.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import lab_wine  # noqa: E402
from lab_wine import inns  # noqa: E402

N = lab_wine.lab_names()
CLIENT_NS, CENTER_IP, CENTER = N["LAB_NS_CLIENT"], N["LAB_CENTER_IP"], N["LAB_CENTER_NAME"]
NOWHERE = "198.51.100.99"  # on the lab's LAN, and nobody's
check = lab_wine.Checks()


def main():
    if os.geteuid() != 0:
        print("SKIP: the lab test needs root (network namespaces)")
        return 77
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    exe, prefix = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    lab_state = Path(tempfile.mkdtemp()) / "lab"
    env = dict(os.environ, NORVANE_LAB_STATE=str(lab_state))
    wenv = lab_wine.wine_env(prefix)
    lab_wine.ensure_prefix(prefix)
    hosts = Path("/etc/netns") / CLIENT_NS / "hosts"

    def get(name, address, url):
        return subprocess.run(inns(CLIENT_NS, "wine", str(exe), name, address, url), env=wenv,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60).stdout.strip()

    try:
        subprocess.run([str(lab_wine.LAB / "up")], env=env, check=True, capture_output=True, timeout=120)
        lines = [l for l in hosts.read_text().splitlines() if CENTER not in l]
        hosts.write_text("\n".join(lines + [f"{NOWHERE} {CENTER}"]) + "\n")

        url = f"https://{CENTER}/"
        got = get(CENTER, CENTER_IP, url)
        check(got.startswith("status "), f"pinned: the center answers over TLS ({got!r})")
        got = get("unpinned.example", CENTER_IP, url)
        check(got.startswith("error: "), f"unpinned: the name's own address does not answer ({got!r})")
        got = get("other.example", CENTER_IP, "https://other.example/")
        check("certificate not accepted: certificate is not valid for this host name" in got,
              f"a certificate for another name is refused ({got!r})")
    except Exception as e:  # a step that cannot go on: report it, clean up, fail
        check(False, f"stopped: {e}")
    finally:
        subprocess.run(inns(CLIENT_NS, "wineserver", "-k"), env=wenv, capture_output=True)
        lab_wine.stop_server(prefix)
        subprocess.run([str(lab_wine.LAB / "down")], env=env, capture_output=True)
        shutil.rmtree(lab_state.parent, ignore_errors=True)
    return check.status()


if __name__ == "__main__":
    sys.exit(main())
