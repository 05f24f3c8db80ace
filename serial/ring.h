// The receive ring's indices. The reader thread stores nHead, GetInputs
// stores nTail, and a finished write that carries a completion flag (or the
// link at an open) resets both: every store and reset is made under rxLock,
// so none falls between another's reads and writes.
#pragma once

#include <cstdint>

#include "ground/module_state.h"

// Both indices and the reset count, taken together, so that a reset cannot
// fall between the reads; epoch goes to StoreTail or StoreHead.
struct RingSnapshot {
  std::int32_t head;
  std::int32_t tail;
  std::uint32_t epoch;
};
RingSnapshot SnapshotRing();
// Empties the ring: both indices to 0.
void ResetRingIndices();
// Stores a new read index, unless the ring was reset since epoch was taken.
void StoreTail(std::int32_t tail, std::uint32_t epoch);
// Stores the write index after n bytes were read into the ring at head. When
// the ring was reset meanwhile, the n bytes are moved to its start instead
// (true): they came after the reset.
bool StoreHead(std::int32_t head, std::uint32_t n, std::uint32_t epoch);
