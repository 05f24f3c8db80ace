#!/usr/bin/env bash
# Builds tests/win32/backend_smoke.cpp with the Windows backend and runs it
# under Wine in a throwaway prefix, with COM5 on one end of a pseudo-terminal
# pair. A helper on the other end checks what the program sends and answers
# it (the exchange is described at the top of backend_smoke.cpp). Exits with
# the program's status. Needs x86_64-w64-mingw32-g++, wine64 and socat.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
WINE="${WINE:-}"
if [[ -z "$WINE" ]]; then
  for candidate in /usr/lib/wine/wine64 "$(command -v wine64 || true)" "$(command -v wine || true)"; do
    if [[ -n "$candidate" && -x "$candidate" ]]; then WINE="$candidate"; break; fi
  done
fi
[[ -n "$WINE" ]] || { echo "wine64 not found" >&2; exit 2; }
WINESERVER="$(dirname "$WINE")/wineserver"
[[ -x "$WINESERVER" ]] || WINESERVER="$(command -v wineserver || true)"
for tool in x86_64-w64-mingw32-g++ socat; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 2; }
done

WORK="$(mktemp -d "${TMPDIR:-/tmp}/hx_smoke.XXXXXX")"
SOCAT_PID=""
HELPER_PID=""
export WINEPREFIX="$WORK/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export DISPLAY=

cleanup() {
  [[ -n "$HELPER_PID" ]] && kill "$HELPER_PID" 2>/dev/null || true
  if [[ -n "$WINESERVER" && -d "$WINEPREFIX" ]]; then
    # Wait for the prefix's processes to end; force them only if they hang.
    # The server goes before socat: it holds the port, and a hang-up of the
    # pseudo-terminal under it makes it dump its object table.
    timeout 60 "$WINESERVER" -w >/dev/null 2>&1 || "$WINESERVER" -k >/dev/null 2>&1 || true
  fi
  [[ -n "$SOCAT_PID" ]] && kill "$SOCAT_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "== building"
x86_64-w64-mingw32-g++ -std=c++20 -O1 -Wall -Wextra -Wpedantic -Wshadow -Wconversion \
  -Wsign-conversion -Wformat=2 -Werror -static -I"$ROOT" \
  -o "$WORK/backend_smoke.exe" \
  "$ROOT/tests/win32/backend_smoke.cpp" "$ROOT/platform/win32/win32_platform.cpp"

echo "== creating the Wine prefix"
timeout 300 "$WINE" wineboot --init >"$WORK/wineboot.log" 2>&1 ||
  { cat "$WORK/wineboot.log" >&2; echo "wineboot failed" >&2; exit 2; }
"$WINESERVER" -w

echo "== linking COM5 to a pseudo-terminal"
socat -d -d pty,raw,echo=0,link="$WORK/ptyA" pty,raw,echo=0,link="$WORK/ptyB" \
  2>"$WORK/socat.log" &
SOCAT_PID=$!
for _ in $(seq 100); do
  [[ -e "$WORK/ptyA" && -e "$WORK/ptyB" ]] && break
  sleep 0.1
done
[[ -e "$WORK/ptyA" && -e "$WORK/ptyB" ]] || { cat "$WORK/socat.log" >&2; exit 2; }
ln -sfn "$WORK/ptyA" "$WINEPREFIX/dosdevices/com5"
rm -f "$WINEPREFIX/dosdevices/com9"  # the program checks that COM9 does not exist

# The far end: check each message, then answer it. Any mismatch ends the
# helper without an answer, so the program's read-back fails too.
printf '\x02\x11\x0d\x00\xff' >"$WORK/first_out.bin"
printf 'Q' >"$WORK/second_out.bin"
(
  exec 3<>"$WORK/ptyB"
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

echo "== running"
cd "$WORK"
status=0
timeout 300 "$WINE" "$WORK/backend_smoke.exe" || status=$?
kill "$HELPER_PID" 2>/dev/null || true
wait "$HELPER_PID" 2>/dev/null || true
HELPER_PID=""
echo "== backend smoke exit status $status"
exit "$status"
