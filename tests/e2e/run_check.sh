#!/usr/bin/env bash
# The panel check tool against the virtual panel.
#
#   run_check.sh linux   hx52k-check (build/posix) on the panel's pseudo-terminal
#   run_check.sh wine    hx52k-check.exe (build/windows) under Wine, COM7 = the
#                        panel's pseudo-terminal
#
# The runs:
#   full         every output test, then the inputs for a few seconds while the
#                panel's script sends switch, knob and lever packets: the panel
#                must receive every packet the tool sent (its transcript's
#                "Write" lines), in order and intact, every needle over its
#                whole range, every lamp bit, every digit on every display, and
#                last the module's reset sequence; the tool must name every
#                input the panel sent, and say the run's length first.
#   dead         the panel's process ends in the lamps test: exit 4, "the panel
#                stopped answering at step N (...)", the rest not run.
#   silent       the panel falls silent in the needles test: exit 4 with the
#                step, and every needle the test moved at rest in the panel's
#                state file.
#   Ctrl-C       SIGINT in the needles test: exit 6, the needles at rest; and
#                SIGINT while the inputs are shown (--bits): exit 0, the reset
#                sequence last, no temporary transcript left.
#   usage        a port without --port (exit 2 with what to write), a transcript
#                in a missing folder (exit 5 with its full path and the reason).
#   --list       Linux: pseudo-terminals linked as /dev/serial/by-id entries
#                (HX52K_CHECK_DEV); Wine: the COM ports of the prefix's device map.
# One line per check, then "N passed, M failed"; exit 1 on a failure, 2 when
# something needed is missing.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
MODE="${1:-linux}"
case "$MODE" in
  linux | wine) ;;
  *)
    echo "usage: $0 linux|wine" >&2
    exit 2
    ;;
esac
# shellcheck source=tests/e2e/module_env.sh
source "$ROOT/tests/e2e/module_env.sh"
module_env_find "$MODE"
if [[ "$MODE" == linux ]]; then
  CHECK=("$ROOT/build/posix/tools/check/hx52k-check")
else
  CHECK=("$WINE" "$ROOT/build/windows/tools/check/hx52k-check.exe")
