#!/usr/bin/env bash
# How long the host's thread is held by one call into the module: HX52KStart,
# every HX52KChainFF and (Windows) every dispatched timer message, HX52KStop
# apart. The real module with real threads runs in the host runner at 60
# calls a second (hx52k-host --call-times) against the virtual panel on a
# pseudo-terminal, through each state of the link:
#
#   steady     the panel talks all the time (a knob packet every 20 ms)
#   restarts   the panel falls silent again and again (AutoRestartTime 1000):
#              a link restart every 3 s
#   missing    the configured port does not exist: open attempts go on
#   comesback  the port appears (the panel starts) 3 s into the run
#   stopmid    the host stops the module in the middle of a restart
#
#   benchmarks/host_calls.sh [linux|wine|both] [SECONDS]
#
# linux uses build/posix (libhx52k.so); wine uses build/windows (HX52K64.dll
# under Wine) for the missing and restarts cases. SECONDS (default 20) is the
# length of each case; missing runs three times as long (a minute at the
# default). Prints one table row per case: calls, the longest call and the
# 99.9th percentile, in microseconds, and what the case did (restarts, open
# attempts); exit status 1 when a case did not do what it is for.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MODE="${1:-linux}"
SECONDS_PER_CASE="${2:-20}"
# shellcheck source=tests/e2e/module_env.sh
source "$ROOT/tests/e2e/module_env.sh"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/hx_host_calls.XXXXXX")"
PIDS=()
WINESERVER=""
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ -n "$WINESERVER" && -d "$WORK/prefix" ]]; then
    WINEPREFIX="$WORK/prefix" timeout 60 "$WINESERVER" -w >/dev/null 2>&1 ||
      WINEPREFIX="$WORK/prefix" "$WINESERVER" -k >/dev/null 2>&1 || true
  fi
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ "${HX_KEEP:-0}" == 1 ]] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT
FAILED=0

# The panel's script: a QNH knob packet every 20 ms from 1 s on, with
# silences when asked ("silent" mode: 1.8 s of silence every 3 s).
panel_script() {
  local ms=$(($1 * 1000)) silent=$2 t
  for ((t = 1000; t < ms; t += 20)); do echo "$t 26 0x1A 0x94 0"; done
  if [[ "$silent" == 1 ]]; then
    for ((t = 2000; t < ms; t += 3000)); do
      echo "$t silence on"
      echo "$((t + 1800)) silence off"
    done
  fi
}

