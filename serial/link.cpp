#include "serial/link.h"

#include <algorithm>

#include "ground/clock.h"
#include "ground/config.h"
#include "ground/log.h"
#include "ground/module_state.h"
#include "serial/port.h"
#include "serial/receive.h"
#include "serial/ring.h"
#include "serial/transmit.h"

namespace {

constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;
constexpr std::uint32_t kOpenPause = 100;  // ms after an open, and between a close and the reopen

bool PortOpen() {
  return gState.portHandle != plat::InvalidHandle();
}

bool Stopping() {
  return gState.stopping;
}

bool Left() {
  return gState.linkPhase == static_cast<std::int32_t>(LinkPhase::Left);
}

// A pause that the stop cuts short.
void Pause(std::uint32_t ms) {
  if (!Stopping()) plat::WaitForSingleObject(gState.linkEvent, ms);
}

// Ends the job under way with the phase given; false when the stop has left
// the link thread meanwhile (the phase is Left then, and stays so).
bool EndJob(LinkPhase phase) {
  auto busy = static_cast<std::int32_t>(LinkPhase::Busy);
  return gState.linkPhase.compare_exchange_strong(busy, static_cast<std::int32_t>(phase));
}

// A link thread the stop has left closes what it opened and ends the worker
// threads, giving them a moment of their own: the stop's deadline is behind.
void CloseLeftLink() {
  gState.stopDeadline = plat::GetTickCount() + kLeftCloseLimit;
  CloseComm();
}

void CreateWorkerThreads() {
  gState.readerThread = plat::CreateThread(ReaderMain, nullptr);
  gState.writerThread = plat::CreateThread(WriterMain, nullptr);
}

// Empties the ring and opens the configured port: the common part of the
// first open and of a restart.
void OpenPort() {
  ResetRingIndices();
  if (gState.comPort != 0) {
    OpenComm();
    gState.noRxSinceOpen = 1;
  }
}

// A configured port that did not open is tried again while automatic
// restart is on: first AutoRestartTime after the failure, then at intervals
// that double up to the ceiling, so that a PC without the port does no
// needless work and one whose adapter comes back finds it by itself.
void ScheduleRetry() {
  if (PortOpen() || gState.comPort <= 0 || gState.autoRestartTime <= 0) {
    gState.retryInterval = 0;
    return;
  }
  const auto restart = static_cast<std::uint32_t>(gState.autoRestartTime);
  const std::uint32_t ceiling = std::max(kRetryCeiling, restart);
  gState.retryInterval =
      gState.retryInterval == 0 ? restart : std::min(gState.retryInterval * 2u, ceiling);
  gState.retryAt = plat::GetTickCount() + gState.retryInterval;
}

// Hands a finished job to the host thread. The receive side of an open port
// is purged first: bytes from before the panel's start packet, which the
// host thread sends next, are not wanted, and the host thread makes no port
// calls of its own.
void HandOver(LinkJob job) {
  if (PortOpen()) plat::PurgeComm(gState.portHandle, plat::PurgeRxAbort | plat::PurgeRxClear);
  ScheduleRetry();
  gState.linkDoneJob = static_cast<std::int32_t>(job);
  if (!EndJob(LinkPhase::Done)) CloseLeftLink();
}

// Ends a job with nothing for the host thread to do.
void EndIdle() {
  if (!EndJob(LinkPhase::Idle)) CloseLeftLink();
}

// The one-time part of the start-up: configuration (which also opens the
// log), the first open and the worker threads. The workers come after the
// open, so that an open the stop has to leave has none to take care of;
// they wait (link state -1) until the host thread sets the link running.
void FirstOpenJob() {
  LoadConfig();
  if (Stopping()) return EndIdle();
  OpenPort();
  if (Left()) return CloseLeftLink();
  CreateWorkerThreads();
  Pause(kOpenPause);
  HandOver(LinkJob::FirstOpen);
}

// How long the restart waits before it opens the port again. A restart
// after a link that heard the panel, and the first one after a link that
// did not, open at once (after the usual pause): the link was tried for
// AutoRestartTime. Each further restart that heard nothing since the last
// open (a port whose every call fails, a driver that never ends its reads)
// comes at twice the interval of the one before, up to kRestartCeiling, so
// that a broken port is not opened again and again.
std::uint32_t RestartBackoff() {
  if (gState.restartHeard) {
    gState.restartInterval = 0;
    return 0;
  }
  const std::uint32_t base =
      gState.autoRestartTime > 0 ? static_cast<std::uint32_t>(gState.autoRestartTime) : 6000u;
  if (gState.restartInterval == 0) {
    gState.restartInterval = base;
    return 0;
  }
  gState.restartInterval = std::min(2u * gState.restartInterval, std::max(kRestartCeiling, base));
  return gState.restartInterval - base;
}

// The serial side closed and opened again: the old worker threads end in
// CloseComm, new ones wait for the new open.
void RestartJob() {
  CloseComm();
  const std::uint32_t backoff = RestartBackoff();
  if (backoff != 0 && !Stopping()) {
    Tracef("Nothing received since COM%d was opened: it is opened again in %u s", gState.comPort,
           static_cast<unsigned>((backoff + 999u) / 1000u));
  }
  Pause(kOpenPause + backoff);
  if (Stopping()) return EndIdle();
  gState.readFailSince = 0;
  gState.commsHalted = -1;
  if (gState.haltEvent != nullptr) plat::ResetEvent(gState.haltEvent);
  OpenPort();
  if (Left()) return CloseLeftLink();
  CreateWorkerThreads();
  Pause(kOpenPause);
  HandOver(LinkJob::Restart);
}

// Another attempt at a port that could not be opened; the worker threads of
// the failed open still wait for it. A failure is logged only when its error
// differs from the one last logged.
void RetryJob() {
  OpenComm();
  if (Left()) return CloseLeftLink();
  if (!PortOpen()) {
    ReportOpenFailure();
    ScheduleRetry();
    return EndIdle();
  }
  gState.noRxSinceOpen = 1;
  Pause(kOpenPause);
  HandOver(LinkJob::Retry);
}

bool RetryDue() {
  return gState.retryInterval != 0 && TickReached(plat::GetTickCount(), gState.retryAt);
}

// How long the link thread may sleep: until the next open attempt, if one is
// due and the host thread has left the link to it.
std::uint32_t IdleWait() {
  if (gState.retryInterval == 0 || Stopping() ||
      gState.linkPhase != static_cast<std::int32_t>(LinkPhase::Idle)) {
    return kWaitForever;
  }
  return TicksUntil(plat::GetTickCount(), gState.retryAt);
}

void CloseEvent(plat::Handle& event) {
  if (event != nullptr) plat::CloseHandle(event);
  event = nullptr;
}

// What the link's threads shared, once none of them runs: the ring's lock,
// the events, the read records. An event or record the system may still
// signal (an operation it never ended) stays.
void ReleaseLinkResources() {
  if (gState.rxLockLive != 0) {
    gState.rxLockLive = 0;
    plat::DeleteCriticalSection(&gState.rxLock);
  }
  if (WriteRecordsEnded()) CloseEvent(gState.txEvent);
  ReleaseReadRecords();
  CloseEvent(gState.haltEvent);
}

}  // namespace

