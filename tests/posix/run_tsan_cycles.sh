#!/usr/bin/env bash
# ThreadSanitizer over the real threads of the Linux build: repeated cycles
# of start, traffic, a silence that makes the module restart its serial side,
# traffic again and stop, with libhx52k.so in hx52k-host against the virtual
# panel on a pseudo-terminal. Any data-race report fails the run.
#
#   run_tsan_cycles.sh [cycles]      (default 3; needs build/posix-tsan;
#                                    HX_KEEP=1 keeps the work folder)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="$ROOT/build/posix-tsan"
CYCLES="${1:-3}"
for f in libhx52k.so tools/host/hx52k-host tools/plexor5/libPLEXOR5.so tools/panel/hx52k-panel; do
  [[ -e "$BUILD/$f" ]] || { echo "build the posix-tsan preset first: $BUILD/$f is missing" >&2; exit 2; }
done
WORK="$(mktemp -d "${TMPDIR:-/tmp}/hx_tsan.XXXXXX")"
PANEL_PID=""
cleanup() {
  [[ -n "$PANEL_PID" ]] && kill "$PANEL_PID" 2>/dev/null || true
  [[ -n "${HX_KEEP:-}" ]] || rm -rf "$WORK"
}
trap cleanup EXIT

# The panel: power on, then switches, knobs and levers for a while, a silence
# longer than AutoRestartTime (2 s), then traffic again.
cat >"$WORK/panel.txt" <<'SCRIPT'
2500 100 12 1 0
2600 100 10 0 1
2700 100 1 5 0
2800 102 5 40 200
2900 25 0 100 0
3000 100 27 1 0
3100 100 16 32 0
3200 100 16 0 0
3300 102 1 128 0
3400 silence on
6500 silence off
6600 100 12 1 0
6700 100 10 0 0
6800 102 5 90 10
7000 100 1 9 0
SCRIPT

status=0
for cycle in $(seq 1 "$CYCLES"); do
  dir="$WORK/cycle$cycle"
  mkdir -p "$dir"
  cp "$BUILD/libhx52k.so" "$dir/"
  "$BUILD/tools/panel/hx52k-panel" --quiet --script "$WORK/panel.txt" --state "$dir/panel.state" \
    --duration 20000 >"$dir/panel.out" 2>&1 &
  PANEL_PID=$!
  for _ in $(seq 1 100); do
    grep -q '^panel: ' "$dir/panel.out" 2>/dev/null && break
    sleep 0.05
  done
  pty="$(sed -n 's/^panel: //p' "$dir/panel.out" | head -1)"
  [[ -n "$pty" ]] || { echo "the panel did not start" >&2; exit 1; }
  printf '[Connection]\nPort=COM1\nDevice=%s\nAutoRestartTime=2000\nDebug=79\n' "$pty" \
    >"$dir/libhx52k.ini"
  rc=0
  TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" \
    timeout 120 "$BUILD/tools/host/hx52k-host" --module "$dir/libhx52k.so" \
    --library "$BUILD/tools/plexor5/libPLEXOR5.so" --rate 60 --ready-after 200 \
    --duration 9000 --record "$dir/record.txt" >"$dir/host.out" 2>"$dir/host.err" || rc=$?
  kill "$PANEL_PID" 2>/dev/null || true
  wait "$PANEL_PID" 2>/dev/null || true
  PANEL_PID=""
  restarts=$(grep -c "Restarting serial operations" "$dir/libhx52k.log" || true)
  decoded=$(grep -c "Read  Packet" "$dir/libhx52k.log" || true)
  if [[ "$rc" -ne 0 ]] || grep -q "ThreadSanitizer" "$dir/host.err"; then
    echo "cycle $cycle: FAILED (host exit $rc)"
    cat "$dir/host.err" >&2
    status=1
  elif [[ "$restarts" -lt 1 || "$decoded" -lt 5 ]]; then
    echo "cycle $cycle: FAILED: the cycle did not exercise the threads" \
      "(restarts $restarts, packets decoded $decoded)"
    status=1
  else
    echo "cycle $cycle: no race report (restarts $restarts, packets decoded $decoded)"
  fi
done
echo "== ThreadSanitizer cycles: $([[ $status -eq 0 ]] && echo passed || echo failed)"
exit "$status"
