// The transmit path: staging buffer, two overlapped write slots, remainder,
// writer thread.
#pragma once

#include <atomic>
#include <cstdint>

// Queues one 5-byte packet for the writer thread; pDone (or null) is set to
// 1 once it is written. Host thread only; never waits. 5 = queued; 0 = the
// link is not running, or no room (the packet is dropped).
std::int32_t WriteComm(const std::uint8_t* packet, std::atomic<std::int32_t>* pDone);
// Wakes the writer thread for what has been queued (once a pass).
void KickWriter();
// Milliseconds of line time the module still has to send, queued or handed
// to the port: an output pass starts only when this is short.
std::uint32_t TransmitBacklogMs(std::uint32_t now);
// One writer pass: serves a purge request, collects the write in flight and
// hands the port what is queued, within the line's budget.
void WriteOver();
// How long the writer may wait for its next pass (at most WriteSleepTime).
std::uint32_t WriterWait();
// The writer thread's routine.
std::uint32_t WriterMain(void* unused);
// Asks the writer to abort everything queued (any thread): the writer drops
// what is queued when it serves the request.
void PurgeTx();
// PurgeTx, then waits (until the tick `deadline` at most) until the writer
// has served it and the room is free. Used by the stop.
bool PurgeTxAndWait(std::uint32_t deadline);
// Empties the transmit side at an open, while no writer runs.
void ResetTransmit();
// At an open, while no writer runs: frees the write records whose writes
// have ended and picks the one the writes use.
void PrepareWriteRecords();
// Whether the system has ended every write (none is left on a record).
bool WriteRecordsEnded();
// Waits (until the tick `deadline` at most) until nothing waits to be sent:
// everything queued written, nothing left in the device's transmit queue.
// True when that came; false at once while the link is not running (nothing
// would drain). Used by the stop.
bool WaitForTransmit(std::uint32_t deadline);

// A write not ended this long after its line time and its timeout is given
// up, and the link restarted.
constexpr std::uint32_t kWriteGrace = 1000;
// The line is never clear further ahead than this (TransmitBacklogMs).
constexpr std::uint32_t kLineClearHorizon = 60000;
