#include "serial/transmit.h"

#include <algorithm>
#include <cstring>

#include "ground/clock.h"
#include "ground/log.h"
#include "ground/module_state.h"
#include "serial/ring.h"

// The transmit path in two halves that share nothing but the byte queue in
// txBuffer and a few atomic positions:
//
//   host thread   WriteComm appends a packet behind txQueued and returns; it
//                 never calls the port and never takes a lock the writer holds.
//   writer thread WriteOver hands what is queued to the port, one write in
//                 flight at a time, at the line's own rate, and collects its
//                 end; a purge is a request it serves.
//
// The writer paces itself by the line: it hands the port at most what the
// line carries (baud / 10 bytes a second) plus kLineAheadUs of line time.
// A driver that takes far more than the line carries and says nothing (a
// pseudo-terminal under Wine, a USB adapter's buffer) then never holds more
// than that, so what the panel shows stays within a pass or two of the host.
// A driver that reports its output queue corrects the estimate upwards where
// it holds more. The host thread reads the same figure (TransmitBacklogMs)
// to start an output pass only when the line can take it.

namespace {

constexpr auto kPacket = static_cast<std::uint32_t>(kPacketSize);
// Line time the port may hold beyond what has left the line.
constexpr std::uint32_t kLineAheadUs = 40000;

// Bytes the line carries in a second: 10 bits a byte (start, 8 data, stop).
std::uint32_t BytesPerSecond() {
  const std::int32_t baud = gState.baudRate;
  return baud >= 10 ? static_cast<std::uint32_t>(baud) / 10u : 1u;
}

// Line time of n bytes, in microseconds.
std::uint32_t LineUs(std::uint32_t n) {
  const std::uint64_t us = std::uint64_t{n} * 1000000u / BytesPerSecond();
  return us < 0xFFFFFFFFu ? static_cast<std::uint32_t>(us) : 0xFFFFFFFFu;
}

// What the port may hold beyond what has left the line: kLineAheadUs, but
// never less than a packet and a byte, so that a slow line still takes a
// whole packet.
std::uint32_t LineAheadLimitUs() {
  return std::max(kLineAheadUs, LineUs(kPacket + 1u));
}

// The longest a write of n bytes may take before its driver is given up: its
// line time behind what the port held already, its write timeout (10 ms a
// byte + 1000 ms, as the port is set) and kWriteGrace more.
std::uint32_t WriteLimitMs(std::uint32_t n) {
  const std::uint64_t ms =
      (std::uint64_t{LineUs(n)} + LineAheadLimitUs()) / 1000u + 10u * n + 1000u + kWriteGrace;
  return ms < kLongestDeadline ? static_cast<std::uint32_t>(ms) : kLongestDeadline;
}

IoRecord& WriteRecord() {
  return gState.wrRecords[gState.wrRecord];
}

std::uint32_t Offset(std::uint32_t position) {
  return position % static_cast<std::uint32_t>(kTxBufferSize);
}

// What a finished write that carried a completion flag does: the receive
// ring is emptied and the flag is set.
void CompletionEffects(std::atomic<std::int32_t>* done) {
  ResetRingIndices();
  gState.rxResetSeen = 1;
  *done = 1;
}

// Bytes up to `written` have been written: a completion flag waiting for
// them is honoured.
void Written(std::uint32_t written) {
  std::atomic<std::int32_t>* flag = gState.txDoneFlag;
  if (flag == nullptr) return;
  if (static_cast<std::int32_t>(written - gState.txDoneAt) < 0) return;
  if (gState.txDoneFlag.compare_exchange_strong(flag, nullptr)) CompletionEffects(flag);
}

// Bytes before `position` were dropped unwritten: their completion flag is
// not honoured.
void Dropped(std::uint32_t position) {
  std::atomic<std::int32_t>* flag = gState.txDoneFlag;
  if (flag != nullptr && static_cast<std::int32_t>(position - gState.txDoneAt) >= 0) {
    gState.txDoneFlag.compare_exchange_strong(flag, nullptr);
  }
}

// The writer's estimate of the line: microseconds of line time still ahead
// of what has left it, as of now.
std::uint32_t LineAheadUs(std::uint32_t now) {
  const std::uint64_t passedUs = std::uint64_t{now - gState.txLineStamp} * 1000u;
  return gState.txLineAheadUs > passedUs
             ? gState.txLineAheadUs - static_cast<std::uint32_t>(passedUs)
             : 0;
}

// The line has aheadUs of line time to send as of now; the host thread sees
// when it will be clear.
void SetLineAhead(std::uint32_t now, std::uint32_t aheadUs) {
  gState.txLineAheadUs = aheadUs;
  gState.txLineStamp = now;
  gState.txLineClearTick = now + (aheadUs + 999u) / 1000u;
}

// n bytes were handed to the port now.
void Handed(std::uint32_t now, std::uint32_t n) {
  SetLineAhead(now, LineAheadUs(now) + LineUs(n));
}

// The driver reports that it still holds `bytes`. Where that is more than
// the estimate (the line was held up, or carries less than its speed says),
// the estimate takes the driver's figure: the writer's budget and the output
// pass's gate then count what really waits. A driver that reports less, or
// always 0, leaves the estimate as it is.
void DriverHolds(std::uint32_t now, std::uint32_t bytes) {
  const std::uint32_t heldUs = LineUs(bytes);
  if (heldUs > LineAheadUs(now)) SetLineAhead(now, heldUs);
}

// Purges the transmit side: the port's transmit queue is aborted and
// cleared, the write in flight cancelled, and what was queued before `to`
// dropped. A cancelled write may end only later (PURGE_TXABORT may return
// before the writes it aborts have ended, and some drivers do not abort them
// at all): until then the system may still read its bytes and write its
// record, so it stays in flight, marked aborted, and its room is freed when
// it ends. Nothing waits here.
void ServePurge(std::uint32_t to) {
  plat::PurgeComm(gState.portHandle, plat::PurgeTxAbort | plat::PurgeTxClear);
  TxWrite& w = gState.txWrite;
  if (w.pending != 0 && w.aborted == 0) {
    plat::CancelIoEx(gState.portHandle, &WriteRecord().ov);
    w.aborted = 1;
  }
  const std::uint32_t issued = gState.txIssued;
  if (static_cast<std::int32_t>(to - issued) > 0) {
    gState.txIssued = to;
    Dropped(to);
    if (w.pending == 0) gState.txFreed = to;
  }
  // The bytes in flight are dropped too, even if the device still sends them.
  Dropped(issued);
}

// The write in flight has not ended long after its line time and its
// timeout: its driver does not end it. It is left to the system with its
// record (not used again until it has ended), its bytes are dropped, no
// write is made on this link any more, and the link is restarted.
void GiveUpWrite(std::uint32_t limitMs) {
  TxWrite& w = gState.txWrite;
  WriteRecord().givenUp = true;
  gState.writesGivenUp = true;
  Tracef(
      "COM%d: a write of %u bytes had not ended after %u ms: it is given up and the link "
      "restarted",
      gState.comPort, static_cast<unsigned>(w.length), static_cast<unsigned>(limitMs));
  Dropped(gState.txQueued);
  // What is queued is dropped; the given-up write's own bytes keep their
  // room, since the system may still read them, until the next open
  // empties the queue.
  gState.txFreed = w.start;
  gState.txIssued = gState.txQueued.load();
  w = TxWrite{};
  gState.restartRequested = 1;
}

// Collects the write in flight if it has ended. A write that ends short has
// its unwritten bytes written next, in order; one that failed, or that a
// purge aborted, has its bytes dropped.
void CollectWrite(std::uint32_t now) {
  TxWrite& w = gState.txWrite;
  if (w.pending == 0) return;
  std::uint32_t count = 0;
  const int ended = plat::GetOverlappedResult(gState.portHandle, &WriteRecord().ov, &count, 0);
  if (ended == 0 && plat::GetLastError() == plat::ErrorIoIncomplete) {
    const std::uint32_t limit = WriteLimitMs(w.length);
    if (TickReached(now, w.issuedAt + limit)) GiveUpWrite(limit);
    return;
  }
  w.pending = 0;
  const std::uint32_t end = w.start + w.length;
  if (w.aborted != 0) {
    w.aborted = 0;
    // The purge moved txIssued past these bytes (or left it at their end).
    gState.txFreed = gState.txIssued.load();
    return;
  }
  if (ended == 0) {
    if (DebugAny(kDebugSerial)) Tracef("WriteOver %d other error", 0);
    Dropped(end);
    gState.txFreed = gState.txIssued.load();
    return;
  }
  if (DebugAny(kDebugSerial)) Tracef("WriteOver1 %d finished", 0);
  const std::uint32_t written = std::min(count, w.length);
  if (written < w.length) {
    // The rest goes out next, in order: nothing was handed out behind it.
    gState.txIssued = w.start + written;
  }
  gState.txFreed = w.start + written;
  Written(w.start + written);
}

// Hands the next queued bytes to the port, as many as the line's budget,
// the chunk size and the ring's end allow. True when something was written
// at once and more may follow in the same pass.
bool IssueWrite(std::uint32_t now) {
  const std::uint32_t issued = gState.txIssued;
  const std::uint32_t queued = gState.txQueued;
  std::uint32_t n = queued - issued;
  if (n == 0) return false;
  const std::uint32_t aheadUs = LineAheadUs(now);
  const std::uint32_t limitUs = LineAheadLimitUs();
  if (aheadUs >= limitUs) return false;
  const std::uint32_t budget =
      static_cast<std::uint32_t>(std::uint64_t{limitUs - aheadUs} * BytesPerSecond() / 1000000u);
  // Less than a packet's room while more waits: the line is nearly full
  // anyway, and the rest goes in one write once it has room, not a byte
  // at a time.
  if (budget == 0 || (budget < kPacket && n > budget)) return false;
  n = std::min(
      {n, budget, gState.txChunkSize, static_cast<std::uint32_t>(kTxBufferSize) - Offset(issued)});
  const std::uint8_t* data = gState.txBuffer + Offset(issued);
  IoRecord& record = WriteRecord();
  record.ov = plat::Overlapped{};
  record.ov.event = gState.txEvent;
  if (DebugAny(kDebugHex)) TraceHex(1, data, static_cast<std::int32_t>(n));
  std::uint32_t written = 0;
  if (plat::WriteFile(gState.portHandle, data, n, &written, &record.ov) != 0) {
    if (DebugAny(kDebugHex)) Tracef("WriteFile returns TRUE");
    written = std::min(written, n);
    if (DebugAny(kDebugSerial)) {
      Tracef("WriteOver %d write done, len %u, nWrit %lu", 0, static_cast<unsigned>(n),
             static_cast<unsigned long>(written));
    }
    Handed(now, written);
    if (written == 0) {
      // The device took nothing: what is queued is dropped, as a purge would.
      ServePurge(queued);
      return false;
    }
    gState.txIssued = issued + written;
    gState.txFreed = issued + written;
    Written(issued + written);
    return true;
  }
  if (DebugAny(kDebugHex)) Tracef("WriteFile returns FALSE");
  const std::uint32_t e = plat::GetLastError();
  if (e != plat::ErrorIoPending) {
    // A write the system refused at once is no operation, whatever the
    // record says (some drivers leave it marked pending).
    record.ov.internal = 0;
    if (DebugAny(kDebugSerial)) Tracef("WriteOver %d other error", 0);
    ServePurge(queued);
    return false;
  }
  gState.txWrite = TxWrite{issued, n, 1, 0, now};
  gState.txIssued = issued + n;
  Handed(now, n);
  if (DebugAny(kDebugSerial)) Tracef("WriteOver %d write pending", 0);
  return false;
}

}  // namespace

