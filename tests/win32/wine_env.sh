# shellcheck shell=bash
# Wine set-up shared by the scripts that run Windows test programs: sourced,
# not run. Gives a throwaway work directory and Wine prefix, a pseudo-terminal
# pair whose one end can stand in for a COM port, and a clean-up on exit.
#
#   wine_env_find             $WINE and $WINESERVER (a preset $WINE or $WINE_BIN is
#                             used first); exits 2 when either is missing
#   wine_env_init NAME        work directory $WORK, prefix, Wine variables, trap
#   wine_env_boot [LOG]       creates the prefix ($WINEPREFIX), its output to LOG
#   wine_env_pty_pair [NAME]  socat pair: $PTY_A (for Wine) and $PTY_B (far end);
#                             a NAME for each further pair
#   wine_env_link_com N PATH  makes COMN of the prefix the device at PATH
#   wine_env_track PID        a helper process to end at clean-up
#   wine_env_run TIMEOUT ARGS runs "$WINE ARGS" with a time limit
#
# Needs wine64 (or wine), wineserver and socat. Sourcing only defines the
# functions.

# Debian installs wine64 off PATH, in /usr/lib/wine.
wine_env_find() {
  local candidate found=""
  for candidate in "${WINE:-}" "${WINE_BIN:-}" /usr/lib/wine/wine64 "$(command -v wine64 || true)" \
    "$(command -v wine || true)"; do
    if [[ -n "$candidate" && -x "$candidate" ]]; then found="$candidate"; break; fi
  done
  [[ -n "$found" ]] || { echo "wine64 not found" >&2; exit 2; }
  WINE="$found"
  WINESERVER="$(dirname "$WINE")/wineserver"
  [[ -x "$WINESERVER" ]] || WINESERVER="$(command -v wineserver || true)"
  [[ -n "$WINESERVER" ]] || { echo "wineserver not found" >&2; exit 2; }
}

wine_env_init() {
  wine_env_find
  command -v socat >/dev/null || { echo "socat not found" >&2; exit 2; }

  WORK="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
  WINE_ENV_SOCAT_PIDS=()
  WINE_ENV_TRACKED=()
  export WINEPREFIX="$WORK/prefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export DISPLAY=
  trap wine_env_cleanup EXIT
}

wine_env_track() {
  WINE_ENV_TRACKED+=("$1")
}

wine_env_cleanup() {
  local pid
  for pid in "${WINE_ENV_TRACKED[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  if [[ -n "$WINESERVER" && -d "$WINEPREFIX" ]]; then
    # Wait for the prefix's processes to end; force them only if they hang.
    # The server goes before socat: it holds the port, and a hang-up of the
    # pseudo-terminal under it makes it dump its object table.
    timeout 60 "$WINESERVER" -w >/dev/null 2>&1 || "$WINESERVER" -k >/dev/null 2>&1 || true
  fi
  for pid in "${WINE_ENV_SOCAT_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}

wine_env_boot() {
  local log="${1:-$WORK/wineboot.log}"
  timeout 300 "$WINE" wineboot --init >"$log" 2>&1 ||
    { cat "$log" >&2; echo "wineboot failed" >&2; exit 2; }
  timeout 120 "$WINESERVER" -w
}

wine_env_pty_pair() {
  local name="${1:-}"
  local log="$WORK/socat${name:+-$name}.log"
  PTY_A="$WORK/${name:-pty}A"
  PTY_B="$WORK/${name:-pty}B"
  socat -d -d pty,raw,echo=0,link="$PTY_A" pty,raw,echo=0,link="$PTY_B" \
    2>"$log" &
  WINE_ENV_SOCAT_PIDS+=("$!")
  local _
  for _ in $(seq 100); do
    [[ -e "$PTY_A" && -e "$PTY_B" ]] && break
    sleep 0.1
  done
  [[ -e "$PTY_A" && -e "$PTY_B" ]] || { cat "$log" >&2; exit 2; }
}

wine_env_link_com() {
  ln -sfn "$2" "$WINEPREFIX/dosdevices/com$1"
}

wine_env_run() {
  local limit="$1"
  shift
  timeout "$limit" "$WINE" "$@"
}
