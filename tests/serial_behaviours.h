// The serial behaviours of Windows that the module relies on, as one table of
// cases run against every backend: the simulation (tests/serial_behaviours_
// test.cpp, a scripted peer on the simulated line), the POSIX backend on a
// pseudo-terminal (tests/posix/serial_behaviours_test.cpp) and the Windows
// backend under Wine on a pseudo-terminal (tests/win32/serial_behaviours.cpp).
//
// Each case names the promise, what in the module depends on it, and, where a
// backend genuinely does something else, what and why; the case then checks
// that backend against what the table says of it, so a change either way
// shows. Written against platform/platform.h only: each test program gives
// the port under test and the far end of its line through a Rig.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace serial_behaviours {

enum class Backend { Sim, Posix, Win32 };

// The module's read timeouts: reads return at once with what has arrived.
// Its write timeouts: 10 ms a byte plus a second.
inline plat::CommTimeouts ModuleTimeouts() {
  plat::CommTimeouts t;
  t.readIntervalTimeout = 0xFFFFFFFFu;
  t.readTotalTimeoutMultiplier = 0;
  t.readTotalTimeoutConstant = 0;
  t.writeTotalTimeoutMultiplier = 10;
  t.writeTotalTimeoutConstant = 1000;
  return t;
}

// What a test program gives the table: the port under test, on a line whose
// far end it holds. The far end reads only when asked (FarEndTake), so a
// write larger than the line's buffers stays pending until then.
class Rig {
 public:
  virtual ~Rig() = default;
  virtual Backend backend() const = 0;
  // Opens the port under test for overlapped I/O (the module's CreateFileA
  // call); InvalidHandle() when it cannot.
  virtual plat::Handle OpenPort() = 0;
  // The bytes that have reached the far end since the last call; never waits.
  virtual std::vector<std::uint8_t> FarEndTake() = 0;
  virtual void FarEndSend(const std::vector<std::uint8_t>& bytes) = 0;
  // The size of a write that stays pending while the far end does not read:
  // more than the line's buffers hold, or (the simulation) than its device's
  // transmit queue takes.
  virtual std::uint32_t BacklogSize() const = 0;
  // Makes reads wait for their whole buffer (timeouts all 0), as a driver
  // does that keeps reads pending; wait false restores the module's timeouts.
  virtual void ReadsWait(plat::Handle port, bool wait) {
    plat::CommTimeouts t = ModuleTimeouts();
    if (wait) t.readIntervalTimeout = 0;
    plat::SetCommTimeouts(port, &t);
  }
};

// -------------------------------------------------------------- the report ---

// The outcome of one case on one backend.
struct Report {
  Backend backend;
  const char* difference = nullptr;  // the table's word for this backend, if any
  int checks = 0;
  std::vector<std::string> failures;

  void Check(bool ok, const std::string& what) {
    ++checks;
    if (!ok) failures.push_back(what);
  }
  // Whether this run is on backend b and takes the path the table describes
  // for it; a backend the table says nothing of never does.
  bool DiffersOn(Backend b) const { return backend == b && difference != nullptr; }
};

// ------------------------------------------------------------- the helpers ---

// Bounds that only catch a hang; none measures speed.
constexpr std::uint32_t kBound = 20000;  // ms for anything that must happen
constexpr std::uint32_t kQuiet = 300;    // ms without a byte: the far end has all
constexpr std::uint32_t kSettle = 500;   // ms for bytes to cross the line

// The text with each {} replaced by the next number, in order.
template <typename... Numbers>
std::string Format(const char* text, Numbers... numbers) {
  const std::uint64_t values[] = {static_cast<std::uint64_t>(numbers)..., 0};
  std::string out;
  std::size_t next = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (p[0] == '{' && p[1] == '}') {
      out += std::to_string(values[next++]);
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

inline std::uint32_t Since(std::uint32_t start) {
  return plat::GetTickCount() - start;
}

// Bytes from one of three ranges, so that the far end tells the writes of a
// case apart: 'a' from 0x00..0x7F, 'b' from 0x80..0xBF, 'c' from 0xC0..0xFF.
inline std::vector<std::uint8_t> Pattern(std::size_t n, char range) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto k = static_cast<unsigned>(i * 7u + (i >> 7));
    switch (range) {
      case 'a':
        v[i] = static_cast<std::uint8_t>(k & 0x7Fu);
        break;
      case 'b':
        v[i] = static_cast<std::uint8_t>(0x80u | (k & 0x3Fu));
        break;
      default:
        v[i] = static_cast<std::uint8_t>(0xC0u | (k & 0x3Fu));
        break;
    }
  }
  return v;
}