std::int32_t WriteComm(const std::uint8_t* packet, std::atomic<std::int32_t>* pDone) {
  const std::uint32_t queued = gState.txQueued;
  const std::uint32_t issued = gState.txIssued;
  const std::uint32_t freed = gState.txFreed;
  if (DebugAny(kDebugSerial)) {
    // The write in flight and the bytes waiting for it, in the slot and
    // remainder terms of this line.
    Tracef("WriteComm(%08lx, %d): nWrSeq=%d, WrCon[0]=%d,%lu, WrCon[1]=%d,%lu, fWr=%d, %lu",
           static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(packet) & 0xFFFFFFFFu),
           static_cast<int>(kPacket), 0, issued != freed ? 1 : 0,
           static_cast<unsigned long>(issued - freed), 0, 0ul, queued != issued ? 1 : 0,
           static_cast<unsigned long>(queued - issued));
  }
  if (gState.commsHalted != 0) return 0;
  const std::uint32_t room = static_cast<std::uint32_t>(kTxBufferSize) - (queued - freed);
  if (room < kPacket) {
    if (DebugAny(kDebugSerial)) Tracef("Exit 0, %ld", static_cast<long>(room));
    return 0;
  }
  for (std::uint32_t i = 0; i < kPacket; ++i) gState.txBuffer[Offset(queued + i)] = packet[i];
  if (pDone != nullptr) {
    gState.txDoneAt = queued + kPacket;
    gState.txDoneFlag = pDone;
  }
  gState.txQueued = queued + kPacket;
  if (DebugAny(kDebugSerial)) Tracef("Exit OK %d", static_cast<int>(kPacket));
  return static_cast<std::int32_t>(kPacketSize);
}

