#!/usr/bin/env bash
# End-to-end run of the real module against the virtual panel with the
# adapter pulled out and put back.
#
#   run_unplug.sh linux|wine [--tries N]
#
#   linux   libhx52k.so + libPLEXOR5.so + hx52k-host (build/posix); the
#           INI's Device is a symbolic link to the panel's pseudo-terminal
#   wine    HX52K64.dll + PLEXOR5.dll + hx52k-host.exe (build/windows) under
#           Wine; COM7 is the prefix's dosdevices/com7 link to it
#
# One try: the module runs in the host runner (AutoRestartTime 3000) against
# a virtual panel that turns its QNH knob every 500 ms and flips a fail
# switch every second, so the link is alive. Once the link is up (the panel
# got a start packet and the host's values, a switch flipped on the panel
# reached the host), the adapter is pulled: the panel ends, which closes its
# end of the pseudo-terminal, and the port's name (the link) is removed for
# 20 s. Then it is put back: a new virtual panel on a new pseudo-terminal,
# linked under the same name. Checked: within 15 s of the put-back the new
# panel gets a start packet and the host's values, and a switch flipped on
# it after the put-back reaches the host; while pulled the log stays quiet
# (its growth is bounded) and the module's processes use little CPU; the
# stop is clean (the log's footer). The recovery times (put-back to the
# first start packet, and to the first host write caused by a switch on the
# new panel) are noted.
#
# The tries take turns at three kinds:
#   talking         pulled while the panel talks, Debug=0
#   talking-debug   the same with Debug=2, where a reader spinning on the
#                   dead port would log every pass
#   after-restart   the panel falls silent first; the module restarts the
#                   link and has heard nothing since when the adapter is
#                   pulled (the silence watchdog is not armed then: only the
#                   failing reads can show that the device is gone)
#
# --tries N runs N tries (default 3: one of each kind) in one Wine prefix,
# then prints the slowest recovery and how many tries passed every check.
# One line per check, then "N passed, M failed"; exit status 1 on a failure,
# 2 when something needed is missing. HX_E2E_KEEP=1 keeps the work folder.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
MODE="${1:-}"
TRIES=3
usage() {
  echo "usage: $0 linux|wine [--tries N]" >&2
  exit 2
}
case "$MODE" in
  linux | wine) ;;
  *) usage ;;
