#!/bin/sh
# Runs the host command test program under Wine with the recording stand-in installed as
# netsh.exe and route.exe in the prefix's system folder.
#
# The system folder, not a folder on PATH: CreateProcess looks in the application's folder,
# the current folder and the system folders before PATH, so Wine's own netsh and route would
# win over anything on PATH. A copy in the test program's folder would also come first, but
# the build tree's folder is shared with other programs; the prefix is this test's own.
# Wine has a netsh of its own that it prefers to a file in the system folder, so the prefix
# is told to load the native (our) program for both names.
#
# usage: host_commands_test.sh TEST_EXE RECORDING_TOOL_EXE PREFIX_DIR
set -eu
test_exe=$1
tool=$2
export WINEPREFIX=$3
export WINEDEBUG=-all

prefix_sh=$(dirname "$0")/wine_prefix.sh
sh "$prefix_sh" start "$WINEPREFIX"
trap 'sh "$prefix_sh" stop "$WINEPREFIX"' EXIT
system32=$WINEPREFIX/drive_c/windows/system32
for tool_name in netsh route; do
  cp "$tool" "$system32/$tool_name.exe"
  wine reg add 'HKCU\Software\Wine\DllOverrides' /v "$tool_name.exe" /d native /f >/dev/null
done

wine "$test_exe"
