#!/usr/bin/env bash
# The demo, in one command: the real module driving the virtual panel, drawn
# live in this terminal.
#
#   scripts/demo.sh               HX52K64.dll under Wine, in hx52k-host.exe with
#                                 the stand-in PLEXOR5.dll, COM7 = the panel
#   scripts/demo.sh --linux       the same with the Linux build (libhx52k.so)
#   scripts/demo.sh --seconds N   run N seconds instead of 30
#
# On a fresh Debian 12 machine it first installs what is missing
# (scripts/setup.sh) and builds what the demo needs. The host plays
# tools/host/demo-scenario.txt (repeated for runs longer than 30 s); the
# panel switches its power on, presses the simulator button that asks for
# the display refresh, and turns a knob every second. Keys of the panel work
# while it runs (p: power switch, 1-6: fail switches, ...; q: quit).
# Ctrl-C or q ends the demo early: as at the end of the time, the module is
# stopped first (the panel shows the reset sequence), then the panel.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MODE=wine
SECS=30
usage() {
  sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}
while [[ $# -gt 0 ]]; do
  case "$1" in
    --linux) MODE=linux ;;
    --wine) MODE=wine ;;
    --seconds)
      [[ $# -ge 2 && "$2" =~ ^[0-9]+$ && "$2" -ge 5 && "$2" -le 86400 ]] ||
        { echo "demo.sh: --seconds wants a whole number from 5 to 86400" >&2; exit 2; }
      SECS=$2
      shift
      ;;
    -h | --help) usage; exit 0 ;;
    *) echo "demo.sh: unknown option '$1' (see --help)" >&2; exit 2 ;;
  esac
  shift
done

cd "$ROOT"
echo "== checking the packages (scripts/setup.sh)"
scripts/setup.sh
echo "== building"
if [[ "$MODE" == wine ]]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows
  cmake --preset native >/dev/null
  cmake --build --preset native --target hx52k-panel
  PANEL="$ROOT/build/native/tools/panel/hx52k-panel"
else
  cmake --preset posix >/dev/null
  cmake --build --preset posix --target hx52k hx52k-host PLEXOR5 hx52k-panel
  PANEL="$ROOT/build/posix/tools/panel/hx52k-panel"
fi

DEMO="$ROOT/build/demo/$MODE"
mkdir -p "$DEMO"
WINE=""
WINESERVER=""
PANEL_PID=""
HOST_PID=""
STTY_SAVED=""
[[ -t 0 ]] && STTY_SAVED="$(stty -g 2>/dev/null || true)"