# One case: run_case NAME PLATFORM INI_KEYS PANEL(now|later|none|silent) SECONDS [stop-mid]
run_case() {
  local name=$1 platform=$2 keys=$3 panel=$4 seconds=$5 stopmid=${6:-}
  local dir="$WORK/$platform-$name" ms=$(($5 * 1000))
  mkdir -p "$dir"
  [[ "$platform" == wine ]] && rm -f "$WINEPREFIX/dosdevices/com7"
  module_env_stage "$platform" "$dir" "$keys"
  local log=$LOG link=$LINK host=("${HOST_CMD[@]}")
  panel_script "$seconds" "$([[ "$panel" == silent ]] && echo 1 || echo 0)" |
    sort -s -n -k1,1 >"$dir/panel.txt"
  local panel_cmd=("$PANEL" --quiet --link "$link" --switch 12=1,0 --script "$dir/panel.txt"
    --duration $((ms + 20000)))
  local panel_pid=""
  if [[ "$panel" == now || "$panel" == silent ]]; then
    "${panel_cmd[@]}" >"$dir/panel.out" 2>&1 &
    panel_pid=$!
    PIDS+=("$panel_pid")
    for _ in $(seq 100); do [[ -e "$link" ]] && break; sleep 0.05; done
  fi
  local duration=(--duration "$ms")
  [[ -n "$stopmid" ]] && duration=()
  (cd "$dir" && exec timeout $((seconds + 120)) "${host[@]}" --rate 60 --call-times "$dir/times.txt" \
    --record "$dir/record.txt" "${duration[@]}" >"$dir/host.out" 2>"$dir/host.err") &
  local host_pid=$!
  PIDS+=("$host_pid")
  if [[ "$panel" == later ]]; then
    sleep 3
    "${panel_cmd[@]}" >"$dir/panel.out" 2>&1 &
    panel_pid=$!
    PIDS+=("$panel_pid")
  fi
  local landed=""
  if [[ -n "$stopmid" ]]; then
    # The stop comes right after a restart has begun: the log says so first.
    local waited=0
    while ((waited < ms)) && ! grep -q "Restarting serial operations" "$log" 2>/dev/null; do
      sleep 0.005
      waited=$((waited + 5))
    done
    kill -INT "$host_pid" 2>/dev/null || true
  fi
  wait "$host_pid" || true
  if [[ -n "$panel_pid" ]]; then kill "$panel_pid" 2>/dev/null || true; wait "$panel_pid" 2>/dev/null || true; fi
  if [[ "$platform" == wine ]]; then timeout 60 "$WINESERVER" -w >/dev/null 2>&1 || true; fi

  local restarts attempts note ok=1
  restarts=$(grep -c "Restarting serial operations" "$log" 2>/dev/null || true)
  attempts=$(grep -c "CreateFile " "$log" 2>/dev/null || true)
  case "$name" in
    steady) note="$restarts restarts"; ((restarts == 0)) || ok=0 ;;
    # The panel talks 1.2 s out of every 3 from 1 s on; the first silence
    # after the open (about 2 s) restarts the link, and every one after.
    restarts) note="$restarts restarts"; ((restarts >= (seconds - 5) / 3)) || ok=0 ;;
    missing) note="$attempts open attempts"; ((attempts >= 3)) || ok=0 ;;
    comesback)
      note="$attempts open attempts, then open"
      grep -q "open okay" "$log" || ok=0
      ;;
    stopmid)
      # Landed in the restart when no open followed the restart line.
      if awk '/Restarting serial operations/ {r = 1; next} r && /CreateFile / {o = 1} END {exit !(r && !o)}' "$log"; then
        note="stopped during the restart"
      else
        note="the stop missed the restart"
        ok=0
      fi
      grep -q "log closed" "$log" || { note="$note; no log footer"; ok=0; }
      ;;
  esac
  local summary
  summary=$(head -1 "$dir/times.txt" 2>/dev/null || echo "calls 0 max_us 0 p999_us 0")
  local calls max p999
  calls=$(awk '{print $2}' <<<"$summary")
  max=$(awk '{print $4}' <<<"$summary")
  p999=$(awk '{print $6}' <<<"$summary")
  ((calls > 0)) || ok=0
  printf '| %-6s | %-10s | %6s | %9s | %9s | %s%s |\n' "$platform" "$name" "$calls" "$max" "$p999" \
    "$note" "$([[ $ok == 1 ]] || echo ' (FAILED)')"
  if [[ "$ok" != 1 ]]; then
    FAILED=1
    sed -n '1,20p' "$dir/host.err" >&2 || true
  fi
}

# As root the runs get a raised priority, which the host, the module's
# threads, Wine and the panel inherit: other work on a busy machine then
# preempts the host's thread less, and the figures show the module's own
# time rather than the machine's load.
if [[ "$(id -u)" == 0 ]]; then renice -n -10 -p $$ >/dev/null 2>&1 || true; fi
echo "| build  | case       | calls  | max (µs)  | p99.9 (µs)| what happened |"
echo "|--------|------------|--------|-----------|-----------|---------------|"
# Debug 16 (a bit that turns on no trace of its own) makes the module log each
# open ("CreateFile ..."), which is how attempts are counted, and nothing else.
if [[ "$MODE" == linux || "$MODE" == both ]]; then
  module_env_find linux
  run_case steady linux $'Debug=16\n' now "$SECONDS_PER_CASE"
  run_case restarts linux $'Debug=16\nAutoRestartTime=1000\n' silent "$SECONDS_PER_CASE"
  run_case missing linux $'Debug=16\nAutoRestartTime=1000\n' none $((SECONDS_PER_CASE * 3))
  run_case comesback linux $'Debug=16\nAutoRestartTime=1000\n' later "$SECONDS_PER_CASE"
  run_case stopmid linux $'Debug=16\nAutoRestartTime=1000\n' silent "$SECONDS_PER_CASE" stop-mid
fi
if [[ "$MODE" == wine || "$MODE" == both ]]; then
  module_env_find wine
  export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  wine_env_boot "$WORK/wineboot.log"
  run_case missing wine $'Debug=16\nAutoRestartTime=1000\n' none $((SECONDS_PER_CASE * 3))
  run_case restarts wine $'Debug=16\nAutoRestartTime=1000\n' silent "$SECONDS_PER_CASE"
fi
exit "$FAILED"
