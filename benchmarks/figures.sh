#!/usr/bin/env bash
# Prints every performance figure of the module in one table: time per
# operation (Google Benchmark, Release build, simulation backend), executed
# instructions per operation (callgrind, only inside the measured calls; total
# and without the simulated platform calls), and heap allocations after
# start-up over whole-module runs with threads; and, with the Linux build
# (POSIX backend, real threads, a pseudo-terminal), the time from a panel
# packet's last byte to its host write and the reader and writer threads' CPU
# use while the line is idle (benchmarks/posix_latency.cpp).
#
#   benchmarks/figures.sh
#   BUILD_DIR=/tmp/b REPS=9 MIN_TIME=0.5 PACKETS=500 benchmarks/figures.sh
#
# Times are the median CPU time over REPS repetitions (default 5): on a busy
# machine wall time counts the waits for a core, CPU time much less. The
# instruction counts do not depend on the load and are the figures to compare
# between two versions of the code.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-release}
reps=${REPS:-5}
min_time=${MIN_TIME:-0.3}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHX_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target hx52k_benchmarks hx52k_pass_probe hx52k_alloc_run >/dev/null

source "$root/benchmarks/callgrind_probe.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== timing (Google Benchmark, $reps repetitions, min time $min_time s each)" >&2
"$build/benchmarks/hx52k_benchmarks" --benchmark_min_time="$min_time" \
  --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$work/bench.json" 2>"$work/bench.log"

# Instructions per call of each probe kind: "kind calls total platform ops".
: >"$work/instr.txt"
if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
  echo "== instruction counts (callgrind)" >&2
  for run in normal:2000 halted:2000 groups:2000 idle:100000 inputs:40 write:20000 \
    writeover:2000; do
    kind=${run%%:*}
    calls=${run##*:}
    counts=$(probe_instructions "$build" "$work" "$kind" "$calls")
    read -r total platform <<<"$counts"
    ops=$(sed -n 's/.* \([0-9][0-9]*\) ops per call.*/\1/p' "$work/$kind.txt")
    echo "$kind $calls $total $platform ${ops:-1}" >>"$work/instr.txt"
  done
else
  echo "valgrind not installed (apt-get install valgrind): no instruction counts" >&2
fi

echo "== heap allocations after start-up (whole-module runs)" >&2
"$build/benchmarks/hx52k_alloc_run" >"$work/alloc.txt"

# The Linux build with real threads on a pseudo-terminal: packet latency at
# both reader pauses and two host tick rates, and the threads' idle CPU.
echo "== POSIX backend: packet latency and idle CPU (4 runs of ${PACKETS:-200} packets and ${IDLE_SECONDS:-5} s idle)" >&2
posix_build=${POSIX_BUILD_DIR:-$build-posix}
cmake -S "$root" -B "$posix_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHX_PLATFORM=posix \
  >/dev/null
cmake --build "$posix_build" --target hx52k_posix_latency hx52k PLEXOR5 >/dev/null
: >"$work/posix.txt"
for read_sleep in 20 1; do
  for rate in 30 100; do
    "$posix_build/hx52k_posix_latency" --module "$posix_build/libhx52k.so" \
      --library "$posix_build/tools/plexor5/libPLEXOR5.so" --read-sleep "$read_sleep" \
      --rate "$rate" --packets "${PACKETS:-200}" --idle-seconds "${IDLE_SECONDS:-5}" \
      >>"$work/posix.txt"
  done
done

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[^=]*=//p' "$build/CMakeCache.txt")
compiler_version=$("$compiler" --version | head -1)
load=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$work" "$cpu" "$(nproc)" "$compiler_version" "$load" <<'EOF'
import json, sys

work, cpu, cores, compiler, load = sys.argv[1:6]
bench = json.load(open(f"{work}/bench.json"))
times = {}  # benchmark name -> (median cpu ns per iteration, ops per iteration, allocs per op)
aggregated = any(b.get("run_type") == "aggregate" for b in bench["benchmarks"])
for b in bench["benchmarks"]:
    if aggregated and b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]
    ops = b.get("ops", 1.0) or 1.0
    allocs = b.get("allocs/pass", b.get("allocs/tick", b.get("allocs/iter", 0.0)))
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6}[b["time_unit"]]
    times[name] = (b["cpu_time"] * scale / ops, ops, allocs / ops)

instr = {}
for line in open(f"{work}/instr.txt"):
    kind, calls, total, platform, ops = line.split()
    n = int(calls) * int(ops)
    instr[kind] = (int(total) / n, (int(total) - int(platform)) / n)

alloc = {}
for line in open(f"{work}/alloc.txt"):
    f = line.split()
    alloc[f[0]] = dict(zip(f[1::2], f[2::2]))