void StartLinkThread() {
  gState.linkEvent = plat::CreateEventA();
  gState.haltEvent = plat::CreateEventA();
  gState.linkPhase = static_cast<std::int32_t>(LinkPhase::Busy);
  gState.linkRequest = static_cast<std::int32_t>(LinkJob::FirstOpen);
  // Marked running before it starts, so that a stop that comes first waits.
  gState.linkRunning = 1;
  gState.linkThread = plat::CreateThread(LinkMain, nullptr);
  if (gState.linkThread == nullptr) {
    gState.linkRunning = 0;
    gState.linkPhase = static_cast<std::int32_t>(LinkPhase::Idle);
    Tracef("Cannot start the link thread: error %d", static_cast<int>(plat::GetLastError()));
    return;
  }
  plat::SetEvent(gState.linkEvent);
}

void PostLinkJob(LinkJob job) {
  if (Stopping()) return;
  auto idle = static_cast<std::int32_t>(LinkPhase::Idle);
  if (!gState.linkPhase.compare_exchange_strong(idle, static_cast<std::int32_t>(LinkPhase::Busy))) {
    return;  // a job is under way: it does what this one would
  }
  gState.linkRequest = static_cast<std::int32_t>(job);
  if (gState.linkEvent != nullptr) plat::SetEvent(gState.linkEvent);
}

