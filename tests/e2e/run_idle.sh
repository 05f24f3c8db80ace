#!/usr/bin/env bash
# An idle virtual panel keeps the link alive, as a real panel does: the
# module in the host runner against hx52k-panel that nobody touches, with
# AutoRestartTime=1000, for 10 s (ten times AutoRestartTime) after the
# panel's first answer.
#
#   run_idle.sh linux   libhx52k.so + libPLEXOR5.so + hx52k-host (build/posix)
#   run_idle.sh wine    HX52K64.dll + PLEXOR5.dll + hx52k-host.exe (build/windows)
#
# The cases:
#   reporting   the panel as it starts (it reports its QNH knob every 500 ms):
#               no restart: the module starts the panel once
#   asked only  --report-every 0, a panel that speaks only when asked: the
#               watchdog restarts the link again and again (the same run
#               fails the first case's checks, so they can fail)
# One line per check, then "N passed, M failed"; exit 1 on a failure, 2 when
# something needed is missing. HX_E2E_KEEP=1 keeps the work folder.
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

WORK="$(mktemp -d "${TMPDIR:-/tmp}/hx_idle_$MODE.XXXXXX")"
cleanup() {
  module_env_end "${HOST_PID:-}" "${PANEL_PID:-}"
  if [[ "${HX_E2E_KEEP:-0}" == 1 ]]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
echo "== idle panel ($MODE), work folder $WORK"
if [[ "$MODE" == wine ]]; then
  export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
  echo "-- creating the Wine prefix"
  wine_env_boot "$WORK/wineboot.log"
fi

# run_case NAME PANEL_ARGS...: the host ready at once, the module's first
# open about 2 s in; the run lasts 13 s, so 10 s or more follow the first
# answer.
run_case() {
  local name=$1
  shift
  local dir="$WORK/$name"
  mkdir -p "$dir"
  module_env_stage "$MODE" "$dir" $'AutoRestartTime=1000\n'
  "$PANEL" --quiet --link "$LINK" --state "$dir/panel.state" --state-every 100 "$@" \
    --duration 60000 >"$dir/panel.out" 2>&1 &
  PANEL_PID=$!
  for _ in $(seq 200); do [[ -e "$LINK" ]] && break; sleep 0.05; done
  (cd "$dir" && timeout 120 "${HOST_CMD[@]}" --duration 13000 --record "$dir/record.txt" \
    >"$dir/host.out" 2>&1) || true
  module_env_end "" "$PANEL_PID"
  PANEL_PID=""
  RESTARTS=$(grep -c "Restarting serial operations" "$LOG" || true)
  STARTS=$(grep -c " 0x3109 " "$dir/record.txt" || true)
  REPORTS=$(sed -n 's/^reports=//p' "$dir/panel.state")
  OPENED=$(grep -c "open okay" "$LOG" || true)
}

run_case reporting
check "reporting: the module opened the port" test "$OPENED" -ge 1
check "reporting: the panel reported its QNH knob ($REPORTS times, >= 20)" test "${REPORTS:-0}" -ge 20
check "reporting: no restart in 10 s, ten times AutoRestartTime ($RESTARTS restarts)" test "$RESTARTS" = 0
check "reporting: the module started the panel once (start-up writes: $STARTS)" test "$STARTS" = 1

run_case asked-only --report-every 0
check "asked only: the module opened the port" test "$OPENED" -ge 1
check "asked only: the panel reported nothing ($REPORTS)" test "${REPORTS:-x}" = 0
check "asked only: the watchdog restarted the silent link again and again ($RESTARTS restarts, >= 3)" \
  test "$RESTARTS" -ge 3
check "asked only: each restart started the panel again (start-up writes: $STARTS)" test "$STARTS" -ge 4

module_env_report