inline bool InRange(std::uint8_t byte, char range) {
  switch (range) {
    case 'a':
      return byte < 0x80;
    case 'b':
      return byte >= 0x80 && byte < 0xC0;
    default:
      return byte >= 0xC0;
  }
}

// Opens the port and sets it up as the module does: queue sizes, 38400 baud
// 8N1 from a mode string, the module's timeouts, the receive side purged.
inline plat::Handle OpenLikeTheModule(Rig& rig, Report& r) {
  const plat::Handle port = rig.OpenPort();
  r.Check(port != plat::InvalidHandle(), Format("the port opens (error {})", plat::GetLastError()));
  if (port == plat::InvalidHandle()) return port;
  plat::SetupComm(port, 1024, 1024);
  plat::Dcb dcb;
  plat::GetCommState(port, &dcb);
  const bool built = plat::BuildCommDCBA("COM1: 384,n,8,1", &dcb) != 0;
  dcb.baudRate = 38400;
  r.Check(built && plat::SetCommState(port, &dcb) != 0, "the port takes 38400 baud, 8N1");
  const plat::CommTimeouts t = ModuleTimeouts();
  plat::SetCommTimeouts(port, &t);
  plat::PurgeComm(port, plat::PurgeRxAbort | plat::PurgeRxClear);
  // Whatever an earlier case left on the line goes.
  rig.FarEndTake();
  return port;
}

// One overlapped write with its record and its own event.
struct Write {
  std::vector<std::uint8_t> bytes;
  plat::Overlapped ov;
  plat::Handle event = nullptr;

  explicit Write(std::vector<std::uint8_t> b) : bytes(std::move(b)) {
    event = plat::CreateEventA();
    ov.event = event;
  }
  ~Write() {
    if (event != nullptr) plat::CloseHandle(event);
  }
  Write(const Write&) = delete;
  Write& operator=(const Write&) = delete;
};

enum class Start { AtOnce, Pending, Failed };

inline Start StartWrite(plat::Handle port, Write& w) {
  std::uint32_t written = 0;
  if (plat::WriteFile(port, w.bytes.data(), static_cast<std::uint32_t>(w.bytes.size()), &written,
                      &w.ov) != 0) {
    return Start::AtOnce;
  }
  return plat::GetLastError() == plat::ErrorIoPending ? Start::Pending : Start::Failed;
}

// A write's state as GetOverlappedResult tells it without waiting.
struct Result {
  bool ended = false;
  bool ok = false;
  std::uint32_t count = 0;
  std::uint32_t error = 0;
};

inline Result Poll(plat::Handle port, Write& w) {
  Result res;
  const int ok = plat::GetOverlappedResult(port, &w.ov, &res.count, 0);
  res.error = ok != 0 ? 0 : plat::GetLastError();
  res.ended = ok != 0 || res.error != plat::ErrorIoIncomplete;
  res.ok = ok != 0;
  return res;
}

inline bool Signalled(plat::Handle event) {
  return plat::WaitForSingleObject(event, 0) == plat::WaitObject0;
}

// Waits for a pending write as the module's writer thread does: on the
// write's event with a short limit, collecting with GetOverlappedResult
// between waits. The far end reads meanwhile when drain is set; what it gets
// is added to got.
inline Result AwaitWrite(Rig& rig, plat::Handle port, Write& w, bool drain,
                         std::vector<std::uint8_t>* got) {
  const std::uint32_t start = plat::GetTickCount();
  Result res = Poll(port, w);
  while (!res.ended && Since(start) < kBound) {
    if (drain) {
      const std::vector<std::uint8_t> in = rig.FarEndTake();
      if (got != nullptr) got->insert(got->end(), in.begin(), in.end());
    }
    plat::WaitForSingleObject(w.event, 20);
    res = Poll(port, w);
  }
  return res;
}