fi
[[ -e "${CHECK[-1]}" ]] || { echo "build the ${MODE/linux/posix} preset first (hx52k-check)" >&2; exit 2; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/hx_check_$MODE.XXXXXX")"
cleanup() {
  module_env_end "${CHECK_PID:-}" "${PANEL_PID:-}"
  if [[ "${HX_E2E_KEEP:-0}" == 1 ]]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
echo "== panel check tool ($MODE), work folder $WORK"
if [[ "$MODE" == wine ]]; then
  export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  echo "-- creating the Wine prefix"
  wine_env_boot "$WORK/wineboot.log"
  LINK="$WINEPREFIX/dosdevices/com7"
  PORT=COM7
else
  LINK="$WORK/panel.pty"
  PORT="$LINK"
fi


# The panel's side: its script (switches, a knob and a lever, or a silence),
# the packets it read and its state file.
start_panel() {
  local dir=$1
  "$PANEL" --quiet --link "$LINK" --switch 12=1,0 --script "$dir/panel-script.txt" \
    --packet-log "$dir/packets.txt" --state "$dir/state.txt" --state-every 100 \
    --duration 600000 >"$dir/panel.out" 2>&1 &
  PANEL_PID=$!
  for _ in $(seq 200); do [[ -e "$LINK" ]] && break; sleep 0.05; done
}
stop_panel() {
  kill "$PANEL_PID" 2>/dev/null || true
  wait "$PANEL_PID" 2>/dev/null || true
  sleep 0.2
}
# start_check DIR ARGS...: the tool in the background, its output in DIR.
start_check() {
  local dir=$1
  shift
  (cd "$WORK" && exec env TMPDIR="$WORK/tmp" timeout 240 "${CHECK[@]}" "$@" \
    >"$dir/check.out" 2>"$dir/check.err") &
  CHECK_PID=$!
}
# wait_for_line FILE TEXT: until FILE holds a line with TEXT (60 s at most).
wait_for_line() {
  for _ in $(seq 1200); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
# needles_at_rest STATE: every needle in the panel's state file at 0 or at
# the rest the module's reset sequence gives it (code 4 at 1080, the paired
# needles parked at 160 and 500).
needles_at_rest() {
  awk -F'[.=]' '/^needle\.[0-9]+\.raw=/ {
      want = ($2 == 4) ? 1080 : ($2 == 33) ? 160 : ($2 == 34) ? 500 : 0
      if ($4 != want) { print "needle " $2 " at " $4; bad = 1 } }
    END { exit bad }' "$1"
}
mkdir -p "$WORK/tmp"

# ---------------------------------------------------------- the full run ---
RUN="$WORK/full"
mkdir -p "$RUN"
{
  echo "0 100 10 0 0"
  echo "500 100 10 1 0    # gear"
  echo "800 100 10 1 4    # a fail switch"
  echo "1100 25 0 100 0   # heading-bug knob"
  echo "1400 102 5 40 200 # a lever pair"
  echo "1700 106 1 113 100"
  echo "2000 100 16 32 0  # the second fail-switch group"
} | sed 's/ *#.*//' >"$RUN/script-body.txt"
# The inputs come once the output test has run (about 8 s at 10 ms a step),
# then again every few seconds.
for base in 9000 14000 19000; do
  awk -v b="$base" '{ $1 = $1 + b; print }' "$RUN/script-body.txt"
done >"$RUN/panel-script.txt"
start_panel "$RUN"
status=0
start_check "$RUN" --port "$PORT" --test all --step-ms 10 --seconds 12 --log "$RUN/transcript.log"
wait "$CHECK_PID" || status=$?
sleep 0.5
stop_panel

check "the tool ends with status 0 (got $status)" test "$status" = 0
check "the tool says the panel answers" grep -q "The panel answers." "$RUN/check.out"
check "the tool says the run's length before it starts" \
  grep -q "^This run: .*the output test (552 steps of 10 ms, about 6 s), the inputs for 12 s: about" \
  "$RUN/check.out"

# What the tool sent (its transcript's Write lines) and what the panel read.
tr -d '\r' <"$RUN/transcript.log" | sed -n 's/.*Write Packet \[\(..\) \(..\) \(..\) \(..\)\].*/\1 \2 \3 \4/p' \
  >"$RUN/sent.txt"
grep -v '^#' "$RUN/packets.txt" | grep -v badcheck | awk '{print $2, $3, $4, $5}' >"$RUN/got.txt"
check "the panel received every packet the tool sent, in order ($(wc -l <"$RUN/sent.txt") sent, $(wc -l <"$RUN/got.txt") received)" \
  cmp -s "$RUN/sent.txt" "$RUN/got.txt"
check "no packet with a bad check byte" bash -c '! grep -v "^#" "$1" | grep -q badcheck' _ "$RUN/packets.txt"
steps=$(grep -c '^step ' "$RUN/check.out" || true)
check "every output step ran ($steps steps)" test "$steps" -ge 300

# Every lamp bit of every group, every needle over its range, every digit.
for g in 01 02 03 04; do
  for m in 01 02 04 08 10 20 40 80 FF 00; do
    grep -q "^65 $g $m 00$" "$RUN/got.txt" || { echo "missing lamps $g $m"; echo x >"$RUN/lamps.miss"; }
  done
done
check "every lamp bit of the four groups lit alone, all, then off" test ! -e "$RUN/lamps.miss"
awk 'function hex(s,  i, n) { n = 0; for (i = 1; i <= length(s); ++i)
                                 n = n * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1
                               return n }
     { c = hex($1); v = hex($2) * 256 + hex($3)
       if (c >= 1 && c <= 25 && c != 19) { if (!(c in max) || v > max[c]) max[c] = v
                                           if (!(c in min) || v < min[c]) min[c] = v } }
     END { bad = 0
           for (c = 1; c <= 25; ++c) { if (c == 19) continue
             top = (c == 6 || c == 8 || c == 25) ? 12959 : 4319
             if (min[c] != 0 || max[c] != top) { print "needle " c ": " min[c] "-" max[c]; bad = 1 } }
           exit bad }' "$RUN/got.txt" >"$RUN/needles.miss" || true
check "every needle code swept over its whole range" test ! -s "$RUN/needles.miss"
for d in 01 02 04 05 06 07 08; do
  for v in 00 0B 16 21 2C 37 42 4D 58 63; do
    grep -q "^69 $d $v $v$" "$RUN/got.txt" || echo "display $d $v" >>"$RUN/displays.miss"
  done
done
check "every display through every digit" test ! -e "$RUN/displays.miss"
check "the paired needles swept from and to their parked positions" \
  bash -c 'grep -c "^21 " "$1" | awk "{ exit !(\$1 >= 17) }" && grep -q "^22 " "$1"' _ "$RUN/got.txt"

# The panel left at rest: the module's reset sequence comes last.
expected_tail=$'69 0A 01 01\n69 0A 02 01\n65 01 00 00\n65 02 00 00\n65 03 00 00\n65 04 00 00\n69 09 1F 00\n6A 00 00 00\n02 00 00 00\n03 00 00 00\n04 04 38 00\n07 00 00 00\n21 00 A0 00\n22 01 F4 00'
check "the last packets are the reset sequence" test "$(tail -n 14 "$RUN/got.txt")" = "$expected_tail"

# Every input the panel sent, named, with the value the module writes.
for what in "power switch: on (1)" "gear switch: on (1)" "fail switch 1.3: on (1)" \
  "heading-bug knob: " "lever 5a: 20 of 255" "lever 5b: 100 of 255" "radio digits 1: 13 50" \
  "fail switch 2.6: on (1)"; do
  check "the tool names the input: $what" grep -qF -- "  $what" "$RUN/check.out"
done
check "the tool shows no input as bits" bash -c '! grep -qE "\[data[23] bit|Packet \[" "$1"' _ "$RUN/check.out"
check "the transcript keeps the module's decoded packets and the named inputs" \
  bash -c 'grep -qF "Gear & Alt Air=01" "$1" && grep -qF "gear switch: on (1)" "$1"' _ "$RUN/transcript.log"

# ---------------------------------------------------------- dead panel ---
# The panel's process ends in the lamps test (steps of 100 ms).
RUN="$WORK/dead"
mkdir -p "$RUN"
: >"$RUN/panel-script.txt"
start_panel "$RUN"
start_check "$RUN" --port "$PORT" --test lamps --step-ms 100 --seconds 5
wait_for_line "$RUN/check.out" "^step 10/40" || true
stop_panel
status=0
wait "$CHECK_PID" || status=$?
check "a dead panel: exit 4 (got $status)" test "$status" = 4
check "a dead panel: the tool says at which step the panel stopped answering" \
  grep -qE "^The panel stopped answering at step [0-9]+/40 \(lamps: group [0-9], .*\): reads from the port fail" \
  "$RUN/check.out"
check "a dead panel: the rest of the test does not run" \
  bash -c '! grep -q "^step 40/40" "$1"' _ "$RUN/check.out"

# -------------------------------------------------------- silent panel ---
# The panel falls silent (it reads on, and answers nothing) in the needles test.
RUN="$WORK/silent"
mkdir -p "$RUN"
echo "2500 silence on" >"$RUN/panel-script.txt"
start_panel "$RUN"
start_check "$RUN" --port "$PORT" --test needles --step-ms 50 --seconds 5
status=0
wait "$CHECK_PID" || status=$?
sleep 0.5
stop_panel
check "a silent panel: exit 4 (got $status)" test "$status" = 4
check "a silent panel: the tool says at which step, and that no answer came" \
  grep -qE "^The panel stopped answering at step [0-9]+/425 \((paired )?needles? .*\): no answer to a request within 5 s" \
  "$RUN/check.out"
check "a silent panel: every needle the test moved is at rest" needles_at_rest "$RUN/state.txt"
check "a silent panel: the needles were moved (state has needle 1)" grep -q "^needle\.1\.raw=" "$RUN/state.txt"

# ---------------------------------------------------- Ctrl-C mid-test ---
RUN="$WORK/interrupted-test"
mkdir -p "$RUN"
: >"$RUN/panel-script.txt"
start_panel "$RUN"
# SIGINT in the middle of needle 1's sweep (steps 1 to 17), well off zero.
start_check "$RUN" --port "$PORT" --test needles --step-ms 200 --seconds 5
wait_for_line "$RUN/check.out" "^step 6/425" || true
kill -INT "$CHECK_PID" 2>/dev/null || true
status=0
wait "$CHECK_PID" || status=$?
sleep 0.5
stop_panel
check "Ctrl-C in the output test: exit 6 (got $status)" test "$status" = 6
check "Ctrl-C in the output test: the tool says where it stopped" \
  grep -qE "^Stopped by Ctrl-C at step [0-9]+/425 \(needle [0-9]+: [0-9]+\)" "$RUN/check.out"
check "Ctrl-C in the output test: every needle it moved is at rest" needles_at_rest "$RUN/state.txt"
check "Ctrl-C in the output test: it came in needle 1's sweep" \
  grep -qE "^Stopped by Ctrl-C at step ([6-9]|1[0-6])/425 \(needle 1: [1-9]" "$RUN/check.out"

# ---------------------------------------------- Ctrl-C in the input view ---
RUN="$WORK/interrupted"
mkdir -p "$RUN"
echo "0 100 10 1 0" >"$RUN/panel-script.txt"
start_panel "$RUN"
start_check "$RUN" --port "$PORT" --seconds 0 --bits
wait_for_line "$RUN/check.out" "until Ctrl-C" || true
sleep 1
kill -INT "$CHECK_PID" 2>/dev/null || true
status=0
wait "$CHECK_PID" || status=$?
sleep 0.5
stop_panel
grep -v '^#' "$RUN/packets.txt" | grep -v badcheck | awk '{print $2, $3, $4, $5}' >"$RUN/got.txt"
check "on Ctrl-C in the input view the tool ends with status 0 (got $status)" test "$status" = 0
check "on Ctrl-C the last packets are the reset sequence" \
  test "$(tail -n 14 "$RUN/got.txt")" = "$expected_tail"
check "--bits shows the module's trace text and the bits" \
  bash -c 'grep -qF "Gear & Alt Air=01" "$1" && grep -qF "[data2 bit 0 on]" "$1"' _ "$RUN/check.out"
if [[ "$MODE" == wine ]]; then
  leftover=$(find "$WINEPREFIX/drive_c" -name 'hx52k-check-*.log' 2>/dev/null | head -n 1)
else
  leftover=$(find "$WORK/tmp" -name 'hx52k-check-*.log' | head -n 1)
fi
check "no temporary transcript is left behind (${leftover:-none})" test -z "$leftover"

# --------------------------------------------------------------- usage ---
RUN="$WORK/usage"
mkdir -p "$RUN"
status=0
(cd "$WORK" && timeout 120 "${CHECK[@]}" COM3 >"$RUN/bare.out" 2>&1) || status=$?
check "a bare port name: exit 2 (got $status)" test "$status" = 2
check "a bare port name: the tool says to write --port COM3" \
  grep -qF "write hx52k-check --port COM3" "$RUN/bare.out"
status=0
(cd "$WORK" && timeout 120 "${CHECK[@]}" --port "$PORT" --log missing/check.log \
  >"$RUN/log.out" 2>&1) || status=$?
check "a transcript in a missing folder: exit 5 (got $status)" test "$status" = 5
check "a transcript in a missing folder: its full path and the system's reason" \
  grep -qE "cannot create the transcript .*missing.check\.log: error [0-9]+ \(.+\)" "$RUN/log.out"

# --------------------------------------------------------------- --list ---
RUN="$WORK/list"
mkdir -p "$RUN"
if [[ "$MODE" == linux ]]; then
  # Two pseudo-terminals as a system with two adapters shows them.
  : >"$RUN/panel-script.txt"
  start_panel "$RUN"
  pty=$(readlink -f "$LINK")
  mkdir -p "$RUN/dev/serial/by-id"
  ln -s "$pty" "$RUN/dev/serial/by-id/usb-Panel_Maker_HX52K_0001-if00-port0"
  ln -s "$pty" "$RUN/dev/ttyUSB0"
  ln -s /dev/ptmx "$RUN/dev/ttyACM3"
  ln -s "$RUN/gone" "$RUN/dev/serial/by-id/usb-Other_Adapter-if00-port0"
  status=0
  HX52K_CHECK_DEV="$RUN/dev" timeout 60 "${CHECK[@]}" --list >"$RUN/list.out" 2>&1 || status=$?
  sleep 0.3
  stop_panel
  check "--list: exit 0 (got $status)" test "$status" = 0
  check "--list: the by-id entry and the pseudo-terminal it leads to" \
    bash -c 'grep -qF "  $1/dev/serial/by-id/usb-Panel_Maker_HX52K_0001-if00-port0" "$3" &&
             grep -qF -- "-> $2" "$3"' _ "$RUN" "$pty" "$RUN/list.out"
  check "--list: a by-id entry that leads nowhere says so" grep -q "leads nowhere" "$RUN/list.out"
  check "--list: the serial ttys" \
    bash -c 'grep -qF "  $1/dev/ttyUSB0" "$2" && grep -qF "  $1/dev/ttyACM3" "$2"' _ "$RUN" "$RUN/list.out"
  check "--list: the panel's port was not opened (nothing reached the panel)" \
    grep -q "^rxbytes=0$" "$RUN/state.txt"
else
  # Wine's device map holds the COM ports it set up from the prefix's Ports
  # key when its server started: COM5 and COM12 here.
  for n in 5 12; do
    timeout 120 "$WINE" reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ \
      /d "$RUN/com$n.pty" /f >/dev/null 2>&1
  done
  timeout 120 "$WINESERVER" -w
  status=0
  timeout 120 "${CHECK[@]}" --list >"$RUN/list.out" 2>&1 || status=$?
  check "--list: exit 0 (got $status)" test "$status" = 0
  check "--list: the prefix's COM5 and COM12 with their devices" \
    bash -c 'grep -qE "^  COM5 +.*Device.Serial" "$1" && grep -qE "^  COM12 +.*Device.Serial" "$1"' \
    _ "$RUN/list.out"
fi

module_env_report
