#!/usr/bin/env bash
# Builds tests/win32/backend_smoke.cpp with the Windows backend and runs it
# under Wine in a throwaway prefix, with COM5 on one end of a pseudo-terminal
# pair. A helper on the other end checks what the program sends and answers
# it (the exchange is described at the top of backend_smoke.cpp). Then runs
# the table of serial behaviours (tests/serial_behaviours.h) against the
# backend: serial_behaviours.exe with COM5 and COM6 on the two ends of a new
# pair. Exits non-zero when either program reports a failure. Needs the
# mingw-w64 cross build, wine64 and socat.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/win32/wine_env.sh
source "$ROOT/tests/win32/wine_env.sh"
wine_env_init hx_smoke

echo "== building"
(cd "$ROOT" && cmake --preset windows >/dev/null &&
  cmake --build --preset windows --target backend_smoke serial_behaviours)
cp "$ROOT/build/windows/tests/win32/backend_smoke.exe" \
  "$ROOT/build/windows/tests/win32/serial_behaviours.exe" "$WORK/"

echo "== creating the Wine prefix"
wine_env_boot

echo "== linking COM5 to a pseudo-terminal"
wine_env_pty_pair
wine_env_link_com 5 "$PTY_A"
rm -f "$WINEPREFIX/dosdevices/com9"  # the program checks that COM9 does not exist

# The far end: check each message, then answer it. Any mismatch ends the
# helper without an answer, so the program's read-back fails too.
printf '\x02\x11\x0d\x00\xff' >"$WORK/first_out.bin"
printf 'Q' >"$WORK/second_out.bin"
(
  exec 3<>"$PTY_B"
  head -c 5 <&3 >"$WORK/first_got.bin"
  cmp -s "$WORK/first_got.bin" "$WORK/first_out.bin" || { echo "helper: first message wrong"; exit 1; }
  sleep 0.3  # let the program's read go pending before the answer arrives
  printf '\xa5\x13\x00\x0a\x5a' >&3
  head -c 1 <&3 >"$WORK/second_got.bin"
  cmp -s "$WORK/second_got.bin" "$WORK/second_out.bin" || { echo "helper: second message wrong"; exit 1; }
  printf '0123456' >&3
  echo "helper: both messages arrived on the far end and were answered"
  exec sleep 600  # keep the far end open until the program is done
) &
HELPER_PID=$!
wine_env_track "$HELPER_PID"

echo "== running"
cd "$WORK"
status=0
wine_env_run 300 "$WORK/backend_smoke.exe" || status=$?
kill "$HELPER_PID" 2>/dev/null || true
wait "$HELPER_PID" 2>/dev/null || true
echo "== backend smoke exit status $status"

echo "== the serial behaviours: COM5 and COM6 on the two ends of a new pair"
wine_env_pty_pair behaviours
wine_env_link_com 5 "$PTY_A"
wine_env_link_com 6 "$PTY_B"
behaviours=0
wine_env_run 700 "$WORK/serial_behaviours.exe" || behaviours=$?
echo "== serial behaviours exit status $behaviours"
if [[ "$status" -eq 0 ]]; then status=$behaviours; fi
exit "$status"
