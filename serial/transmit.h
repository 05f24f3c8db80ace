// The transmit path: staging buffer, two overlapped write slots, remainder,
// writer thread.
#pragma once

#include <atomic>
#include <cstdint>

// Sends one 5-byte packet; pDone (or null) is set to 1 once it is written.
// 5 = written, pending or queued; 0 = no room, link halted or nothing
// written; -1 = write error.
std::int32_t WriteComm(const std::uint8_t* packet, std::atomic<std::int32_t>* pDone);
// One writer pass: collects finished writes and issues the remainder.
void WriteOver();
// The writer thread's routine.
std::uint32_t WriterMain(void* unused);
// Aborts everything queued for transmission.
void PurgeTx();
// Waits, in steps of 10 ms and at most limitMs, until nothing waits to be
// sent: no write in flight, no remainder, nothing left in the device's
// transmit queue. True when that came; false at once while the link is not
// running (nothing would drain).
bool WaitForTransmit(std::uint32_t limitMs);

constexpr std::uint32_t kStopDrainLimit = 1000;  // ms the stop waits for the transmit side
