// Speed of the output pass and of an idle service tick on the simulation
// backend, with heap allocations counted inside the timed loop.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "bench_setup.h"

namespace {

// Times one SetOutputs pass; the set-up's trial pass gives the packet count, and 0 there means the
// set-up failed.
void OutputPass(benchmark::State& state, bench::PassKind kind) {
  const int packets = bench::SetUpPasses(kind);
  if (packets == 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  alloc_counter::Start();
  for (auto _ : state) {
    // Rearm sits inside the timed loop, so its queue reset counts in each pass's time; without it
    // the queue would fill.
    bench::Rearm(kind);
    SetOutputs();
  }
  const auto allocations = alloc_counter::Stop();
  state.counters["ops"] = 1;
  state.counters["packets"] = packets;
  // Averaged over iterations: 2000 allocations in 1000 iterations report 2 allocs/pass.
  state.counters["allocs/pass"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  // A run whose passes left the live needle state would have timed different work, so it is marked
  // as an error.
  if (gState.needlesLive != 1) state.SkipWithError("needles left the live state");
}

void BM_SetOutputsNormalPass(benchmark::State& state) {
  OutputPass(state, bench::PassKind::Normal);
}
void BM_SetOutputsNormalPassLinkHalted(benchmark::State& state) {
  OutputPass(state, bench::PassKind::LinkHalted);
}
void BM_SetOutputsWithAllGroups(benchmark::State& state) {
  OutputPass(state, bench::PassKind::AllGroups);
}

void BM_IdleServiceTick(benchmark::State& state) {
  if (!bench::SetUpIdleTicks()) {
    state.SkipWithError("set-up failed");
    return;
  }
  // Compared after the loop: if lastPassTick moved, a working pass ran and the run is marked as an
  // error.
  const std::uint32_t last = gState.lastPassTick;
  alloc_counter::Start();
  for (auto _ : state) HX52KChainFF();
  const auto allocations = alloc_counter::Stop();
  state.counters["ops"] = 1;
  state.counters["allocs/tick"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  if (gState.lastPassTick != last) state.SkipWithError("a working pass ran");
}

BENCHMARK(BM_SetOutputsNormalPass);
BENCHMARK(BM_SetOutputsNormalPassLinkHalted);
BENCHMARK(BM_SetOutputsWithAllGroups);
BENCHMARK(BM_IdleServiceTick);

}  // namespace

BENCHMARK_MAIN();