// Takes what reaches the far end until nothing more comes for kQuiet ms.
inline void Drain(Rig& rig, std::vector<std::uint8_t>* got) {
  const std::uint32_t start = plat::GetTickCount();
  std::uint32_t lastByte = start;
  while (Since(lastByte) < kQuiet && Since(start) < kBound) {
    const std::vector<std::uint8_t> in = rig.FarEndTake();
    if (!in.empty()) {
      got->insert(got->end(), in.begin(), in.end());
      lastByte = plat::GetTickCount();
    }
    plat::Sleep(5);
  }
}

// Waits until the port's receive queue holds n bytes (ClearCommError).
inline bool AwaitArrival(plat::Handle port, std::uint32_t n) {
  const std::uint32_t start = plat::GetTickCount();
  for (;;) {
    std::uint32_t errors = 0;
    plat::ComStat stat;
    if (plat::ClearCommError(port, &errors, &stat) != 0 && stat.inQueue >= n) return true;
    if (Since(start) >= kBound) return false;
    plat::Sleep(5);
  }
}

// Reads, with the module's timeouts, bytes that have arrived: one read must
// return at once with all of them.
inline std::vector<std::uint8_t> ReadArrived(plat::Handle port, std::uint32_t n, Report& r) {
  r.Check(AwaitArrival(port, n), Format("the receive queue counts the {} bytes sent", n));
  std::vector<std::uint8_t> got(64);
  plat::Overlapped ov;
  ov.event = plat::CreateEventA();
  std::uint32_t count = 0;
  const int ok = plat::ReadFile(port, got.data(), 64, &count, &ov);
  r.Check(ok != 0, Format("a read of bytes that have arrived returns at once (error {})",
                          ok != 0 ? 0 : plat::GetLastError()));
  if (ok == 0) {
    // A read left pending is ended, so that its buffer is free again.
    plat::CancelIoEx(port, &ov);
    plat::GetOverlappedResult(port, &ov, &count, 1);
  }
  plat::CloseHandle(ov.event);
  got.resize(count);
  return got;
}

// ---------------------------------------------------------------- the cases ---

inline void ReadsReturnAtOnce(Rig& rig, Report& r) {
  const plat::Handle port = OpenLikeTheModule(rig, r);
  if (port == plat::InvalidHandle()) return;
  // A silent line: the read ends at once, with nothing.
  plat::Overlapped ov;
  ov.event = plat::CreateEventA();
  std::uint8_t buffer[64];
  std::uint32_t count = 99;
  const int ok = plat::ReadFile(port, buffer, sizeof buffer, &count, &ov);
  const std::uint32_t error = ok != 0 ? 0 : plat::GetLastError();
  if (r.DiffersOn(Backend::Win32)) {
    // It stays pending; the module waits ReadSleepTime, then cancels it.
    r.Check(ok == 0 && error == plat::ErrorIoPending,
            Format("a read on a silent line is left pending (result {}, error {})", ok, error));
    r.Check(plat::WaitForSingleObject(ov.event, 100) == plat::WaitTimeout,
            "it is still pending after 100 ms");
    plat::CancelIoEx(port, &ov);
    count = 99;
    const int ended = plat::GetOverlappedResult(port, &ov, &count, 1);
    r.Check(ended == 0 && plat::GetLastError() == plat::ErrorOperationAborted && count == 0,
            Format("cancelled, it ends as aborted with 0 bytes ({})", count));
  } else {
    r.Check(ok != 0 && count == 0,
            Format("a read on a silent line returns at once with 0 bytes (result {}, error {}, "
                   "{} bytes)",
                   ok, error, count));
  }
  plat::CloseHandle(ov.event);
  // Bytes from the far end: once they have arrived, a read returns them at
  // once, in order.
  const std::vector<std::uint8_t> sent = Pattern(40, 'c');
  rig.FarEndSend(sent);
  const std::vector<std::uint8_t> got = ReadArrived(port, 40, r);
  r.Check(got == sent, Format("the read delivers the far end's {} bytes in order (got {})",
                              sent.size(), got.size()));
  plat::CloseHandle(port);
}

