#include "serial/ring.h"

#include <cstring>

#include "ground/module_state.h"

namespace {

// rxLock exists from the first good open until the stop deletes it; before
// that no reader runs, so the indices need no lock.
void LockRing() {
  if (gState.rxLockLive != 0) plat::EnterCriticalSection(&gState.rxLock);
}
void UnlockRing() {
  if (gState.rxLockLive != 0) plat::LeaveCriticalSection(&gState.rxLock);
}

}  // namespace

RingSnapshot SnapshotRing() {
  LockRing();
  const RingSnapshot snapshot{gState.nHead, gState.nTail, gState.ringEpoch};
  UnlockRing();
  return snapshot;
}

void ResetRingIndices() {
  LockRing();
  gState.nTail = 0;
  gState.nHead = 0;
  ++gState.ringEpoch;
  UnlockRing();
}

void StoreTail(std::int32_t tail, std::uint32_t epoch) {
  LockRing();
  // A reset since the pass began has emptied the ring; it must not be undone.
  if (gState.ringEpoch == epoch) gState.nTail = tail;
  UnlockRing();
}

bool StoreHead(std::int32_t head, std::uint32_t n, std::uint32_t epoch) {
  // A reset that emptied the ring while the bytes were read (the start
  // packet completing during a pending read) must not be undone: what the
  // ring held before it stays dropped. The bytes this read brought are kept,
  // moved to the ring's start where the reset left both indices: dropping
  // them would lose the panel's first answers for good, since the read has
  // already counted as reception and the output pass stops asking once the
  // panel has been heard.
  bool moved = false;
  LockRing();
  if (gState.ringEpoch == epoch) {
    const std::int32_t next = head + static_cast<std::int32_t>(n);
    gState.nHead = next >= kRxRingSize ? 0 : next;
  } else if (n != 0 && gState.nHead == 0 && gState.nTail == 0) {
    if (head != 0) std::memmove(gState.rxRing, gState.rxRing + head, n);
    gState.nHead = static_cast<std::int32_t>(n);
    moved = true;
  }
  UnlockRing();
  return moved;
}
