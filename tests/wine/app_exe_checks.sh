#!/bin/sh
# The built executable's command line and start-up, run as a user would run it.
#   app_exe_checks.sh EXE [RUNNER...]     e.g. RUNNER=wine for the Windows build
# Checks: -h lists the eight options and exits 0; a malformed line prints its error and the
# listing and exits 2. Natively also: without administrator rights the relaunch fails and the
# process ends with 1 before touching the data directory.
set -u
exe=$1
shift
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# run NAME ARGS...: runs the program, leaving $work/NAME.err and $work/NAME.rc.
run() {
  name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null
  echo $? >"$work/$name.rc"
}

expect_rc() {
  got=$(cat "$work/$1.rc")
  [ "$got" = "$2" ] || fail "$1: exit code $got, want $2; stderr:
$(cat "$work/$1.err")"
}

expect_err() {
  grep -qF -- "$2" "$work/$1.err" || fail "$1: standard error lacks '$2':
$(cat "$work/$1.err")"
}

expect_listing() {
  expect_err "$1" "Usage of "
  for entry in \
    "  -account string|VPN 账号" \
    "  -auto|启动后自动连接（GUI 模式）" \
    "  -city string|城市代码（行政区代码），空=按账号范围" \
    "  -cli|无界面模式：连接后在前台运行，Ctrl+C 断开" \
    "  -no-global|不接管全局路由（只建隧道，不改默认路由）" \
    "  -password string|VPN 密码" \
    "  -run-seconds int|CLI 模式运行 N 秒后自动断开退出（0=一直运行）" \
    "  -switch-min int|每 N 分钟自动换 IP，0=关闭"; do
    head=${entry%%|*}
    help=${entry#*|}
    grep -qxF -- "$head" "$work/$1.err" || fail "$1: no line '$head'"
    grep -qxF -- "$(printf '    \t%s' "$help")" "$work/$1.err" || fail "$1: no help line '$help'"
  done
}

run help "$@" "$exe" -h
expect_rc help 0
expect_listing help

# The mark an elevated copy is started with is not an option.
run marked "$@" "$exe" --elevated-copy -h
expect_rc marked 0
expect_listing marked

run bad_option "$@" "$exe" -nope
expect_rc bad_option 2
[ "$(head -n 1 "$work/bad_option.err")" = "flag provided but not defined: -nope" ] ||
  fail "bad_option: first line is '$(head -n 1 "$work/bad_option.err")'"
expect_listing bad_option

run bad_value "$@" "$exe" -cli -switch-min=x
expect_rc bad_value 2
expect_err bad_value 'invalid value "x" for flag -switch-min: parse error'

# A non-ASCII argument arrives intact (on Windows through the UTF-16 command line).
run non_ascii "$@" "$exe" -cli=是
expect_rc non_ascii 2
expect_err non_ascii 'invalid boolean value "是" for -cli: parse error'

if [ $# -eq 0 ]; then
  # Not elevated: as root, drop to an unprivileged user (no capabilities either).
  # A data folder the unprivileged user could write, so a wrong write would show.
  appdata="$work/unprivileged"
  chmod 0755 "$work"
  mkdir -m 0777 "$appdata"
  if [ "$(id -u)" = 0 ]; then
    run unprivileged env APPDATA="$appdata" setpriv --reuid=65534 --regid=65534 --clear-groups \
      "$exe" -cli -account a
  else
    run unprivileged env APPDATA="$appdata" "$exe" -cli -account a
  fi
  expect_rc unprivileged 1
  expect_err unprivileged "需要管理员权限运行：提权失败"
  [ -z "$(ls -A "$appdata")" ] || fail "unprivileged: the data directory was touched: $(ls -A "$appdata")"
fi

[ "$failures" = 0 ] && echo "all checks passed"
[ "$failures" = 0 ]