inline void CancelledReadReportsItsBytes(Rig& rig, Report& r) {
  const plat::Handle port = OpenLikeTheModule(rig, r);
  if (port == plat::InvalidHandle()) return;
  rig.ReadsWait(port, true);
  plat::Overlapped ov;
  ov.event = plat::CreateEventA();
  std::uint8_t buffer[16] = {};

  // Cancelled on a silent line: it ends, with nothing.
  std::uint32_t count = 99;
  bool pended = plat::ReadFile(port, buffer, sizeof buffer, &count, &ov) == 0 &&
                plat::GetLastError() == plat::ErrorIoPending;
  plat::CancelIoEx(port, &ov);
  count = 99;
  int ok = plat::GetOverlappedResult(port, &ov, &count, 1);
  const std::uint32_t error = ok != 0 ? 0 : plat::GetLastError();
  r.Check(count == 0, Format("a read cancelled on a silent line reports 0 bytes ({})", count));
  if (r.DiffersOn(Backend::Posix)) {
    r.Check(!pended && ok != 0, "the read did not wait, and reports success");
  } else {
    r.Check(pended, "a read waits for its whole buffer with timeouts 0");
    r.Check(ok == 0 && error == plat::ErrorOperationAborted,
            Format("the cancelled read ends as aborted (result {}, error {})", ok, error));
  }

  // Cancelled after some bytes came: it reports them, and none is lost.
  const std::vector<std::uint8_t> sent = Pattern(3, 'c');
  count = 99;
  pended = plat::ReadFile(port, buffer, sizeof buffer, &count, &ov) == 0 &&
           plat::GetLastError() == plat::ErrorIoPending;
  const std::uint32_t atOnce = pended ? 0 : count;
  rig.FarEndSend(sent);
  plat::Sleep(kSettle);
  plat::CancelIoEx(port, &ov);
  count = 99;
  ok = plat::GetOverlappedResult(port, &ov, &count, 1);
  if (!pended) count = atOnce;
  std::vector<std::uint8_t> got(buffer, buffer + std::min<std::uint32_t>(count, sizeof buffer));
  if (r.DiffersOn(Backend::Posix)) {
    r.Check(!pended, "the read did not wait");
  } else {
    r.Check(pended && count == sent.size(),
            Format("the read that waited reports the {} bytes it had ({})", sent.size(), count));
  }
  rig.ReadsWait(port, false);
  if (got.size() < sent.size()) {
    const std::vector<std::uint8_t> rest =
        ReadArrived(port, static_cast<std::uint32_t>(sent.size() - got.size()), r);
    got.insert(got.end(), rest.begin(), rest.end());
  }
  r.Check(got == sent,
          Format("the read's bytes and a later read's are the {} sent, in order (the cancelled "
                 "read had {})",
                 sent.size(), count));
  plat::CloseHandle(ov.event);
  plat::CloseHandle(port);
}

inline void PendingWritesEndInOrder(Rig& rig, Report& r) {
  const plat::Handle port = OpenLikeTheModule(rig, r);
  if (port == plat::InvalidHandle()) return;
  Write first(Pattern(rig.BacklogSize(), 'a'));
  Write second(Pattern(64, 'b'));
  r.Check(StartWrite(port, first) == Start::Pending, "a write larger than the line holds pends");
  const Start behind = StartWrite(port, second);
  if (r.DiffersOn(Backend::Win32)) {
    r.Check(behind != Start::Failed, "a write behind a pending one is taken");
  } else {
    r.Check(behind == Start::Pending, "a write behind a pending one pends too");
    r.Check(!Poll(port, first).ended && !Poll(port, second).ended,
            "neither has ended while the far end does not read");
  }

  // The far end reads; the second may end only once the first has.
  std::vector<std::uint8_t> got;
  bool secondBeforeFirst = behind == Start::AtOnce;
  Result a;
  Result b;
  if (behind == Start::AtOnce) {
    b.ended = b.ok = true;
    b.count = static_cast<std::uint32_t>(second.bytes.size());
  }
  const std::uint32_t start = plat::GetTickCount();
  while (!(a.ended && b.ended) && Since(start) < kBound) {
    const std::vector<std::uint8_t> in = rig.FarEndTake();
    got.insert(got.end(), in.begin(), in.end());
    if (!b.ended) b = Poll(port, second);
    if (!a.ended) a = Poll(port, first);
    if (b.ended && !a.ended) secondBeforeFirst = true;
    if (in.empty()) plat::WaitForSingleObject(second.event, 5);
  }
  r.Check(a.ok && a.count == first.bytes.size(),
          Format("the first ends with all its {} bytes ({})", first.bytes.size(), a.count));
  r.Check(b.ok && b.count == second.bytes.size(),
          Format("the second ends with all its {} bytes ({})", second.bytes.size(), b.count));
  Drain(rig, &got);
  if (r.DiffersOn(Backend::Win32)) {
    // Each write's bytes arrive whole and in their own order.
    std::vector<std::uint8_t> ofFirst;
    std::vector<std::uint8_t> ofSecond;
    for (std::uint8_t byte : got) (InRange(byte, 'a') ? ofFirst : ofSecond).push_back(byte);
    r.Check(ofFirst == first.bytes && ofSecond == second.bytes,
            Format("each write's bytes arrive whole and in order ({} and {} bytes)", ofFirst.size(),
                   ofSecond.size()));
  } else {
    r.Check(!secondBeforeFirst, "the second write did not end before the first");
    std::vector<std::uint8_t> expected = first.bytes;
    expected.insert(expected.end(), second.bytes.begin(), second.bytes.end());
    r.Check(got == expected, Format("the far end has both, whole and in order ({} of {} bytes)",
                                    got.size(), expected.size()));
  }
  plat::CloseHandle(port);
}

