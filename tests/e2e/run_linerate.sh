#!/usr/bin/env bash
# End-to-end run of the real module against the virtual panel reading at the
# line's own rate (hx52k-panel --line-rate: 3840 bytes a second at 38400
# baud), so that the pseudo-terminal behaves like a serial line and what the
# module writes too fast waits on the way, as it would in a real one.
#
#   run_linerate.sh linux   libhx52k.so + libPLEXOR5.so + hx52k-host (build/posix)
#   run_linerate.sh wine    HX52K64.dll + PLEXOR5.dll + hx52k-host.exe (build/windows)
#                           under Wine, COM7 = the panel's pseudo-terminal
#
# The panel powers itself on, presses its simulator button (100/9 bit 5) so
# that the module runs the display refresh on every pass from 10 s later,
# and turns its QNH knob now and then (the module restarts a silent link).
# The host, at 40 ticks a second (twice what the line carries with the
# refresh group), moves needles 9 and 12 every 250 ms. Checked: every host
# value reaches the panel, within the staleness bound (2 pass periods + the
# transmit time of one pass, as the panel saw them) plus a margin for the
# two processes' scheduling; every packet the module sent arrives, and none
# with a bad check byte. Host and panel times meet on the system clock (the
# record's and the packet log's first lines).
#
# One line per check, then "N passed, M failed"; exit status 1 on a failure,
# 2 when something needed is missing. HX_E2E_KEEP=1 keeps the work folder.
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

# The margin allowed above the bound: the host applies a change within its
# loop's sleep, the panel reads within a millisecond or two, and a busy
# machine delays either.
MARGIN_MS=100

