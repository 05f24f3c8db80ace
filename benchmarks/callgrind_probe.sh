# Sourced by figures.sh and run_benchmarks.sh: instruction counts of one kind
# of call, from callgrind over hx52k_pass_probe.
#
#   probe_instructions BUILD WORK KIND CALLS
#
# Runs the probe KIND CALLS times with collection only inside the measured
# calls, and prints "TOTAL PLATFORM": the program total and the inclusive cost
# of the simulated platform functions called from the module (they do not call
# one another, so their costs add up). The probe's own output is left in
# WORK/KIND.txt.
probe_instructions() {
  local build=$1 work=$2 kind=$3 calls=$4
  valgrind --tool=callgrind --callgrind-out-file="$work/$kind.out" --collect-atstart=no \
    --toggle-collect=ProbeRun "$build/benchmarks/hx52k_pass_probe" "$kind" "$calls" \
    >"$work/$kind.txt" 2>"$work/$kind.log"
  callgrind_annotate --inclusive=yes --threshold=100 "$work/$kind.out" >"$work/$kind.ann"
  local total platform
  total=$(awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }' "$work/$kind.ann")
  platform=$(awk '/:plat::/ { gsub(",", "", $1); s += $1 } END { print s + 0 }' "$work/$kind.ann")
  echo "$total $platform"
}
