#!/usr/bin/env bash
# Builds the release bundle dist/hx52k-<version>-win64.zip: HX52K64.dll,
# hx52k-check.exe, the commented sample HX52K64.ini, the user guide
# (README.txt), the licence and SHA256SUMS.txt, in one folder
# hx52k-<version>/. The version is the one in CMakeLists.txt.
#
# Beside it, and apart from it, the test kit
# dist/hx52k-<version>-testkit-win64.zip, for running the module without a
# simulator: the host runner hx52k-host.exe, the stand-in host library
# PLEXOR5.dll, a host scenario, the picture of the panel (docs/panel.svg), its
# own read-me (README-TESTKIT.txt), the licence and SHA256SUMS.txt, in the
# folder hx52k-<version>-testkit/. Its PLEXOR5.dll is not the simulator's:
# it is never in the release bundle, whose files a user copies into the
# simulator.
#
#   scripts/package.sh            build (in build/package) and pack both
#   scripts/package.sh --check    build and pack twice, each time in a fresh
#                                 build folder, and check that the two zips
#                                 of each are the same bytes
#
# The zips are reproducible: the PE files carry no time stamp, and the zips
# have fixed times, modes and order, so one commit gives the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh

version=$(sed -n 's/^project(HX52K VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
name="hx52k-$version-win64"
kit="hx52k-$version-testkit-win64"
mkdir -p dist

# Text files with Windows line ends.
crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1" >"$2"; }

# pack STAGE FOLDER ZIP: the files of STAGE/FOLDER into ZIP, under FOLDER/.
pack() {
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys, zipfile
stage, folder, out = sys.argv[1:4]
names = sorted(os.listdir(os.path.join(stage, folder)))
with zipfile.ZipFile(out, "w") as z:
    for name in names:
        info = zipfile.ZipInfo(f"{folder}/{name}", date_time=(1980, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 0
        info.external_attr = 0
        with open(os.path.join(stage, folder, name), "rb") as f:
            z.writestr(info, f.read(), compresslevel=9)
PY
}

# build_and_pack BUILD_DIR ZIP KITZIP
build_and_pack() {
  local build=$1 zip=$2 kitzip=$3
  # The host runner and the stand-in library set no linker options of their
  # own: the bundle's build asks every PE file for no time stamp.
  cmake -S "$root" -B "$build" -G Ninja --toolchain "$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DHX_PLATFORM=win32 \
    -DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-insert-timestamp \
    -DCMAKE_SHARED_LINKER_FLAGS=-Wl,--no-insert-timestamp >/dev/null
  cmake --build "$build" -j 2 --target HX52K64 hx52k-check hx52k-host PLEXOR5 >/dev/null
  scripts/check-exports.sh "$build/HX52K64.dll" >/dev/null
  python3 scripts/check-version.py "$version" "$build/HX52K64.dll" \
    "$build/tools/check/hx52k-check.exe" >/dev/null

  local stage="$build/stage/hx52k-$version"
  rm -rf "$build/stage"
  mkdir -p "$stage"
  cp "$build/HX52K64.dll" "$build/tools/check/hx52k-check.exe" "$stage/"
  crlf package/HX52K64.ini "$stage/HX52K64.ini"
  sed "s/@VERSION@/$version/" package/README.txt >"$stage/README.tmp"
  crlf "$stage/README.tmp" "$stage/README.txt"
  rm "$stage/README.tmp"
  crlf LICENSE "$stage/LICENSE.txt"
  (cd "$stage" && sha256sum HX52K64.dll HX52K64.ini LICENSE.txt README.txt hx52k-check.exe |
    sed 's/$/\r/' >SHA256SUMS.txt)
  pack "$build/stage" "hx52k-$version" "$zip"

  local kitstage="$build/stage/hx52k-$version-testkit"
  mkdir -p "$kitstage"
  cp "$build/tools/host/hx52k-host.exe" "$build/tools/plexor5/PLEXOR5.dll" "$kitstage/"
  sed "s/@VERSION@/$version/" package/README-TESTKIT.txt >"$kitstage/README.tmp"
  crlf "$kitstage/README.tmp" "$kitstage/README-TESTKIT.txt"
  rm "$kitstage/README.tmp"
  crlf tools/host/demo-scenario.txt "$kitstage/scenario.txt"
  cp docs/panel.svg "$kitstage/panel.svg"
  crlf LICENSE "$kitstage/LICENSE.txt"
  (cd "$kitstage" && sha256sum LICENSE.txt PLEXOR5.dll README-TESTKIT.txt hx52k-host.exe \
    panel.svg scenario.txt | sed 's/$/\r/' >SHA256SUMS.txt)
  pack "$build/stage" "hx52k-$version-testkit" "$kitzip"
}

if [[ "${1:-}" == --check ]]; then
  rm -rf build/package-a build/package-b
  build_and_pack "$root/build/package-a" "dist/$name.a.zip" "dist/$kit.a.zip"
  build_and_pack "$root/build/package-b" "dist/$name.b.zip" "dist/$kit.b.zip"
  for z in "$name" "$kit"; do
    if cmp -s "dist/$z.a.zip" "dist/$z.b.zip"; then
      mv "dist/$z.a.zip" "dist/$z.zip"
      rm "dist/$z.b.zip"
      echo "dist/$z.zip: two builds in fresh folders gave the same bytes"
      sha256sum "dist/$z.zip"
    else
      echo "the two builds differ: dist/$z.a.zip, dist/$z.b.zip" >&2
      exit 1
    fi
  done
else
  build_and_pack "$root/build/package" "dist/$name.zip" "dist/$kit.zip"
  echo "dist/$name.zip"
  sha256sum "dist/$name.zip"
  echo "dist/$kit.zip (the test kit: never copy its PLEXOR5.dll into the simulator)"
  sha256sum "dist/$kit.zip"
fi