inline void WriteEventSignalledWhenItEnds(Rig& rig, Report& r) {
  const plat::Handle port = OpenLikeTheModule(rig, r);
  if (port == plat::InvalidHandle()) return;
  Write w(Pattern(rig.BacklogSize(), 'a'));
  r.Check(StartWrite(port, w) == Start::Pending, "a write larger than the line holds pends");
  r.Check(!Signalled(w.event), "its event is clear while it is pending");
  if (r.DiffersOn(Backend::Posix)) {
    // Without a call on the port the write does not move on: the far end
    // gets what the terminal took, and the event stays clear.
    std::vector<std::uint8_t> got;
    bool early = false;
    const std::uint32_t settle = plat::GetTickCount();
    while (Since(settle) < kSettle) {
      const std::vector<std::uint8_t> in = rig.FarEndTake();
      got.insert(got.end(), in.begin(), in.end());
      early = early || plat::WaitForSingleObject(w.event, 20) == plat::WaitObject0;
    }
    r.Check(!early && got.size() < w.bytes.size(),
            Format("with no call on the port the write stays pending ({} of {} bytes sent)",
                   got.size(), w.bytes.size()));
  }
  // The far end reads; the event alone must tell when the write has ended.
  const std::uint32_t start = plat::GetTickCount();
  bool signalled = false;
  while (!signalled && Since(start) < kBound) {
    rig.FarEndTake();
    if (r.DiffersOn(Backend::Posix)) Poll(port, w);
    signalled = plat::WaitForSingleObject(w.event, 20) == plat::WaitObject0;
  }
  r.Check(signalled, "the event is signalled once the far end has read everything");
  const Result res = Poll(port, w);
  r.Check(res.ended && res.ok && res.count == w.bytes.size(),
          Format("once it is signalled, the write has ended with its {} bytes ({})", w.bytes.size(),
                 res.count));
  plat::CloseHandle(port);
}

