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
// Asks the writer to abort everything queued so far (any thread).
void PurgeTx();
// PurgeTx, then waits (in steps of 10 ms, at most limitMs) until the writer
// has served it and the room is free. Used by the stop.
bool PurgeTxAndWait(std::uint32_t limitMs);
// Empties the transmit side at an open, while no writer runs.
void ResetTransmit();
// Waits, in steps of 10 ms and at most limitMs, until nothing waits to be
// sent: everything queued written, nothing left in the device's transmit
// queue. True when that came; false at once while the link is not running
// (nothing would drain). Used by the stop.
bool WaitForTransmit(std::uint32_t limitMs);

constexpr std::uint32_t kStopDrainLimit = 1000;  // ms the stop waits for the transmit side
