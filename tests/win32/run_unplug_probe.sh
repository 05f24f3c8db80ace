#!/usr/bin/env bash
# Runs tests/win32/unplug_probe.cpp under Wine in a throwaway prefix: COM5 and
# COM6 on the two ends of a pseudo-terminal pair (socat). When the program
# asks (pull.ask), socat is ended, so both ports hang up as a pulled adapter
# does, and the two dosdevices links are removed; when it asks again
# (plug.ask), a new pair is made and linked under the same names. The
# program prints what each serial call did ("info:" lines) and checks what
# the module relies on; it does this twice, the second time with a read
# pending at the pull. Exits non-zero when the program reports a failure.
# Needs the mingw-w64 cross build, wine64 and socat.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=tests/win32/wine_env.sh
source "$ROOT/tests/win32/wine_env.sh"
wine_env_init hx_unplug_probe
# The put-backs' socat processes are started by the helper below: their ids
# are in a file, for the clean-up to end them with the others.
unplug_cleanup() {
  if [[ -f "$WORK/socat-plugs.pid" ]]; then
    mapfile -t -O "${#WINE_ENV_SOCAT_PIDS[@]}" WINE_ENV_SOCAT_PIDS <"$WORK/socat-plugs.pid"
  fi
  wine_env_cleanup
}
trap unplug_cleanup EXIT
trap 'exit 130' INT TERM

echo "== building"
(cd "$ROOT" && cmake --preset windows >/dev/null &&
  cmake --build --preset windows --target unplug_probe)
cp "$ROOT/build/windows/tests/win32/unplug_probe.exe" "$WORK/"

echo "== creating the Wine prefix"
wine_env_boot

echo "== linking COM5 and COM6 to the two ends of a pseudo-terminal pair"
wine_env_pty_pair first
wine_env_link_com 5 "$PTY_A"
wine_env_link_com 6 "$PTY_B"

# The pulls and the put-backs, each when the program asks for it. The
# program pulls twice; the second time, the pair is the first put-back's.
(
  set +e
  wait_for() {
    local _
    for _ in $(seq 1500); do
      [[ -e "$WORK/$1" ]] && return 0
      sleep 0.02
    done
    return 1
  }
  socat_pid="${WINE_ENV_SOCAT_PIDS[0]}"
  for n in 1 2; do
    wait_for "pull$n.ask" || exit 1
    kill "$socat_pid"
    rm -f "$WINEPREFIX/dosdevices/com5" "$WINEPREFIX/dosdevices/com6"
    sleep 0.3
    touch "$WORK/pull$n.done"
    wait_for "plug$n.ask" || exit 1
    socat pty,raw,echo=0,link="$WORK/plug${n}A" pty,raw,echo=0,link="$WORK/plug${n}B" \
      2>"$WORK/socat-plug$n.log" &
    socat_pid=$!
    echo "$socat_pid" >>"$WORK/socat-plugs.pid"
    for _ in $(seq 100); do
      [[ -e "$WORK/plug${n}A" && -e "$WORK/plug${n}B" ]] && break
      sleep 0.05
    done
    ln -sfn "$WORK/plug${n}A" "$WINEPREFIX/dosdevices/com5"
    ln -sfn "$WORK/plug${n}B" "$WINEPREFIX/dosdevices/com6"
    touch "$WORK/plug$n.done"
  done
) &
SWITCHER_PID=$!
wine_env_track "$SWITCHER_PID"

echo "== running"
cd "$WORK"
status=0
# Wine's server, started by the program, writes its object table to the
# program's standard error when the line hangs up under it: kept aside.
wine_env_run 180 "$WORK/unplug_probe.exe" 2>"$WORK/probe.err" || status=$?
if [[ "$status" -ne 0 ]]; then
  echo "== the program's standard error (last lines)"
  grep -v '^0x' "$WORK/probe.err" | tail -n 20 || true
fi
wait "$SWITCHER_PID" 2>/dev/null || true
echo "== probe exit status $status"
exit "$status"
