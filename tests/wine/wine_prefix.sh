#!/bin/sh
# Starts or stops the Wine server of a prefix, making the prefix when it is missing.
#
# usage: wine_prefix.sh start|stop PREFIX_DIR
#
# start: ends whatever an earlier run left of the prefix's server, makes or updates the prefix
# and waits until its set-up is over (wineboot returns while its set-up programs still write the
# system folder), then starts a persistent server and wineboot again, all with standard streams
# detached. The first program of a server starts Wine's own long-lived processes (services.exe,
# explorer.exe /desktop, ...) and they inherit its standard streams: started by a test, they
# would keep the test's output pipe open after it ended, and ctest would wait for it for ever.
# Started here they hold /dev/null, and the persistent server keeps them for every later program.
# stop: ends the server and every process of the prefix.
set -eu
[ $# -eq 2 ] || {
  echo "usage: $0 start|stop PREFIX_DIR" >&2
  exit 2
}
# Wine takes only an absolute prefix path; a relative one would leave the server running.
case $2 in
  /*) WINEPREFIX=$2 ;;
  *) WINEPREFIX=$(pwd)/$2 ;;
esac
export WINEPREFIX
export WINEDEBUG=-all

case $1 in
  start)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    mkdir -p "$WINEPREFIX"  # the server needs the folder before it can start
    boot() {
      wineboot -i </dev/null >/dev/null 2>&1 || {
        echo "wine_prefix: wineboot failed for $WINEPREFIX" >&2
        wineserver -k </dev/null >/dev/null 2>&1 || true
        exit 1
      }
    }
    boot
    wineserver -w </dev/null >/dev/null 2>&1
    wineserver -p </dev/null >/dev/null 2>&1
    boot
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX_DIR" >&2
    exit 2
    ;;
esac
