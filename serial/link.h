// The link thread: the module's own thread that opens the port, restarts the
// serial side and tries again a port that could not be opened, so that the
// host's thread never waits on the port or on a thread.
//
// The host thread posts a job (PostLinkJob) and goes on. The link thread does
// the port's part of it (threads, configuration, open, close, pauses) and,
// when the host thread has a part of its own to run (the open report, the
// panel start-up, both of which write host state, send packets and arm a
// thread timer), sets the phase to Done; the host thread runs that part on
// its next tick and sets the phase back to Idle. While the phase is not Idle
// the host thread leaves the port, the ring and the transmit side alone.
#pragma once

#include <cstdint>

enum class LinkJob : std::int32_t {
  None = 0,
  FirstOpen = 1,  // worker threads, configuration, first open
  Restart = 2,    // close, pause, new worker threads, open again
  Retry = 3,      // the link thread's own attempt to open a port that was missing
  Stop = 4,       // end the link thread
};

enum class LinkPhase : std::int32_t {
  Idle = 0,  // nothing under way; the host thread owns the link state
  Busy = 1,  // the link thread is doing a job
  Done = 2,  // a job has ended; its host part is due (linkDoneJob)
};

// Creates the link thread (host thread, first start) and gives it the first
// open to do.
void StartLinkThread();
// Gives the link thread a job. Only while the phase is Idle (a stop at any
// time): the phase becomes Busy.
void PostLinkJob(LinkJob job);
LinkPhase CurrentLinkPhase();
// The host part of the job that has ended has run: the phase goes back to Idle.
void LinkJobServed();
// Ends the link thread: a job under way stops at its next step; waits for it
// at most limitMs, then terminates it. Closes its handles.
void StopLinkThread(std::uint32_t limitMs);
// The link thread's routine.
std::uint32_t LinkMain(void* unused);

// Open attempts for a missing port: the first AutoRestartTime after the
// failure, then each interval twice the last, up to this ceiling (or
// AutoRestartTime, if that is longer).
constexpr std::uint32_t kRetryCeiling = 30000;
// Longest wait of the stop for a job under way.
constexpr std::uint32_t kLinkStopLimit = 4500;