LinkPhase CurrentLinkPhase() {
  return static_cast<LinkPhase>(gState.linkPhase.load());
}

void LinkJobServed() {
  const bool retryPending = gState.retryInterval != 0;
  gState.linkPhase = static_cast<std::int32_t>(LinkPhase::Idle);
  // The link thread sleeps until the host thread is done; wake it to time
  // its next attempt.
  if (retryPending) plat::SetEvent(gState.linkEvent);
}

bool QuiesceLink(std::uint32_t deadline, bool* opened) {
  *opened = false;
  gState.stopping = true;
  if (gState.linkThread == nullptr) return true;
  plat::SetEvent(gState.linkEvent);
  WaitUntil(deadline,
            [] { return gState.linkPhase != static_cast<std::int32_t>(LinkPhase::Busy); });
  auto phase = static_cast<std::int32_t>(LinkPhase::Busy);
  if (gState.linkPhase.compare_exchange_strong(phase, static_cast<std::int32_t>(LinkPhase::Left))) {
    Tracef(
        "The link thread is still in a call to COM%d's driver at the stop: it is left to end "
        "by itself and close the port",
        gState.comPort);
    return false;
  }
  if (phase == static_cast<std::int32_t>(LinkPhase::Done)) {
    // A restart or an open finished just now; its host part will not run.
    // An open port is set running, for the panel to be put at rest.
    if (PortOpen()) {
      gState.commsHalted = 0;
      *opened = true;
    }
    gState.linkPhase = static_cast<std::int32_t>(LinkPhase::Idle);
  }
  return true;
}

bool CloseLink(std::uint32_t deadline) {
  if (gState.linkThread == nullptr) {
    CloseComm();
    ReleaseLinkResources();
    return true;
  }
  if (Left()) return false;
  gState.linkRequest = static_cast<std::int32_t>(LinkJob::Close);
  plat::SetEvent(gState.linkEvent);
  if (plat::WaitForSingleObject(gState.linkThread, TicksUntil(plat::GetTickCount(), deadline)) !=
      plat::WaitObject0) {
    gState.linkPhase = static_cast<std::int32_t>(LinkPhase::Left);
    Tracef(
        "The link thread is still closing COM%d at the stop's deadline: it is left to end by "
        "itself",
        gState.comPort);
    return false;
  }
  plat::CloseHandle(gState.linkThread);
  gState.linkThread = nullptr;
  CloseEvent(gState.linkEvent);
  ReleaseLinkResources();
  return true;
}

std::uint32_t LinkMain(void*) {
  for (;;) {
    plat::WaitForSingleObject(gState.linkEvent, IdleWait());
    plat::ResetEvent(gState.linkEvent);
    const auto job = static_cast<LinkJob>(gState.linkRequest.exchange(0));
    if (job == LinkJob::Close) {
      CloseComm();
      break;
    }
    if (Left()) break;
    if (Stopping()) {
      // A job posted before the stop began is not started.
      if (job != LinkJob::None) EndJob(LinkPhase::Idle);
      continue;
    }
    if (job == LinkJob::FirstOpen) {
      FirstOpenJob();
    } else if (job == LinkJob::Restart) {
      RestartJob();
    } else if (RetryDue()) {
      auto idle = static_cast<std::int32_t>(LinkPhase::Idle);
      if (gState.linkPhase.compare_exchange_strong(idle,
                                                   static_cast<std::int32_t>(LinkPhase::Busy))) {
        RetryJob();
      }
    }
    if (Left()) break;
  }
  if (Left()) {
    // The stop has returned without this thread: it cleans up what the stop
    // would have, its own handles last.
    ReleaseLinkResources();
    CloseEvent(gState.linkEvent);
    plat::Handle self = gState.linkThread;
    gState.linkThread = nullptr;
    gState.linkRunning = 0;
    if (self != nullptr) plat::CloseHandle(self);
    return 0;
  }
  gState.linkRunning = 0;
  return 0;
}
