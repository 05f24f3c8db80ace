// What the system's serial calls do when the device behind an open port goes
// away (a USB adapter pulled) and when a new one appears under the same name
// (put back). Under Wine: COM5 is one end of a pseudo-terminal pair and COM6
// the other, joined by socat; run_unplug_probe.sh ends socat (both masters
// close, so both ports hang up) and removes the two dosdevices links when the
// program asks for the pull, and makes a new pair under the same names when
// it asks for the put-back. The requests go through files in the current
// folder: the program creates "pullN.ask" and waits for "pullN.done", then
// "plugN.ask" and "plugN.done". It pulls twice: the first time with no read
// pending, the second with a read pending on the idle line.
//
// COM5 is opened and set up the way the module opens its port (overlapped,
// reads that return at once: ReadIntervalTimeout MAXDWORD, the other read
// timeouts 0), and one OVERLAPPED record with its own event serves every
// read, as in the module, so that what a call leaves in it is seen by the
// next one. A reader pass is the module's: ClearCommError, ReadFile, and for
// a pending read a 20 ms wait on its event, CancelIoEx on a timeout and
// GetOverlappedResult with wait TRUE.
//
// Prints "info:" lines, one per call made: the phase, the call, its result,
// GetLastError where it failed, byte counts and OVERLAPPED.Internal and
// InternalHigh after it. Then the checks of what the module relies on, one
// line each, and "N passed, M failed"; exits non-zero on a failure.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "tests/win32/checks.h"

