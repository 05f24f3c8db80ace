#include "serial/link.h"

#include <algorithm>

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

bool StopAsked() {
  return gState.linkRequest == static_cast<std::int32_t>(LinkJob::Stop);
}

// A pause that a stop cuts short.
void Pause(std::uint32_t ms) {
  if (!StopAsked()) plat::WaitForSingleObject(gState.linkEvent, ms);
}

void SetPhase(LinkPhase phase) {
  gState.linkPhase = static_cast<std::int32_t>(phase);
}

void CreateWorkerThreads() {
  gState.readerThread = plat::CreateThread(ReaderMain, nullptr);
  gState.writerThread = plat::CreateThread(WriterMain, nullptr);
}

// Empties the ring and opens the configured port: the common part of the
// first open and of a restart. The new worker threads wait (link state -1)
// until the host thread sets the link running.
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
  SetPhase(LinkPhase::Done);
}

// The one-time part of the start-up: worker threads, configuration (which
// also opens the log) and the first open.
void FirstOpenJob() {
  CreateWorkerThreads();
  LoadConfig();
  if (StopAsked()) return;
  OpenPort();
  Pause(kOpenPause);
  HandOver(LinkJob::FirstOpen);
}

// The serial side closed and opened again: the old worker threads end (or
// are terminated) in CloseComm, new ones wait for the new open.
void RestartJob() {
  CloseComm();
  Pause(kOpenPause);
  if (StopAsked()) return;
  gState.readFailSince = 0;
  gState.commsHalted = -1;
  CreateWorkerThreads();
  OpenPort();
  Pause(kOpenPause);
  HandOver(LinkJob::Restart);
}

// Another attempt at a port that could not be opened; the worker threads of
// the failed open still wait for it. A failure is logged only when its error
// differs from the one last logged.
void RetryJob() {
  OpenComm();
  if (!PortOpen()) {
    ReportOpenFailure();
    ScheduleRetry();
    SetPhase(LinkPhase::Idle);
    return;
  }
  gState.noRxSinceOpen = 1;
  Pause(kOpenPause);
  HandOver(LinkJob::Retry);
}

bool RetryDue() {
  return gState.retryInterval != 0 &&
         static_cast<std::int32_t>(plat::GetTickCount() - gState.retryAt) >= 0;
}

// How long the link thread may sleep: until the next open attempt, if one is
// due and the host thread has left the link to it.
std::uint32_t IdleWait() {
  if (gState.retryInterval == 0 || gState.linkPhase != static_cast<std::int32_t>(LinkPhase::Idle)) {
    return kWaitForever;
  }
  const auto left = static_cast<std::int32_t>(gState.retryAt - plat::GetTickCount());
  return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

}  // namespace

void StartLinkThread() {
  gState.linkEvent = plat::CreateEventA();
  SetPhase(LinkPhase::Busy);
  gState.linkRequest = static_cast<std::int32_t>(LinkJob::FirstOpen);
  // Marked running before it starts, so that a stop that comes first waits.
  gState.linkRunning = 1;
  gState.linkThread = plat::CreateThread(LinkMain, nullptr);
  if (gState.linkThread == nullptr) {
    gState.linkRunning = 0;
    Tracef("Cannot start the link thread: error %d", static_cast<int>(plat::GetLastError()));
    return;
  }
  plat::SetEvent(gState.linkEvent);
}

void PostLinkJob(LinkJob job) {
  if (job != LinkJob::Stop) {
    std::int32_t idle = static_cast<std::int32_t>(LinkPhase::Idle);
    if (!gState.linkPhase.compare_exchange_strong(idle,
                                                  static_cast<std::int32_t>(LinkPhase::Busy))) {
      return;  // a job is under way: it does what this one would
    }
  }
  gState.linkRequest = static_cast<std::int32_t>(job);
  if (gState.linkEvent != nullptr) plat::SetEvent(gState.linkEvent);
}

LinkPhase CurrentLinkPhase() {
  return static_cast<LinkPhase>(gState.linkPhase.load());
}

void LinkJobServed() {
  const bool retryPending = gState.retryInterval != 0;
  SetPhase(LinkPhase::Idle);
  // The link thread sleeps until the host thread is done; wake it to time
  // its next attempt.
  if (retryPending) plat::SetEvent(gState.linkEvent);
}

void StopLinkThread(std::uint32_t limitMs) {
  if (gState.linkThread == nullptr) return;
  PostLinkJob(LinkJob::Stop);
  for (std::uint32_t waited = 0; gState.linkRunning != 0 && waited < limitMs; waited += 10) {
    plat::Sleep(10);
  }
  const bool ended = gState.linkRunning == 0;
  if (!ended) plat::TerminateThread(gState.linkThread, 0);
  plat::CloseHandle(gState.linkThread);
  gState.linkThread = nullptr;
  // A terminated thread may still be on its way out through a wait on the
  // event: it stays open then.
  if (ended) plat::CloseHandle(gState.linkEvent);
  gState.linkEvent = nullptr;
}

std::uint32_t LinkMain(void*) {
  for (;;) {
    plat::WaitForSingleObject(gState.linkEvent, IdleWait());
    plat::ResetEvent(gState.linkEvent);
    const auto job = static_cast<LinkJob>(gState.linkRequest.exchange(0));
    if (job == LinkJob::Stop) break;
    if (job == LinkJob::FirstOpen) {
      FirstOpenJob();
    } else if (job == LinkJob::Restart) {
      RestartJob();
    } else if (RetryDue()) {
      std::int32_t idle = static_cast<std::int32_t>(LinkPhase::Idle);
      if (gState.linkPhase.compare_exchange_strong(idle,
                                                   static_cast<std::int32_t>(LinkPhase::Busy))) {
        RetryJob();
      }
    }
  }
  gState.linkRunning = 0;
  return 0;
}