# shellcheck source=tests/e2e/module_env.sh
source "$ROOT/tests/e2e/module_env.sh"
module_env_find "$MODE"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/hx_linerate_$MODE.XXXXXX")"
HOST_PID=""
PANEL_PID=""
cleanup() {
  local rc=$?
  module_env_end "$HOST_PID" "$PANEL_PID"
  if [[ "${HX_E2E_KEEP:-0}" == 1 ]]; then
    echo "work folder kept: $WORK"
  else
    rm -rf "$WORK"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

STARTED=$(date +%s)
echo "== line-rate run ($MODE), work folder $WORK"

# The host's side: needle 9 (0x0896) and needle 12 (0x08C0) move every
# 250 ms, 125 ms apart, from 16 s to 28 s of the host's clock, through
# values whose needle readings all differ.
{
  echo "0 0x3300 2 0x0010"  # display 6 on
  for k in $(seq 0 48); do
    echo "$((16000 + 250 * k)) 0x0896 2 $((1000 + 600 * k))"
    echo "$((16125 + 250 * k)) 0x08C0 2 $((10000 + 500 * k))"
  done
} >"$WORK/host-scenario.txt"
# The panel's side: the simulator button at 4 s (let go at 4.2 s), the QNH
# knob every 500 ms.
{
  for t in $(seq 1000 500 32000); do echo "$t 26 0x1A 0x94 0"; done
  echo "4000 100 9 0x20 0"
  echo "4200 100 9 0 0"
} | sort -s -n -k1,1 >"$WORK/panel-script.txt"

# Debug 8: every packet sent is in the log, to be counted against what the
# panel received.
if [[ "$MODE" == wine ]]; then
  export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  echo "-- creating the Wine prefix"
  wine_env_boot "$WORK/wineboot.log"
fi
module_env_stage "$MODE" "$WORK" $'Debug=8\n'

cd "$WORK"
if [[ "$(id -u)" == 0 ]]; then renice -n -10 -p $$ >/dev/null 2>&1 || true; fi
echo "-- running (about 30 s)"
timeout 180 "${HOST_CMD[@]}" --rate 40 --ready-after 500 --scenario host-scenario.txt \
  --record "$WORK/record.txt" --duration 30000 >"$WORK/host.out" 2>"$WORK/host.err" &
HOST_PID=$!
module_env_wait_host "$HOST_PID" "$WORK/record.txt" "$WORK/host.err"
"$PANEL" --quiet --line-rate --speed 38400 --link "$LINK" --switch 12=1,0 \
  --script "$WORK/panel-script.txt" --packet-log "$WORK/packets.log" --state "$WORK/panel.state" \
  --duration 90000 >"$WORK/panel.out" 2>"$WORK/panel.err" &
PANEL_PID=$!

HOST_RC=0
wait "$HOST_PID" || HOST_RC=$?
HOST_PID=""
if [[ -n "$WINESERVER" ]]; then
  timeout 60 "$WINESERVER" -w || "$WINESERVER" -k || true
fi
kill "$PANEL_PID" 2>/dev/null || true
wait "$PANEL_PID" || true
PANEL_PID=""
# hx52k-host.exe writes its record with CRLF line ends.
tr -d '\r' <"$WORK/record.txt" >"$WORK/record"

# ------------------------------------------------------------- measure ---
HOST_T0=$(sed -n 's/^# clock_unix_ms //p' "$WORK/record" | head -n 1)
PANEL_T0=$(sed -n 's/^# clock_unix_ms //p' "$WORK/packets.log" | head -n 1)
# The simulator button reached the host (its control word 0x3110): the
# refresh group runs on every pass from 10 s later.
PRESS=$(awk '!/^#/ && $2 == "0x3110" { print $1; exit }' "$WORK/record")

# Every host change against the packet log, on the system clock: the first
# packet after the change that carries its needle reading. Then, over the
# changes after the refresh group has begun, the pass rate (indicator group
# 1 opens every pass), the bytes per pass, the bound and the staleness.
# Prints: key=value lines.
awk -v h0="${HOST_T0:-0}" -v p0="${PANEL_T0:-0}" -v press="${PRESS:-0}" '
  function hex(v) { return sprintf("%02X %02X", int(v / 256), v % 256) }
  FILENAME ~ /host-scenario/ {
    if ($2 == "0x0896") want = "09 " hex(int($4 / 32767 * 4320 + 0.5) % 4320)
    else if ($2 == "0x08C0") want = "0C " hex(int(($4 - 10000) * 0.0624 + 0.5))
    else next
    n++; at[n] = h0 + $1; packet[n] = want " 00"; hostMs[n] = $1
    next
  }
  /^#/ { next }
  {
    t = p0 + $1; m++; pt[m] = t; bytes[m] = $2 " " $3 " " $4 " " $5
    if ($7 == "badcheck") bad++
  }
  END {
    from = h0 + press + 10500    # the refresh group runs on every pass by then
    first = 0; shown = 0; j = 1
    for (i = 1; i <= n; i++) {
      if (at[i] < from) continue
      if (first == 0) first = at[i]
      last = at[i]
      counted++
      while (j <= m && pt[j] < at[i]) j++
      k = j
      while (k <= m && bytes[k] != packet[i]) k++
      if (k > m) { missing++; continue }
      s = pt[k] - at[i]; shown++; stale[shown] = s
      if (s > max) { max = s; maxAt = hostMs[i] }
    }
    # Passes, packets and displays between the first change and the last.
    for (k = 1; k <= m; k++) {
      if (pt[k] < first || pt[k] > last) continue
      packets++
      if (bytes[k] ~ /^65 01 /) passes++
      if (bytes[k] ~ /^69 08 /) display8++
    }
    span = (last - first) / 1000
    pps = span > 0 ? passes / span : 0
    passBytes = passes > 0 ? packets * 5 / passes : 0
    bound = pps > 0 ? 2000 / pps + passBytes * 10000 / 38400 : 0
    # Median by insertion sort (a few hundred values at most).
    for (a = 2; a <= shown; a++) { v = stale[a]; b = a - 1; while (b > 0 && stale[b] > v) { stale[b + 1] = stale[b]; b-- } stale[b + 1] = v }
    median = shown > 0 ? stale[int((shown + 1) / 2)] : 0
    printf "changes=%d\nshown=%d\nmissing=%d\nmedian=%.0f\nmax=%.0f\nmax_at=%d\n", counted, shown, missing + 0, median, max, maxAt
    linePct = span > 0 ? packets * 5 / span / 3840 * 100 : 0
    printf "passes_per_s=%.1f\npass_bytes=%.0f\nbound=%.0f\nline_pct=%.0f\n", pps, passBytes, bound, linePct
    printf "display8=%d\npasses=%d\nbadcheck_lines=%d\nreceived=%d\n", display8, passes, bad + 0, m
  }' "$WORK/host-scenario.txt" "$WORK/packets.log" >"$WORK/measure.txt"
m() { sed -n "s/^$1=//p" "$WORK/measure.txt"; }
sv() { sed -n "s/^$1=//p" "$WORK/panel.state" | head -n 1; }

# ------------------------------------------------------------- checks ---
int() { [[ "$1" =~ ^[0-9]+$ ]]; }
ge() { int "$1" && int "$2" && (($1 >= $2)); }
le() { int "$1" && int "$2" && (($1 <= $2)); }
eqn() { int "$1" && int "$2" && (($1 == $2)); }

written=$(tr -d '\r' <"$LOG" | grep -c "Write Packet \[" || true)
check "host runner ended cleanly (exit 0), HX52KStop returned 1" \
  bash -c '[[ "$1" == 0 ]] && grep -q "HX52KStop returned 1" "$2"' _ "$HOST_RC" "$WORK/host.err"
check "both clocks known on the system clock (record and packet log)" \
  bash -c '[[ -n "$1" && -n "$2" ]]' _ "$HOST_T0" "$PANEL_T0"
check "the simulator button asked for the display refresh (0x3110 written at ${PRESS:-never} ms)" \
  int "${PRESS:-}"
check "display refresh on every pass: display 8 sent on $(m display8) of $(m passes) passes" \
  ge "$(m display8)" "$(($(m passes) * 9 / 10))"
check "host changes measured after the refresh began: $(m changes) (>= 30)" ge "$(m changes)" 30
check "every host change reached the panel ($(m missing) never shown)" eqn "$(m missing)" 0
check "staleness median $(m median) ms within the bound $(m bound) ms (2 pass periods at $(m passes_per_s) passes/s + $(m pass_bytes) bytes)" \
  le "$(m median)" "$(m bound)"
check "staleness max $(m max) ms (change at host $(m max_at) ms) within the bound $(m bound) ms + ${MARGIN_MS} ms" \
  le "$(m max)" "$(($(m bound) + MARGIN_MS))"
check "the needles follow: needle 9 at the last value, 3929 (from 0x0896 = 29800)" \
  test "$(sv needle.9.raw)" = 3929
check "... and needle 12 at 1498 (from 0x08C0 = 34000)" test "$(sv needle.12.raw)" = 1498
check "no bad packet: no bad check byte, no unknown packet" \
  bash -c '[[ "$1 $2 $3" == "0 0 0" ]]' _ "$(sv badcheck)" "$(sv unknown)" "$(m badcheck_lines)"
check "every packet the module sent arrived ($written written, $(sv rxpackets) received)" \
  eqn "$written" "$(sv rxpackets)"
echo "note  $MODE: passes $(m passes_per_s)/s, $(m pass_bytes) bytes a pass, the line $(m line_pct) % busy as the panel read it"
echo "line-rate run ($MODE) took $(($(date +%s) - STARTED)) s"
echo "$MODE: $PASSED passed, $FAILED failed"
if ((FAILED > 0)); then
  echo "== measure"; cat "$WORK/measure.txt"
  echo "== panel state at the end"; cat "$WORK/panel.state"
  echo "== log (without the packet lines)"
  tr -d '\r' <"$LOG" | grep -v "Packet \[" | tail -n 40 || true
  exit 1
fi
