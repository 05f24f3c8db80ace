#!/usr/bin/env bash
# Smoke runs of hx52k-host with the module against a pseudo-terminal peer
# (tests/posix/host_smoke.cpp checks the start-up and the stop).
#
#   run_host_smoke.sh linux   libhx52k.so + libPLEXOR5.so + hx52k-host (build/posix)
#   run_host_smoke.sh wine    HX52K64.dll + PLEXOR5.dll + hx52k-host.exe (build/windows)
#                             under Wine, COM7 mapped to the terminal
#
# Each runs the runner once per way it stops cleanly: after --duration, and
# on a signal (SIGTERM, SIGINT and SIGHUP on Linux, the SIGHUP run with an INI
# file that starts with a byte-order mark; under Wine SIGINT only, which Wine
# turns into a Ctrl-C event). On Linux it then checks what a user's mistakes
# give: a Device that does not exist, a Speed that is no number and a
# read-only INI file are each said in the log and the file stays as it was;
# a module that does not load leaves an earlier record file as it was.
# Expects build/posix built (the peer program lives there) and, for wine,
# build/windows too. Exits with the peer's status (1 when a check of its own
# fails).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
MODE="${1:-linux}"
PEER="$ROOT/build/posix/tests/posix/hx52k_host_smoke"
[[ -x "$PEER" ]] || { echo "build/posix first: $PEER is missing" >&2; exit 2; }
WORK="$(mktemp -d "${TMPDIR:-/tmp}/hx_host_smoke.XXXXXX")"
WINESERVER=""

cleanup() {
  if [[ -n "$WINESERVER" && -d "${WINEPREFIX:-}" ]]; then
    timeout 60 "$WINESERVER" -w >/dev/null 2>&1 || "$WINESERVER" -k >/dev/null 2>&1 || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

# How each run stops: "duration" by the runner's own --duration, TERM or INT
# by that signal, sent by the peer one second after the start packet (INT
# stands for Ctrl-C). The runner is ready after 500 ms, so the first start
# timer call (2 s) finds the host ready.
run_options() {
  if [[ "$1" == duration ]]; then echo "--ready-after 500 --duration 5000"; else echo "--ready-after 500"; fi
}
stop_options() {
  if [[ "$1" != duration ]]; then echo "--signal-after-start $1"; fi
  if [[ "$1" == HUP ]]; then echo "--byte-order-mark"; fi
}

# One check of this script's own: "ok: what" or "FAIL: what".
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; status=1; fi
}

case "$MODE" in
  linux)
    cp "$ROOT/build/posix/libhx52k.so" "$WORK/"
    status=0
    HOST=("$ROOT/build/posix/tools/host/hx52k-host" --library "$ROOT/build/posix/tools/plexor5/libPLEXOR5.so")
    for stop in duration TERM INT HUP; do
      echo "-- stop: $stop"
      rm -f "$WORK/libhx52k.ini" "$WORK/libhx52k.log" "$WORK/record.txt"
      "$PEER" --ini "$WORK/libhx52k.ini" --log "$WORK/libhx52k.log" --record "$WORK/record.txt" \
        --port 1 --device-key $(stop_options "$stop") -- \
        "${HOST[@]}" --module "$WORK/libhx52k.so" \
        --record "$WORK/record.txt" $(run_options "$stop") || status=$?
      [[ "$status" -eq 0 ]] || break
    done
    if [[ "$status" -eq 0 ]]; then
      echo "-- a Device that does not exist, a Speed that is no number, a read-only INI file"
      rm -f "$WORK/libhx52k.log" "$WORK/libhx52k.ini"
      printf '[Connection]\r\nPort=COM1\r\nDevice=%s\r\nSpeed=abc\r\n' "$WORK/no-such-pty" >"$WORK/libhx52k.ini"
      chmod 0444 "$WORK/libhx52k.ini"
      cp "$WORK/libhx52k.ini" "$WORK/ini.before"
      rc=0
      "${HOST[@]}" --module "$WORK/libhx52k.so" --record "$WORK/record.txt" --duration 3000 \
        2>"$WORK/host.err" || rc=$?
      log() { tr -d '\r' <"$WORK/libhx52k.log" | grep -c -F -- "$1" || true; }
      check "the runner ended cleanly (status $rc)" test "$rc" -eq 0
      check "the log names the missing device and the system's message" \
        test "$(log "Cannot open COM1: error 2 ($WORK/no-such-pty: No such file or directory)")" -eq 1
      check "the log reports Speed=abc once and uses 38400" \
        test "$(log 'Setting Speed="abc": not a number; using 38400')" -eq 1
      check "the log says that the settings could not be saved, and why" \
        test "$(log "Settings not saved to \"$WORK/libhx52k.ini\" (6 of 6 keys): error 5 (Permission denied)")" -eq 1
      check "the read-only INI file is as it was" cmp -s "$WORK/libhx52k.ini" "$WORK/ini.before"

      echo "-- a module that does not load"
      echo "an earlier record" >"$WORK/record.txt"
      rc=0
      "${HOST[@]}" --module "$WORK/no-such-module.so" --record "$WORK/record.txt" --duration 100 \
        2>"$WORK/host.err" || rc=$?
      check "the runner reports the module (status $rc)" test "$rc" -eq 1
      check "the earlier record file is as it was" test "$(cat "$WORK/record.txt")" = "an earlier record"
    fi
    ;;
  wine)
    # shellcheck source=tests/win32/wine_env.sh
    source "$ROOT/tests/win32/wine_env.sh"
    wine_env_find
    export WINESERVER
    export WINEPREFIX="$WORK/prefix"
    export WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    export DISPLAY=
    for f in HX52K64.dll tools/plexor5/PLEXOR5.dll tools/host/hx52k-host.exe; do
      cp "$ROOT/build/windows/$f" "$WORK/"
    done
    echo "== creating the Wine prefix"
    wine_env_boot "$WORK/wineboot.log"
    cd "$WORK"
    status=0
    # Under Wine only SIGINT (Ctrl-C) reaches the runner as a stop request.
    # The wine server is waited for inside the peer's command: it must be gone
    # before the peer closes the far end, or the hang-up of the terminal under
    # it makes it dump its object table. timeout stays in the peer's process
    # group (--foreground), so that the signal reaches the runner.
    for stop in duration INT; do
      echo "-- stop: $stop"
      rm -f "$WORK/HX52K64.ini" "$WORK/HX52K64.log" "$WORK/record.txt"
      "$PEER" --ini "$WORK/HX52K64.ini" --log "$WORK/HX52K64.log" --record "$WORK/record.txt" \
        --port 7 --com-link "$WINEPREFIX/dosdevices/com7" $(stop_options "$stop") -- \
        bash -c 'rc=0; timeout --foreground 170 "$@" || rc=$?; timeout 60 "$WINESERVER" -w || true; exit $rc' \
        run "$WINE" "$WORK/hx52k-host.exe" --module HX52K64.dll --library PLEXOR5.dll \
        --record record.txt $(run_options "$stop") || status=$?
      [[ "$status" -eq 0 ]] || break
    done
    ;;
  *)
    echo "usage: $0 linux|wine" >&2
    exit 2
    ;;
esac
if [[ "$status" -ne 0 ]]; then
  echo "== record:"; cat "$WORK/record.txt" 2>/dev/null || true
  echo "== log:"; cat "$WORK"/*.log 2>/dev/null || true
fi
echo "== host smoke ($MODE) exit status $status"
exit "$status"
