#!/usr/bin/env bash
# The README's recipe for trying everything without hardware, run as it
# stands there: the block between "<!-- recipe:MODE -->" and
# "<!-- /recipe:MODE -->", from the repository's folder, with a HOME of its
# own (the recipe works in $HOME/hx52k-try...). The build block before it
# (scripts/setup.sh, scripts/package.sh, the posix preset) is what
# scripts/test.sh has run by then: here its products must be there.
#
#   run_recipe.sh wine    the release zip and the test kit zip (dist/) under
#                         Wine, the virtual panel as COM5
#   run_recipe.sh linux   the Linux build (build/posix)
#
# Checked: the recipe runs through (each command's status counts); the check
# tool finds the panel and runs every output step; the module opens the
# port, starts the panel once and never restarts the link; the panel's
# picture is drawn; under Wine, the release and the kit stay apart and the
# kit's read-me warns about its PLEXOR5.dll.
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
for f in tools/panel/hx52k-panel tools/check/hx52k-check tools/host/hx52k-host libhx52k.so; do
  [[ -e "$ROOT/build/posix/$f" ]] || { echo "build the posix preset first ($f is missing)" >&2; exit 2; }
done
version=$(sed -n 's/^project(HX52K VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
if [[ "$MODE" == wine ]]; then
  for z in "hx52k-$version-win64.zip" "hx52k-$version-testkit-win64.zip"; do
    [[ -e "$ROOT/dist/$z" ]] || { echo "run scripts/package.sh first (dist/$z is missing)" >&2; exit 2; }
  done
  command -v wine >/dev/null && command -v wineboot >/dev/null ||
    { echo "the recipe needs the wine and wineboot commands (Debian: apt-get install wine)" >&2; exit 2; }
  # shellcheck source=tests/win32/wine_env.sh
  source "$ROOT/tests/win32/wine_env.sh"
  wine_env_find
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/hx_recipe_$MODE.XXXXXX")"
HOME_DIR="$WORK/home"
mkdir -p "$HOME_DIR"
RECIPE_PID=""
cleanup() {
  # The recipe runs in a session of its own: whatever it left running (the
  # panel, when it stopped early) ends with it.
  if [[ -n "$RECIPE_PID" ]]; then kill -- -"$RECIPE_PID" 2>/dev/null || true; fi
  if [[ "$MODE" == wine && -d "$HOME_DIR/hx52k-try/prefix" ]]; then
    WINEPREFIX="$HOME_DIR/hx52k-try/prefix" timeout 60 "$WINESERVER" -w >/dev/null 2>&1 ||
      WINEPREFIX="$HOME_DIR/hx52k-try/prefix" "$WINESERVER" -k >/dev/null 2>&1 || true
  fi
  if [[ -n "$RECIPE_PID" ]]; then kill -KILL -- -"$RECIPE_PID" 2>/dev/null || true; fi
  if [[ "${HX_E2E_KEEP:-0}" == 1 ]]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
echo "== the README's recipe ($MODE), work folder $WORK"

awk -v tag="$MODE" '
  $0 == "<!-- recipe:" tag " -->" { on = 1; next }
  $0 == "<!-- /recipe:" tag " -->" { on = 0 }
  on && !/^```/' "$ROOT/README.md" >"$WORK/recipe.sh"
[[ -s "$WORK/recipe.sh" ]] || { echo "README.md has no recipe:$MODE block" >&2; exit 2; }

# Run as a user would paste it, but stopping at the first command that
# fails; a time limit against a hang.
(cd "$ROOT" && exec env HOME="$HOME_DIR" setsid bash -euo pipefail "$WORK/recipe.sh") \
  >"$WORK/recipe.out" 2>&1 &
RECIPE_PID=$!
status=0
for _ in $(seq 1800); do kill -0 "$RECIPE_PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$RECIPE_PID" 2>/dev/null; then
  echo "the recipe did not end within 180 s" >>"$WORK/recipe.out"
  kill -- -"$RECIPE_PID" 2>/dev/null || true
fi
wait "$RECIPE_PID" || status=$?
RECIPE_PID=""
OUT="$WORK/recipe.out"
tr -d '\r' <"$OUT" >"$WORK/recipe.txt"

if [[ "$MODE" == wine ]]; then
  TRY="$HOME_DIR/hx52k-try"
  RUN="$TRY/hx52k-$version-testkit"
  LOG="$RUN/HX52K64.log"
  PORT=COM5
else
  TRY="$HOME_DIR/hx52k-try-linux"
  RUN="$TRY"
  LOG="$RUN/libhx52k.log"
  PORT=COM1
fi
check "the recipe ran through (status $status)" test "$status" = 0
check "the check tool found the panel" grep -q "^The panel answers\." "$WORK/recipe.txt"
steps=$(grep -c '^step [0-9]*/552: ' "$WORK/recipe.txt" || true)
check "the check tool ran every output step ($steps of 552)" test "$steps" = 552
check "the module opened $PORT" grep -q "$PORT open okay" "$LOG"
check "the log names the version" bash -c 'head -n 1 "$1" | tr -d "\r" | grep -q "version $2$"' _ "$LOG" "$version"
check "the module started the panel once" test "$(grep -c ' 0x3109 ' "$RUN/writes.txt" || true)" = 1
check "no restart in the 30 s (the idle panel keeps reporting)" \
  bash -c '! grep -q "Restarting serial operations" "$1"' _ "$LOG"
check "the log went to the terminal too (cat)" grep -q "log closed" "$WORK/recipe.txt"
check "the panel drew its picture, labelled" \
  bash -c 'grep -q "data-check=\"needle 9\"" "$1" && grep -q ">tachometer<" "$1"' _ "$TRY/panel.svg"
if [[ "$MODE" == wine ]]; then
  REL="$TRY/hx52k-$version"
  check "the panel took its COM5 link away" test ! -e "$TRY/prefix/dosdevices/com5"
  check "the release holds no host runner and no stand-in library" \
    bash -c 'cd "$1" && ! ls | grep -qi -e plexor5 -e hx52k-host' _ "$REL"
  check "the kit carries the README's picture of the panel" cmp -s "$RUN/panel.svg" "$ROOT/docs/panel.svg"
  check "the kit's checksums hold" bash -c 'cd "$1" && tr -d "\r" <SHA256SUMS.txt | sha256sum --quiet -c -' _ "$RUN"
  check "the kit's read-me warns first not to copy its PLEXOR5.dll into the simulator" \
    bash -c 'head -n 6 "$1" | grep -q "DO NOT COPY THIS KIT.S PLEXOR5.dll INTO THE SIMULATOR"' _ "$RUN/README-TESTKIT.txt"
  check "the module wrote its settings back into the kit's copy of the INI (Port=COM5)" \
    bash -c 'tr -d "\r" <"$1" | grep -q "^Port=COM5$"' _ "$RUN/HX52K64.ini"
fi
if ((FAILED > 0)); then
  echo "-- the recipe's output (last 40 lines):"
  tail -n 40 "$WORK/recipe.txt"
fi
module_env_report