namespace {

using checks::Check;
using checks::Format;
using checks::Info;

constexpr const char* kPort = "\\\\.\\COM5";
constexpr const char* kFarEnd = "\\\\.\\COM6";

// What one call left behind.
struct Call {
  BOOL ok = FALSE;
  DWORD error = 0;  // GetLastError when the call failed (or returned pending)
  DWORD bytes = 0;
  DWORD ms = 0;  // how long the call took
};

std::string Overlap(const OVERLAPPED& ov) {
  return Format("Internal=0x%08lx InternalHigh=%lu", static_cast<unsigned long>(ov.Internal),
                static_cast<unsigned long>(ov.InternalHigh));
}

void Show(const char* phase, const char* call, const Call& c, const OVERLAPPED* ov = nullptr,
          const std::string& extra = {}) {
  Info(Format("%-10s %-34s ret=%d err=%lu bytes=%lu %lums%s%s%s", phase, call, c.ok ? 1 : 0,
              static_cast<unsigned long>(c.error), static_cast<unsigned long>(c.bytes),
              static_cast<unsigned long>(c.ms), ov != nullptr ? " " : "",
              ov != nullptr ? Overlap(*ov).c_str() : "", extra.c_str()));
}

// Runs fn, taking the error and the time.
template <typename Fn>
Call Timed(Fn fn) {
  Call c;
  const DWORD start = ::GetTickCount();
  ::SetLastError(0);
  c.ok = fn(&c.bytes);
  c.error = c.ok ? 0 : ::GetLastError();
  c.ms = ::GetTickCount() - start;
  return c;
}

bool WaitForFile(const char* name, DWORD limitMs) {
  const DWORD start = ::GetTickCount();
  while (::GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES) {
    if (::GetTickCount() - start > limitMs) return false;
    ::Sleep(20);
  }
  return true;
}

void Ask(const char* name) {
  HANDLE h =
      ::CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

HANDLE OpenPort() {
  return ::CreateFileA(kPort, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

// 38400 8N1, no flow control, reads that return at once, writes bounded as
// the module bounds them.
bool SetUp(HANDLE port) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 10, 1000};
  return ::GetCommState(port, &dcb) && ::BuildCommDCBA("baud=38400 parity=n data=8 stop=1", &dcb) &&
         ::SetCommState(port, &dcb) && ::SetCommTimeouts(port, &timeouts);
}

HANDLE OpenFarEnd() {
  HANDLE farEnd = ::CreateFileA(kFarEnd, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (farEnd == INVALID_HANDLE_VALUE) return farEnd;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, 0};
  if (!::GetCommState(farEnd, &dcb) ||
      !::BuildCommDCBA("baud=38400 parity=n data=8 stop=1", &dcb) ||
      !::SetCommState(farEnd, &dcb) || !::SetCommTimeouts(farEnd, &timeouts)) {
    ::CloseHandle(farEnd);
    return INVALID_HANDLE_VALUE;
  }
  return farEnd;
}

void FarEndSend(HANDLE farEnd, const char* text) {
  DWORD n = 0;
  ::WriteFile(farEnd, text, static_cast<DWORD>(std::strlen(text)), &n, nullptr);
}

// A read of up to 64 bytes into the shared record.
Call Read(HANDLE port, OVERLAPPED* ov, std::uint8_t* buffer) {
  return Timed([&](DWORD* n) { return ::ReadFile(port, buffer, 64, n, ov); });
}

// GetOverlappedResult with wait TRUE, on a thread of its own so that a call
// that never returns is seen as such (after limitMs) instead of hanging the
// program. Sets *returned to whether it returned.
struct WaitedResult {
  HANDLE port;
  OVERLAPPED* ov;
  Call call;
};
DWORD WINAPI WaitedResultThread(LPVOID arg) {
  auto* w = static_cast<WaitedResult*>(arg);
  w->call = Timed([&](DWORD* n) { return ::GetOverlappedResult(w->port, w->ov, n, TRUE); });
  return 0;
}
Call WaitedOverlappedResult(HANDLE port, OVERLAPPED* ov, DWORD limitMs, bool* returned) {
  static WaitedResult w;  // outlives a thread that never returns
  w = WaitedResult{port, ov, {}};
  HANDLE t = ::CreateThread(nullptr, 0, &WaitedResultThread, &w, 0, nullptr);
  *returned = ::WaitForSingleObject(t, limitMs) == WAIT_OBJECT_0;
  ::CloseHandle(t);
  return w.call;
}

// What the system says the port's name stands for.
void ShowName(const char* phase) {
  char target[256] = {};
  const DWORD n = ::QueryDosDeviceA("COM5", target, sizeof target);
  const DWORD error = n == 0 ? ::GetLastError() : 0;
  Info(Format("%-10s %-34s ret=%lu err=%lu %s", phase, "QueryDosDeviceA(COM5)",
              static_cast<unsigned long>(n), static_cast<unsigned long>(error),
              n != 0 ? target : ""));
}

const char* WaitName(DWORD r) {
  switch (r) {
    case WAIT_OBJECT_0:
      return "WAIT_OBJECT_0";
    case WAIT_TIMEOUT:
      return "WAIT_TIMEOUT";
    default:
      return "WAIT_FAILED";
  }
}

// What one reader pass of the module found: the read, and when it was left
// pending, the wait, the cancel and the collected result.
struct Pass {
  Call read;
  bool pending = false;
  DWORD wait = 0;
  Call cancel;
  Call result;
  bool resultReturned = true;
  ULONG_PTR highBefore = 0;  // InternalHigh before the read
};

// The module's reader pass: ClearCommError, ReadFile; if pending, wait on
// the read's event for 20 ms, cancel on a timeout, GetOverlappedResult with
// wait TRUE.
Pass ModulePass(const char* phase, HANDLE port, OVERLAPPED* ov, std::uint8_t* buffer, bool show) {
  Pass p;
  DWORD errors = 0;
  COMSTAT stat{};
  const Call clear = Timed(
      [&](DWORD* n) { return ::ClearCommError(port, &errors, &stat) ? (*n = 0, TRUE) : FALSE; });
  p.highBefore = ov->InternalHigh;
  p.read = Read(port, ov, buffer);
  if (show) {
    Show(phase, "ClearCommError", clear, nullptr,
         Format(" errors=0x%lx inQue=%lu", static_cast<unsigned long>(errors),
                static_cast<unsigned long>(stat.cbInQue)));
    Show(phase, "ReadFile (overlapped)", p.read, ov);
  }
  p.pending = !p.read.ok && p.read.error == ERROR_IO_PENDING;
  if (!p.pending) return p;
  const DWORD start = ::GetTickCount();
  p.wait = ::WaitForSingleObject(ov->hEvent, 20);
  const DWORD waitMs = ::GetTickCount() - start;
  if (show) {
    Info(Format("%-10s %-34s %s %lums %s", phase, "WaitForSingleObject(event, 20)",
                WaitName(p.wait), static_cast<unsigned long>(waitMs), Overlap(*ov).c_str()));
  }
  if (p.wait == WAIT_TIMEOUT) {
    p.cancel = Timed([&](DWORD* n) { return ::CancelIoEx(port, ov) ? (*n = 0, TRUE) : FALSE; });
    if (show) Show(phase, "CancelIoEx", p.cancel, ov);
  }
  p.result = WaitedOverlappedResult(port, ov, 3000, &p.resultReturned);
  if (show) {
    Show(
        phase,
        p.resultReturned ? "GetOverlappedResult(wait TRUE)" : "GetOverlappedResult(wait TRUE) HUNG",
        p.result, ov);
  }
  return p;
}

// One pull and put-back of the pair now linked as COM5 and COM6 (request
// files pullN.ask / pullN.done, plugN.ask / plugN.done). With
// pendingAtPull, a read is left pending on the idle line when the pull
// comes, as the module's reader has one pending for 20 ms of every pass.
void Cycle(int pull, bool pendingAtPull) {
  std::uint8_t buffer[64];
  const std::string kind =
      pendingAtPull ? "a read pending at the pull" : "no read pending at the pull";
  Info(Format("---------- pull %d: %s", pull, kind.c_str()));
  HANDLE port = OpenPort();
  HANDLE farEnd = OpenFarEnd();
  if (!Check(port != INVALID_HANDLE_VALUE && farEnd != INVALID_HANDLE_VALUE && SetUp(port),
             Format("pull %d: COM5 (overlapped) and COM6 open and take the module's settings", pull)
                 .c_str())) {
    return;
  }
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);

  // ------------------------------------------------------------ live line ---
  ModulePass("live-idle", port, &ov, buffer, true);
  FarEndSend(farEnd, "1234567");
  ::Sleep(100);
  ShowName("live");
  const Pass got = ModulePass("live-data", port, &ov, buffer, true);
  const bool gotSeven = (got.read.ok && got.read.bytes == 7) ||
                        (got.pending && got.result.ok && got.result.bytes == 7);
  Check(gotSeven,
        Format("pull %d: a live line: the read gets the 7 bytes the far end sent", pull).c_str());
  // The record now holds the 7-byte read's count: a read after the pull that
  // reports a count without setting it shows it.
  const ULONG_PTR liveHigh = ov.InternalHigh;

  // ----------------------------------------------------------------- pull ---
  Call across;
  if (pendingAtPull) {
    across = Read(port, &ov, buffer);
    Show("live-idle", "ReadFile (to stay pending)", across, &ov);
  }
  Ask(Format("pull%d.ask", pull).c_str());
  if (!Check(WaitForFile(Format("pull%d.done", pull).c_str(), 20000),
             Format("pull %d: the script pulled the line", pull).c_str())) {
    return;
  }
  bool acrossEnded = true;
  if (pendingAtPull && !across.ok && across.error == ERROR_IO_PENDING) {
    // The read that was pending when the line went: does the hang-up end it?
    const DWORD start = ::GetTickCount();
    const DWORD w = ::WaitForSingleObject(ov.hEvent, 2000);
    acrossEnded = w == WAIT_OBJECT_0;
    Info(Format("%-10s %-34s %s %lums %s", "pulled", "WaitForSingleObject(event, 2000)",
                WaitName(w), static_cast<unsigned long>(::GetTickCount() - start),
                Overlap(ov).c_str()));
    Show("pulled", "GetOverlappedResult(wait FALSE)",
         Timed([&](DWORD* c) { return ::GetOverlappedResult(port, &ov, c, FALSE); }), &ov);
    if (!acrossEnded) {
      Show("pulled", "CancelIoEx",
           Timed([&](DWORD* c) { return ::CancelIoEx(port, &ov) ? (*c = 0, TRUE) : FALSE; }), &ov);
      bool returned = false;
      const Call waited = WaitedOverlappedResult(port, &ov, 3000, &returned);
      Show("pulled",
           returned ? "GetOverlappedResult(wait TRUE)" : "GetOverlappedResult(wait TRUE) HUNG",
           waited, &ov);
    }
  }
  Info(Format("pulled     InternalHigh before the first read after the pull: %lu",
              static_cast<unsigned long>(ov.InternalHigh)));

  const Pass first = ModulePass("pulled", port, &ov, buffer, true);
  // Fifty more passes, as the reader makes them every 20 ms: how many pend,
  // what they report.
  int pending = 0;
  int completedAtOnce = 0;
  int withBytes = 0;
  int hung = 0;
  int failedNotPending = 0;
  int shownFailed = 0;  // failed at once, or a result that failed other than by our cancel
  DWORD maxPassMs = 0;
  DWORD lastError = 0;
  DWORD lastResultError = 0;
  for (int i = 0; i < 50; ++i) {
    const DWORD start = ::GetTickCount();
    const Pass p = ModulePass("pulled", port, &ov, buffer, false);
    maxPassMs = std::max<DWORD>(maxPassMs, ::GetTickCount() - start);
    if (p.pending) ++pending;
    if (p.pending && p.wait == WAIT_OBJECT_0) ++completedAtOnce;
    if (p.pending) lastResultError = p.result.error;
    if ((!p.read.ok && !p.pending) ||
        (p.pending && !p.result.ok && p.result.error != ERROR_OPERATION_ABORTED)) {
      ++shownFailed;
    }
    if (!p.read.ok && !p.pending) {
      ++failedNotPending;
      lastError = p.read.error;
    }
    if (!p.resultReturned) ++hung;
    const DWORD count = p.read.ok ? p.read.bytes : p.result.bytes;
    if (count != 0) ++withBytes;
    ::Sleep(20);
  }
  Info(
      Format("pulled     50 more module passes: %d pending (%d of them ended within the 20 ms "
             "wait, last result err=%lu), %d failed at once (last err=%lu), %d reported bytes, "
             "%d GetOverlappedResult hung, longest pass %lums",
             pending, completedAtOnce, static_cast<unsigned long>(lastResultError),
             failedNotPending, static_cast<unsigned long>(lastError), withBytes, hung,
             static_cast<unsigned long>(maxPassMs)));
  // A pending read left alone: does it ever complete?
  Call read = Read(port, &ov, buffer);
  Show("pulled", "ReadFile (left pending)", read, &ov);
  if (!read.ok && read.error == ERROR_IO_PENDING) {
    const DWORD start = ::GetTickCount();
    const DWORD w = ::WaitForSingleObject(ov.hEvent, 1000);
    Info(Format("pulled     %-34s %s %lums %s", "WaitForSingleObject(event, 1000)", WaitName(w),
                static_cast<unsigned long>(::GetTickCount() - start), Overlap(ov).c_str()));
    const Call noWait = Timed([&](DWORD* n) { return ::GetOverlappedResult(port, &ov, n, FALSE); });
    Show("pulled", "GetOverlappedResult(wait FALSE)", noWait, &ov);
    // PURGE_RXABORT ends pending reads on Windows: does it end this one?
    const Call purge =
        Timed([&](DWORD*) { return ::PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR); });
    Show("pulled", "PurgeComm(RXABORT|RXCLEAR)", purge, &ov);
    const DWORD w2 = ::WaitForSingleObject(ov.hEvent, 200);
    Info(Format("pulled     %-34s %s %s", "WaitForSingleObject after purge", WaitName(w2),
                Overlap(ov).c_str()));
    if (w2 != WAIT_OBJECT_0) {
      const Call cancel =
          Timed([&](DWORD* n) { return ::CancelIoEx(port, &ov) ? (*n = 0, TRUE) : FALSE; });
      Show("pulled", "CancelIoEx", cancel, &ov);
    }
    const Call afterNoWait =
        Timed([&](DWORD* n) { return ::GetOverlappedResult(port, &ov, n, FALSE); });
    Show("pulled", "GetOverlappedResult(wait FALSE)", afterNoWait, &ov);
    bool returned = false;
    const Call waited = WaitedOverlappedResult(port, &ov, 3000, &returned);
    Show("pulled",
         returned ? "GetOverlappedResult(wait TRUE)" : "GetOverlappedResult(wait TRUE) HUNG",
         waited, &ov);
  }

