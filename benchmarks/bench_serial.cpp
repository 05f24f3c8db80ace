// Speed of the receive side per packet (GetInputs over a full ring of valid
// packets of mixed codes) and of the transmit side per packet (WriteComm with
// immediate writes, and with both write slots pending), on the simulation
// backend, with heap allocations counted inside the timed loop. The counter
// "ops" is the number of packets in one iteration: time per packet is the
// time per iteration divided by it.
#include <benchmark/benchmark.h>

#include "alloc_counter.h"
#include "bench_setup.h"

namespace {

void BM_GetInputsFullRing(benchmark::State& state) {
  const bench::RingImages images = bench::SetUpInputs();
  if (images.a.empty()) {
    state.SkipWithError("set-up failed");
    return;
  }
  bool flip = false;
  bool consumed = true;
  alloc_counter::Start();
  for (auto _ : state) {
    bench::FillRing(flip ? images.b : images.a);
    flip = !flip;
    GetInputs();
    consumed = consumed && gState.nTail == gState.nHead;
  }
  const auto allocations = alloc_counter::Stop();
  state.counters["ops"] = bench::kRingPackets;
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * bench::kRingPackets);
  if (!consumed) state.SkipWithError("a pass left bytes in the ring");
}

// WriteComm only queues: the host thread's share of sending a packet.
void BM_WriteCommQueue(benchmark::State& state) {
  if (!bench::SetUpWrites()) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::uint8_t* packet = bench::BenchPacket();
  bool queued = true;
  alloc_counter::Start();
  for (auto _ : state) {
    for (int k = 0; k < bench::kQueuedBatch; ++k)
      queued = WriteComm(packet, nullptr) == 5 && queued;
    bench::DropQueue();
  }
  const auto allocations = alloc_counter::Stop();
  state.counters["ops"] = bench::kQueuedBatch;
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * bench::kQueuedBatch);
  if (!queued) state.SkipWithError("a packet was not queued");
}

// The writer thread's pass that hands a normal output pass (23 packets,
// queued beforehand) to the port in one write.
void BM_WriteOverPass(benchmark::State& state) {
  if (!bench::SetUpWrites()) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::uint8_t* packet = bench::BenchPacket();
  bool written = true;
  alloc_counter::Start();
  for (auto _ : state) {
    state.PauseTiming();
    for (int k = 0; k < bench::kPassPackets; ++k) WriteComm(packet, nullptr);
    bench::ClearLine();
    state.ResumeTiming();
    WriteOver();
    written = gState.txFreed == gState.txQueued && written;
  }
  const auto allocations = alloc_counter::Stop();
  state.counters["ops"] = 1;
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  if (!written) state.SkipWithError("a pass was not written whole");
}

BENCHMARK(BM_GetInputsFullRing);
BENCHMARK(BM_WriteCommQueue);
BENCHMARK(BM_WriteOverPass);

}  // namespace