esac
shift
while (($# > 0)); do
  case "$1" in
    --tries)
      [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || usage
      TRIES=$2
      shift 2
      ;;
    *) usage ;;
  esac
done

PULL_MS=20000     # how long the adapter stays out
RECOVER_MS=15000  # the bound for the recovery after the put-back
UP_MS=20000       # the bound for the link to come up at the start
SILENT_AT=10000   # when the first panel falls silent in an after-restart try (its clock)
# The log may grow by this many lines while pulled: with Debug=0 the
# restart's line and the open failure's; with Debug=2, in the pull's last
# 12 s (after the restart), the retried opens' lines. A reader spinning on
# the dead port logs every 20 to 40 ms.
QUIET_LINES_0=5
QUIET_LINES_2=20
# CPU time the module's processes may use in the 20 s pull (host runner and,
# under Wine, its server): a tenth of one core.
CPU_MS_MAX=2000

# shellcheck source=tests/e2e/module_env.sh
source "$ROOT/tests/e2e/module_env.sh"
module_env_find "$MODE"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/hx_unplug_$MODE.XXXXXX")"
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
echo "== unplug run ($MODE, $TRIES tries), work folder $WORK"
if [[ "$MODE" == wine ]]; then
  export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  echo "-- creating the Wine prefix"
  wine_env_boot "$WORK/wineboot.log"
fi
if [[ "$(id -u)" == 0 ]]; then renice -n -10 -p $$ >/dev/null 2>&1 || true; fi

# The host's values: needle 9 (0x0896 = 16384: 2160), needle 12 (0x08C0 =
# 20000: 624) and indicator group 2 (0x0BAE = 1: 0x04). A new panel shows
# them only once the module's output passes reach it.
printf '0 0x0896 2 16384\n0 0x08C0 2 20000\n0 0x0BAE 2 1\n' >"$WORK/host-scenario.txt"
# The panel's side: the QNH knob every 500 ms, and the second fail-switch
# group's bit 5 (host 0x0B6A) on at every odd second and off at every even
# one, for longer than a panel lives.
{
  for t in $(seq 500 500 90000); do echo "$t 26 0x1A 0x94 0"; done
  for t in $(seq 1000 1000 90000); do echo "$t 100 16 $(((t / 1000) % 2 * 32)) 0"; done
} | sort -s -n -k1,1 >"$WORK/panel-script.txt"
{
  cat "$WORK/panel-script.txt"
  echo "$SILENT_AT silence on"
} | sort -s -n -k1,1 >"$WORK/panel-script-silent.txt"

now_ms() { date +%s%3N; }
int() { [[ "$1" =~ ^[0-9]+$ ]]; }
le() { int "$1" && int "$2" && (($1 <= $2)); }
ge() { int "$1" && int "$2" && (($1 >= $2)); }

# CPU time (user + system, ms) of a process; 0 once it is gone.
cpu_ms() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  stat=${stat##*) }
  awk -v hz="$(getconf CLK_TCK)" '{ print int(($12 + $13) * 1000 / hz) }' <<<"$stat"
}
# The module's processes: the host runner (the child of timeout) and, under
# Wine, the prefix's server.
module_pids() {
  local p
  pgrep -P "$HOST_PID" 2>/dev/null || true
  if [[ "$MODE" == wine ]]; then
    for p in $(pgrep -x 'wineserver(64)?' 2>/dev/null); do
      if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
        echo "$p"
      fi
    done
  fi
}
cpu_total() {
  local p sum=0
  for p in "$@"; do sum=$((sum + $(cpu_ms "$p"))); done
  echo "$sum"
}
log_lines() { if [[ -f "$LOG" ]]; then wc -l <"$LOG"; else echo 0; fi; }

# The host's writes of the fail switch (0x0B6A) on the system clock, ms.
switch_writes() {
  tr -d '\r' <"$1" 2>/dev/null | awk '
    /^# clock_unix_ms / { t0 = $3 } !/^#/ && $2 == "0x0B6A" { printf "%.0f\n", t0 + $1 }'
}
# A key of a panel's state file.
sv() { sed -n "s/^$2=//p" "$1" 2>/dev/null | head -n 1; }
# The first start packet (6A 00 00 00) in a panel's packet log, on the
# system clock, ms.
first_start() {
  awk '/^# clock_unix_ms / { t0 = $3 } !/^#/ && $2 == "6A" && $3 == "00" && $4 == "00" && $5 == "00" {
      printf "%.0f\n", t0 + $1; exit }' "$1" 2>/dev/null
}
# The host's values all shown on a panel.
shows_host_values() {
  [[ "$(sv "$1" needle.9.raw)" == 2160 && "$(sv "$1" needle.12.raw)" == 624 &&
    "$(sv "$1" lamps.2)" == 0x04 ]]
}
# How many of the writes from $2 on are in the record $1.
writes_since() { switch_writes "$1" | awk -v t="$2" '$1 >= t' | wc -l; }

# start_panel N SCRIPT
start_panel() {
  local n=$1
  "$PANEL" --quiet --link "$LINK" --switch 12=1,0 --script "$2" \
    --state "$TRY/panel$n.state" --state-every 100 --packet-log "$TRY/packets$n.log" \
    --duration 90000 >"$TRY/panel$n.out" 2>"$TRY/panel$n.err" &
  PANEL_PID=$!
}
wait_link() {
  local _
  for _ in $(seq 250); do
    [[ -L "$LINK" && -e "$LINK" ]] && return 0
    kill -0 "$PANEL_PID" 2>/dev/null || break
    sleep 0.02
  done
  return 1
}
stop_panel() {
  kill "$PANEL_PID" 2>/dev/null || true
  wait "$PANEL_PID" 2>/dev/null || true
  PANEL_PID=""
}
# The host runner stops the module on SIGTERM; under Wine only on SIGINT
# (Ctrl-C). timeout hands either on.
stop_host() {
  local _ asked
  asked=$(now_ms)
  kill "-$([[ "$MODE" == wine ]] && echo INT || echo TERM)" "$HOST_PID" 2>/dev/null || true
  for _ in $(seq 600); do
    kill -0 "$HOST_PID" 2>/dev/null || break
    sleep 0.05
  done
  HOST_RC=0
  wait "$HOST_PID" || HOST_RC=$?
  STOP_MS=$(($(now_ms) - asked))
  HOST_PID=""
  if [[ -n "$WINESERVER" ]]; then timeout 60 "$WINESERVER" -w || "$WINESERVER" -k || true; fi
}