inline void TransmitPurgeAborts(Rig& rig, Report& r) {
  const plat::Handle port = OpenLikeTheModule(rig, r);
  if (port == plat::InvalidHandle()) return;
  // Under Wine no write waits behind another (see PendingWritesEndInOrder).
  const bool queues = !r.DiffersOn(Backend::Win32);
  Write inFlight(Pattern(rig.BacklogSize(), 'a'));
  Write queued(Pattern(64, 'b'));
  r.Check(StartWrite(port, inFlight) == Start::Pending, "a write larger than the line holds pends");
  if (queues) r.Check(StartWrite(port, queued) == Start::Pending, "a write behind it pends too");
  // The module's transmit purge.
  r.Check(plat::PurgeComm(port, plat::PurgeTxAbort | plat::PurgeTxClear) != 0,
          "PurgeComm(PURGE_TXABORT | PURGE_TXCLEAR) succeeds");
  if (r.DiffersOn(Backend::Win32)) {
    plat::Sleep(kSettle);
    r.Check(!Poll(port, inFlight).ended, "the purge leaves the write pending");
    // What the module's purge does next: cancel the write in flight.
    r.Check(plat::CancelIoEx(port, &inFlight.ov) != 0, "CancelIoEx ends it");
  }
  std::vector<Write*> writes = {&inFlight};
  if (queues) writes.push_back(&queued);
  for (Write* w : writes) {
    const Result res = AwaitWrite(rig, port, *w, false, nullptr);
    r.Check(res.ended && !res.ok && res.error == plat::ErrorOperationAborted,
            Format("the {}-byte write ends as aborted (ended {}, error {})", w->bytes.size(),
                   res.ended ? 1 : 0, res.error));
  }
  // A write after the purge goes out whole, after what was left of the first
  // and with nothing of the second.
  Write after(Pattern(16, 'c'));
  const Start s = StartWrite(port, after);
  std::vector<std::uint8_t> got;
  if (s == Start::Pending) AwaitWrite(rig, port, after, true, &got);
  r.Check(s != Start::Failed, "a write after the purge is taken");
  Drain(rig, &got);
  const std::size_t fromFirst = static_cast<std::size_t>(
      std::count_if(got.begin(), got.end(), [](std::uint8_t b) { return InRange(b, 'a'); }));
  const auto newBytes = static_cast<std::ptrdiff_t>(after.bytes.size());
  const bool tail = got.size() >= after.bytes.size() &&
                    std::equal(after.bytes.begin(), after.bytes.end(), got.end() - newBytes) &&
                    std::all_of(got.begin(), got.end() - newBytes,
                                [](std::uint8_t b) { return InRange(b, 'a'); });
  r.Check(tail, Format("the far end has bytes of the first write only, then the new write whole "
                       "({} bytes)",
                       got.size()));
  r.Check(fromFirst < inFlight.bytes.size(),
          Format("the first write stopped short ({} of {} bytes arrived)", fromFirst,
                 inFlight.bytes.size()));
  plat::CloseHandle(port);
}

inline void OutputCountReported(Rig& rig, Report& r) {
  const plat::Handle port = OpenLikeTheModule(rig, r);
  if (port == plat::InvalidHandle()) return;
  Write w(Pattern(rig.BacklogSize(), 'a'));
  r.Check(StartWrite(port, w) == Start::Pending, "a write larger than the line holds pends");
  std::uint32_t errors = 0;
  plat::ComStat stat;
  r.Check(plat::ClearCommError(port, &errors, &stat) != 0, "ClearCommError succeeds");
  if (r.DiffersOn(Backend::Win32)) {
    r.Check(stat.outQueue == 0, Format("the output count is 0 ({})", stat.outQueue));
  } else {
    r.Check(stat.outQueue > 0 && stat.outQueue <= w.bytes.size(),
            Format("the output count covers the unsent bytes: from 1 to {} ({})", w.bytes.size(),
                   stat.outQueue));
  }
  // Everything read by the far end: the count is 0.
  std::vector<std::uint8_t> got;
  AwaitWrite(rig, port, w, true, &got);
  Drain(rig, &got);
  const std::uint32_t start = plat::GetTickCount();
  do {
    plat::ClearCommError(port, &errors, &stat);
    if (stat.outQueue != 0) plat::Sleep(5);
  } while (stat.outQueue != 0 && Since(start) < kBound);
  r.Check(stat.outQueue == 0 && got.size() == w.bytes.size(),
          Format("the output count is 0 once the far end has all {} bytes (count {}, got {})",
                 w.bytes.size(), stat.outQueue, got.size()));
  plat::CloseHandle(port);
}