  // The other calls the module makes on the port.
  DWORD errors = 0;
  COMSTAT stat{};
  const Call clear = Timed(
      [&](DWORD* n) { return ::ClearCommError(port, &errors, &stat) ? (*n = 0, TRUE) : FALSE; });
  Show("pulled", "ClearCommError", clear, nullptr,
       Format(" errors=0x%lx inQue=%lu outQue=%lu", static_cast<unsigned long>(errors),
              static_cast<unsigned long>(stat.cbInQue), static_cast<unsigned long>(stat.cbOutQue)));
  const Call purgeIdle =
      Timed([&](DWORD*) { return ::PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR); });
  Show("pulled", "PurgeComm(RXABORT|RXCLEAR)", purgeIdle);
  const Call purgeTx =
      Timed([&](DWORD*) { return ::PurgeComm(port, PURGE_TXABORT | PURGE_TXCLEAR); });
  Show("pulled", "PurgeComm(TXABORT|TXCLEAR)", purgeTx);
  for (const auto& [name, fn] : {std::pair{"EscapeCommFunction(CLRDTR)", CLRDTR},
                                 std::pair{"EscapeCommFunction(SETDTR)", SETDTR},
                                 std::pair{"EscapeCommFunction(CLRRTS)", CLRRTS},
                                 std::pair{"EscapeCommFunction(SETRTS)", SETRTS}}) {
    const auto f = static_cast<DWORD>(fn);
    Show("pulled", name, Timed([&](DWORD*) { return ::EscapeCommFunction(port, f); }));
  }
  DWORD modem = 0;
  Show("pulled", "GetCommModemStatus",
       Timed([&](DWORD*) { return ::GetCommModemStatus(port, &modem); }), nullptr,
       Format(" status=0x%lx", static_cast<unsigned long>(modem)));
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  Show("pulled", "GetCommState", Timed([&](DWORD*) { return ::GetCommState(port, &dcb); }));
  Show("pulled", "SetCommState", Timed([&](DWORD*) { return ::SetCommState(port, &dcb); }));

  OVERLAPPED wov{};
  wov.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  const std::uint8_t packet[5] = {0x6A, 0, 0, 0, 0x6A};
  const Call write =
      Timed([&](DWORD* n) { return ::WriteFile(port, packet, sizeof packet, n, &wov); });
  Show("pulled", "WriteFile (overlapped, 5 bytes)", write, &wov);
  if (!write.ok && write.error == ERROR_IO_PENDING) {
    bool returned = false;
    const Call waited = WaitedOverlappedResult(port, &wov, 3000, &returned);
    Show("pulled",
         returned ? "GetOverlappedResult(write, TRUE)" : "GetOverlappedResult(write, TRUE) HUNG",
         waited, &wov);
  }

  // The name while its link is missing.
  HANDLE missing = INVALID_HANDLE_VALUE;
  const Call openMissing = Timed([&](DWORD*) {
    missing = OpenPort();
    return missing != INVALID_HANDLE_VALUE;
  });
  Show("pulled", "CreateFileA(COM5), link missing", openMissing);
  ShowName("pulled");
  if (missing != INVALID_HANDLE_VALUE) ::CloseHandle(missing);

  // --------------------------------------------------------------- put back ---
  Ask(Format("plug%d.ask", pull).c_str());
  if (!Check(WaitForFile(Format("plug%d.done", pull).c_str(), 20000),
             Format("pull %d: the script put a new line back", pull).c_str())) {
    return;
  }
  const Pass old = ModulePass("replugged", port, &ov, buffer, true);
  HANDLE fresh = INVALID_HANDLE_VALUE;
  const Call openNew = Timed([&](DWORD*) {
    fresh = OpenPort();
    return fresh != INVALID_HANDLE_VALUE;
  });
  Show("replugged", "CreateFileA(COM5), new link, old open", openNew);
  if (fresh != INVALID_HANDLE_VALUE) ::CloseHandle(fresh);
  ::CloseHandle(port);
  const Call openAfterClose = Timed([&](DWORD*) {
    fresh = OpenPort();
    return fresh != INVALID_HANDLE_VALUE;
  });
  Show("replugged", "CreateFileA(COM5), old handle closed", openAfterClose);
  ShowName("replugged");
  ::CloseHandle(farEnd);
  HANDLE newFar = OpenFarEnd();
  bool newWorks = false;
  if (fresh != INVALID_HANDLE_VALUE && newFar != INVALID_HANDLE_VALUE && SetUp(fresh)) {
    OVERLAPPED nov{};
    nov.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    FarEndSend(newFar, "abc");
    ::Sleep(100);
    const Pass p = ModulePass("new-port", fresh, &nov, buffer, true);
    newWorks =
        (p.read.ok && p.read.bytes == 3) || (p.pending && p.result.ok && p.result.bytes == 3);
    ::CloseHandle(nov.hEvent);
  }

  // ------------------------------------------------------------- checks ---
  // What the module needs to see the pull and to come back.
  const DWORD firstCount = first.read.ok ? first.read.bytes : first.result.bytes;
  Check(firstCount == 0 && withBytes == 0,
        Format("pull %d: after the pull no reader pass reports bytes", pull).c_str(),
        Format("the first reported %lu, %d of 50 more reported some (the last live read got %lu)",
               static_cast<unsigned long>(firstCount), withBytes,
               static_cast<unsigned long>(liveHigh)));
  Check(hung == 0 && first.resultReturned,
        Format("pull %d: after the pull every reader pass returns", pull).c_str());
  Check(acrossEnded, Format("pull %d: a read pending at the pull ends with it", pull).c_str());
  // The module tells a gone device from a silent line by this: on a live
  // line a read either succeeds or is ended by the module's own cancel.
  Check(shownFailed == 50,
        Format("pull %d: every read after the pull fails: at once, or with a result other than "
               "the module's own cancel",
               pull)
            .c_str(),
        Format("%d of 50", shownFailed));
  Check(!openMissing.ok,
        Format("pull %d: COM5 does not open while its link is missing", pull).c_str());
  Check(openAfterClose.ok && newWorks,
        Format("pull %d: once the old handle is closed, COM5 opens on the new line and reads "
               "from it",
               pull)
            .c_str());
  (void)old;
  ::CloseHandle(ov.hEvent);
  ::CloseHandle(wov.hEvent);
  if (fresh != INVALID_HANDLE_VALUE) ::CloseHandle(fresh);
  if (newFar != INVALID_HANDLE_VALUE) ::CloseHandle(newFar);
}

}  // namespace

int main() {
  checks::BeginChecks(120000);
  Cycle(1, false);
  Cycle(2, true);
  return checks::EndChecks();
}
