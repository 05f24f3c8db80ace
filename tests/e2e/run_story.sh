#!/usr/bin/env bash
# End-to-end story of the real module against the virtual panel.
#
#   run_story.sh linux   libhx52k.so + libPLEXOR5.so + hx52k-host (build/posix),
#                        the INI's Device = the panel's pseudo-terminal
#   run_story.sh wine    HX52K64.dll + PLEXOR5.dll + hx52k-host.exe (build/windows)
#                        under Wine, COM7 = the panel's pseudo-terminal
#
# The host runner plays tests/e2e/story-host.txt, the virtual panel plays
# tests/e2e/story-panel.txt (plus a knob heartbeat), and every step is checked
# from what each side kept: the host's record of state writes, the panel's
# state file as it was in each phase, the INI written back and the log. The
# line-probe library (line_probe.c, preloaded into the host process) notes
# the reads, modem-line calls and flushes on the terminal, which is how the
# silence pulses are seen.
#
# One line per check, then "N passed, M failed"; exit status 1 on a failure,
# 2 when something needed is missing. HX_E2E_KEEP=1 keeps the work folder.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
HERE="$ROOT/tests/e2e"
MODE="${1:-linux}"
case "$MODE" in
  linux | wine) ;;
  *)
    echo "usage: $0 linux|wine" >&2
    exit 2
    ;;
esac

# ------------------------------------------------------------- the tools ---
# shellcheck source=tests/e2e/module_env.sh
source "$HERE/module_env.sh"
module_env_find "$MODE"
CC="${CC:-cc}"
command -v "$CC" >/dev/null || { echo "a C compiler ($CC) is needed for the line probe" >&2; exit 2; }

# ------------------------------------------------- work folder, clean-up ---
WORK="$(mktemp -d "${TMPDIR:-/tmp}/hx_e2e_$MODE.XXXXXX")"
# The panel's state file and its kept versions (written every 50 ms) go to
# memory where there is a tmpfs, away from a busy disk.
FAST="$WORK"
if [[ -d /dev/shm && -w /dev/shm ]]; then
  FAST="$(mktemp -d /dev/shm/hx_e2e_$MODE.XXXXXX 2>/dev/null || echo "$WORK")"