cleanup() {
  trap - EXIT INT TERM
  # The module first (it sends the panel's reset sequence while the panel
  # still listens), then Wine's server (it holds the port: it must be gone
  # before the pseudo-terminal closes), then the panel.
  # SIGINT: under Wine it reaches hx52k-host.exe as Ctrl-C (a SIGTERM would
  # end the process without stopping the module).
  if [[ -n "$HOST_PID" ]] && kill -0 "$HOST_PID" 2>/dev/null; then
    kill -INT "$HOST_PID" 2>/dev/null || true
    for _ in $(seq 150); do kill -0 "$HOST_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$HOST_PID" 2>/dev/null || true
  fi
  if [[ -n "$HOST_PID" ]]; then wait "$HOST_PID" 2>/dev/null || true; fi
  if [[ -n "$WINESERVER" ]]; then
    timeout 30 "$WINESERVER" -w 2>/dev/null || "$WINESERVER" -k 2>/dev/null || true
  fi
  if [[ -n "$PANEL_PID" ]] && kill -0 "$PANEL_PID" 2>/dev/null; then
    sleep 1  # a moment to see the reset sequence on the panel
    kill -TERM "$PANEL_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$PANEL_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$PANEL_PID" 2>/dev/null || true
  fi
  if [[ -n "$PANEL_PID" ]]; then wait "$PANEL_PID" 2>/dev/null || true; fi
  # The panel restores the terminal itself; this is in case it could not.
  if [[ -n "$STTY_SAVED" ]]; then
    stty "$STTY_SAVED" 2>/dev/null || true
    printf '\033[?25h\033[?1049l' 2>/dev/null || true
  fi
  echo "== demo ended; the module's log, INI and record are in $DEMO"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The host's values: the 30-second scenario, repeated to cover the run.
awk -v secs="$SECS" '
  /^[ \t]*(#|$)/ { next }
  { line[n++] = $0 }
  END {
    for (rep = 0; rep * 30000 < secs * 1000; rep++)
      for (i = 0; i < n; i++) {
        split(line[i], f, " ")
        t = f[1] + rep * 30000
        if (t < secs * 1000) print t, f[2], f[3], f[4]
      }
  }' tools/host/demo-scenario.txt >"$DEMO/scenario.txt"

# The panel's side: power on, the simulator button that asks for the display
# refresh, and a QNH knob turned every second (the module restarts the link
# when the panel stays quiet for AutoRestartTime).
{
  echo "1500 100 12 1 0"
  echo "6000 100 9 0x20 0"  # (the module has opened the port by then, under Wine too)
  echo "6300 100 9 0 0"
  for ((t = 2000, q = 0; t < SECS * 1000 + 5000; t += 1000, q++)); do
    w=$(((1003 + q % 20 - 950) * 108))  # QNH 1003 to 1022 hPa, 108 per hPa
    echo "$t 26 $((w >> 8)) $((w & 255)) 0"
  done
} | sort -s -n -k1,1 >"$DEMO/panel-script.txt"

# The settings: defaults, the port, and a heartbeat-tolerant restart time.
if [[ "$MODE" == wine ]]; then
  # shellcheck source=tests/win32/wine_env.sh
  source "$ROOT/tests/win32/wine_env.sh"
  wine_env_find
  export WINEPREFIX="$ROOT/build/demo/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    echo "== creating the Wine prefix (once, kept in build/demo/wineprefix)"
    wine_env_boot "$DEMO/wineboot.log"
  fi
  for f in HX52K64.dll tools/plexor5/PLEXOR5.dll tools/host/hx52k-host.exe; do
    cp "$ROOT/build/windows/$f" "$DEMO/"
  done
  printf '[Connection]\r\nPort=COM7\r\n' >"$DEMO/HX52K64.ini"
  LINK="$WINEPREFIX/dosdevices/com7"
  HOST_CMD=("$WINE" hx52k-host.exe --module HX52K64.dll --library PLEXOR5.dll)
else
  cp "$ROOT/build/posix/libhx52k.so" "$DEMO/"
  LINK="$DEMO/panel.pty"
  printf '[Connection]\nPort=COM1\nDevice=%s\n' "$LINK" >"$DEMO/libhx52k.ini"
  HOST_CMD=("$ROOT/build/posix/tools/host/hx52k-host" --module "$DEMO/libhx52k.so"
    --library "$ROOT/build/posix/tools/plexor5/libPLEXOR5.so")
fi
rm -f "$DEMO/record.txt" "$DEMO/host.log" "$DEMO/panel.log" "$DEMO/quit"
if [[ -L "$LINK" ]]; then rm -f "$LINK"; fi  # left by an earlier run that was killed

echo "== starting the panel and the module ($MODE), $SECS s; Ctrl-C ends it early"
sleep 1
# Runs a command in a session of its own (keeping its process id), so that
# Ctrl-C on this terminal reaches this script only, which then stops the
# module first and the panel last. Where the command already leads its
# process group (a shell with job control), it is out of reach of Ctrl-C
# anyway. Call it only in a subshell or in the background: it execs.
detach() {
  exec perl -MPOSIX -e 'POSIX::setsid(); exec @ARGV or die "demo.sh: cannot run $ARGV[0]: $!\n"' -- "$@"
}
# The panel draws on this terminal and reads its keys; its own time limit is
# only a safety net.
# (A background command would read /dev/null; the panel gets this
# terminal's input explicitly.)
# On q it only leaves the file "quit": the module is stopped first.
detach "$PANEL" --draw --switch 12=1,0 --link "$LINK" --script "$DEMO/panel-script.txt" \
  --on-quit "$DEMO/quit" --duration $(((SECS + 60) * 1000)) <&0 2>"$DEMO/panel.log" &
PANEL_PID=$!
for _ in $(seq 100); do [[ -L "$LINK" ]] && break; sleep 0.05; done
[[ -L "$LINK" ]] || { echo "the panel did not start (see $DEMO/panel.log)" >&2; exit 1; }
(
  cd "$DEMO"
  # 30 ticks a second: what the line carries at 38400 baud (see the README).
  detach "${HOST_CMD[@]}" --rate 30 --ready-after 500 --scenario scenario.txt \
    --record record.txt --duration $((SECS * 1000))
) >"$DEMO/host.log" 2>&1 &
HOST_PID=$!

# The run ends when the host has stopped the module after its time, or when
# q was pressed on the panel.
while kill -0 "$HOST_PID" 2>/dev/null && kill -0 "$PANEL_PID" 2>/dev/null &&
  [[ ! -e "$DEMO/quit" ]]; do sleep 0.2; done
