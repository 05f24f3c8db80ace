#!/usr/bin/env bash
# Builds everything and runs every test: the native tests (plain and with
# AddressSanitizer + UndefinedBehaviorSanitizer), the Linux build of the module
# with the POSIX backend and its tests, the Windows DLL with its export check,
# the runs under Wine, the host runner's smoke runs on Linux and Wine, and the
# end-to-end story of the module against the virtual panel on both, an idle
# virtual panel, the adapter pulled and put back on both, the line-rate run
# (the virtual panel reading at 38400 baud) on both, the release and the test
# kit, the README's recipe without hardware and its picture of the panel, a
# short run of the performance figures and the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== the core's layers: no include cycle, every include goes down"
python3 scripts/check-layers.py
echo "== native tests (simulation backend)"
cmake --preset native >/dev/null
cmake --build --preset native
ctest --preset native -j2

echo "== native tests with ASan + UBSan"
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan -j2

echo "== POSIX backend, libhx52k.so, stand-in host library and host runner (Linux)"
cmake --preset posix >/dev/null
cmake --build --preset posix
scripts/check-posix-exports.sh build/posix/libhx52k.so
ctest --preset posix -j2

echo "== hx52k-host smoke run: libhx52k.so against a pseudo-terminal"
tests/posix/run_host_smoke.sh linux
echo "== the README's picture of the panel is the virtual panel's own drawing"
tests/e2e/run_picture.sh

echo "== ThreadSanitizer: start, traffic, restart and stop cycles with real threads"
cmake --preset posix-tsan >/dev/null
cmake --build --preset posix-tsan
tests/posix/run_tsan_cycles.sh 3

echo "== HX52K64.dll (mingw-w64)"
cmake --preset windows >/dev/null
cmake --build --preset windows
scripts/check-exports.sh build/windows/HX52K64.dll
version=$(sed -n 's/^project(HX52K VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
python3 scripts/check-version.py "$version" build/windows/HX52K64.dll \
  build/windows/tools/check/hx52k-check.exe

if [ -x tests/win32/run_backend_smoke.sh ]; then
  echo "== Windows backend under Wine, and the table of serial behaviours against it"
  tests/win32/run_backend_smoke.sh
fi
echo "== what Wine's serial layer does when an adapter is pulled and put back"
tests/win32/run_unplug_probe.sh
echo "== hx52k-host.exe smoke run: HX52K64.dll under Wine against a pseudo-terminal"
tests/posix/run_host_smoke.sh wine
if [ -x tests/win32/run_serial_wine_test.sh ]; then
  echo "== serial link through the Windows backend under Wine"
  tests/win32/run_serial_wine_test.sh
fi
echo "== end-to-end story: libhx52k.so against the virtual panel"
tests/e2e/run_story.sh linux
echo "== end-to-end story: HX52K64.dll under Wine against the virtual panel"
tests/e2e/run_story.sh wine
echo "== an idle virtual panel keeps the link: libhx52k.so, no restart"
tests/e2e/run_idle.sh linux
echo "== adapter pulled and put back: libhx52k.so against the virtual panel"
tests/e2e/run_unplug.sh linux --tries 3
echo "== adapter pulled and put back: HX52K64.dll under Wine against the virtual panel"
tests/e2e/run_unplug.sh wine --tries 3
echo "== line-rate run: libhx52k.so against the virtual panel reading at 38400 baud"
tests/e2e/run_linerate.sh linux
echo "== line-rate run: HX52K64.dll under Wine against the virtual panel reading at 38400 baud"
tests/e2e/run_linerate.sh wine
echo "== panel check tool: hx52k-check against the virtual panel"
tests/e2e/run_check.sh linux
echo "== panel check tool: hx52k-check.exe under Wine against the virtual panel"
tests/e2e/run_check.sh wine
echo "== release bundle: built twice from fresh folders, the same bytes; then used as a user would"
scripts/package.sh --check
tests/e2e/run_package.sh
echo "== the README's recipe without hardware, as written: the release and the test kit under Wine, then Linux"
tests/e2e/run_recipe.sh wine
tests/e2e/run_recipe.sh linux
echo "== host-thread call times through each state of the link, short run (times only indicative here)"
benchmarks/host_calls.sh both 8
echo "== performance figures, short run (on a shared CI machine the times are only indicative)"
BUILD_DIR=build/release REPS=1 MIN_TIME=0.05 PACKETS=40 IDLE_SECONDS=1 benchmarks/figures.sh
if [ -x tests/fuzz/run_fuzzers.sh ]; then
  echo "== fuzzers (bounded)"
  tests/fuzz/run_fuzzers.sh "${HX_FUZZ_SECONDS:-60}"
fi
echo "== all tests passed"
