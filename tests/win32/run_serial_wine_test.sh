#!/usr/bin/env bash
# Runs tests/win32/serial_wine_test.cpp, the module's serial routines through
# the Windows backend, under Wine in a throwaway prefix. COM5 is one end of a
# pseudo-terminal pair; serial_peer (built here natively) is on the other
# end and takes part in the exchange described in serial_wire.h. Exits
# non-zero when the program or the peer reports a failure. Needs the
# mingw-w64 cross build, g++, wine64 and socat.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/win32/wine_env.sh
source "$ROOT/tests/win32/wine_env.sh"
wine_env_init hx_serial

echo "== building"
(cd "$ROOT" && cmake --preset windows >/dev/null &&
  cmake --build --preset windows --target serial_wine_test)
# The program goes into the work directory: its INI file, log and the peer's
# resume file are made beside it.
cp "$ROOT/build/windows/tests/win32/serial_wine_test.exe" "$WORK/"
g++ -std=c++20 -O1 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wformat=2 \
  -Werror -I"$ROOT" -o "$WORK/serial_peer" "$ROOT/tests/win32/serial_peer.cpp"

echo "== creating the Wine prefix"
wine_env_boot

echo "== linking COM5 to a pseudo-terminal"
wine_env_pty_pair
wine_env_link_com 5 "$PTY_A"
rm -f "$WINEPREFIX/dosdevices/com9"  # the program checks that COM9 does not exist

"$WORK/serial_peer" "$PTY_B" "$WORK/serial_wine_test.resume" "$WORK/peer.done" &
PEER_PID=$!
wine_env_track "$PEER_PID"

echo "== running"
cd "$WORK"
status=0
start=$SECONDS
wine_env_run 300 "$WORK/serial_wine_test.exe" || status=$?
echo "== program exit status $status after $((SECONDS - start)) s"

# The port is closed now; the peer may let its end of the line go.
touch "$WORK/peer.done"
peer_status=0
wait "$PEER_PID" || peer_status=$?
echo "== peer exit status $peer_status"
if [[ "$status" -eq 0 && "$peer_status" -ne 0 ]]; then status=1; fi
if [[ "$status" -ne 0 && -f "$WORK/serial_wine_test.log" ]]; then
  echo "== last lines of the module's log"
  tail -n 40 "$WORK/serial_wine_test.log" | tr -d '\r'
fi
exit "$status"
