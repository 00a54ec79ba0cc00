#!/bin/sh
# Runs a Windows program under Wine for ctest and passes its output on when it ends.
#
# usage: wine_run.sh PROGRAM.exe [ARGS...]
#
# Wine starts helpers beside a program (a headless conhost.exe for a console program or its
# children) that take over the program's standard streams and may outlive it. Left behind
# holding ctest's pipe, one keeps the pipe open after the program has ended, and ctest waits for
# it for ever. So the program writes to a file; the prefix's server ends the helpers later.
set -u
out=$(mktemp "${TMPDIR:-/tmp}/wine_run.XXXXXX") || exit 1
trap 'rm -f "$out"' EXIT
wine "$@" </dev/null >"$out" 2>&1
status=$?
cat "$out"
exit "$status"
