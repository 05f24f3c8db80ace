#!/usr/bin/env bash
# Builds everything and runs every test: the native tests (plain and with
# AddressSanitizer + UndefinedBehaviorSanitizer), the Windows DLL with its
# export check, and the runs under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== native tests (simulation backend)"
cmake --preset native >/dev/null
cmake --build --preset native
ctest --preset native -j2

echo "== native tests with ASan + UBSan"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan -j2

echo "== HX52K64.dll (mingw-w64)"
cmake --preset windows >/dev/null
cmake --build --preset windows
scripts/check-exports.sh build/windows/HX52K64.dll

if [ -x tests/win32/run_backend_smoke.sh ]; then
  echo "== Windows backend under Wine"
  tests/win32/run_backend_smoke.sh
fi
if [ -x tests/win32/run_serial_wine_test.sh ]; then
  echo "== serial link through the Windows backend under Wine"
  tests/win32/run_serial_wine_test.sh
fi
if [ -x tests/fuzz/run_fuzzers.sh ]; then
  echo "== fuzzers (bounded)"
  tests/fuzz/run_fuzzers.sh "${HX_FUZZ_SECONDS:-60}"
fi
echo "== all tests passed"
