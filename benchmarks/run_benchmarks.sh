#!/usr/bin/env bash
# Builds the native simulation build in Release with the benchmarks, prints
# the time per output pass and per idle service tick (Google Benchmark), and
# the instructions per call counted by callgrind.
#
# benchmarks/figures.sh prints these and the other figures (GetInputs,
# WriteComm, allocations of whole-module runs) in one table.
#
#   benchmarks/run_benchmarks.sh            # build dir: build-release
#   BUILD_DIR=/tmp/b MIN_TIME=2 benchmarks/run_benchmarks.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-release}
min_time=${MIN_TIME:-0.5}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHX_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target hx52k_benchmarks hx52k_pass_probe >/dev/null

echo "== Time per call (Google Benchmark; CPU time is the figure to read on a busy machine)"
"$build/benchmarks/hx52k_benchmarks" --benchmark_min_time="$min_time"

echo
echo "== Instructions per call (callgrind, only inside the measured calls)"
echo "   total = module + platform; platform = the simulated lock, tick and port calls"
if ! command -v valgrind >/dev/null || ! command -v callgrind_annotate >/dev/null; then
  echo "valgrind not installed (apt-get install valgrind): skipped"
  exit 0
fi
source "$root/benchmarks/callgrind_probe.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for run in normal:2000 halted:2000 groups:2000 idle:100000; do
  kind=${run%%:*}
  calls=${run##*:}
  counts=$(probe_instructions "$build" "$work" "$kind" "$calls")
  read -r total platform <<<"$counts"
  awk -v k="$kind" -v t="$total" -v p="$platform" -v n="$calls" -v info="$(cat "$work/$kind.txt")" \
    'BEGIN { printf "%-7s total %8.1f   module %8.1f   platform %8.1f   (%s)\n",
             k, t / n, (t - p) / n, p / n, info }'
done
