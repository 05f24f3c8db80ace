#!/usr/bin/env bash
# The panel check tool against the virtual panel.
#
#   run_check.sh linux   hx52k-check (build/posix) on the panel's pseudo-terminal
#   run_check.sh wine    hx52k-check.exe (build/windows) under Wine, COM7 = the
#                        panel's pseudo-terminal
#
# Two runs. The first runs every output test and shows inputs for a few
# seconds while the panel's script sends switch, knob and lever packets: the
# panel must receive every packet the tool sent (its transcript's "Write"
# lines), in order and intact, every needle over its whole range, every lamp
# bit, every digit on every display, and last the module's reset sequence;
# the tool must report every input the panel sent, decoded. The second is
# stopped with Ctrl-C (SIGINT) while it shows inputs: it must still leave the
# panel at rest. One line per check, then "N passed, M failed"; exit 1 on a
# failure, 2 when something needed is missing.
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


# The panel's side: switches, a knob and a lever while the tool shows inputs
# (the output test takes a few seconds first).
start_panel() {
  local dir=$1
  "$PANEL" --quiet --link "$LINK" --switch 12=1,0 --script "$dir/panel-script.txt" \
    --packet-log "$dir/packets.txt" --duration 600000 >"$dir/panel.out" 2>&1 &
  PANEL_PID=$!
  for _ in $(seq 200); do [[ -e "$LINK" ]] && break; sleep 0.05; done
}
stop_panel() {
  kill "$PANEL_PID" 2>/dev/null || true
  wait "$PANEL_PID" 2>/dev/null || true
  sleep 0.2
}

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
(cd "$WORK" && timeout 240 "${CHECK[@]}" --port "$PORT" --test all --step-ms 10 --seconds 12 \
  --log "$RUN/transcript.log" >"$RUN/check.out" 2>"$RUN/check.err") || status=$?
sleep 0.5
stop_panel

check "the tool ends with status 0 (got $status)" test "$status" = 0
check "the tool says the panel answers" grep -q "The panel answers." "$RUN/check.out"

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

# Every input the panel sent, decoded by the module's decoders.
for what in "Gear & Alt Air=01" "Fail switches 1=04" "HdgBug=" "[lever 5: 40, 200]" \
  "[radio 1: 113, 100]" "Fail switches 2=20" "[data3 bit 2 on]"; do
  check "the tool reports the input: $what" grep -qF -- "$what" "$RUN/check.out"
done
check "the transcript keeps the decoded inputs" grep -qF "Gear & Alt Air=01" "$RUN/transcript.log"

# --------------------------------------------------------- Ctrl-C run ---
RUN="$WORK/interrupted"
mkdir -p "$RUN"
echo "0 100 10 1 0" >"$RUN/panel-script.txt"
start_panel "$RUN"
(cd "$WORK" && exec timeout 120 "${CHECK[@]}" --port "$PORT" --seconds 0 >"$RUN/check.out" 2>&1) &
CHECK_PID=$!
for _ in $(seq 400); do grep -q "until Ctrl-C" "$RUN/check.out" 2>/dev/null && break; sleep 0.05; done
sleep 1
kill -INT "$CHECK_PID" 2>/dev/null || true
status=0
wait "$CHECK_PID" || status=$?
sleep 0.5
stop_panel
grep -v '^#' "$RUN/packets.txt" | grep -v badcheck | awk '{print $2, $3, $4, $5}' >"$RUN/got.txt"
check "on Ctrl-C the tool ends with status 0 (got $status)" test "$status" = 0
check "on Ctrl-C the last packets are the reset sequence" \
  test "$(tail -n 14 "$RUN/got.txt")" = "$expected_tail"

module_env_report