void KickWriter() {
  if (gState.txQueued != gState.txIssued && gState.txEvent != nullptr) {
    plat::SetEvent(gState.txEvent);
  }
}

std::uint32_t TransmitBacklogMs(std::uint32_t now) {
  const std::uint32_t unsent = gState.txQueued - gState.txIssued;
  // The line is never set clear further ahead than what the writer may hand
  // the port (plus a chunk's line time); a tick further ahead lies in the
  // past, days back.
  return TicksUntil(now, gState.txLineClearTick, kLineClearHorizon) +
         (LineUs(unsent) + 999u) / 1000u;
}

void PurgeTx() {
  gState.txPurgeDue = 1;
  if (gState.txEvent != nullptr) plat::SetEvent(gState.txEvent);
}

bool PurgeTxAndWait(std::uint32_t deadline) {
  const std::uint32_t to = gState.txQueued;
  PurgeTx();
  return WaitUntil(deadline,
                   [to] {
                     return gState.commsHalted == 0 && gState.txPurgeDue == 0 &&
                            static_cast<std::int32_t>(gState.txFreed - to) >= 0;
                   }) &&
         gState.commsHalted == 0;
}

void PrepareWriteRecords() {
  // A record given up earlier is free again once its write has ended (the
  // close of its port ends it, where the driver does at all).
  gState.wrRecord = -1;
  for (std::int32_t i = 0; i < kIoRecords; ++i) {
    IoRecord& r = gState.wrRecords[i];
    if (r.givenUp && plat::OperationEnded(&r.ov) != 0) r.givenUp = false;
    if (!r.givenUp && gState.wrRecord < 0) gState.wrRecord = i;
  }
  gState.writesGivenUp = gState.wrRecord < 0;
  if (gState.wrRecord < 0) {
    gState.wrRecord = 0;
    Tracef("COM%d: no write record is free (the driver has not ended earlier writes): no writes",
           gState.comPort);
  }
  gState.txWrite = TxWrite{};
  // The line is clear from the open on.
  SetLineAhead(plat::GetTickCount(), 0);
}

