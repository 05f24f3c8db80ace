// The whole module in the simulation as a host runs it, for counting heap
// allocations after start-up: HX52KStart and the start timer, then host ticks
// every 10 ms with the reader and writer threads running, panel traffic of
// every input code, output passes, the keep-alive timer, and HX52KStop.
//
// Allocations are counted from the moment the module runs (start-up done)
// to the end of HX52KStop, split by the simulation's own marking
// (sim::InOwnCode): what the simulation and the simulated host allocate
// inside their calls is counted apart from everything else, which is the
// module's (and this driver's, which allocates nothing while counting).
#pragma once

#include <cstdint>

struct WholeRun {
  std::uint32_t seconds = 60;    // of host ticks after start-up
  std::uint32_t debugFlags = 0;  // the INI's Debug value
  bool pendingWrites = false;    // writes end 3 ms after they are issued
  bool silence = false;          // 8 s without traffic from second 20: a restart
};

struct WholeRunResult {
  bool started = false;                   // the start-up ended with the link running
  std::uint64_t moduleAllocations = 0;    // outside every platform and host call
  std::uint64_t platformAllocations = 0;  // inside them: the simulation's own
  std::uint64_t ticks = 0;                // host ticks while counting
  std::uint64_t bytesReceived = 0;        // bytes pushed by the simulated panel
  std::uint64_t bytesSent = 0;            // bytes that reached the simulated wire
  std::uint64_t hostWrites = 0;           // ExWriteStateData calls while counting
  int threadsCreated = 0;                 // worker threads created while counting
};

WholeRunResult RunWholeModule(const WholeRun& run);
