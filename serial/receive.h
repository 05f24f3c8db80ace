// The receive path: reader thread, receive ring, silence watchdog, replay.
#pragma once

#include <cstdint>

// The reader thread's routine.
std::uint32_t ReaderMain(void* unused);
// One reader pass: reads what the port has into the ring.
void ReceivePass();
// Reads at most maxBytes into buffer; runs the watchdog when nothing came.
std::uint32_t ReadComm(std::uint8_t* buffer, std::uint32_t maxBytes);
// The replay step: delivers the next recorded receive block into buffer.
// Returns the number of bytes delivered.
std::uint32_t ReplayStep(std::uint8_t* buffer, std::uint32_t maxBytes);
// Empties the ring: both indices to 0, exclusive with every other index store.
void ResetRingIndices();
// Stores a new read index, unless the ring was reset since epoch was taken.
void StoreTail(std::int32_t tail, std::uint32_t epoch);
// Both indices and the reset count, taken together under the ring's lock,
// so that a reset cannot fall between the reads; epoch goes to StoreTail.
struct RingSnapshot {
  std::int32_t head;
  std::int32_t tail;
  std::uint32_t epoch;
};
RingSnapshot SnapshotRing();

constexpr std::uint32_t kPulseSilence = 1500;     // ms of silence before DTR/RTS pulses
constexpr std::uint32_t kWarningSilence = 30000;  // ms between silence warnings
