#include "serial/receive.h"

#include <cstdlib>
#include <cstring>

#include "ground/log.h"
#include "ground/module_state.h"
#include "serial/ring.h"
#include "serial/transmit.h"

namespace {

bool PortOpen() {
  return gState.portHandle != plat::InvalidHandle();
}

// A pause of the reader that ends at once when the link halts.
void ReaderPause(std::uint32_t ms) {
  if (gState.haltEvent != nullptr) {
    plat::WaitForSingleObject(gState.haltEvent, ms);
  } else {
    plat::Sleep(ms);
  }
}

// The read has not ended, although it was cancelled: it is left to the
// system with its record and buffer, which are not used again until it has
// ended, and the link is restarted (the close ends it, where the driver
// does at all). No read is made on this link any more.
void GiveUpRead(std::uint32_t waitedMs) {
  gState.rdRecords[gState.rdRecord].givenUp = true;
  gState.readsGivenUp = true;
  gState.readFailSince = 0;
  gState.lastRxTick = 0;
  gState.silenceSeconds = 0;
  Tracef("COM%d: a cancelled read had not ended after %u ms: it is given up and the link restarted",
         gState.comPort, static_cast<unsigned>(waitedMs));
  gState.restartRequested = 1;
}

// How a read that went pending ended: its byte count, and whether it failed.
struct PendingEnd {
  bool ended;
  bool failed;
  std::uint32_t count;
};

// Waits at most `wait` ms for the pending read to end by itself, then
// cancels it and waits at most kCancelledReadWait for the cancel to end it.
// A read that ends with an error of its own (not the cancel's) has failed:
// the device is gone or broken. Bytes a cancelled read had received are
// kept.
PendingEnd EndPendingRead(std::uint32_t wait) {
  ReadRecord& r = gState.rdRecords[gState.rdRecord];
  if (plat::WaitForSingleObject(r.event, wait) != plat::WaitObject0) {
    plat::CancelIoEx(gState.portHandle, &r.ov);
    if (plat::WaitForSingleObject(r.event, kCancelledReadWait) != plat::WaitObject0) {
      GiveUpRead(wait + kCancelledReadWait);
      return {false, false, 0};
    }
  }
  std::uint32_t n = 0;
  if (plat::GetOverlappedResult(gState.portHandle, &r.ov, &n, 0) != 0) {
    if (DebugAny(kDebugSerial)) Tracef("GetOverlappedResult: nRead=%d", static_cast<int>(n));
    return {true, false, n};
  }
  const std::uint32_t error = plat::GetLastError();
  if (error == plat::ErrorOperationAborted) return {true, false, n};
  if (error == plat::ErrorIoIncomplete) {
    // Signalled but not ended: a driver not to be trusted with the record.
    GiveUpRead(wait + kCancelledReadWait);
    return {false, false, 0};
  }
  return {true, true, 0};
}

void PulseModemLines() {
  std::uint32_t errors = 0;
  plat::ClearCommError(gState.portHandle, &errors, nullptr);
  plat::EscapeCommFunction(gState.portHandle, plat::ClrDtr);
  plat::EscapeCommFunction(gState.portHandle, plat::ClrRts);
  plat::PurgeComm(gState.portHandle, plat::PurgeRxAbort | plat::PurgeRxClear);
  plat::Sleep(1);
  plat::EscapeCommFunction(gState.portHandle, plat::SetDtr);
  plat::EscapeCommFunction(gState.portHandle, plat::SetRts);
}

// Runs when a read delivered nothing.
void SilenceWatchdog(std::uint32_t now) {
  // Reads that have failed (not found nothing: failed, as when the device is
  // gone) for AutoRestartTime restart the link, also before anything was
  // received, when the silence watchdog is not yet armed.
  if (gState.autoRestartTime != 0 && gState.readFailSince != 0 &&
      now - gState.readFailSince >= static_cast<std::uint32_t>(gState.autoRestartTime)) {
    gState.readFailSince = 0;
    gState.lastRxTick = 0;
    gState.silenceSeconds = 0;
    gState.restartRequested = 1;
    return;
  }
  std::uint32_t d = now - gState.lastRxTick;
  if (gState.autoRestartTime == 0 && gState.lastRxTick != 0 && d > kWarningSilence) {
    gState.silenceSeconds += 30;
    Tracef("WARNING: %d seconds have passed with no reception from the device!",
           gState.silenceSeconds);
    PurgeTx();
    plat::PurgeComm(gState.portHandle, plat::PurgeRxAbort | plat::PurgeRxClear);
    gState.lastRxTick = now;
    d = 0;
  }
  if (gState.lastRxTick == 0) return;
  if (gState.autoRestartTime != 0 && d >= static_cast<std::uint32_t>(gState.autoRestartTime)) {
    gState.lastRxTick = 0;
    gState.silenceSeconds = 0;
    gState.restartRequested = 1;
    return;
  }
  if (PortOpen() && d >= kPulseSilence) PulseModemLines();
}

// Value of one hexadecimal digit, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool LineEnd(char c) {
  return c == '\r' || c == '\n';
}

