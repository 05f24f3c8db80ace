#!/usr/bin/env bash
# Builds the release bundle dist/hx52k-<version>-win64.zip: HX52K64.dll,
# hx52k-check.exe, the commented sample HX52K64.ini, the user guide
# (README.txt), the licence and SHA256SUMS.txt, in one folder
# hx52k-<version>/. The version is the one in CMakeLists.txt.
#
#   scripts/package.sh            build (in build/package) and pack
#   scripts/package.sh --check    build and pack twice, each time in a fresh
#                                 build folder, and check that the two zips
#                                 are the same bytes
#
# The bundle is reproducible: the PE files carry no time stamp, and the zip
# has fixed times, modes and order, so one commit gives the same bytes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh

version=$(sed -n 's/^project(HX52K VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n "$version" ]] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
name="hx52k-$version-win64"
mkdir -p dist

# build_and_pack BUILD_DIR ZIP
build_and_pack() {
  local build=$1 zip=$2
  cmake -S "$root" -B "$build" -G Ninja --toolchain "$root/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DHX_PLATFORM=win32 >/dev/null
  cmake --build "$build" --target HX52K64 hx52k-check >/dev/null
  scripts/check-exports.sh "$build/HX52K64.dll" >/dev/null
  python3 scripts/check-version.py "$version" "$build/HX52K64.dll" \
    "$build/tools/check/hx52k-check.exe" >/dev/null

  local stage="$build/stage/hx52k-$version"
  rm -rf "$build/stage"
  mkdir -p "$stage"
  cp "$build/HX52K64.dll" "$build/tools/check/hx52k-check.exe" "$stage/"
  # Text files with Windows line ends.
  crlf() { sed -e 's/\r$//' -e 's/$/\r/' "$1" >"$2"; }
  crlf package/HX52K64.ini "$stage/HX52K64.ini"
  sed "s/@VERSION@/$version/" package/README.txt >"$stage/README.tmp"
  crlf "$stage/README.tmp" "$stage/README.txt"
  rm "$stage/README.tmp"
  crlf LICENSE "$stage/LICENSE.txt"
  (cd "$stage" && sha256sum HX52K64.dll HX52K64.ini LICENSE.txt README.txt hx52k-check.exe |
    sed 's/$/\r/' >SHA256SUMS.txt)

  python3 - "$build/stage" "hx52k-$version" "$zip" <<'PY'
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

if [[ "${1:-}" == --check ]]; then
  rm -rf build/package-a build/package-b
  build_and_pack "$root/build/package-a" "dist/$name.a.zip"
  build_and_pack "$root/build/package-b" "dist/$name.b.zip"
  if cmp -s "dist/$name.a.zip" "dist/$name.b.zip"; then
    mv "dist/$name.a.zip" "dist/$name.zip"
    rm "dist/$name.b.zip"
    echo "dist/$name.zip: two builds in fresh folders gave the same bytes"
    sha256sum "dist/$name.zip"
  else
    echo "the two builds differ: dist/$name.a.zip, dist/$name.b.zip" >&2
    exit 1
  fi
else
  build_and_pack "$root/build/package" "dist/$name.zip"
  echo "dist/$name.zip"
  sha256sum "dist/$name.zip"
fi