bool WriteRecordsEnded() {
  for (const IoRecord& r : gState.wrRecords) {
    if (plat::OperationEnded(&r.ov) == 0) return false;
  }
  return true;
}

void ResetTransmit() {
  if (gState.commsHalted == 0) {
    plat::PurgeComm(gState.portHandle, plat::PurgeTxAbort | plat::PurgeTxClear);
  }
  const std::uint32_t queued = gState.txQueued;
  gState.txIssued = queued;
  gState.txFreed = queued;
  gState.txWrite = TxWrite{};
  gState.txPurgeDue = 0;
  gState.txDoneFlag = nullptr;
  gState.txLineAheadUs = 0;
}

void WriteOver() {
  if (gState.commsHalted != 0) return;
  if (gState.txEvent != nullptr) plat::ResetEvent(gState.txEvent);
  if (gState.writesGivenUp) return;
  // A purge drops what was queued when it is served: a later request asks
  // for at least as much as an earlier one.
  if (gState.txPurgeDue.exchange(0) != 0) ServePurge(gState.txQueued);
  std::uint32_t errors = 0;
  plat::ComStat stat;
  const bool reported = plat::ClearCommError(gState.portHandle, &errors, &stat) != 0;
  const std::uint32_t now = plat::GetTickCount();
  CollectWrite(now);
  if (gState.writesGivenUp) return;
  if (reported) DriverHolds(now, stat.outQueue);
  while (gState.txWrite.pending == 0 && IssueWrite(now)) {
  }
}

