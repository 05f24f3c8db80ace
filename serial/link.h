// The link thread: the module's own thread that opens the port, restarts the
// serial side, tries again a port that could not be opened and, at the stop,
// closes it, so that the host's thread never waits on the port or on a
// thread (the stop aside, and the stop only within its deadline).
//
// The host thread posts a job (PostLinkJob) and goes on. The link thread does
// the port's part of it (configuration, open, close, worker threads, pauses)
// and, when the host thread has a part of its own to run (the open report,
// the panel start-up, both of which write host state, send packets and arm a
// thread timer), sets the phase to Done; the host thread runs that part on
// its next tick and sets the phase back to Idle. While the phase is not Idle
// the host thread leaves the port, the ring and the transmit side alone.
//
// A driver call can block for long (an open of a port that hangs, a close
// that takes seconds). The stop waits for the link thread only until its
// deadline; a link thread still inside such a call then is left: it keeps
// the module loaded, finishes the call, closes what it opened and ends by
// itself. It is never terminated.
#pragma once

#include <cstdint>

enum class LinkJob : std::int32_t {
  None = 0,
  FirstOpen = 1,  // configuration, first open, worker threads
  Restart = 2,    // close, pause, open again, new worker threads
  Retry = 3,      // the link thread's own attempt to open a port that was missing
  Close = 4,      // the stop's: close the serial side, then end the link thread
};

enum class LinkPhase : std::int32_t {
  Idle = 0,  // nothing under way; the host thread owns the link state
  Busy = 1,  // the link thread is doing a job
  Done = 2,  // a job has ended; its host part is due (linkDoneJob)
  Left = 3,  // the stop left the link thread inside a job: it cleans up and ends
};

// Creates the link thread (host thread, first start) and gives it the first
// open to do.
void StartLinkThread();
// Gives the link thread a job. Only while the phase is Idle: the phase
// becomes Busy. No job is taken once the stop has begun.
void PostLinkJob(LinkJob job);
LinkPhase CurrentLinkPhase();
// The host part of the job that has ended has run: the phase goes back to Idle.
void LinkJobServed();
// The stop's first step: no job starts any more, and the job under way ends
// at its next step. Waits for that until the tick `deadline`; true when the
// link is then the stop's (no link thread, or one that is idle), false when
// the link thread was left inside a job (it then closes the serial side
// itself). A job that ended with the port open (a restart, the first open)
// leaves the link running, so that the stop can put the panel at rest.
// *opened tells whether that job was an open whose host part (the panel's
// start-up) did not run.
bool QuiesceLink(std::uint32_t deadline, bool* opened);
// The stop's last step on the serial side: the link thread closes it and
// ends; the stop waits for it until the tick `deadline` and leaves it
// otherwise. Without a link thread the calling thread closes it. True when
// no thread of the module runs any more.
bool CloseLink(std::uint32_t deadline);
// The link thread's routine.
std::uint32_t LinkMain(void* unused);

// Open attempts for a missing port: the first AutoRestartTime after the
// failure, then each interval twice the last, up to this ceiling (or
// AutoRestartTime, if that is longer).
constexpr std::uint32_t kRetryCeiling = 30000;
// Restarts that received nothing from the panel since the last open come at
// intervals that double, from AutoRestartTime up to this ceiling.
constexpr std::uint32_t kRestartCeiling = 60000;
// How long a link thread left by the stop gives the worker threads to end
// when it closes the serial side itself.
constexpr std::uint32_t kLeftCloseLimit = 2000;
