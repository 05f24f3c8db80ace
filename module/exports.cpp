#include "module/exports.h"

#include "ground/clock.h"
#include "ground/config.h"
#include "ground/host_state.h"
#include "ground/log.h"
#include "ground/module_state.h"
#include "module/lifecycle.h"
#include "panel/startup.h"
#include "serial/link.h"
#include "serial/port.h"
#include "serial/transmit.h"

int ProcessAttach(plat::ModuleHandle module, std::uint32_t reason) {
  gState.moduleHandle = module;
  if (reason == plat::ReasonProcessAttach) {
    if (gState.logTimeBase == 0) gState.logTimeBase = plat::GetTickCount();
    plat::DisableThreadLibraryCalls(module);
  }
  return 1;
}

extern "C" std::uintptr_t HX52KStart(const HostBlock* block) {
  FindHostInterface();
  // A missing block leaves the views null, which the readiness probe counts
  // as not ready, so nothing ever reads through them.
  if (block != nullptr) {
    gState.stateViewA = block->stateViewA;
    gState.stateViewB = block->stateViewB;
  }
  return ArmStartTimer();
}

extern "C" void HX52KChainFF() {
  plat::DispatchTimerMessages();
  if (gState.serviceEnabled == 1) ServicePass();
}

#if !defined(_WIN32)
// One routine under two names. The DLL's export table (HX52K64.def) names it
// twice; here the second name is an alias, which must stand in the unit that
// defines the first.
extern "C" HX52K_API void HX52KChainYY() __attribute__((alias("HX52KChainFF")));
#endif

extern "C" std::int32_t HX52KStop() {
  // One deadline for every wait of the stop: it returns within kStopBound
  // whatever the driver does. Its share for the link thread's job under
  // way and for the panel's reset comes first; the close keeps the rest.
  const std::uint32_t begun = plat::GetTickCount();
  const std::uint32_t deadline = begun + kStopWaitLimit;
  gState.stopDeadline = deadline;
  gState.serviceEnabled = 0;
  if (gState.keepAliveTimer != 0) {
    plat::KillTimer(nullptr, gState.keepAliveTimer);
    gState.keepAliveTimer = 0;
  }
  if (gState.startTimer != 0) {
    plat::KillTimer(nullptr, gState.startTimer);
    gState.startTimer = 0;
  }
  // A job of the link thread under way (a restart, a retry, the first open)
  // ends first, so that what follows has the serial side to itself.
  bool justOpened = false;
  const bool linkHeld = QuiesceLink(begun + kStopQuiesceLimit, &justOpened);
  SaveConfig();
  if (linkHeld && gState.comPort > 0) {
    // The reset table must reach the panel whole, also when the line is busier
    // than it can carry: what is queued drains first (or, if it takes too
    // long, is dropped), so that the table finds room, and the close waits
    // until it has left. A port opened just now, whose panel start-up did
    // not run, has the panel's start packet first.
    const std::uint32_t drained = begun + kStopDrainLimit;
    if (!WaitForTransmit(drained)) PurgeTxAndWait(drained);
    if (justOpened) SendStartPacket();
    ResetPanel();
    WaitForTransmit(drained);
  }
  SleepWithin(100, deadline);
  const bool allEnded = CloseLink(deadline);
  if (allEnded) SleepWithin(100, begun + kStopBound - kStopLogRoom);
  return CloseLog();
}
