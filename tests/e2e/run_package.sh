#!/usr/bin/env bash
# The release bundle as a user gets it (needs scripts/package.sh first and
# build/posix for the virtual panel): unpacked, its checksums hold; under
# Wine its HX52K64.dll runs in the host runner against the virtual panel
# with the bundle's own sample HX52K64.ini (Port set to the panel's COM7),
# its log names the version, and at stop it writes its settings back
# keeping every comment of the sample; its hx52k-check.exe names the
# version and finds the panel. One line per check, "N passed, M failed".
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
version=$(sed -n 's/^project(HX52K VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
ZIP="$ROOT/dist/hx52k-$version-win64.zip"
[[ -e "$ZIP" ]] || { echo "run scripts/package.sh first ($ZIP is missing)" >&2; exit 2; }
[[ -e "$ROOT/build/windows/tools/host/hx52k-host.exe" ]] ||
  { echo "build the windows preset first (the host runner)" >&2; exit 2; }
# shellcheck source=tests/e2e/module_env.sh
source "$ROOT/tests/e2e/module_env.sh"
MODE=wine
module_env_find "$MODE"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/hx_package.XXXXXX")"
PANEL_PID=""
cleanup() {
  module_env_end "" "$PANEL_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT


echo "== release bundle $(basename "$ZIP"), work folder $WORK"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$ZIP" "$WORK"
BUNDLE="$WORK/hx52k-$version"
check "the bundle holds the module, the tool, the sample INI, the guide, the licence and the sums" \
  bash -c 'cd "$1" && ls HX52K64.dll hx52k-check.exe HX52K64.ini README.txt LICENSE.txt SHA256SUMS.txt >/dev/null' _ "$BUNDLE"
check "the checksums hold" bash -c 'cd "$1" && tr -d "\r" <SHA256SUMS.txt | sha256sum --quiet -c -' _ "$BUNDLE"
check "the guide names the version" grep -q "driver $version" "$BUNDLE/README.txt"
check "the DLL and the tool carry the version resource" \
  python3 "$ROOT/scripts/check-version.py" "$version" "$BUNDLE/HX52K64.dll" "$BUNDLE/hx52k-check.exe"

export WINEPREFIX="$WORK/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
echo "-- creating the Wine prefix"
wine_env_boot "$WORK/wineboot.log"
LINK="$WINEPREFIX/dosdevices/com7"

out=$(cd "$BUNDLE" && "$WINE" hx52k-check.exe --version 2>&1 | tr -d '\r')
check "hx52k-check.exe --version names $version ($out)" test "$out" = "hx52k-check $version"

"$PANEL" --quiet --link "$LINK" --switch 12=1,0 --duration 120000 >"$WORK/panel.out" 2>&1 &
PANEL_PID=$!
for _ in $(seq 200); do [[ -e "$LINK" ]] && break; sleep 0.05; done

# The tool from the bundle, by the settings: --ini takes Port and Speed.
RUN="$WORK/run"
mkdir -p "$RUN"
cp "$BUNDLE"/* "$RUN/"
sed -i 's/^Port=COM1\r$/Port=COM7\r/' "$RUN/HX52K64.ini"
grep -q $'^Port=COM7\r$' "$RUN/HX52K64.ini" || { echo "could not set Port in the sample" >&2; exit 1; }
cp "$RUN/HX52K64.ini" "$WORK/ini.before"
status=0
(cd "$RUN" && timeout 120 "$WINE" hx52k-check.exe --ini HX52K64.ini --seconds 1 >"$WORK/check.out" 2>&1) ||
  status=$?
check "hx52k-check.exe --ini takes the port from the sample and finds the panel (status $status)" \
  grep -q "The panel answers." "$WORK/check.out"

# The module from the bundle, in the host runner, with the sample INI.
cp "$ROOT/build/windows/tools/host/hx52k-host.exe" "$ROOT/build/windows/tools/plexor5/PLEXOR5.dll" "$RUN/"
(cd "$RUN" && timeout 120 "$WINE" hx52k-host.exe --module HX52K64.dll --library PLEXOR5.dll \
  --duration 6000 --record "$WORK/record.txt" >"$WORK/host.out" 2>&1) || true
LOG="$RUN/HX52K64.log"
check "the log's first line names the version" \
  bash -c 'head -n 1 "$1" | tr -d "\r" | grep -q "log started, version $2$"' _ "$LOG" "$version"
check "the module opened COM7" grep -q "COM7 open okay" "$LOG"
check "the module's start-up reached the host" grep -q "0x3109" "$WORK/record.txt"
comments_before=$(grep -c '^;' "$WORK/ini.before")
comments_after=$(grep -c '^;' "$RUN/HX52K64.ini" || true)
check "the write-back keeps every comment of the sample ($comments_after of $comments_before)" \
  test "$comments_before" = "$comments_after"
check "the write-back keeps the comments in their place" \
  bash -c 'diff <(grep "^;" "$1") <(grep "^;" "$2") >/dev/null' _ "$WORK/ini.before" "$RUN/HX52K64.ini"
check "the write-back wrote the settings (ADF100Hz=Y, Port=COM7)" \
  bash -c 'tr -d "\r" <"$1" | grep -q "^ADF100Hz=Y$" && tr -d "\r" <"$1" | grep -q "^Port=COM7$"' _ "$RUN/HX52K64.ini"

module_env_report
