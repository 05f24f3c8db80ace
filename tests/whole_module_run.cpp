#include "whole_module_run.h"

#include <string>
#include <vector>

#include "alloc_counter.h"
#include "ground/module_state.h"
#include "module/exports.h"
#include "platform/sim/sim.h"
#include "scene.h"

namespace {

// Moves the simulated world on to tick (the worker threads run meanwhile)
// and dispatches the host thread's timer messages, as a host's message loop.
void HostWaitsUntil(std::uint64_t tick) {
  sim::AdvanceTo(tick);
  sim::DispatchMessages();
}

// Takes the wire's bytes into the total and empties the simulation's records
// (emptying them allocates nothing).
std::uint64_t DrainWire() {
  const std::uint64_t n = sim::port().wire.size();
  sim::port().wire.clear();
  sim::port().writes.clear();
  sim::port().calls.clear();
  return n;
}

}  // namespace

WholeRunResult RunWholeModule(const WholeRun& run) {
  WholeRunResult result;
  sim::Reset();
  ResetModuleState();
  ProcessAttach(sim::ModuleHandle(), plat::ReasonProcessAttach);
  sim::WriteFileText(
      sim::ModuleDir() + "/HX52K64.ini",
      "[Connection]\r\nPort=COM1\r\nDebug=" + std::to_string(run.debugFlags) + "\r\n");
  if (run.pendingWrites) {
    sim::port().writeMode = sim::WriteMode::Pending;
    sim::port().writeLatency = 3;
  }
  // Start-up: HX52KStart, then the start timer until the service pass runs.
  HX52KStart(static_cast<const HostBlock*>(sim::host().Block()));
  for (int i = 0; i < 10 && gState.serviceEnabled == 0; ++i) HostWaitsUntil(sim::Now64() + 2000);
  // The link thread opens the port; the host's ticks then finish the start.
  for (int i = 0; i < 100 && gState.serviceEnabled == 1 && gState.firstStartServed == 0; ++i) {
    HostWaitsUntil(sim::Now64() + 10);
    HX52KChainFF();
  }
  result.started = gState.serviceEnabled == 1 && gState.commsHalted == 0;
  if (!result.started) return result;
  LoadNormalScene(sim::Now());

  // Everything the panel will send, made before counting starts: two
  // packets every 20 ms, every 25th time with a stray byte and a packet
  // whose check byte is wrong in front.
  std::vector<std::vector<std::uint8_t>> bursts;
  for (std::uint32_t v = 0; v < 50; ++v) {
    std::vector<std::uint8_t> burst = MixedInputStream(v, 2);
    if (v % 25 == 0) {
      std::vector<std::uint8_t> noisy = {0x07, 102, 1, 2, 3, 0x00};
      noisy.insert(noisy.end(), burst.begin(), burst.end());
      burst = noisy;
    }
    bursts.push_back(burst);
  }
  const int created = sim::ThreadsCreated();
  sim::port().record = true;
  DrainWire();
  const std::size_t hostWritesBefore = sim::host().writes.size();

  alloc_counter::Start();
  const std::uint64_t begin = sim::Now64();
  const std::uint64_t end = begin + std::uint64_t{run.seconds} * 1000;
  std::size_t next = 0;
  for (std::uint64_t t = begin + 10; t <= end; t += 10) {
    const std::uint64_t second = (t - begin) / 1000;
    const bool quiet = run.silence && second >= 20 && second < 28;
    if ((t - begin) % 20 == 0 && !quiet) {
      const std::vector<std::uint8_t>& burst = bursts[next++ % bursts.size()];
      sim::port().PushAt(t, burst);
      result.bytesReceived += burst.size();
    }
    HostWaitsUntil(t);
    HX52KChainFF();
    ++result.ticks;
    if ((t - begin) % 1000 == 0) result.bytesSent += DrainWire();
  }
  HX52KStop();
  result.moduleAllocations = alloc_counter::Stop();
  result.platformAllocations = alloc_counter::PlatformCount();
  result.bytesSent += DrainWire();
  result.hostWrites = sim::host().writes.size() - hostWritesBefore;
  result.threadsCreated = sim::ThreadsCreated() - created;
  return result;
}