fi
HOST_PID=""
PANEL_PID=""
COLLECTOR_PID=""
cleanup() {
  local rc=$?
  module_env_end "$HOST_PID" "$PANEL_PID"
  if [[ -n "$COLLECTOR_PID" ]]; then wait "$COLLECTOR_PID" 2>/dev/null || true; fi
  if [[ "${HX_E2E_KEEP:-0}" == 1 ]]; then
    echo "work folder kept: $WORK${FAST:+ (panel states: $FAST)}"
  else
    rm -rf "$WORK"
    if [[ -n "$FAST" && "$FAST" != "$WORK" ]]; then rm -rf "$FAST"; fi
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

STARTED=$(date +%s)
echo "== e2e story ($MODE), work folder $WORK"

"$CC" -shared -fPIC -O2 -Wall -Wextra -o "$WORK/line_probe.so" "$HERE/line_probe.c" -ldl

# The panel's script: the story's events plus a QNH knob heartbeat every
# 500 ms while the panel is not silent (the module restarts the link after
# AutoRestartTime without reception; the virtual panel's own QNH report does
# the same, and the script's heartbeat pins its times to the story's).
# Heartbeats come first at equal times, so the one at 16000 still goes out
# before the silence.
{
  for t in $(seq 5000 500 16000) $(seq 24000 500 36000); do
    echo "$t 26 0x1A 0x94 0   # heartbeat: QNH knob 6804 = 1013 hPa"
  done
  cat "$HERE/story-panel.txt"
} | grep -v '^#' | sort -s -n -k1,1 >"$WORK/panel-script.txt"
cp "$HERE/story-host.txt" "$WORK/story-host.txt"

# The settings: a short AutoRestartTime (3000); Debug 68 = received packets (4) and
# state writes (64); LEDdaytime 300 keeps its low 8 bits (44) and is written
# back so; Speed and ADF100Hz are left out, the stop writes them.
if [[ "$MODE" == wine ]]; then
  export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  echo "-- creating the Wine prefix"
  wine_env_boot "$WORK/wineboot.log"
fi
module_env_stage "$MODE" "$WORK" $'Debug=68\nAutoRestartTime=3000\n[User]\nLEDdaytime=300\nLEDnighttime=20\n'
PORT_NAME=$([[ "$MODE" == linux ]] && echo COM1 || echo COM7)

# ----------------------------------------------------------------- run ---
# The host first (ready after 3 s, so the module opens the port at its start
# timer call of about 4 s), then the panel as soon as the host's clock runs
# (the record's header is written when it starts): the panel's clock is then
# behind the host's by the panel's start-up, a few ms, or seconds on a busy
# machine. The story's timing allows for that (see the phases below), and
# the pulses are judged on the line probe's own clock.
cd "$WORK"
# The story is timed against the module's own timing (pulses after 1.5 s of
# silence, a restart after 3 s). As root it runs at a raised priority, which
# the host, the module's threads, Wine and the panel inherit, so that other
# work on a busy machine does not starve them.
if [[ "$(id -u)" == 0 ]]; then renice -n -10 -p $$ >/dev/null 2>&1 || true; fi
echo "-- running (about 30 s)"
HX_E2E_PROBE="$WORK/probe.txt" LD_PRELOAD="$WORK/line_probe.so" \
  timeout 180 "${HOST_CMD[@]}" --rate 40 --ready-after 3000 --scenario story-host.txt \
  --record "$WORK/record.txt" --duration 30500 >"$WORK/host.out" 2>"$WORK/host.err" &
HOST_PID=$!
module_env_wait_host "$HOST_PID" "$WORK/record.txt" "$WORK/host.err"
"$PANEL" --quiet --link "$LINK" --switch 12=1,0 --script "$WORK/panel-script.txt" \
  --state "$FAST/panel.state" --state-every 50 --duration 90000 >"$WORK/panel.out" 2>"$WORK/panel.err" &
PANEL_PID=$!

# The panel rewrites its state file every 50 ms; a collector keeps each
# version it sees, and the checks pick versions by the panel's own clock
# (time_ms). The collector uses shell built-ins only (no process per copy),
# so a busy machine delays it little.
mkdir "$FAST/states"
(
  exec {pause}<> <(:)  # read -t on this never gets data: a sleep without a process
  n=0
  while [[ -e "/proc/$PANEL_PID" ]]; do
    if [[ -e "$FAST/panel.state" ]] && mapfile -t state 2>/dev/null <"$FAST/panel.state" &&
      ((${#state[@]} > 0)); then
      n=$((n + 1))
      printf '%s\n' "${state[@]}" >"$FAST/states/$n"
    fi
    read -r -t 0.03 -u "$pause" _ || true
  done
) &
COLLECTOR_PID=$!

# The panel's state is checked at these phases of the story, each time in
# the last version written within the phase (ms of the panel's clock). The
# module's answers to the panel's own events come at the panel's time of the
# event plus the module's delay; the host's events reach the panel up to the
# clocks' gap earlier than the host's time, so no phase below holds a host
# event unless it is meant to:
#   A 5000-7000   started (needles parked, reset table seen)
#   B 7500-8500   powered (7000), host values of 6000 in
#   C 10000-12000 fail switches on (since 8500 and 9000)
#   D 15000-16000 fail switches off (12000), host values of 14500 in
#   E 17000-18900 silent since 16000 and pulsing; a restart needs 19000
#   F 23000-24000 restarted (due at 19000), still silent
#   G 25000-26500 answering again since 24000
#   H 27000-28000 recovered, host value of 26500 in; the stop comes at the
#                 host's 30500, which is 28000 or later on the panel's clock
PHASES="A:5000:7000 B:7500:8500 C:10000:12000 D:15000:16000 E:17000:18900 F:23000:24000 G:25000:26500 H:27000:28000"
HOST_RC=0
wait "$HOST_PID" || HOST_RC=$?
HOST_PID=""
if [[ -n "$WINESERVER" ]]; then
  timeout 60 "$WINESERVER" -w || "$WINESERVER" -k || true
fi
kill "$PANEL_PID" 2>/dev/null || true
wait "$PANEL_PID" || true
PANEL_PID=""
wait "$COLLECTOR_PID" || true
COLLECTOR_PID=""
cp "$FAST/panel.state" "$WORK/snap.final"
# hx52k-host.exe writes its record with CRLF line ends.
tr -d '\r' <"$WORK/record.txt" >"$WORK/record"
grep -H '^time_ms=' "$FAST"/states/* 2>/dev/null | sed 's/:time_ms=/ /' >"$WORK/states.index" || true
for phase in $PHASES; do
  IFS=: read -r name from to <<<"$phase"
  best=$(awk -v a="$from" -v z="$to" '$2 >= a && $2 < z && $2 > t { t = $2; f = $1 } END { print f }' \
    "$WORK/states.index")
  if [[ -n "$best" ]]; then
    cp "$best" "$WORK/snap.$name"
  else
    echo "no state of the panel between $from and $to ms" >&2
    : >"$WORK/snap.$name"
  fi
done

# -------------------------------------------------------------- checks ---
note() { echo "note  $MODE: $*"; }

# A key of a panel snapshot (empty when absent).
sv() { sed -n "s/^$2=//p" "$WORK/snap.$1" | head -n 1; }
is() { [[ "$(sv "$1" "$2")" == "$3" ]]; }
int() { [[ "$1" =~ ^[0-9]+$ ]]; }
ge() { int "$1" && int "$2" && (($1 >= $2)); }
gt() { int "$1" && int "$2" && (($1 > $2)); }
eqn() { int "$1" && int "$2" && (($1 == $2)); }
# Times of the recorded writes of offset, size and bytes ("01 00").
rec() {
  awk -v o="$1" -v s="$2" -v b="$3" '!/^#/ {
      x = $4; for (i = 5; i <= NF; i++) x = x " " $i
      if ($2 == o && $3 == s && x == b) print $1 }' "$WORK/record"
}
rec_count() { rec "$@" | wc -l | tr -d ' '; }
rec_first() { rec "$@" | head -n 1; }
# The receive flushes between reads that got bytes, from the line probe's
# record (the start-up's before the first read and the stop's after the last
# are left out): "gap flushes delay first last early" where gap is the
# longest time between two reads (the silence), flushes the number of
# flushes within it, delay the ms from its first read to its first flush,
# first and last the times of those flushes, and early the number of flushes
# anywhere that came less than 1400 ms after a read. The sort is stable: calls
# within the same millisecond keep the order the probe recorded them in (a
# plain sort would put a read before a flush of the same millisecond).
pulse_runs() {
  sort -s -n -k1,1 "$WORK/probe.txt" 2>/dev/null | awk '
    $3 == "read" {
      if (r != "") {
        early += e
        if ($1 - r > gap) { gap = $1 - r; bn = n; bd = f - r; bf = f; bl = l }
      }
      r = $1; n = 0; e = 0; next
    }
    $3 == "tcflush" && $5 == "0x0" && r != "" {
      if (n == 0) f = $1
      l = $1; n++
      if ($1 - r < 1400) e++
    }
    END { printf "%.0f %d %.0f %.0f %.0f %d\n", gap, bn, bd, bf, bl, early }'
}
# Probe calls of one kind between two moments of the probe's clock.
probe_between() {
  awk -v a="$1" -v z="$2" -v what="$3" '
      $1 >= a && $1 <= z {
        if (what == "modem" && $3 ~ /^TIOCM/) n++
        if (what == "clrdtr" && $3 == "TIOCMBIC" && $5 ~ /[2367abef]$/) n++  # TIOCM_DTR = 0x002
      } END { print n + 0 }' "$WORK/probe.txt" 2>/dev/null || echo 0
}
ini() { tr -d '\r' <"$INI" | sed -n "s/^$1=//p" | head -n 1; }
logline() { tr -d '\r' <"$LOG" | grep -c -F -- "$1" || true; }

echo "-- start-up"
check "host runner ended cleanly (exit 0)" eqn "$HOST_RC" 0
check "HX52KStop returned 1 (log closed)" grep -q "HX52KStop returned 1" "$WORK/host.err"
check "start packet and reset table reached the panel (starts >= 2)" ge "$(sv A starts)" 2
check "each start-up sequence brings one start packet with the table (starts = resets)" \
  eqn "$(sv A starts)" "$(sv A resets)"
check "reset records 1 and 2 carry ADF100Hz Y (data3 = 1)" \
  bash -c '[[ "$1" == 1 && "$2" == 1 ]]' _ "$(sv A reset.1)" "$(sv A reset.2)"
check "needle 0x21 parked at 160" is A needle.33.raw 160
check "needle 0x22 parked at 500" is A needle.34.raw 500
check "needle 4 at its rest 1080" is A needle.4.raw 1080
first3="$(grep -v '^#' "$WORK/record" | head -n 3 | awk '{ x = $2 " " $3; for (i = 4; i <= NF; i++) x = x " " $i; print x }' | tr '\n' ';')"
check "first host writes: 0x0358=1 (2), 0x035C=1 (2), 0x3109=1 (1), in order" \
  test "$first3" = "0x0358 2 01 00;0x035C 2 01 00;0x3109 1 01;"
check "the module started only once the host was ready (first write at >= 3000 ms)" \
  ge "$(grep -v '^#' "$WORK/record" | head -n 1 | awk '{ print $1 }')" 3000
check "log: banner first" bash -c 'head -n 1 "$1" | grep -q "HX52K64 panel driver: log started"' _ "$LOG"
check "log: $PORT_NAME open okay" test "$(logline "$PORT_NAME open okay")" -ge 1
check "log: start-up write of 0x3109 traced" test "$(logline "WRITESTATE(3109, 1, data), with bytes 01 00 00 00")" -ge 1

echo "-- power on, host values on the panel"
check "the answers to the first requests reached the host: power switch 0x3102 = 1 before the panel's own packet at 7000" \
  bash -c '[[ -n "$1" ]] && (( $1 < 7000 ))' _ "$(rec_first 0x3102 1 01)"
check "power switch reached the host once: 0x3102 = 1" eqn "$(rec_count 0x3102 1 01)" 1
check "... and 0x3101 = 1, 0x3103 = 1" \
  bash -c '[[ "$1" == 1 && "$2" == 1 ]]' _ "$(rec_count 0x3101 1 01)" "$(rec_count 0x3103 1 01)"
check "LED brightness = LEDnighttime 20 (0x115E is not 1)" is B led 20
check "display-off mask 0x00 with power on and no fail switch" is B mask 0x00
check "needle 12 = 624 from 0x08C0 = 20000" is B needle.12.raw 624
check "needle 9 = 2160 from 0x0896 = 16384" is B needle.9.raw 2160
check "needle 1 = 1896 from 0x02BC = 12820" is B needle.1.raw 1896
check "needle 3 = 4320 for 0x036E = 0" is B needle.3.raw 4320
check "display 6 = 42,90 from \"4219\" (0x3300 bit 4 set)" is B display.6 42,90
check "display 6 lit" is B display.6.lit 1
check "display 7 = 8,53 from \"x853\"" is B display.7 8,53
check "indicator group 1 = 0x01 (0x0BEC = 0x3FFF)" is B lamps.1 0x01
check "indicator group 2 = 0x04 (0x0BAE = 1)" is B lamps.2 0x04
check "indicator group 3 = 0x06 (0x08BA < 5000, 0x0B18 < 4.0; 0x0896 not < 3000)" is B lamps.3 0x06

echo "-- fail switches and knobs from the panel"
t=$(rec_first 0x0B65 1 01)
check "fail switch 100/10 data3 bit 0: host 0x0B65 = 1 (after the switch moved, at >= 8500)" ge "$t" 8500
check "... and back to 0 when cleared (at >= 12000)" ge "$(rec_first 0x0B65 1 00)" 12000
check "OBS1 100/1 data2 = 1: host 0x0C4E = 358 (66 01), at >= 8700" ge "$(rec_first 0x0C4E 2 '66 01')" 8700
check "heading bug W = 6480: host 0x07CC = 0x8000 (00 80), at >= 8900" ge "$(rec_first 0x07CC 2 '00 80')" 8900
check "fail switch 100/16 data2 bit 5: host 0x0B6A = 1, at >= 9000" ge "$(rec_first 0x0B6A 1 01)" 9000
check "... and back to 0 when cleared (at >= 12000)" ge "$(rec_first 0x0B6A 1 00)" 12000
check "gear and alternate air untouched (no write of 0x08B2, 0x0BE8)" \
  bash -c '! grep -Eq " 0x(08B2|0BE8) " "$1"' _ "$WORK/record"
check "no state write refused" bash -c '! grep -q refused "$1"' _ "$WORK/record"
check "log: fail switches decoded (Fail switches 1=01)" test "$(logline "Read  Packet [64 0A 00 01], 100,010,000,001 Gear & Alt Air=00 Fail switches 1=01")" -ge 1
check "log: OBS1 = 358 decoded" test "$(logline " OBS1 = 358")" -ge 1
check "log: heading bug 180 degrees decoded" test "$(logline " HdgBug=180")" -ge 1
check "log: heartbeat knob decoded (QNH=1013.0)" test "$(logline " QNH=1013.0")" -ge 1
check "0x0B65 set: needle 1 = 0" is C needle.1.raw 0
check "0x0B6A set: display 6 blank (100,100)" is C display.6 100,100
check "0x0B6A set: display 7 blank (10,100)" is C display.7 10,100
check "0x0B6A set: display-off mask 0xFF" is C mask 0xFF
check "0x0B6A set: indicator groups 1, 2, 3 dark" \
  bash -c '[[ "$1 $2 $3" == "0x00 0x00 0x00" ]]' _ "$(sv C lamps.1)" "$(sv C lamps.2)" "$(sv C lamps.3)"
check "0x0B6A set: needle 9 = 0" is C needle.9.raw 0
check "0x0B6A set: needle 12 stays 624 (never blanked)" is C needle.12.raw 624
check "fail switches cleared: needle 1 = 1896 again" is D needle.1.raw 1896
check "fail switches cleared: mask 0x00" is D mask 0x00
check "new text \"12.5x724\": display 6 = 1,25" is D display.6 1,25
check "new text: display 7 = 7,24" is D display.7 7,24
check "0x08C0 = 40000 clamps: needle 12 = 1560" is D needle.12.raw 1560

echo "-- silence, pulses, restart, recovery"
# The pulses, on the line probe's own clock. Reads that get bytes are the
# panel talking; flushes of the receive queue come from the pulses (one per
# reader pass once 1.5 s have passed without bytes; one flush each on Linux,
# two under Wine, whose receive abort flushes too) and from the restart's
# purges. So no flush may come less than 1.5 s after a read, and the silence,
# the longest time without a read, holds repeated pulses.
read -r gap pulses delay first last early <<<"$(pulse_runs)"
check "the silence: $gap ms without bytes read (the panel was silent 8 s)" ge "$gap" 6000
check "pulses, repeated, in the silence ($pulses receive flushes, >= 3)" ge "$pulses" 3
check "pulses began 1.5 s after the last bytes read ($delay ms, >= 1400)" ge "$delay" 1400
check "no pulse while the panel talks (flushes less than 1.4 s after a read: $early)" eqn "$early" 0
modem=$(probe_between "$first" "$last" modem)
check "pulses work the modem lines ($modem modem-line calls in the silence's pulses, >= 3)" ge "$modem" 3
if [[ "$MODE" == linux ]]; then
  clrdtr=$(probe_between "$first" "$last" clrdtr)
  check "pulses clear DTR ($clrdtr times in the silence's pulses, >= 3)" ge "$clrdtr" 3
fi
check "no restart before AutoRestartTime (starts unchanged while pulsing)" \
  eqn "$(sv E starts)" "$(sv D starts)"
check "restart: a new start packet (starts + 1), no reset table" \
  bash -c '(( $1 == $2 + 1 && $3 == $4 ))' _ "$(sv F starts)" "$(sv E starts)" "$(sv F resets)" "$(sv E resets)"
check "restart: start-up writes again at >= 18900 (0x3109 written twice in all)" \
  bash -c '(( $(wc -l <<<"$1") == 2 && $(tail -n 1 <<<"$1") >= 18900 ))' _ "$(rec 0x3109 1 01)"
check "log: one restart line" eqn "$(logline "Restarting serial operations due to lack of reception ...")" 1
check "after the restart the module asks while the panel stays silent (requests.12 grew)" \
  gt "$(sv F requests.12)" "$(sv E requests.12)"
check "... and the silent panel held its answers back (suppressed grew)" \
  gt "$(sv F suppressed)" "$(sv E suppressed)"
check "recovered: the module stopped asking once it heard the panel" \
  eqn "$(sv H requests)" "$(sv G requests)"
check "silence off: packets from the panel decoded again after the restart (log)" bash -c \
  'tr -d "\r" <"$1" | sed -n "/Restarting serial operations/,\$p" | grep -q "Read  Packet"' _ "$LOG"
check "recovered input: OBS1 data2 = 2 gives 0x0C4E = 355 (63 01), at >= 26500" \
  ge "$(rec_first 0x0C4E 2 '63 01')" 26500
check "recovered output: needle 9 = 1080 from 0x0896 = 8192" is H needle.9.raw 1080
check "recovered output: display 6 still 1,25" is H display.6 1,25

echo "-- stop"
check "reset sequence at stop: two more reset records" \
  bash -c '(( $1 == $2 + 2 ))' _ "$(sv final resets)" "$(sv H resets)"
check "reset sequence at stop: its start record (starts + 1)" \
  bash -c '(( $1 == $2 + 1 ))' _ "$(sv final starts)" "$(sv H starts)"
check "reset table: indicator groups 1 to 4 dark" bash -c '[[ "$1 $2 $3 $4" == "0x00 0x00 0x00 0x00" ]]' _ \
  "$(sv final lamps.1)" "$(sv final lamps.2)" "$(sv final lamps.3)" "$(sv final lamps.4)"
check "reset table: display-off mask 0x1F" is final mask 0x1F
check "reset table: needle 3 = 0 (was 4320)" is final needle.3.raw 0
check "parked at stop: needle 0x21 = 160, 0x22 = 500" \
  bash -c '[[ "$1 $2" == "160 500" ]]' _ "$(sv final needle.33.raw)" "$(sv final needle.34.raw)"
check "the panel saw no bad check byte and no unknown packet" \
  bash -c '[[ "$1 $2" == "0 0" ]]' _ "$(sv final badcheck)" "$(sv final unknown)"
check "INI written back: Speed=38400" test "$(ini Speed)" = 38400
check "INI written back: Port=$PORT_NAME" test "$(ini Port)" = "$PORT_NAME"
check "INI written back: Debug=68" test "$(ini Debug)" = 68
check "INI written back: LEDdaytime=44 (300 keeps its low 8 bits)" test "$(ini LEDdaytime)" = 44
check "INI written back: LEDnighttime=20" test "$(ini LEDnighttime)" = 20
check "INI written back: ADF100Hz=Y" test "$(ini ADF100Hz)" = Y
check "INI keeps AutoRestartTime=3000" test "$(ini AutoRestartTime)" = 3000
if [[ "$MODE" == linux ]]; then
  check "INI keeps Device" test "$(ini Device)" = "$WORK/panel.pty"
fi
check "log: footer last" bash -c 'tr -d "\r" <"$1" | tail -n 1 | grep -q "HX52K64 panel driver: log closed$"' _ "$LOG"

# Facts that may differ between Linux and Wine; shown, not checked.
note "start-up sequence sent $(sv A starts) start packet(s) before 6 s; $(sv final rxpackets) packets reached the panel"
note "answers to the first requests decoded at $(rec_first 0x3102 1 01) ms (start-up writes at $(rec_first 0x3109 1 01) ms)"

echo "e2e story ($MODE) took $(($(date +%s) - STARTED)) s"
echo "$MODE: $PASSED passed, $FAILED failed"
if ((FAILED > 0)); then
  echo "== record"; cat "$WORK/record"
  echo "== panel state at the end"; cat "$WORK/snap.final"
  echo "== log (without the per-packet lines)"
  tr -d '\r' <"$LOG" | grep -v "Packet \[" | tail -n 60 || true
  exit 1
fi
