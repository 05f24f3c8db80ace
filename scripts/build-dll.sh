#!/usr/bin/env bash
# Builds HX52K64.dll with mingw-w64 and checks its export table.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset windows >/dev/null
cmake --build --preset windows
scripts/check-exports.sh build/windows/HX52K64.dll
echo "Built build/windows/HX52K64.dll"