// What may follow a pair: a blank, a line end or the end of the text.
bool PairEnd(char c) {
  return c == ' ' || c == '\t' || LineEnd(c) || c == '\0';
}

// Decimal count after a record header, never negative, never overflowing.
std::int32_t ReplayCount(const char* p) {
  std::int32_t count = 0;
  while (*p >= '0' && *p <= '9') {
    if (count < 100000000) count = count * 10 + (*p - '0');
    ++p;
  }
  return count;
}

}  // namespace

std::uint32_t ReaderMain(void*) {
  plat::SetThreadPriority(plat::GetCurrentThread(), plat::ThreadPriorityHighest);
  gState.readerRunning = 1;
  while (gState.commsHalted < 0) ReaderPause(100);
  while (gState.commsHalted == 0) {
    ReceivePass();
    if (gState.commsHalted != 0) break;
    ReaderPause(static_cast<std::uint32_t>(gState.readSleepTime));
  }
  while (gState.writerRunning != 0) {
    plat::Sleep(static_cast<std::uint32_t>(gState.readSleepTime + 20));
  }
  gState.readerRunning = 0;
  return 0;
}

void ReceivePass() {
  const RingSnapshot ring = SnapshotRing();
  const std::int32_t h = ring.head;
  const std::int32_t t = ring.tail;
  const std::uint32_t epoch = ring.epoch;
  std::int32_t filled = RingFill(h, t);
  if (filled >= kRxRingSize - 1) {
    if (gState.commsHalted == 0) {
      std::uint8_t scratch[512];
      if (ReadComm(scratch, sizeof scratch) != 0 && DebugAny(kDebugHex | kDebugSerial)) {
        Tracef("Data discarded due to full buffer");
      }
    }
    return;
  }
  std::int32_t room;
  if (h >= t) {
    room = t == 0 ? kRxRingSize - 1 - h : kRxRingSize - h;
  } else {
    room = t - h - 1;
  }
  const std::uint32_t n = ReadComm(gState.rxRing + h, static_cast<std::uint32_t>(room));
  filled += static_cast<std::int32_t>(n);
  if (StoreHead(h, n, epoch)) filled = static_cast<std::int32_t>(n);
  if (n != 0 && DebugAny(kDebugSerial)) Tracef("Data added to buffer : nDataReady now=%d", filled);
}

std::uint32_t ReadComm(std::uint8_t* buffer, std::uint32_t maxBytes) {
  const std::uint32_t now = plat::GetTickCount();
  if (gState.commsHalted != 0 || gState.readsGivenUp) return 0;
  std::uint32_t err = 0;
  plat::ClearCommError(gState.portHandle, &err, nullptr);
  // Each read gets a fresh record: a driver that ends a read without
  // filling in its count must not hand on an older read's.
  ReadRecord& r = gState.rdRecords[gState.rdRecord];
  r.ov = plat::Overlapped{};
  r.ov.event = r.event;
  if (maxBytes > sizeof r.buffer) maxBytes = sizeof r.buffer;
  std::uint32_t nRead = 0;
  int res = plat::ReadFile(gState.portHandle, r.buffer, maxBytes, &nRead, &r.ov);
  if (res == 0) err = plat::GetLastError();
  bool pending = res == 0 && err == plat::ErrorIoPending;
  bool failed = res == 0 && !pending;
  // A read the system refused at once is no operation, whatever the record
  // says (some drivers leave it marked pending).
  if (failed) r.ov.internal = 0;
  bool replayed = false;
  if (nRead == 0 && gState.replayText != nullptr) {
    // A pending read is cancelled first: the replay takes its place. Bytes
    // the read got before the cancel are taken as received.
    if (pending) {
      const PendingEnd end = EndPendingRead(0);
      if (!end.ended) return 0;
      nRead = end.count;
      failed = end.failed;
      pending = false;
      res = failed ? 0 : 1;
      err = 0;
    }
    if (nRead == 0 && !failed) {
      nRead = ReplayStep(r.buffer, maxBytes, now);
      if (nRead != 0) {
        res = 1;
        err = 0;
        replayed = true;
      }
    }
  }
  if (DebugAny(kDebugSerial) && (nRead != 0 || res != 1 || err != 0)) {
    Tracef("ReadFile: nRead=%d, res=%d, err=%d%s", static_cast<int>(nRead), res,
           static_cast<int>(err), replayed ? " (Debug input)" : "");
  }
  std::uint32_t count = res != 0 ? nRead : 0;
  if (pending) {
    // Some serial drivers keep a read pending until a byte arrives, although
    // the timeouts ask for an immediate return. Wait at most readSleepTime,
    // then cancel the read and collect what it got.
    const PendingEnd end = EndPendingRead(static_cast<std::uint32_t>(gState.readSleepTime));
    if (!end.ended) return 0;
    count = end.count;
    failed = end.failed;
  }
  // Reads that fail (not: find nothing) count towards the restart of a dead
  // link; a read that works ends the run.
  if (failed) {
    if (gState.readFailSince == 0) gState.readFailSince = now != 0 ? now : 1;
  } else {
    gState.readFailSince = 0;
  }
  if (count > maxBytes) count = maxBytes;
  if (count != 0) {
    std::memcpy(buffer, r.buffer, count);
    gState.lastRxTick = now;
    gState.noRxSinceOpen = 0;
    gState.silenceSeconds = 0;
    if (DebugAny(kDebugHex)) TraceHex(0, buffer, static_cast<std::int32_t>(count));
    return count;
  }
  SilenceWatchdog(now);
  return 0;
}