rows = [
    ("Idle service tick (HX52KChainFF less than 20 ms after a pass)", "BM_IdleServiceTick",
     "idle"),
    ("Output pass, normal (23 packets)", "BM_SetOutputsNormalPass", "normal"),
    ("Output pass, link halted (no port call)", "BM_SetOutputsNormalPassLinkHalted", "halted"),
    ("Output pass with 250 ms and refresh groups (44 packets)", "BM_SetOutputsWithAllGroups",
     "groups"),
    ("GetInputs per received packet (full ring, 409 mixed)", "BM_GetInputsFullRing", "inputs"),
    ("WriteComm per packet (queues it; host thread)", "BM_WriteCommQueue", "write"),
    ("WriteOver, a normal pass (23 packets) in one write (writer thread)", "BM_WriteOverPass",
     "writeover"),
]

w = 74
span = 10 + 3 + 12 + 3 + 12 + 3 + 10  # the four figure columns as one
line = "+" + "-" * (w + 2) + "+" + "-" * 12 + "+" + "-" * 14 + "+" + "-" * 14 + "+" + "-" * 12 + "+"
print(line)
print(f"| {'figure':<{w}} | {'ns/op':>10} | {'instr/op':>12} | {'instr/op':>12} | {'allocs/op':>10} |")
print(f"| {'':<{w}} | {'CPU median':>10} | {'total':>12} | {'module only':>12} | {'':>10} |")
print(line)
for title, bname, kind in rows:
    t = times.get(bname)
    i = instr.get(kind)
    ns = f"{t[0]:10.1f}" if t else f"{'-':>10}"
    it = f"{i[0]:12.1f}" if i else f"{'-':>12}"
    im = f"{i[1]:12.1f}" if i else f"{'-':>12}"
    al = f"{t[2]:10.3g}" if t else f"{'-':>10}"
    print(f"| {title:<{w}} | {ns} | {it} | {im} | {al} |")
print(line)
descr = {
    "plain": "Debug 0, writes end at once",
    "traced": "Debug 0x4F, writes pend, restart",
}
for key, d in descr.items():
    a = alloc.get(key)
    if a is None:
        continue
    title = f"Allocs after start-up, 60 s of module: {d}"
    text = f"module {a['module']}   (simulation's own: {a['platform']}, apart)"
    print(f"| {title:<{w}} | {text:<{span}} |")
print(line)
latency = []
idle = {}
for text in open(f"{work}/posix.txt"):
    kind, *fields = text.split()
    f = dict(x.split("=", 1) for x in fields)
    if kind == "latency":
        latency.append(f)
    elif kind == "idle":
        idle[(f["read_sleep_ms"], f["rate"], f["phase"])] = f
for f in latency:
    title = (f"POSIX: packet's last byte to host write, readSleepTime {f['read_sleep_ms']:>2}, "
             f"{f['rate']:>3} ticks/s")
    text = (f"median {float(f['median_ms']):5.1f} ms, p99 {float(f['p99_ms']):5.1f} ms "
            f"({f['packets']} packets, {f['lost']} lost)")
    print(f"| {title:<{w}} | {text:<{span}} |")
for (read_sleep, rate, phase), f in sorted(idle.items(), key=lambda kv: -int(kv[0][0])):
    if rate != "30":
        continue
    what = "host paused" if phase == "host-paused" else f"host at {rate} ticks/s"
    title = f"POSIX: thread CPU, line idle, readSleepTime {read_sleep:>2}, {what}"
    text = (f"reader {float(f['reader_cpu_pct']):.2f} %, writer "
            f"{float(f['writer_cpu_pct']):.2f} %, link {float(f['link_cpu_pct']):.2f} % "
            f"of a core")
    print(f"| {title:<{w}} | {text:<{span}} |")
print(line)
print(f"machine: {cpu}, {cores} cores; {compiler}; Release (-O3), simulation backend; "
      f"load average {load} at the end")
print("ns/op: median CPU time of Google Benchmark repetitions, per operation (a tick, a pass, "
      "a packet)")
print("instr/op: callgrind, inside the measured calls only; 'module only' leaves out the "
      "simulated platform calls (locks, tick, port); GetInputs runs with a lean stand-in for "
      "the host's read and write functions, counted as module")
print("allocs/op: inside the timed loop; whole-module runs count the simulation's own "
      "allocations apart (tests/whole_module_run.h)")
print("POSIX rows: libhx52k.so (Release) with real threads on a pseudo-terminal "
      "(benchmarks/posix_latency.cpp); a packet waits for the reader's next pass "
      "(readSleepTime) and then for the next service pass of the host thread (at most one "
      "every 20 ms, at host ticks); CPU is per thread, in percent of one core")
EOF
