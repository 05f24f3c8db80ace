#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build folder and runs
# each for a bounded time:
#   get_inputs  received byte streams through the ring into GetInputs
#   ini         the INI reader and writer of the non-Windows backends
#   replay      the debug-replay parser, on any text and on built logs
#
#   tests/fuzz/run_fuzzers.sh [seconds]     (default 60 seconds per fuzzer,
#                                            3 minutes for the three)
#   tests/fuzz/run_fuzzers.sh 30 ini        (only the named fuzzers)
#
# New corpus entries go to build-fuzz/corpus/<name>; the seed corpus in
# tests/fuzz/corpus_<name> is only read. A finding is saved as
# build-fuzz/findings/<name>/crash-* and makes the script exit non-zero.
set -euo pipefail

seconds="${1:-60}"
shift || true
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$root/build-fuzz"
fuzzers=(get_inputs ini replay)
if [ $# -gt 0 ]; then fuzzers=("$@"); fi

CXX="${CXX:-clang++}" cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHX_FUZZ=ON >/dev/null
cmake --build "$build" --target "${fuzzers[@]/#/fuzz_}"

status=0
for name in "${fuzzers[@]}"; do
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$corpus" "$findings"
  echo "== fuzz_$name for $seconds s"
  if ! "$build/tests/fuzz/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" "$root/tests/fuzz/corpus_$name"; then
    echo "== fuzz_$name found a failure; see $findings"
    status=1
  fi
done
exit $status
