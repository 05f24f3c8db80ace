#include "serial/transmit.h"

#include <cstring>

#include "module/log.h"
#include "module/module_state.h"
#include "serial/receive.h"

namespace {

constexpr std::uint32_t kPacketSize = 5;

// All transmit state (slots, remainder, nWrSeq) is changed under txLock, from
// the host thread (WriteComm), the writer thread (WriteOver) and the reader
// thread (PurgeTx). The lock is never held across a wait on the port: every
// port call made under it returns at once, except that a purge waits, for a
// bounded time, for the writes it cancels to end. Before the first good open
// no worker thread works, so no lock is needed.
struct TxGuard {
  TxGuard() {
    if (gState.txLockReady != 0) plat::EnterCriticalSection(&gState.txLock);
  }
  ~TxGuard() {
    if (gState.txLockReady != 0) plat::LeaveCriticalSection(&gState.txLock);
  }
  TxGuard(const TxGuard&) = delete;
  TxGuard& operator=(const TxGuard&) = delete;
};

std::uint8_t* BufStart() {
  return gState.txBuffer;
}
std::uint8_t* BufEnd() {
  return gState.txBuffer + kTxBufferSize;
}

// What a finished write that carried a completion flag does: the receive
// ring is emptied and the flag is set.
void CompletionEffects(std::atomic<std::int32_t>* done) {
  ResetRingIndices();
  gState.rxResetSeen = 1;
  *done = 1;
}

// Splits c bytes into the chunk written now and the rest.
void SplitChunk(std::uint32_t c, std::uint32_t* n, std::uint32_t* rest) {
  *n = c > gState.txChunkSize ? gState.txChunkSize : c;
  *rest = c - *n;
}

struct Region {
  std::uint8_t* lo;
  std::uint8_t* hi;
};

// Where the next 5 bytes go. The live regions are the pending slots and the
// waiting remainder; a new region never overlaps one of them. While a
// remainder waits, new bytes always join it (behind it, contiguous), so they
// reach the wire after it; otherwise they go right behind the newest live
// region or, when that has less room, at the buffer's start.
Region ChooseRegion() {
  std::uint8_t* starts[3];
  int live = 0;
  for (const WrConSlot& slot : gState.WrCon) {
    if (slot.fPending != 0) starts[live++] = slot.pStart;
  }
  if (gState.fWr != 0) starts[live++] = gState.pWrStart;
  // End of the free run that begins at from: the next live region, or the end.
  auto limit = [&](std::uint8_t* from) {
    std::uint8_t* end = BufEnd();
    for (int i = 0; i < live; ++i) {
      if (starts[i] >= from && starts[i] < end) end = starts[i];
    }
    return end;
  };
  if (gState.fWr != 0) return {gState.pWrEnd, limit(gState.pWrEnd)};
  if (live == 0) return {BufStart(), BufEnd()};
  // The newest pending write: the slot after nWrSeq when both are pending.
  const WrConSlot& older = gState.WrCon[gState.nWrSeq];
  const WrConSlot& newer = gState.WrCon[1 - gState.nWrSeq];
  const WrConSlot& newest = newer.fPending != 0 ? newer : older;
  std::uint8_t* lowest = BufEnd();
  for (int i = 0; i < live; ++i) {
    if (starts[i] < lowest) lowest = starts[i];
  }
  const Region after{newest.pEnd, limit(newest.pEnd)};
  const Region before{BufStart(), lowest};
  if (after.hi - after.lo >= static_cast<std::ptrdiff_t>(kPacketSize)) return after;
  return (after.hi - after.lo) > (before.hi - before.lo) ? after : before;
}

// Aborts everything queued. A pending write is cancelled, but the system may
// report its end only later (PURGE_TXABORT may return before the writes it
// aborts have ended, and some drivers do not abort them at all): until then it
// may still read the slot's bytes and write its record. So the slot stays
// pending, marked aborted, and the writer pass frees it once the write has
// ended, without its completion effects; nothing waits here. While the link
// is not running the slots belong to a port handle already closed, whose
// writes ended with it.
void PurgeTxLocked() {
  gState.txPurgeDue = 0;  // this purge is the one a deferred request asked for
  if (gState.commsHalted == 0) {
    plat::PurgeComm(gState.portHandle, plat::PurgeTxAbort | plat::PurgeTxClear);
    for (int s = 0; s < 2; ++s) {
      WrConSlot& slot = gState.WrCon[s];
      if (slot.fPending == 0 || slot.fAborted != 0) continue;
      plat::CancelIoEx(gState.portHandle, &gState.wrOverlapped[s]);
      slot.fAborted = 1;
      slot.pDone = nullptr;
    }
  } else {
    gState.WrCon[1].fPending = 0;
    gState.WrCon[0].fPending = 0;
    gState.WrCon[1].fAborted = 0;
    gState.WrCon[0].fAborted = 0;
  }
  gState.fWr = 0;
}

// A purge that WriteComm needs is left to the writer thread, which makes it
// at its next pass: the host thread makes no port calls but writes. What
// waits in the remainder is dropped at once; writes in flight are aborted by
// the purge.
void DeferTxPurge() {
  gState.fWr = 0;
  gState.txPurgeDue = 1;
}

// Collects the write of one slot if it has ended. A write that failed frees
// its slot without completion effects, so that sending goes on; so does a
// write a purge aborted, however it ended.
void CollectSlot(int s, int which) {
  WrConSlot& slot = gState.WrCon[s];
  if (slot.fPending == 0) return;
  std::uint32_t count = 0;
  const int ended =
      plat::GetOverlappedResult(gState.portHandle, &gState.wrOverlapped[s], &count, 0);
  if (ended == 0 && plat::GetLastError() == plat::ErrorIoIncomplete) return;
  const bool aborted = slot.fAborted != 0;
  slot.fPending = 0;
  slot.fAborted = 0;
  if (aborted) return;
  if (ended != 0) {
    if (slot.pDone != nullptr) CompletionEffects(slot.pDone);
    if (DebugAny(kDebugSerial)) Tracef("WriteOver%d %d finished", which, s);
  } else if (DebugAny(kDebugSerial)) {
    Tracef("WriteOver %d other error", s);
  }
}

std::int32_t WriteCommLocked(const std::uint8_t* packet, std::atomic<std::int32_t>* pDone) {
  if (DebugAny(kDebugSerial)) {
    Tracef("WriteComm(%08lx, %d): nWrSeq=%d, WrCon[0]=%d,%lu, WrCon[1]=%d,%lu, fWr=%d, %lu",
           static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(packet) & 0xFFFFFFFFu),
           static_cast<int>(kPacketSize), gState.nWrSeq, gState.WrCon[0].fPending,
           static_cast<unsigned long>(gState.WrCon[0].pEnd - gState.WrCon[0].pStart),
           gState.WrCon[1].fPending,
           static_cast<unsigned long>(gState.WrCon[1].pEnd - gState.WrCon[1].pStart), gState.fWr,
           static_cast<unsigned long>(gState.pWrEnd - gState.pWrStart));
  }
  const Region region = ChooseRegion();
  const auto room = static_cast<std::uint32_t>(region.hi - region.lo);
  if (room < kPacketSize) {
    if (DebugAny(kDebugSerial)) Tracef("Exit 0, %ld", static_cast<long>(room));
    return 0;
  }
  std::memcpy(region.lo, packet, kPacketSize);
  std::uint8_t* p = region.lo;
  std::uint32_t c = kPacketSize;
  for (;;) {
    WrConSlot& next = gState.WrCon[gState.nWrSeq];
    if (next.fPending != 0 || gState.fWr != 0) {
      // The bytes wait in the remainder for the writer thread.
      if (gState.fWr != 0) {
        gState.pWrEnd += c;
        // A completion flag belongs to the remainder's last bytes.
        if (pDone != nullptr) gState.pWrDone = pDone;
      } else {
        gState.fWr = 1;
        gState.pWrStart = p;
        gState.pWrEnd = p + c;
        gState.pWrDone = pDone;
      }
      break;
    }
    std::uint32_t n;
    std::uint32_t rest;
    SplitChunk(c, &n, &rest);
    const int s = gState.nWrSeq;
    gState.wrOverlapped[s].event = nullptr;
    if (DebugAny(kDebugHex)) TraceHex(1, p, static_cast<std::int32_t>(n));
    if (gState.commsHalted != 0) return 0;
    // The completion flag belongs to the packet's last byte.
    std::atomic<std::int32_t>* done = rest == 0 ? pDone : nullptr;
    std::uint32_t written = 0;
    if (plat::WriteFile(gState.portHandle, p, n, &written, &gState.wrOverlapped[s]) != 0) {
      if (DebugAny(kDebugHex)) Tracef("WriteFile returns TRUE");
      if (written > n) written = n;
      if (done != nullptr && written == n) CompletionEffects(done);
      if (DebugAny(kDebugSerial)) {
        Tracef("Completed Write nWrit=%lu/%hu", static_cast<unsigned long>(written),
               static_cast<unsigned short>(n + rest));
      }
      p += written;
      rest += n - written;
      if (written == 0) {
        if (n != 0) DeferTxPurge();
        return 0;
      }
    } else {
      if (DebugAny(kDebugHex)) Tracef("WriteFile returns FALSE");
      const std::uint32_t e = plat::GetLastError();
      if (e != plat::ErrorIoPending) {
        if (DebugAny(kDebugSerial)) Tracef("Exit other error %lu", static_cast<unsigned long>(e));
        DeferTxPurge();
        return -1;
      }
      WrConSlot& slot = gState.WrCon[s];
      slot.pStart = p;
      slot.pEnd = p + n;
      slot.fPending = 1;
      slot.pDone = done;
      gState.nWrSeq = 1 - s;
      p += n;
    }
    if (rest == 0) break;
    c = rest;
  }
  if (DebugAny(kDebugSerial)) Tracef("Exit OK %d", static_cast<int>(kPacketSize));
  return static_cast<std::int32_t>(kPacketSize);
}

}  // namespace

