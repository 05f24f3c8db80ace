# shellcheck shell=bash
# Set-up shared by the scripts that run the real module in the host runner
# against the virtual panel: sourced, not run.
#
#   module_env_find MODE           checks that the builds are there and sets
#                                  $PANEL (and, for wine, $WINE and $WINESERVER);
#                                  exits 2 when something is missing
#   module_env_stage MODE DIR KEYS copies the module (and for wine the host
#                                  runner and the stand-in library) into DIR and
#                                  writes its INI: the port, then KEYS (lines
#                                  ending in \n; CRLF for wine). Sets $INI, $LOG,
#                                  $LINK (where the panel's terminal must appear)
#                                  and $HOST_CMD (the runner with module and
#                                  library). Wine needs $WINEPREFIX booted.
#
# MODE is linux (build/posix: libhx52k.so, port COM1 = [Connection] Device)
# or wine (build/windows: HX52K64.dll under Wine, port COM7 = the prefix's
# dosdevices/com7). $ROOT is the repository's folder.

module_env_find() {
  local f candidate
  PANEL=""
  for candidate in "$ROOT/build/posix/tools/panel/hx52k-panel" \
    "$ROOT/build/native/tools/panel/hx52k-panel"; do
    if [[ -x "$candidate" ]]; then PANEL="$candidate"; break; fi
  done
  [[ -n "$PANEL" ]] || { echo "build the posix or native preset first (hx52k-panel is missing)" >&2; exit 2; }
  WINE=""
  WINESERVER=""
  if [[ "$1" == linux ]]; then
    for f in libhx52k.so tools/host/hx52k-host tools/plexor5/libPLEXOR5.so; do
      [[ -e "$ROOT/build/posix/$f" ]] || { echo "build the posix preset first ($f is missing)" >&2; exit 2; }
    done
  else
    for f in HX52K64.dll tools/host/hx52k-host.exe tools/plexor5/PLEXOR5.dll; do
      [[ -e "$ROOT/build/windows/$f" ]] || { echo "build the windows preset first ($f is missing)" >&2; exit 2; }
    done
    # shellcheck source=tests/win32/wine_env.sh
    source "$ROOT/tests/win32/wine_env.sh"
    wine_env_find
  fi
}

module_env_stage() {
  local mode=$1 dir=$2 keys=$3 f
  if [[ "$mode" == linux ]]; then
    cp "$ROOT/build/posix/libhx52k.so" "$dir/"
    INI="$dir/libhx52k.ini"
    LOG="$dir/libhx52k.log"
    LINK="$dir/panel.pty"
    printf '[Connection]\nPort=COM1\nDevice=%s\n%s' "$LINK" "$keys" >"$INI"
    HOST_CMD=("$ROOT/build/posix/tools/host/hx52k-host" --module "$dir/libhx52k.so"
      --library "$ROOT/build/posix/tools/plexor5/libPLEXOR5.so")
  else
    for f in HX52K64.dll tools/plexor5/PLEXOR5.dll tools/host/hx52k-host.exe; do
      cp "$ROOT/build/windows/$f" "$dir/"
    done
    INI="$dir/HX52K64.ini"
    LOG="$dir/HX52K64.log"
    LINK="$WINEPREFIX/dosdevices/com7"
    printf '[Connection]\r\nPort=COM7\r\n%s' "${keys//$'\n'/$'\r\n'}" >"$INI"
    HOST_CMD=("$WINE" hx52k-host.exe --module HX52K64.dll --library PLEXOR5.dll)
  fi
}

# module_env_end HOST_PID PANEL_PID: ends a run's processes in the order
# Wine needs: the host runner first, then Wine's server, which holds the
# port and dumps its object table when the pseudo-terminal hangs up under
# it, then the panel. Either pid may be empty; $WORK/prefix is the prefix.
module_env_end() {
  local host=$1 panel=$2
  if [[ -n "$host" ]] && kill -0 "$host" 2>/dev/null; then
    kill "$host" 2>/dev/null || true
    wait "$host" 2>/dev/null || true
  fi
  if [[ -n "${WINESERVER:-}" && -d "$WORK/prefix" ]]; then
    WINEPREFIX="$WORK/prefix" timeout 60 "$WINESERVER" -w >/dev/null 2>&1 ||
      WINEPREFIX="$WORK/prefix" "$WINESERVER" -k >/dev/null 2>&1 || true
  fi
  if [[ -n "$panel" ]] && kill -0 "$panel" 2>/dev/null; then
    kill "$panel" 2>/dev/null || true
    wait "$panel" 2>/dev/null || true
  fi
}

# check WHAT CMD...: runs CMD and says "ok    MODE: WHAT" or "FAIL  MODE: WHAT",
# counting in PASSED and FAILED; module_env_report prints the count and
# fails when a check did.
PASSED=0
FAILED=0
check() {
  local what=$1
  shift
  if "$@" 2>/dev/null; then
    echo "ok    $MODE: $what"
    PASSED=$((PASSED + 1))
  else
    echo "FAIL  $MODE: $what"
    FAILED=$((FAILED + 1))
  fi
}
module_env_report() {
  echo "$MODE: $PASSED passed, $FAILED failed"
  ((FAILED == 0))
}

# module_env_wait_host PID RECORD ERR: waits until the host runner started
# as PID has begun its record (its clock runs); exits 1, showing ERR, when it
# does not.
module_env_wait_host() {
  local pid=$1 record=$2 err=$3 _
  for _ in $(seq 3000); do
    grep -q '^# time_ms' "$record" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  echo "the host runner did not start" >&2
  cat "$err" >&2 || true
  exit 1
}
