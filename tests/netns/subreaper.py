#!/usr/bin/env python3
"""Runs a command as a child subreaper: processes that detach from it (daemons) are
reparented here instead of to init, reaped when they exit, and killed if still running when
the command has ended. Exits with the command's status (1 if something had to be killed).

Usage: subreaper.py COMMAND [ARGS...]
"""
import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36


def children():
    me = os.getpid()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == me:
            found.append(int(entry))
    return found


def main():
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("subreaper: prctl failed")
    command = os.fork()
    if command == 0:
        os.execvp(sys.argv[1], sys.argv[1:])
    status = 1
    while True:
        pid, st = os.wait()
        if pid == command:
            status = os.waitstatus_to_exitcode(st)
            break
    # Whatever the command left behind gets a moment to end, then is stopped.
    deadline = time.monotonic() + 5
    while children():
        if time.monotonic() > deadline:
            for pid in children():
                print(f"subreaper: killing leftover process {pid}", file=sys.stderr)
                os.kill(pid, signal.SIGKILL)
            deadline = float("inf")
            status = status or 1  # a process left running is a fault of the command
        try:
            while os.waitpid(-1, os.WNOHANG)[0]:
                pass
        except ChildProcessError:
            break
        time.sleep(0.05)
    sys.exit(status)


if __name__ == "__main__":
    main()
