#!/usr/bin/env python3
"""Runs lab_tools_test.exe under Wine inside a network namespace of its own.

Usage: lab_tools_test.py TEST_EXE PREFIX_DIR

Root only (skips with status 77 otherwise). The namespace has eth0 198.51.100.10/24 (one end
of a veth pair whose other end stays inside, so nothing leaves) with a default route through
198.51.100.1, which nothing answers, and a resolver file of its own. The namespace and its
files are removed on every way out.
"""

import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import lab_wine  # noqa: E402

RESOLVER = "nameserver 192.0.2.53\n"


def ip(*args):
    subprocess.run(["ip", *args], check=True)


def main():
    if os.geteuid() != 0:
        print("SKIP: the stand-ins' test needs root (network namespaces, TUN)")
        return 77
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped by SIGTERM"))
    test_exe, prefix = sys.argv[1], Path(sys.argv[2]).resolve()
    ns = f"nvlt{os.getpid()}"
    netns_files = Path("/etc/netns") / ns
    lab_wine.ensure_prefix(prefix)
    try:
        ip("netns", "add", ns)
        ip("-n", ns, "link", "set", "lo", "up")
        ip("-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", "peer0")
        ip("-n", ns, "addr", "add", "198.51.100.10/24", "dev", "eth0")
        ip("-n", ns, "link", "set", "eth0", "up")
        ip("-n", ns, "link", "set", "peer0", "up")
        ip("-n", ns, "route", "add", "default", "via", "198.51.100.1")
        netns_files.mkdir(parents=True)
        (netns_files / "resolv.conf").write_text(RESOLVER)
        r = subprocess.run(["ip", "netns", "exec", ns, "wine", str(Path(test_exe).resolve())],
                           env=lab_wine.wine_env(prefix), stdin=subprocess.DEVNULL, timeout=150)
        return r.returncode
    finally:
        lab_wine.stop_server(prefix)
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(netns_files, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