std::int32_t WriteComm(const std::uint8_t* packet, std::atomic<std::int32_t>* pDone) {
  TxGuard guard;
  return WriteCommLocked(packet, pDone);
}

void PurgeTx() {
  TxGuard guard;
  PurgeTxLocked();
}

void WriteOver() {
  if (gState.commsHalted != 0) return;
  TxGuard guard;
  if (gState.txPurgeDue.exchange(0) != 0) PurgeTxLocked();
  std::uint32_t errors = 0;
  plat::ClearCommError(gState.portHandle, &errors, nullptr);
  CollectSlot(gState.nWrSeq, 1);
  CollectSlot(1 - gState.nWrSeq, 2);
  if (gState.fWr == 0) return;
  if (gState.WrCon[gState.nWrSeq].fPending != 0) return;
  std::uint32_t n;
  std::uint32_t rest;
  SplitChunk(static_cast<std::uint32_t>(gState.pWrEnd - gState.pWrStart), &n, &rest);
  const int s = gState.nWrSeq;
  gState.wrOverlapped[s].event = nullptr;
  if (DebugAny(kDebugHex)) TraceHex(1, gState.pWrStart, static_cast<std::int32_t>(n));
  // The remainder's completion flag goes with its last chunk.
  std::atomic<std::int32_t>* done = rest == 0 ? gState.pWrDone : nullptr;
  std::uint32_t written = 0;
  if (plat::WriteFile(gState.portHandle, gState.pWrStart, n, &written, &gState.wrOverlapped[s]) !=
      0) {
    if (written > n) written = n;
    if (DebugAny(kDebugSerial)) {
      Tracef("WriteOver %d write done, len %u, nWrit %lu", s, static_cast<unsigned>(n),
             static_cast<unsigned long>(written));
    }
    if (written == 0) {
      PurgeTxLocked();
      return;
    }
    // A short write leaves its unwritten bytes at the front of the remainder.
    gState.pWrStart += written;
    if (gState.pWrStart == gState.pWrEnd) {
      gState.fWr = 0;
      if (gState.pWrDone != nullptr) CompletionEffects(gState.pWrDone);
    }
    return;
  }
  const std::uint32_t e = plat::GetLastError();
  if (e == plat::ErrorIoPending) {
    gState.nWrSeq = 1 - s;
    WrConSlot& slot = gState.WrCon[s];
    slot.pStart = gState.pWrStart;
    slot.pEnd = gState.pWrStart + n;
    slot.fPending = 1;
    slot.pDone = done;
    gState.pWrStart += n;
    gState.fWr = rest != 0 ? 1 : 0;
    if (DebugAny(kDebugSerial)) Tracef("WriteOver %d write pending", gState.nWrSeq);
    return;
  }
  if (DebugAny(kDebugSerial)) Tracef("WriteOver %d other error", gState.nWrSeq);
  PurgeTxLocked();
}

namespace {

bool TransmitIdle() {
  {
    TxGuard guard;
    if (gState.WrCon[0].fPending != 0 || gState.WrCon[1].fPending != 0 || gState.fWr != 0) {
      return false;
    }
  }
  std::uint32_t errors = 0;
  plat::ComStat stat;
  if (plat::ClearCommError(gState.portHandle, &errors, &stat) == 0) return true;
  return stat.outQueue == 0;
}

}  // namespace

bool WaitForTransmit(std::uint32_t limitMs) {
  for (std::uint32_t waited = 0;; waited += 10) {
    if (gState.commsHalted != 0) return false;
    if (TransmitIdle()) return true;
    if (waited >= limitMs) return false;
    plat::Sleep(10);
  }
}

std::uint32_t WriterMain(void*) {
  gState.writerRunning = 1;
  while (gState.commsHalted < 0) plat::Sleep(100);
  while (gState.commsHalted == 0) {
    WriteOver();
    if (gState.commsHalted != 0) break;
    plat::Sleep(static_cast<std::uint32_t>(gState.writeSleepTime));
  }
  gState.writerRunning = 0;
  return 0;
}
