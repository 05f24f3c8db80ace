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
  while (gState.commsHalted < 0) plat::Sleep(100);
  while (gState.commsHalted == 0) {
    ReceivePass();
    if (gState.commsHalted != 0) break;
    plat::Sleep(static_cast<std::uint32_t>(gState.readSleepTime));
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
  if (gState.commsHalted != 0) return 0;
  std::uint32_t err = 0;
  plat::ClearCommError(gState.portHandle, &err, nullptr);
  std::uint32_t nRead = 0;
  int res = plat::ReadFile(gState.portHandle, buffer, maxBytes, &nRead, &gState.rdOverlapped);
  if (res == 0) err = plat::GetLastError();
  if (res == 0 && err != plat::ErrorIoPending) {
    if (gState.readFailSince == 0) gState.readFailSince = now != 0 ? now : 1;
  } else {
    gState.readFailSince = 0;
  }
  bool replayed = false;
  if (nRead == 0 && gState.replayText != nullptr) {
    // A pending read is cancelled first: the replay owns the buffer now. Bytes
    // the read got before the cancel are taken as received.
    if (res == 0 && err == plat::ErrorIoPending) {
      plat::CancelIoEx(gState.portHandle, &gState.rdOverlapped);
      plat::GetOverlappedResult(gState.portHandle, &gState.rdOverlapped, &nRead, 1);
      res = 1;
      err = 0;
    }
    if (nRead == 0) {
      nRead = ReplayStep(buffer, maxBytes);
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
  std::uint32_t count = 0;
  if (res != 0) {
    count = nRead;
  } else if (err == plat::ErrorIoPending) {
    // Some serial drivers keep a read pending until a byte arrives, although
    // the timeouts ask for an immediate return. Wait at most readSleepTime,
    // then cancel the read and collect what it got.
    if (gState.rdEvent != nullptr &&
        plat::WaitForSingleObject(gState.rdEvent, static_cast<std::uint32_t>(
                                                      gState.readSleepTime)) == plat::WaitTimeout) {
      plat::CancelIoEx(gState.portHandle, &gState.rdOverlapped);
    }
    if (plat::GetOverlappedResult(gState.portHandle, &gState.rdOverlapped, &nRead, 1) != 0) {
      count = nRead;
      if (DebugAny(kDebugSerial)) Tracef("GetOverlappedResult: nRead=%d", static_cast<int>(nRead));
    } else {
      // A cancelled read still reports the bytes it had received.
      count = nRead;
    }
  }
  if (count != 0) {
    gState.lastRxTick = now;
    gState.noRxSinceOpen = 0;
    gState.silenceSeconds = 0;
    if (DebugAny(kDebugHex)) TraceHex(0, buffer, static_cast<std::int32_t>(count));
    return count;
  }
  SilenceWatchdog(now);
  return 0;
}

std::uint32_t ReplayStep(std::uint8_t* buffer, std::uint32_t maxBytes) {
  if (gState.replayTick == 0) {
    gState.replayTick = gState.nowTick;
    return 0;
  }
  if (gState.nowTick - gState.replayTick <= 100u) return 0;
  gState.replayTick = gState.nowTick;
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