inline void WriteTimeoutReportsBytesWritten(Rig& rig, Report& r) {
  const plat::Handle port = OpenLikeTheModule(rig, r);
  if (port == plat::InvalidHandle()) return;
  plat::CommTimeouts t = ModuleTimeouts();
  t.writeTotalTimeoutMultiplier = 0;
  t.writeTotalTimeoutConstant = 300;
  plat::SetCommTimeouts(port, &t);
  Write w(Pattern(rig.BacklogSize(), 'a'));
  r.Check(StartWrite(port, w) == Start::Pending, "a write larger than the line holds pends");
  // The far end does not read; the write ends on its timeout.
  const Result res = AwaitWrite(rig, port, w, false, nullptr);
  r.Check(res.ended && res.ok, Format("the write ends on its timeout, successfully (ended {}, "
                                      "error {})",
                                      res.ended ? 1 : 0, res.error));
  r.Check(res.count > 0 && res.count < w.bytes.size(),
          Format("it reports fewer bytes than it had ({} of {})", res.count, w.bytes.size()));
  // What it reports is what the line carried.
  std::vector<std::uint8_t> got;
  Drain(rig, &got);
  r.Check(got.size() == res.count && std::equal(got.begin(), got.end(), w.bytes.begin()),
          Format("the far end gets exactly the {} bytes reported, the write's first ({})",
                 res.count, got.size()));
  // As the module does: the rest is written next, and the line carries the
  // whole in order.
  if (res.ok && res.count < w.bytes.size()) {
    const plat::CommTimeouts module = ModuleTimeouts();
    plat::SetCommTimeouts(port, &module);
    Write rest(std::vector<std::uint8_t>(w.bytes.begin() + res.count, w.bytes.end()));
    if (StartWrite(port, rest) == Start::Pending) AwaitWrite(rig, port, rest, true, &got);
    Drain(rig, &got);
    r.Check(got == w.bytes, Format("with the rest written next the far end has the whole write "
                                   "in order ({} of {} bytes)",
                                   got.size(), w.bytes.size()));
  }
  plat::CloseHandle(port);
}

inline void CloseEndsPendingIo(Rig& rig, Report& r) {
  const plat::Handle port = OpenLikeTheModule(rig, r);
  if (port == plat::InvalidHandle()) return;
  Write w(Pattern(rig.BacklogSize(), 'a'));
  r.Check(StartWrite(port, w) == Start::Pending, "a write larger than the line holds pends");
  r.Check(plat::CloseHandle(port) != 0, "CloseHandle returns, with success");
  if (r.DiffersOn(Backend::Sim)) {
    r.Check(!Signalled(w.event), "the write's event stays as it was");
  } else {
    const std::uint32_t start = plat::GetTickCount();
    bool signalled = false;
    while (!signalled && Since(start) < kBound) {
      rig.FarEndTake();
      signalled = plat::WaitForSingleObject(w.event, 20) == plat::WaitObject0;
    }
    r.Check(signalled, "the write's event is signalled");
    r.Check(w.ov.internal != 0x103, "the write's record no longer says pending");
  }
  // The write goes no further: the far end gets part of it only.
  std::vector<std::uint8_t> got;
  Drain(rig, &got);
  r.Check(got.size() < w.bytes.size() && std::equal(got.begin(), got.end(), w.bytes.begin()),
          Format("the far end gets the write's first bytes only ({} of {})", got.size(),
                 w.bytes.size()));
}

// ---------------------------------------------------------------- the table ---

struct Difference {
  Backend backend;
  const char* what;  // what this backend does instead, and why
};

struct Case {
  const char* name;
  const char* promise;
  const char* reliedOnBy;  // where the module depends on it
  std::vector<Difference> differences;
  void (*run)(Rig&, Report&);
};