SLOWEST=""
TRIES_PASSED=0
for k in $(seq "$TRIES"); do
  TRY="$WORK/try$k"
  mkdir "$TRY"
  case $((k % 3)) in
    1) KIND=talking DEBUG=0 ;;
    2) KIND=talking-debug DEBUG=2 ;;
    0) KIND=after-restart DEBUG=0 ;;
  esac
  echo "-- try $k of $TRIES: $KIND (Debug=$DEBUG)"
  TRY_STARTED=$(now_ms)
  FAILED_BEFORE=$FAILED
  module_env_stage "$MODE" "$TRY" "Debug=$DEBUG"$'\nAutoRestartTime=3000\n'
  rm -f "$LINK"

  # The panel first, so the module's first open finds the line.
  if [[ "$KIND" == after-restart ]]; then
    start_panel 1 "$WORK/panel-script-silent.txt"
  else
    start_panel 1 "$WORK/panel-script.txt"
  fi
  wait_link || { echo "the panel did not make its link" >&2; cat "$TRY/panel1.err" >&2; exit 1; }
  cd "$TRY"
  timeout 180 "${HOST_CMD[@]}" --rate 40 --ready-after 500 --scenario "$WORK/host-scenario.txt" \
    --record "$TRY/record.txt" --duration 120000 >"$TRY/host.out" 2>"$TRY/host.err" &
  HOST_PID=$!
  cd "$WORK"
  module_env_wait_host "$HOST_PID" "$TRY/record.txt" "$TRY/host.err"
  HOST_T0=$(now_ms)

  # The link up: a start packet, the host's values, and two flips of the
  # switch at the host (the second cannot be an answer to the start-up's
  # requests).
  up=""
  while (($(now_ms) - HOST_T0 < UP_MS)); do
    if ge "$(sv "$TRY/panel1.state" starts)" 1 && shows_host_values "$TRY/panel1.state" &&
      ge "$(writes_since "$TRY/record.txt" 0)" 2; then
      up=$(now_ms)
      break
    fi
    sleep 0.1
  done
  check "try $k: the link came up (start packet, the host's values on the panel, panel switches at the host)" \
    test -n "$up"
  if [[ -z "$up" ]]; then
    stop_host
    stop_panel
    continue
  fi
  note_up=$((up - HOST_T0))
  if [[ "$KIND" == after-restart ]]; then
    # The panel falls silent at SILENT_AT of its clock; AutoRestartTime later
    # the module restarts the link, and the panel (silent, but listening)
    # gets the restart's start packet. The pull comes a second after that.
    restarted=""
    while (($(now_ms) - up < SILENT_AT + 10000)); do
      if tr -d '\r' <"$LOG" | grep -q "Restarting serial operations" &&
        ge "$(sv "$TRY/panel1.state" starts)" 2; then
        restarted=$(now_ms)
        break
      fi
      sleep 0.1
    done
    check "try $k: the module restarted the silent link before the pull (restart line, a second start packet)" \
      test -n "$restarted"
    sleep 1
  fi

  # Pull: the panel's end of the pseudo-terminal closes, the name goes.
  stop_panel
  rm -f "$LINK"
  lines_pulled=$(log_lines)
  mapfile -t pids < <(module_pids)
  cpu_pulled=$(cpu_total "${pids[@]}")
  sleep $(((PULL_MS - 12000) / 1000))
  lines_settled=$(log_lines)
  sleep 12
  lines_back=$(log_lines)
  cpu_back=$(cpu_total "${pids[@]}")

  # Put back: a new pseudo-terminal under the same name, a new panel.
  start_panel 2 "$WORK/panel-script.txt"
  wait_link || { echo "the second panel did not make its link" >&2; cat "$TRY/panel2.err" >&2; exit 1; }
  PLUGGED=$(now_ms)
  # The panel as the module keeps it running (the stop's reset sequence
  # blanks it): one snapshot of its state file serves the test and the
  # check, since the fail switch the panel flips every second blanks some
  # of the host's values half of the time.
  : >"$TRY/panel2.running"
  while (($(now_ms) - PLUGGED < RECOVER_MS)); do
    cp "$TRY/panel2.state" "$TRY/panel2.running" 2>/dev/null || : >"$TRY/panel2.running"
    if ge "$(sv "$TRY/panel2.running" starts)" 1 && shows_host_values "$TRY/panel2.running" &&
      ge "$(writes_since "$TRY/record.txt" "$PLUGGED")" 2; then
      break
    fi
    sleep 0.1
  done
  stop_host
  stop_panel

  start_at=$(first_start "$TRY/packets2.log")
  switch_at=$(switch_writes "$TRY/record.txt" | awk -v t="$PLUGGED" '$1 >= t { print; exit }')
  start_ms=$([[ -n "$start_at" ]] && echo $((start_at - PLUGGED)) || echo never)
  switch_ms=$([[ -n "$switch_at" ]] && echo $((switch_at - PLUGGED)) || echo never)
  grown=$((lines_back - lines_pulled))
  grown_late=$((lines_back - lines_settled))
  cpu_used=$((cpu_back - cpu_pulled))

  check "try $k: a start packet on the new panel within $RECOVER_MS ms of the put-back ($start_ms ms)" \
    le "$start_ms" "$RECOVER_MS"
  check "try $k: the host's values on the new panel (needles 9, 12, indicator group 2)" \
    shows_host_values "$TRY/panel2.running"
  check "try $k: a switch flipped on the new panel reached the host within $RECOVER_MS ms ($switch_ms ms)" \
    le "$switch_ms" "$RECOVER_MS"
  check "try $k: ... and so did the next flip (live switch traffic: $(writes_since "$TRY/record.txt" "$PLUGGED") writes since the put-back)" \
    ge "$(writes_since "$TRY/record.txt" "$PLUGGED")" 2
  if ((DEBUG == 0)); then
    check "try $k: the log stayed quiet while pulled ($grown lines in 20 s, <= $QUIET_LINES_0)" \
      le "$grown" "$QUIET_LINES_0"
  else
    check "try $k: the log stayed quiet in the pull's last 12 s ($grown_late lines, <= $QUIET_LINES_2; $grown in all 20 s)" \
      le "$grown_late" "$QUIET_LINES_2"
  fi
  check "try $k: the module's processes used little CPU while pulled ($cpu_used ms in 20 s, <= $CPU_MS_MAX)" \
    le "$cpu_used" "$CPU_MS_MAX"
  check "try $k: the host runner ended cleanly, HX52KStop returned 1" \
    bash -c '[[ "$1" == 0 ]] && grep -q "HX52KStop returned 1" "$2"' _ "$HOST_RC" "$TRY/host.err"
  check "try $k: log footer last (log closed)" \
    bash -c 'tr -d "\r" <"$1" | tail -n 1 | grep -q "panel driver: log closed$"' _ "$LOG"
  restarts=$(tr -d '\r' <"$LOG" | grep -c "Restarting serial operations" || true)
  echo "note  $MODE: try $k ($KIND): link up at $note_up ms; recovery: start packet $start_ms ms, switch $switch_ms ms after the put-back; $restarts restart line(s) in the log; the stop took $STOP_MS ms; the try $((($(now_ms) - TRY_STARTED) / 1000)) s"
  if ((FAILED == FAILED_BEFORE)); then
    TRIES_PASSED=$((TRIES_PASSED + 1))
  else
    echo "== try $k: log (without the packet and transmit lines; a run of lines alike as one)"
    tr -d '\r' <"$LOG" | grep -Ev "Packet \[|WriteComm\(|WriteOver|Exit OK" | awk '
      { text = $0; sub(/^ *[0-9]+: /, "", text) }
      text == last { n++; next }
      { if (n > 0) print "        ... and " n " more like it"; print; last = text; n = 0 }
      END { if (n > 0) print "        ... and " n " more like it" }' | tail -n 40 || true
  fi
  for t in "$start_ms" "$switch_ms"; do
    if [[ "$t" == never ]]; then
      SLOWEST=never
    elif [[ "$SLOWEST" != never ]] && { [[ -z "$SLOWEST" ]] || ((t > SLOWEST)); }; then
      SLOWEST=$t
    fi
  done
done

echo "$MODE: slowest recovery ${SLOWEST:-none}${SLOWEST:+$([[ "$SLOWEST" != never ]] && echo " ms")}; $TRIES_PASSED of $TRIES tries passed"
echo "unplug run ($MODE) took $(($(date +%s) - STARTED)) s"
module_env_report