void PrepareReadRecords() {
  // A record given up earlier is free again once its read has ended (the
  // close of its port ends it, where the driver does at all).
  gState.rdRecord = -1;
  for (std::int32_t i = 0; i < kIoRecords; ++i) {
    ReadRecord& r = gState.rdRecords[i];
    if (r.givenUp && plat::OperationEnded(&r.ov) != 0) r.givenUp = false;
    if (!r.givenUp && r.event == nullptr) r.event = plat::CreateEventA();
    if (!r.givenUp && r.event != nullptr && gState.rdRecord < 0) gState.rdRecord = i;
  }
  gState.readsGivenUp = gState.rdRecord < 0;
  if (gState.rdRecord < 0) {
    gState.rdRecord = 0;
    Tracef("COM%d: no read record is free (the driver has not ended earlier reads): no reads",
           gState.comPort);
  }
}

bool ReleaseReadRecords() {
  bool all = true;
  for (ReadRecord& r : gState.rdRecords) {
    if (r.event == nullptr) continue;
    if (plat::OperationEnded(&r.ov) == 0) {
      all = false;  // the system may still signal it
      continue;
    }
    plat::CloseHandle(r.event);
    r.event = nullptr;
    r.givenUp = false;
  }
  return all;
}

std::uint32_t ReplayStep(std::uint8_t* buffer, std::uint32_t maxBytes, std::uint32_t now) {
  if (gState.replayTick == 0) {
    gState.replayTick = now != 0 ? now : 1;
    return 0;
  }
  if (now - gState.replayTick <= kReplayStepGap) return 0;
  gState.replayTick = now != 0 ? now : 1;
  const char* text = gState.replayText;
  const char* p = text + gState.replayOffset;
  if (gState.replayOffset == 0 || gState.replayCount == 0) {
    const char* header = std::strstr(p, ": RX[");
    if (header == nullptr) {
      gState.replayOffset = 0;  // start again at the beginning: the replay loops
      return 0;
    }
    p = header + 5;
    const std::int32_t count = ReplayCount(p);
    // The "=" must stand on the header's own line; a broken header is
    // skipped and the search goes on behind it.
    while (*p != '\0' && !LineEnd(*p) && *p != '=') ++p;
    if (*p != '=') {
      gState.replayCount = 0;
      gState.replayOffset = static_cast<std::int32_t>(p - text);
      return 0;
    }
    gState.replayCount = count;
    ++p;
  }
  // Pairs follow, separated by blanks. A record's dump goes on in the next
  // line when that line's timestamp is followed by a colon and three blanks.
  // Anything else ends the record: the well-formed bytes are delivered, its
  // remaining count is skipped and the next step looks for the next header.
  std::uint32_t nRead = 0;
  bool exhausted = false;
  while (gState.replayCount != 0 && nRead < maxBytes) {
    while (*p == ' ' || *p == '\t') ++p;
    if (LineEnd(*p)) {
      while (LineEnd(*p)) ++p;
      const char* colon = p;
      while (*colon != '\0' && !LineEnd(*colon) && *colon != ':') ++colon;
      if (std::strncmp(colon, ":   ", 4) != 0) {
        gState.replayCount = 0;
        break;
      }
      p = colon + 4;
      continue;
    }
    if (*p == '\0') {
      exhausted = true;
      break;
    }
    const int high = HexValue(p[0]);
    const int low = high < 0 ? -1 : HexValue(p[1]);
    // A pair stands alone: with a third digit or any other character glued
    // to it ("0102", "123") the token is no pair, and the record ends.
    if (low < 0 || !PairEnd(p[2])) {
      gState.replayCount = 0;
      break;
    }
    buffer[nRead++] = static_cast<std::uint8_t>(high * 16 + low);
    --gState.replayCount;
    p += 2;
  }
  if (exhausted) gState.replayCount = 0;
  gState.replayOffset = exhausted ? 0 : static_cast<std::int32_t>(p - text);
  return nRead;
}