inline const std::vector<Case>& Table() {
  static const std::vector<Case> table = {
      {"ReadsReturnAtOnce",
       "With ReadIntervalTimeout = MAXDWORD and the total read timeouts 0, a read returns at "
       "once with what has arrived, possibly nothing",
       "serial/receive.cpp ReadComm: the reader thread reads every ReadSleepTime and never waits "
       "for the line",
       {{Backend::Win32,
         "under Wine a read that finds nothing is left pending (ERROR_IO_PENDING) until a byte "
         "arrives; one that finds bytes returns at once. The module treats this as a driver that "
         "keeps reads pending: it waits ReadSleepTime on the read's event, cancels the read and "
         "takes what it had (ReadComm), which the check does too"}},
       &ReadsReturnAtOnce},
      {"CancelledReadReportsItsBytes",
       "A read that waits (timeouts 0 make it wait for its whole buffer, as some drivers do with "
       "the module's) and is cancelled reports the bytes it had; no byte is lost",
       "serial/receive.cpp ReadComm: a read left pending is waited for ReadSleepTime, cancelled, "
       "waited for at most 500 ms more, and its bytes taken (a read the cancel does not end is "
       "given up and the link restarted)",
       {{Backend::Sim,
         "a waiting read ends as soon as bytes arrive, with them (the simulation's driver that "
         "keeps reads pending until a byte comes), so the cancel finds it ended"},
        {Backend::Posix,
         "reads never wait, whatever the timeouts: the emulation reads the non-blocking "
         "descriptor and returns; the cancel finds the read ended with what it had"}},
       &CancelledReadReportsItsBytes},
      {"PendingWritesEndInOrder",
       "A write issued while another is pending waits behind it: it ends after it, and the "
       "line carries both whole and in the order issued",
       "serial/transmit.cpp: the writer keeps one write in flight and writes a short write's "
       "rest next, so it needs at least that writes issued one after another keep their order "
       "(also checked in WriteTimeoutReportsBytesWritten)",
       {{Backend::Win32,
         "Wine writes each request to the descriptor as it comes and keeps pending only what "
         "does not fit, so a second write may end at once and its bytes go out ahead of the "
         "rest of the first: writes issued together interleave, each whole and in its own "
         "order. The module never has two writes in flight, so it is not affected"}},
       &PendingWritesEndInOrder},
      {"WriteEventSignalledWhenItEnds",
       "A pending write's event is clear while it pends and is signalled when it ends",
       "serial/transmit.cpp WriterMain: the writer thread waits on the write's event to wake as "
       "soon as the line has taken a write",
       {{Backend::Posix,
         "the emulation has no thread of its own: a pending write moves on, ends and signals its "
         "event only when the port is called (WriteFile, GetOverlappedResult, CancelIoEx); the "
         "writer's wait is bounded (WriterWait) and its pass collects with GetOverlappedResult, "
         "so it sees the end at most one wait late. Checked: nothing moves without a call, and "
         "with the writer's calls the event is signalled when the write has ended"}},
       &WriteEventSignalledWhenItEnds},
      {"TransmitPurgeAborts",
       "PurgeComm(PURGE_TXABORT | PURGE_TXCLEAR) ends the write in flight and the ones queued "
       "behind it as aborted; nothing more of them is sent, and a later write goes out whole",
       "serial/transmit.cpp ServePurge: a purge request drops what is queued and in flight",
       {{Backend::Win32,
         "Wine's purge only flushes the terminal's buffers and leaves a pending write pending; "
         "CancelIoEx ends it as aborted. The module cancels its write in flight after the purge "
         "for this reason (ServePurge), and so does the check. No write waits behind another "
         "under Wine (see PendingWritesEndInOrder), so only the write in flight is checked"}},
       &TransmitPurgeAborts},
      {"OutputCountReported",
       "ClearCommError's output count covers the bytes of a pending write not yet sent, and is "
       "0 once the line has taken everything",
       "serial/transmit.cpp: DriverHolds corrects the writer's estimate of the line with it; "
       "WaitForTransmit waits at the stop until it is 0",
       {{Backend::Win32,
         "under Wine on a pseudo-terminal the count is always 0: Wine reports the terminal's "
         "output queue, which a pseudo-terminal does not keep, and does not count the pending "
         "write it holds itself. The module takes 0 as nothing known (DriverHolds keeps its "
         "estimate; the stop stops waiting)"}},
       &OutputCountReported},
      {"WriteTimeoutReportsBytesWritten",
       "A write still pending at its write timeout ends successfully, reporting the bytes "
       "written, which are the bytes the line carried; its rest written next follows them",
       "serial/transmit.cpp CollectWrite: a write that ends short has its unwritten bytes "
       "written next",
       {},
       &WriteTimeoutReportsBytesWritten},
      {"CloseEndsPendingIo",
       "CloseHandle on the port returns while a write is pending, ends it (its event is "
       "signalled, its record no longer pending) and sends nothing more of it",
       "serial/port.cpp CloseComm: the port is closed with a write possibly in flight; the "
       "write's record is used again after the next open only once it has ended "
       "(serial/transmit.cpp PrepareWriteRecords), which the close brings about",
       {{Backend::Sim,
         "the simulation forgets a closed port's pending writes without touching their records "
         "or events (it never writes a record); the module does not wait on a write after the "
         "close. Checked: the close returns, the event stays as it was and nothing more is "
         "sent"}},
       &CloseEndsPendingIo},
  };
  return table;
}

// Runs one case on the rig's backend.
inline Report Run(const Case& c, Rig& rig) {
  Report r;
  r.backend = rig.backend();
  for (const Difference& d : c.differences) {
    if (d.backend == r.backend) r.difference = d.what;
  }
  c.run(rig, r);
  return r;
}

}  // namespace serial_behaviours
