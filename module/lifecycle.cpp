#include "module/lifecycle.h"

#include "ground/clock.h"
#include "ground/config.h"
#include "ground/host_state.h"
#include "ground/log.h"
#include "ground/module_state.h"
#include "hx52k.h"
#include "panel/framing.h"
#include "panel/outputs.h"
#include "panel/packet.h"
#include "panel/startup.h"
#include "serial/link.h"
#include "serial/port.h"
#include "serial/transmit.h"

namespace {

// Readiness probe: the host is ready when its byte at 0x3364 reads 0. A read
// that fills nothing leaves 255, which counts as not ready, and so does a
// host interface library that is not (yet) loaded.
bool HostReady() {
  if (FindHostInterface() == 0 || gState.stateViewA == nullptr || gState.stateViewB == nullptr) {
    return false;
  }
  std::uint8_t probe = 255;
  gState.exReadStateData(HX52K_READY_OFFSET, 1, &probe);
  return probe == 0;
}

// When the next working pass is expected, in ms from this one: the first
// host tick 20 ms or more from now, ticks coming as far apart as the last
// two (taken as 1 to 100 ms).
std::uint32_t NextPassMs(std::uint32_t sinceLastTick) {
  const std::uint32_t tick =
      sinceLastTick < 1u ? 1u : (sinceLastTick > 100u ? 100u : sinceLastTick);
  return (20u + tick - 1u) / tick * tick;
}

void KillStartTimer() {
  if (gState.startTimer != 0) {
    plat::KillTimer(nullptr, gState.startTimer);
    gState.startTimer = 0;
  }
}

// The host thread's part of an open that the link thread has finished: the
// open report and the panel start-up (host writes, start packet, reset table
// at a first start, keep-alive timer). The link thread purged the receive
// side before it handed the open over.
void FinishLinkJob() {
  // A request raised by the old reader before the link was closed is stale:
  // the new reader starts only now.
  gState.restartRequested = 0;
  const bool open = gState.portHandle != plat::InvalidHandle();
  const auto job = static_cast<LinkJob>(gState.linkDoneJob);
  if (open) gState.commsHalted = 0;
  if (job == LinkJob::FirstOpen) {
    KillStartTimer();
    gState.firstStartServed = 1;
    ReportOpen();
  } else if (job == LinkJob::Restart) {
    ReportOpenFailure();
  } else {
    ReportOpen();  // a port that could not be opened is back
  }
  // A panel that has not yet had the first start's sequence on a live link
  // (its first open failed) gets it now: the reset table carries the ADF
  // digit layout, which nothing else sends.
  const bool firstSequence = job == LinkJob::FirstOpen || gState.panelStartedOnLink == 0;
  StartPanel(firstSequence ? 0 : 1);
  KickWriter();
  if (firstSequence && gState.commsHalted == 0) gState.panelStartedOnLink = 1;
  LinkJobServed();
}

}  // namespace

std::uintptr_t ArmStartTimer() {
  gState.startTimer = plat::SetTimer(nullptr, 0, kStartTimerPeriod, StartTimerProc);
  return gState.startTimer;
}

void StartTimerProc(void*, std::uint32_t, std::uintptr_t, std::uint32_t) {
  KillStartTimer();
  if (!HostReady()) {
    ArmStartTimer();
    return;
  }
  // The one-time part (threads, configuration, first open) runs on the link
  // thread; the open report and the panel start-up follow on the host thread
  // once it is done, at the next tick or the next call of this timer.
  if (gState.threadsStarted == 0) {
    gState.threadsStarted = 1;
    StartLinkThread();
  }
  gState.nowTick = plat::GetTickCount();
  gState.serviceEnabled = 1;
  if (CurrentLinkPhase() == LinkPhase::Done) FinishLinkJob();
  if (gState.firstStartServed == 0) ArmStartTimer();
}

void ServicePass() {
  const std::uint32_t previousTick = gState.nowTick;
  gState.nowTick = plat::GetTickCount();
  const LinkPhase phase = CurrentLinkPhase();
  if (phase == LinkPhase::Done) {
    FinishLinkJob();
    return;
  }
  if (gState.restartRequested != 0) {
    gState.restartRequested = 0;
    // A request that comes while a job runs is served by that job.
    if (phase == LinkPhase::Idle) {
      // Whether the panel was heard since the last open sets the restart's
      // back-off (the link thread's RestartBackoff).
      gState.restartHeard = gState.noRxSinceOpen == 0;
      gState.noRxSinceOpen = 1;
      if (DebugAny(kDebugHex | kDebugSerial)) Tracef("Performing Comms Restart ...");
      RestartComms();
    }
    return;
  }
  // Strictly past the deadline; it is set 10 s ahead at most, and stays
  // passed (as the refresh button left it) across the tick's wrap.
  if (gState.refreshDeadline != 0 &&
      TickReached(gState.nowTick, gState.refreshDeadline + 1u, kRefreshDelay + 1u)) {
    gState.refreshPending = 1;
  }
  // While the link is down or being restarted there is nothing to read and
  // nothing may be sent or queued.
  if (phase != LinkPhase::Idle || gState.commsHalted != 0) return;
  if (gState.nowTick - gState.lastPassTick < 20u) return;
  if (gState.inServicePass != 0) return;
  gState.inServicePass = 1;
  if (gState.nHead != gState.nTail) GetInputs();
  // The output pass is timed from the last output pass, not from the last
  // working pass: with host ticks every 10 or 20 ms every working pass comes
  // 20 ms after the previous one, and the output pass would never run again.
  // It also waits for the line: it runs only when what is still to be sent
  // leaves the line before the next working pass is due, so that every pass
  // goes out whole and none queues up behind the others, while the line
  // never runs dry. The pass rate then settles at what the line carries.
  if (gState.nowTick - gState.lastOutputTick >= 25u &&
      TransmitBacklogMs(gState.nowTick) <= NextPassMs(gState.nowTick - previousTick)) {
    SetOutputs();
    gState.lastOutputTick = gState.nowTick;
  }
  KickWriter();
  gState.lastPassTick = gState.nowTick;
  gState.inServicePass = 0;
}

// The host thread's part of a restart: the log line, then the link thread
// closes the serial side, pauses, creates new worker threads and opens the
// port again; the panel start-up follows when it is done (FinishLinkJob).
void RestartComms() {
  Tracef("Restarting serial operations due to lack of reception ...");
  KillStartTimer();
  PostLinkJob(LinkJob::Restart);
}