std::uint32_t WriterWait() {
  const auto most = static_cast<std::uint32_t>(std::max(gState.writeSleepTime, 0));
  const std::uint32_t now = plat::GetTickCount();
  const std::uint32_t aheadUs = LineAheadUs(now);
  std::uint32_t wait = most;
  if (gState.txWrite.pending != 0) {
    // About when the write in flight has left the line; its end wakes the
    // writer anyway where the system signals it.
    if (aheadUs != 0) wait = std::min(wait, aheadUs / 1000u + 1u);
  } else if (gState.txQueued != gState.txIssued) {
    // Bytes wait for the line's budget.
    const std::uint32_t half = LineAheadLimitUs() / 2;
    const std::uint32_t over = aheadUs > half ? aheadUs - half : 0;
    wait = std::min(wait, over / 1000u + 1u);
  }
  return wait;
}

bool WaitForTransmit(std::uint32_t deadline) {
  const auto drained = [] {
    if (gState.commsHalted != 0 || gState.txFreed != gState.txQueued) return false;
    std::uint32_t errors = 0;
    plat::ComStat stat;
    return plat::ClearCommError(gState.portHandle, &errors, &stat) == 0 || stat.outQueue == 0;
  };
  return WaitUntil(deadline,
                   [&drained] {
                     if (gState.commsHalted != 0) return true;
                     if (drained()) return true;
                     KickWriter();
                     return false;
                   }) &&
         gState.commsHalted == 0;
}

std::uint32_t WriterMain(void*) {
  gState.writerRunning = 1;
  // Parked until the link runs: the host thread's first packets (the start
  // packet) and the halt both set txEvent, so the writer starts at once.
  while (gState.commsHalted < 0) {
    if (gState.txEvent != nullptr) {
      plat::WaitForSingleObject(gState.txEvent, 100);
      // Set by what came before the link runs (an old halt): not a wake.
      if (gState.commsHalted < 0) plat::ResetEvent(gState.txEvent);
    } else {
      plat::Sleep(100);
    }
  }
  while (gState.commsHalted == 0) {
    WriteOver();
    if (gState.commsHalted != 0) break;
    if (gState.writesGivenUp && gState.haltEvent != nullptr) {
      // Nothing more is written on this link: the restart's halt ends the wait.
      plat::WaitForSingleObject(gState.haltEvent,
                                static_cast<std::uint32_t>(gState.writeSleepTime));
    } else if (gState.txEvent != nullptr) {
      plat::WaitForSingleObject(gState.txEvent, WriterWait());
    } else {
      plat::Sleep(static_cast<std::uint32_t>(gState.writeSleepTime));
    }
  }
  // A write still in flight is left to the system with its record, which
  // the next open does not use until the write has ended.
  if (gState.txWrite.pending != 0 && plat::OperationEnded(&WriteRecord().ov) == 0) {
    WriteRecord().givenUp = true;
  }
  gState.txWrite = TxWrite{};
  gState.writerRunning = 0;
  return 0;
}
