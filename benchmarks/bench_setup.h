// The states the benchmarks and the instruction probe measure, set up the
// same way in both programs.
#pragma once

#include <cstdint>

#include "module/exports.h"
#include "module/module_state.h"
#include "panel/outputs.h"
#include "platform/sim/sim.h"
#include "scene.h"

namespace bench {

constexpr std::uint32_t kTick = 10000;

enum class PassKind {
  Normal,      // power on, no fail flag, needles live: no timed group
  LinkHalted,  // the same, with the link not running: no port call
  AllGroups,   // the 250 ms group and the refresh group in every pass
};

// The module wired for output passes at kTick, port quiet. Returns the
// number of packets one pass of this kind sends (0 when the set-up failed).
inline int SetUpPasses(PassKind kind) {
  if (!WireModuleForOutputs()) return 0;
  LoadNormalScene(kTick);
  gState.nowTick = kTick;
  if (kind == PassKind::AllGroups) {
    gState.slowGroupDue = 0;
    gState.refreshPending = 1;
  }
  sim::port().wire.clear();
  SetOutputs();
  const int packets = static_cast<int>(sim::port().wire.size() / 5);
  QuietSimulatedPort();
  if (kind == PassKind::LinkHalted) gState.commsHalted = 1;
  return packets;
}

// Before each pass of this kind.
inline void Rearm(PassKind kind) {
  if (kind == PassKind::AllGroups) {
    gState.slowGroupDue = 0;
    gState.refreshPending = 1;
  }
}

// The module running its service pass, the last working pass 5 ms ago, so
// that every HX52KChainFF is an idle tick.
inline bool SetUpIdleTicks() {
  if (!WireModuleForOutputs()) return false;
  LoadNormalScene(sim::Now());
  QuietSimulatedPort();
  gState.debugFlags = 0;
  gState.serviceEnabled = 1;
  gState.lastPassTick = sim::Now() - 5;
  return true;
}

}  // namespace bench
