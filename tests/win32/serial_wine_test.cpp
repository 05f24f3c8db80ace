// Runs the module's own serial routines through the Windows backend against a
// real port: under Wine, COM5 is one end of a pseudo-terminal pair and
// serial_peer is on the other end (run_serial_wine_test.sh sets this up; the
// exchange with the peer is described in serial_wire.h).
//
// The program does what the lifecycle does (configuration from the INI file
// beside it, the log, the reader and writer threads, OpenComm, ReportOpen,
// the service pass that serves a restart request, CloseComm) and checks, in
// this order:
//   1. the settings come from the INI file and the log is open;
//   2. a port that does not exist is reported as "Cannot open COM9: error 2",
//      followed by what the system says of it;
//   3. COM5 opens with the module's line settings and both threads run;
//   4. numbered packets reach the peer intact and in order, on an idle line
//      and on a backed-up one (a write pending, WriteComm queueing behind it
//      until the queue is full);
//   5. bytes sent by the peer reach the receive ring unchanged;
//   6. on a silent line the reader keeps returning, the watchdog pulses the
//      modem lines after 1.5 s and asks for a restart after AutoRestartTime;
//   7. a transmit purge while a write is in flight drops the queue, and the
//      packets after it arrive once and in order;
//   8. the service pass has the link thread restart the serial side, and the
//      link works again;
//   9. CloseComm ends both threads without having to terminate them;
//  10. the log, written by three threads, holds whole lines only.
// Calls that leave no trace on a pseudo-terminal (EscapeCommFunction fails
// there) are observed by redirecting this program's import slots for a few
// system functions to recorders that call on to the system.
//
// Prints one line per check and "N passed, M failed"; exits non-zero on any
// failure. Lines starting with "info:" record how the system behaved.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ground/config.h"
#include "ground/log.h"
#include "ground/module_state.h"
#include "module/exports.h"
#include "module/lifecycle.h"
#include "panel/packet.h"
#include "platform/platform.h"
#include "serial/link.h"
#include "serial/port.h"
#include "serial/receive.h"
#include "serial/ring.h"
#include "serial/transmit.h"
#include "tests/win32/checks.h"
#include "tests/win32/serial_wire.h"

namespace {

// The settings the INI file gives the module.
constexpr int kPort = 5;
constexpr int kMissingPort = 9;
constexpr int kBaud = 38400;
constexpr std::uint32_t kDebug = kDebugSerial;
constexpr int kAutoRestart = 3000;
constexpr int kReadSleep = 20;
constexpr int kWriteSleep = 20;
// The watchdog's fixed time of silence before it pulses the modem lines.
constexpr DWORD kPulseAfter = 1500;

// Upper bounds that only catch a hang; none of them measures speed.
constexpr DWORD kFrameWait = 10000;  // for an answer of the peer
constexpr DWORD kDrainWait = 20000;  // for the transmit side to empty
constexpr DWORD kPassGap = 1000;     // between two reader passes
constexpr DWORD kLate = 2000;        // for the watchdog to act once due
// From the start of a reader pass to the return of its read, at most.
constexpr DWORD kReadSlack = 100;

// ------------------------------------------------------------ reporting ---

using checks::Check;
using checks::Format;
using checks::Info;

// --------------------------------------------------- system call records ---

// One recorded call: when, what (the function code or a flag), the result
// and the error code after it.
struct Call {
  DWORD tick;
  DWORD what;
  DWORD result;
  DWORD error;
};

unsigned Count(const std::vector<Call>& calls) {
  return static_cast<unsigned>(calls.size());
}

class CallLog {
 public:
  void Add(DWORD what, DWORD result, DWORD error) {
    const Call call{::GetTickCount(), what, result, error};
    ::AcquireSRWLockExclusive(&lock_);
    calls_.push_back(call);
    ::ReleaseSRWLockExclusive(&lock_);
  }
  // The calls made from tick `from` on (inclusive), oldest first.
  std::vector<Call> Since(DWORD from) {
    std::vector<Call> out;
    ::AcquireSRWLockShared(&lock_);
    for (const Call& call : calls_) {
      if (static_cast<LONG>(call.tick - from) >= 0) out.push_back(call);
    }
    ::ReleaseSRWLockShared(&lock_);
    return out;
  }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::vector<Call> calls_;
};

CallLog gEscapes;     // EscapeCommFunction: what = function
CallLog gPortReads;   // ReadFile on the watched port: what = 1 if it went pending
CallLog gCancels;     // CancelIoEx on the watched port
CallLog gTerminates;  // TerminateThread: what = 1 if the thread had already ended
std::atomic<HANDLE> gWatchedPort{nullptr};

using EscapeFn = BOOL(WINAPI*)(HANDLE, DWORD);
using ReadFileFn = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
using CancelIoExFn = BOOL(WINAPI*)(HANDLE, LPOVERLAPPED);
using TerminateThreadFn = BOOL(WINAPI*)(HANDLE, DWORD);

EscapeFn gRealEscape = nullptr;
ReadFileFn gRealReadFile = nullptr;
CancelIoExFn gRealCancelIoEx = nullptr;
TerminateThreadFn gRealTerminateThread = nullptr;

BOOL WINAPI RecordEscape(HANDLE port, DWORD function) {
  const BOOL ok = gRealEscape(port, function);
  const DWORD error = ok ? 0 : ::GetLastError();
  gEscapes.Add(function, static_cast<DWORD>(ok), error);
  ::SetLastError(error);
  return ok;
}

BOOL WINAPI RecordReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED ov) {
  const BOOL ok = gRealReadFile(file, buffer, size, read, ov);
  const DWORD error = ok ? 0 : ::GetLastError();
  if (file == gWatchedPort.load()) {
    gPortReads.Add(!ok && error == ERROR_IO_PENDING ? 1 : 0, static_cast<DWORD>(ok), error);
  }
  ::SetLastError(error);
  return ok;
}

BOOL WINAPI RecordCancelIoEx(HANDLE file, LPOVERLAPPED ov) {
  const BOOL ok = gRealCancelIoEx(file, ov);
  const DWORD error = ok ? 0 : ::GetLastError();
  if (file == gWatchedPort.load()) gCancels.Add(0, static_cast<DWORD>(ok), error);
  ::SetLastError(error);
  return ok;
}

BOOL WINAPI RecordTerminateThread(HANDLE thread, DWORD code) {
  const bool ended = thread != nullptr && ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
  const BOOL ok = gRealTerminateThread(thread, code);
  const DWORD error = ok ? 0 : ::GetLastError();
  gTerminates.Add(ended ? 1 : 0, static_cast<DWORD>(ok), error);
  ::SetLastError(error);
  return ok;
}

// Points every import slot of this program that holds `original` at
// `replacement`. The module's objects are linked into the program, so their
// system calls go through these slots. Returns the number of slots changed.
int RedirectImport(ULONG_PTR original, ULONG_PTR replacement) {
  auto* base = reinterpret_cast<unsigned char*>(::GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return 0;
  int changed = 0;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       d->Name != 0; ++d) {
    for (auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
         slot->u1.Function != 0; ++slot) {
      if (slot->u1.Function != original) continue;
      DWORD protection = 0;
      if (!::VirtualProtect(&slot->u1.Function, sizeof(slot->u1.Function), PAGE_READWRITE,
                            &protection)) {
        continue;
      }
      slot->u1.Function = replacement;
      ::VirtualProtect(&slot->u1.Function, sizeof(slot->u1.Function), protection, &protection);
      ++changed;
    }
  }
  return changed;
}

template <typename Fn>
bool Redirect(Fn real, Fn recorder, Fn* keep) {
  *keep = real;
  return RedirectImport(reinterpret_cast<ULONG_PTR>(real), reinterpret_cast<ULONG_PTR>(recorder)) >
         0;
}

void InstallRecorders() {
  // Taken before any slot changes: each expression reads its import slot.
  const EscapeFn escape = &::EscapeCommFunction;
  const ReadFileFn readFile = &::ReadFile;
  const CancelIoExFn cancelIoEx = &::CancelIoEx;
  const TerminateThreadFn terminateThread = &::TerminateThread;
  const bool ok = Redirect(escape, &RecordEscape, &gRealEscape) &&
                  Redirect(readFile, &RecordReadFile, &gRealReadFile) &&
                  Redirect(cancelIoEx, &RecordCancelIoEx, &gRealCancelIoEx) &&
                  Redirect(terminateThread, &RecordTerminateThread, &gRealTerminateThread);
  Check(ok, "the system calls of the module can be recorded",
        "EscapeCommFunction, ReadFile, CancelIoEx and TerminateThread");
}

// ------------------------------------------------------------- the files ---

// This program's path without ".exe", and the names the module derives from it.
std::string gStem;

// The log's whole text; empty when there is no log.
std::string ReadLogText() {
  return checks::ReadWholeFile(gStem + ".log").value_or("");
}

// One line of the log: its stamp (-1 for a line without) and its text.
struct LogLine {
  long stamp;
  std::string text;
};

std::vector<LogLine> ReadLog() {
  const std::string text = ReadLogText();
  std::vector<LogLine> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    LogLine parsed{-1, line};
    const std::size_t colon = line.find(": ");
    if (colon == 9) {
      char* stop = nullptr;
      const long stamp = std::strtol(line.c_str(), &stop, 10);
      if (stop == line.c_str() + 9) parsed = LogLine{stamp, line.substr(11)};
    }
    lines.push_back(parsed);
  }
  return lines;
}

int CountLines(const std::vector<LogLine>& lines, const std::string& text, bool stamped) {
  int n = 0;
  for (const LogLine& line : lines) {
    if (line.text == text && (line.stamp >= 0) == stamped) ++n;
  }
  return n;
}

// Lines that are the text, or the text followed by " (" and what the system
// says about it.
int CountLinesExplained(const std::vector<LogLine>& lines, const std::string& text) {
  int n = 0;
  for (const LogLine& line : lines) {
    const std::string& t = line.text;
    if (t.rfind(text, 0) == 0 &&
        (t.size() == text.size() || (t.compare(text.size(), 2, " (") == 0 && t.back() == ')'))) {
      ++n;
    }
  }
  return n;
}

// The tick a log stamp stands for.
DWORD TickOfStamp(long stamp) {
  return gState.logTimeBase + static_cast<DWORD>(stamp);
}

// ------------------------------------------------------- the ring, as GetInputs ---

struct RingWatch {
  int wraps = 0;  // times nHead was seen to go round
  std::int32_t lastHead = 0;
};

// Takes what waits in the receive ring the way GetInputs does: the indices
// together, then the bytes, then the new nTail through StoreTail. Returns
// the count.
std::size_t TakeFromRing(std::uint8_t* out, std::size_t size, RingWatch* watch) {
  const RingSnapshot ring = SnapshotRing();
  const std::int32_t head = ring.head;
  if (watch != nullptr) {
    if (head < watch->lastHead) ++watch->wraps;
    watch->lastHead = head;
  }
  std::int32_t tail = ring.tail;
  std::size_t n = 0;
  while (tail != head && n < size) {
    out[n++] = gState.rxRing[tail];
    tail = tail + 1 == kRxRingSize ? 0 : tail + 1;
  }
  if (n != 0) StoreTail(tail, ring.epoch);
  return n;
}

// Collects `size` bytes from the ring; false when they do not come in time.
bool ReceiveExactly(std::uint8_t* out, std::size_t size, DWORD limit, RingWatch* watch = nullptr) {
  const DWORD start = ::GetTickCount();
  std::size_t got = 0;
  while (got < size) {
    const std::size_t n = TakeFromRing(out + got, size - got, watch);
    got += n;
    if (n == 0) {
      if (::GetTickCount() - start > limit) return false;
      ::Sleep(1);
    }
  }
  return true;
}

// ------------------------------------------------------- the exchange ---

std::uint32_t gNextSequence = 0;  // of the next data frame
std::uint32_t gSequenceBase = 0;  // the first data frame after the last purge
std::uint32_t gPatternTaken = 0;  // pattern bytes taken from the ring so far

// The state of the transmit side, from its queue positions.
struct TxState {
  long queued = 0;    // bytes waiting for the writer
  long inFlight = 0;  // bytes handed to the port whose write has not ended
};

TxState ReadTxState() {
  TxState s;
  const std::uint32_t freed = gState.txFreed;
  const std::uint32_t issued = gState.txIssued;
  const std::uint32_t queued = gState.txQueued;
  s.queued = static_cast<long>(queued - issued);
  s.inFlight = static_cast<long>(issued - freed);
  return s;
}

bool TxIdle(const TxState& s) {
  return s.queued == 0 && s.inFlight == 0;
}

// Hands one frame to WriteComm until it takes it (5) and wakes the writer; a
// full queue (0) is retried while the writer thread empties it. False if it
// never does.
bool Send(const std::uint8_t* frame, DWORD limit = kDrainWait) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    const std::int32_t r = WriteComm(frame, nullptr);
    KickWriter();
    if (r == 5) return true;
    if (r != 0 || ::GetTickCount() - start > limit) return false;
    ::Sleep(1);
  }
}

bool SendData() {
  std::uint8_t frame[wire::kFrameSize];
  wire::MakeFrame(frame, wire::kData, gNextSequence);
  if (!Send(frame)) return false;
  ++gNextSequence;
  return true;
}

// Through SendPacket, which fills the check byte, as the output pass does.
bool SendDataAsPacket() {
  std::uint8_t frame[wire::kFrameSize];
  wire::MakeFrame(frame, wire::kData, gNextSequence);
  frame[4] = 0;
  SendPacket(frame);
  KickWriter();
  ++gNextSequence;
  return true;
}

bool SendCommand(std::uint8_t command, std::uint32_t argument = 0) {
  std::uint8_t frame[wire::kFrameSize];
  wire::MakeFrame(frame, wire::kCommand, static_cast<std::uint32_t>(command) << 16 | argument);
  return Send(frame);
}

bool WaitTxIdle(DWORD limit) {
  const DWORD start = ::GetTickCount();
  while (!TxIdle(ReadTxState())) {
    if (::GetTickCount() - start > limit) return false;
    ::Sleep(5);
  }
  return true;
}

// A frame of the peer, check byte verified.
bool ReceiveFrame(std::uint8_t* frame) {
  return ReceiveExactly(frame, wire::kFrameSize, kFrameWait) && wire::CheckByte(frame) == frame[4];
}

struct PeerReport {
  bool ok = false;
  std::uint32_t taken = 0;
  std::uint32_t bad = 0;
  std::uint32_t outOfOrder = 0;
  std::uint32_t starts = 0;
  std::uint32_t purgeKept = 0;
  std::uint32_t purgeCut = 0;
  std::uint32_t purgeGaps = 0;
};

PeerReport AskReport() {
  PeerReport r;
  std::uint8_t counts[wire::kFrameSize] = {};
  std::uint8_t errors[wire::kFrameSize] = {};
  std::uint8_t purge[wire::kFrameSize] = {};
  if (!SendCommand(wire::kCmdReport) || !ReceiveFrame(counts) || !ReceiveFrame(errors) ||
      !ReceiveFrame(purge)) {
    return r;
  }
  r.ok = counts[0] == wire::kReportCounts && errors[0] == wire::kReportErrors &&
         purge[0] == wire::kReportPurge;
  r.taken = wire::FrameValue(counts);
  r.bad = errors[1];
  r.outOfOrder = errors[2];
  r.starts = errors[3];
  r.purgeKept = purge[1];
  r.purgeCut = purge[2];
  r.purgeGaps = purge[3];
  return r;
}

std::string Describe(const PeerReport& r) {
  return Format(
      "peer took %u data frames in order (%u sent), %u bad, %u out of order, %u start "
      "packets",
      r.taken, gNextSequence - gSequenceBase, r.bad, r.outOfOrder, r.starts);
}

// Every data frame sent since the start or the last purge arrived, intact
// and in order.
bool AllInOrder(const PeerReport& r) {
  return r.ok && r.taken == gNextSequence - gSequenceBase && r.bad == 0 && r.outOfOrder == 0;
}

// Asks the peer for `count` pattern bytes and checks them as they arrive in
// the ring.
void ReceivePattern(std::uint32_t count, const char* name) {
  const std::int32_t headBefore = gState.nHead;
  const std::uint32_t first = gPatternTaken;
  std::vector<std::uint8_t> got(count);
  RingWatch watch{0, headBefore};
  const bool asked = SendCommand(wire::kCmdSend, count);
  const bool arrived = asked && ReceiveExactly(got.data(), got.size(), kFrameWait, &watch);
  std::uint32_t mismatch = count;
  for (std::uint32_t i = 0; i < count && arrived; ++i) {
    if (got[i] != wire::PatternByte(first + i)) {
      mismatch = i;
      break;
    }
  }
  if (arrived) gPatternTaken += count;
  const std::int32_t headAfter = gState.nHead;
  const std::int32_t expectedHead = static_cast<std::int32_t>(
      (static_cast<std::uint32_t>(headBefore) + count) % static_cast<std::uint32_t>(kRxRingSize));
  Check(arrived && mismatch == count && headAfter == expectedHead, name,
        Format("%s; %u bytes, first wrong at %d; nHead %d -> %d (expected %d), wrapped %d times",
               arrived ? "all arrived" : "not all arrived in time", count,
               mismatch == count ? -1 : static_cast<int>(mismatch), headBefore, headAfter,
               expectedHead, watch.wraps));
}

// --------------------------------------------------------------- workers ---

void StartWorkers() {
  gState.readerThread = plat::CreateThread(ReaderMain, nullptr);
  gState.writerThread = plat::CreateThread(WriterMain, nullptr);
}

bool WaitWorkersRunning() {
  for (int i = 0; i < 200; ++i) {
    if (gState.readerRunning != 0 && gState.writerRunning != 0) return true;
    ::Sleep(10);
  }
  return false;
}

// ----------------------------------------------------------------- steps ---

void TestConfiguration() {
  const std::string ini = gStem + ".ini";
  ::DeleteFileA(ini.c_str());
  ::DeleteFileA((gStem + ".log").c_str());
  const struct {
    const char* key;
    std::string value;
  } settings[] = {
      {"Port", Format("COM%d", kPort)},
      {"Speed", Format("%d", kBaud)},
      {"Debug", Format("%u", static_cast<unsigned>(kDebug))},
      {"AutoRestartTime", Format("%d", kAutoRestart)},
      {"ReadSleepTime", Format("%d", kReadSleep)},
      {"WriteSleepTime", Format("%d", kWriteSleep)},
  };
  for (const auto& s : settings) {
    ::WritePrivateProfileStringA("Connection", s.key, s.value.c_str(), ini.c_str());
  }
  ProcessAttach(nullptr, plat::ReasonProcessAttach);
  LoadConfig();
  Check(gState.comPort == kPort && gState.baudRate == kBaud && gState.debugFlags == kDebug &&
            gState.autoRestartTime == kAutoRestart && gState.readSleepTime == kReadSleep &&
            gState.writeSleepTime == kWriteSleep,
        "LoadConfig reads the INI file beside the program",
        Format("COM%d, %d baud, debug 0x%x, restart %d ms, read sleep %d, write sleep %d",
               gState.comPort, gState.baudRate, static_cast<unsigned>(gState.debugFlags),
               gState.autoRestartTime, gState.readSleepTime, gState.writeSleepTime));
  const std::vector<LogLine> log = ReadLog();
  Check(gState.logFile != nullptr && !log.empty() && log[0].text == kLogBanner && log[0].stamp >= 0,
        "the log file beside the program is open and starts with the banner",
        log.empty() ? "no log" : log[0].text);
}

void TestMissingPort() {
  gState.comPort = kMissingPort;
  const std::int32_t opened = OpenComm();
  const std::uint32_t error = gState.openError;
  ReportOpen();
  const std::vector<LogLine> log = ReadLog();
  const std::string report = Format("Cannot open COM%d: error 2", kMissingPort);
  Check(opened == 0 && error == 2 && gState.portHandle == plat::InvalidHandle() &&
            gState.commsHalted == -1,
        "OpenComm on a port that does not exist fails with error 2 and leaves the link parked",
        Format("result %d, error %u, commsHalted %d", opened, static_cast<unsigned>(error),
               gState.commsHalted.load()));
  Check(
      CountLinesExplained(log, report) == 1 &&
          CountLines(log, Format("CreateFile \"\\\\.\\COM%d\": error=2", kMissingPort), true) == 1,
      "the log reports the failed open", report);
  gState.comPort = kPort;
}

void TestOpen() {
  StartWorkers();
  const std::int32_t opened = OpenComm();
  gWatchedPort = static_cast<HANDLE>(gState.portHandle);
  Check(opened == 1 && gState.openError == 0 && gState.portHandle != plat::InvalidHandle() &&
            gState.rdRecords[gState.rdRecord].event != nullptr,
        "OpenComm opens COM5",
        Format("result %d, error %u", opened, static_cast<unsigned>(gState.openError)));
  if (opened != 1) return;

  DCB dcb{};
  dcb.DCBlength = sizeof(dcb);
  COMMTIMEOUTS timeouts{};
  const bool got = ::GetCommState(gState.portHandle, &dcb) != 0 &&
                   ::GetCommTimeouts(gState.portHandle, &timeouts) != 0;
  Check(got && dcb.BaudRate == static_cast<DWORD>(kBaud) && dcb.ByteSize == 8 &&
            dcb.Parity == NOPARITY && dcb.StopBits == ONESTOPBIT && dcb.fBinary &&
            dcb.fDtrControl == DTR_CONTROL_ENABLE && dcb.fRtsControl == RTS_CONTROL_ENABLE &&
            !dcb.fOutxCtsFlow && !dcb.fOutxDsrFlow && !dcb.fOutX && !dcb.fInX && !dcb.fParity,
        "the port has the module's line settings",
        Format("%lu baud, %u data bits, parity %u, stop %u, DTR %u, RTS %u, CTS/DSR flow %u/%u, "
               "XON/XOFF %u/%u",
               dcb.BaudRate, dcb.ByteSize, dcb.Parity, dcb.StopBits, dcb.fDtrControl,
               dcb.fRtsControl, dcb.fOutxCtsFlow, dcb.fOutxDsrFlow, dcb.fOutX, dcb.fInX));
  Check(got && timeouts.ReadIntervalTimeout == MAXDWORD &&
            timeouts.ReadTotalTimeoutMultiplier == 0 && timeouts.ReadTotalTimeoutConstant == 0 &&
            timeouts.WriteTotalTimeoutMultiplier == 10 &&
            timeouts.WriteTotalTimeoutConstant == 1000,
        "the port has the module's timeouts");
  Check(gState.txChunkSize == 512, "the chunk size follows the transmit queue",
        Format("%u", static_cast<unsigned>(gState.txChunkSize)));

  ReportOpen();
  const bool running = WaitWorkersRunning();
  const std::vector<LogLine> log = ReadLog();
  Check(gState.commsHalted == 0 && running, "after ReportOpen the link runs with both threads",
        Format("commsHalted %d, reader %d, writer %d", gState.commsHalted.load(),
               gState.readerRunning.load(), gState.writerRunning.load()));
  Check(CountLines(log, Format("COM%d open okay", kPort), true) == 1 &&
            CountLines(log, Format("SetCom \"COM%d: %d,n,8,1\" ok", kPort, kBaud / 100), true) == 1,
        "the log reports the open and the line settings");
}

// True while the system still works on the writer's write (the test of
// HasOverlappedIoCompleted, on the module's own record).
bool WriteInFlight() {
  const volatile ULONG_PTR* status = &gState.wrRecords[gState.wrRecord].ov.internal;
  return *status == static_cast<ULONG_PTR>(STATUS_PENDING);
}

// Stops the peer and hands WriteComm data frames until the line is backed
// up: a write of the writer stays pending, and the queue behind it holds
// what WriteComm took since. Returns whether that came.
struct BackUp {
  bool full = false;
  std::uint32_t taken = 0;  // frames WriteComm took meanwhile
};

BackUp BackUpTheLine() {
  BackUp b;
  SendCommand(wire::kCmdStall);
  const DWORD start = ::GetTickCount();
  while (!b.full && ::GetTickCount() - start < 60000) {
    std::uint8_t frame[wire::kFrameSize];
    wire::MakeFrame(frame, wire::kData, gNextSequence);
    if (WriteComm(frame, nullptr) == 5) {
      ++gNextSequence;
      ++b.taken;
    }
    KickWriter();
    ::Sleep(2);
    // Pending, and still pending a while later: the pipe between the
    // terminals takes no more.
    if (WriteInFlight() && ReadTxState().queued > 100) {
      ::Sleep(250);
      b.full = WriteInFlight();
    }
  }
  return b;
}

// Lets the peer read again.
void ResumeThePeer() {
  const std::string resume = gStem + ".resume";
  HANDLE marker = ::CreateFileA(resume.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker != INVALID_HANDLE_VALUE) ::CloseHandle(marker);
}

void TestTransmit() {
  // An idle line: packets one at a time, then bursts of 20.
  bool sent = true;
  for (int i = 0; i < 100; ++i) {
    sent = sent && (i % 2 == 0 ? SendData() : SendDataAsPacket());
    ::Sleep(2);
  }
  for (int burst = 0; burst < 5; ++burst) {
    for (int i = 0; i < 20; ++i) sent = sent && SendData();
    ::Sleep(30);
  }
  const TxState afterIdle = ReadTxState();
  Check(sent, "200 packets on an idle line are taken by WriteComm",
        Format("queued %ld, in flight %ld bytes", afterIdle.queued, afterIdle.inFlight));

  // A backed-up line: one write pends, and WriteComm queues behind it until
  // the queue is full; then it drops (0), never more than one write out.
  const BackUp backUp = BackUpTheLine();
  Check(backUp.full, "a write goes pending once the line is backed up",
        Format("after %u packets", backUp.taken));
  std::uint32_t burst = 0;
  long largestQueue = 0;
  while (backUp.full && burst < 1000) {
    std::uint8_t frame[wire::kFrameSize];
    wire::MakeFrame(frame, wire::kData, gNextSequence);
    if (WriteComm(frame, nullptr) != 5) break;
    KickWriter();
    ++gNextSequence;
    ++burst;
    largestQueue = std::max(largestQueue, ReadTxState().queued + ReadTxState().inFlight);
  }
  Check(backUp.full && largestQueue > kTxBufferSize - 50 && burst < 1000,
        "while the write pends, WriteComm queues behind it until the queue is full",
        Format("%u more packets taken, up to %ld bytes waiting", burst, largestQueue));

  // The peer reads again; the writer thread empties the queue.
  ResumeThePeer();
  const bool drained = WaitTxIdle(kDrainWait);
  Check(drained, "once the peer reads again, the writer thread empties the queue",
        Format("%u packets in all", gNextSequence));

  const PeerReport report = AskReport();
  Check(AllInOrder(report), "every packet reached the peer intact and in order", Describe(report));
}

void TestReceive() {
  ReceivePattern(5000, "5000 bytes from the peer arrive in the receive ring unchanged");
  Check(gState.noRxSinceOpen == 0, "received bytes clear noRxSinceOpen");
}

// Longest time between two successive calls of the list, and the time
// from `from` to the first.
DWORD LongestGap(const std::vector<Call>& calls, DWORD from, DWORD to) {
  DWORD longest = 0;
  DWORD last = from;
  for (const Call& c : calls) {
    if (static_cast<LONG>(c.tick - to) > 0) break;
    longest = std::max(longest, c.tick - last);
    last = c.tick;
  }
  return std::max(longest, to - last);
}

void TestSilence() {
  // The last received bytes are in the ring (nHead was read after them), so
  // the reader's lastRxTick of them is visible here.
  const DWORD lastRx = gState.lastRxTick;
  const DWORD restartDue = lastRx + static_cast<DWORD>(kAutoRestart);
  DWORD requestSeen = 0;
  while (static_cast<LONG>(::GetTickCount() - (restartDue + kLate)) < 0) {
    if (gState.restartRequested != 0) {
      requestSeen = ::GetTickCount();
      break;
    }
    ::Sleep(2);
  }
  // The reader goes on after the request; the watchdog is unarmed now.
  ::Sleep(600);
  const DWORD end = ::GetTickCount();

  Check(requestSeen != 0 && static_cast<LONG>(requestSeen - restartDue) >= 0,
        "after AutoRestartTime of silence the watchdog asks for a restart",
        requestSeen == 0
            ? std::string("no request")
            : Format("request seen %lu ms after the last reception", requestSeen - lastRx));
  Check(gState.lastRxTick == 0, "the restart request unarms the watchdog");

  const std::vector<Call> reads = gPortReads.Since(lastRx);
  const std::vector<Call> cancels = gCancels.Since(lastRx);
  unsigned pendingReads = 0;
  for (const Call& c : reads) pendingReads += c.what;
  const DWORD gap = LongestGap(reads, lastRx, end);
  unsigned readsAfter = 0;
  for (const Call& c : reads) {
    if (requestSeen != 0 && static_cast<LONG>(c.tick - requestSeen) > 0) ++readsAfter;
  }
  Info(Format("silent line: %u reads in %lu ms, %u of them pending, %u cancelled", Count(reads),
              end - lastRx, pendingReads, Count(cancels)));
  Check(!reads.empty() && gap < kPassGap && readsAfter >= 5,
        "the reader keeps returning on a silent line, also after the restart request",
        Format("longest time without a read %lu ms; %u reads after the request", gap, readsAfter));

  // The pulses: CLRDTR, CLRRTS, SETDTR, SETRTS, from 1500 ms of silence on,
  // until the restart request.
  const std::vector<Call> escapes = gEscapes.Since(lastRx);
  const DWORD pulseDue = lastRx + kPulseAfter;
  unsigned early = 0;
  unsigned late = 0;
  unsigned misordered = 0;
  static const DWORD kOrder[] = {CLRDTR, CLRRTS, SETDTR, SETRTS};
  for (std::size_t i = 0; i < escapes.size(); ++i) {
    if (static_cast<LONG>(escapes[i].tick - pulseDue) < 0) ++early;
    if (requestSeen != 0 && static_cast<LONG>(escapes[i].tick - requestSeen) > 0) ++late;
    if (escapes[i].what != kOrder[i % 4]) ++misordered;
  }
  // Every pass that began after 1.5 s of silence, and before the restart was
  // due, pulses before the next read. A pass takes its time before its read,
  // so a read that returned within kReadSlack after the pulse was due may
  // still belong to a pass that began too early to pulse.
  unsigned missed = 0;
  for (std::size_t i = 0; i + 1 < reads.size(); ++i) {
    const DWORD from = reads[i].tick;
    const DWORD to = reads[i + 1].tick;
    if (static_cast<LONG>(from - (pulseDue + kReadSlack)) < 0 ||
        static_cast<LONG>(from - restartDue) >= 0) {
      continue;
    }
    const bool pulsed = std::any_of(escapes.begin(), escapes.end(), [&](const Call& c) {
      return c.what == CLRDTR && static_cast<LONG>(c.tick - from) >= 0 &&
             static_cast<LONG>(c.tick - to) <= 0;
    });
    if (!pulsed) ++missed;
  }
  const DWORD firstPulse = escapes.empty() ? 0 : escapes[0].tick - lastRx;
  Check(Count(escapes) >= 8 && Count(escapes) % 4 == 0 && misordered == 0 && early == 0 &&
            missed == 0 && late == 0,
        "after 1.5 s of silence the watchdog pulses DTR and RTS on every empty pass until the "
        "restart request",
        Format("%u pulses, the first %lu ms after the last reception; %u calls early, %u passes "
               "without a pulse, %u calls after the request, %u out of order",
               Count(escapes) / 4, firstPulse, early, missed, late, misordered));
  if (!escapes.empty()) {
    Info(Format("EscapeCommFunction on a pseudo-terminal: result %lu, error %lu", escapes[0].result,
                escapes[0].error));
  }

  // The log through the silence: the reader's empty reads (pending under
  // Wine, so each one is a line under Debug 2) are the same line again and
  // again; it is written once a second at most, the repeats counted.
  const std::vector<LogLine> log = ReadLog();
  std::vector<Call> logged;
  for (const LogLine& line : log) {
    if (line.stamp < 0 || line.text.rfind("ReadFile: ", 0) != 0) continue;
    const DWORD tick = TickOfStamp(line.stamp);
    if (static_cast<LONG>(tick - lastRx) >= 0 && static_cast<LONG>(tick - end) <= 0) {
      logged.push_back(Call{tick, 0, 0, 0});
    }
  }
  const DWORD span = end - lastRx;
  Check(!logged.empty() && Count(logged) <= span / 1000 + 2 && Count(reads) > 2 * Count(logged),
        "the log writes the reader's repeated read line once a second at most through the silence",
        Format("%u read lines for %u reads in %lu ms", Count(logged), Count(reads), span));
}

// A transmit purge while writes are in flight, as the silence warning does
// it: the purge may lose what was queued, but no write from before it shares
// bytes or a record with a later one, and every packet after it arrives once
// and in order.
void TestPurge() {
  const std::uint32_t boundaryUnits = (gNextSequence + 300000) >> 8;
  SendCommand(wire::kCmdPurgeNext, boundaryUnits);
  const BackUp backUp = BackUpTheLine();
  const TxState before = ReadTxState();

  PurgeTx();
  // The purge waits for nothing: the writer serves it, dropping the queue
  // and aborting the write in flight; that write's room is freed only once
  // it has ended, so its bytes are never reused while the system reads them.
  const DWORD asked = ::GetTickCount();
  bool served = false;
  while (!served && ::GetTickCount() - asked < kDrainWait) {
    served = gState.txPurgeDue == 0 && ReadTxState().queued == 0;
    if (!served) ::Sleep(1);
  }
  const bool guarded = !WriteInFlight() || ReadTxState().inFlight != 0;
  Check(backUp.full && before.inFlight > 0 && before.queued > 0 && served && guarded,
        "PurgeTx drops the queue and keeps the room of a write still in flight",
        Format("before: %ld bytes in flight, %ld queued; served: %s", before.inFlight,
               before.queued, served ? "yes" : "no"));

  // Packets after the purge: ten while the peer still does not read, forty
  // once it does.
  gNextSequence = boundaryUnits << 8;
  gSequenceBase = gNextSequence;
  bool sent = true;
  for (int i = 0; i < 10; ++i) sent = sent && SendData();
  ResumeThePeer();
  for (int i = 0; i < 40; ++i) sent = sent && SendData();
  const bool drained = WaitTxIdle(kDrainWait);
  const PeerReport report = AskReport();
  Check(sent && drained && AllInOrder(report),
        "after the purge every packet reaches the peer once and in order, and nothing from "
        "before the purge follows them",
        Describe(report) + Format("; of the frames before the purge %u still arrived, %u were "
                                  "cut, %u gaps",
                                  report.purgeKept, report.purgeCut, report.purgeGaps));
}

// The restart runs on the link thread: the service pass that serves the
// request only posts it, the link thread closes, pauses and reopens, and the
// next service pass sends the start packet.
void TestRestart() {
  gState.linkEvent = plat::CreateEventA();
  gState.linkRunning = 1;
  gState.linkThread = plat::CreateThread(LinkMain, nullptr);
  gState.panelStartedOnLink = 1;  // as after a first start: a restart sends the start packet only
  const DWORD start = ::GetTickCount();
  gState.startPacketDone = 0;
  ServicePass();
  const bool posted = gState.restartRequested == 0 && CurrentLinkPhase() == LinkPhase::Busy &&
                      gState.portHandle != plat::InvalidHandle();
  Check(posted, "the service pass leaves the restart to the link thread");
  while (CurrentLinkPhase() != LinkPhase::Done && ::GetTickCount() - start < 8000) ::Sleep(10);
  ServicePass();
  const DWORD took = ::GetTickCount() - start;
  gWatchedPort = static_cast<HANDLE>(gState.portHandle);
  const std::vector<Call> terminations = gTerminates.Since(start);
  const bool running = WaitWorkersRunning();
  Check(gState.restartRequested == 0 && gState.portHandle != plat::InvalidHandle() &&
            gState.commsHalted == 0 && running && Count(terminations) == 0 && took < 5000,
        "the service pass restarts the serial side: old threads ended by themselves, port "
        "reopened, new threads run",
        Format("%lu ms; %u threads terminated", took, Count(terminations)));
  // The writer thread writes it at its first pass.
  for (int i = 0; i < 200 && gState.startPacketDone == 0; ++i) ::Sleep(10);
  Check(gState.startPacketDone == 1 && gState.rxResetSeen == 1,
        "the start packet of the restart is written and its completion flag set");
  const std::vector<LogLine> log = ReadLog();
  Check(
      CountLines(log, "Performing Comms Restart ...", true) == 1 &&
          CountLines(log, "Restarting serial operations due to lack of reception ...", true) == 1 &&
          CountLines(log, Format("SetCom \"COM%d: %d,n,8,1\" ok", kPort, kBaud / 100), true) == 2,
      "the log records the restart");

  const PeerReport report = AskReport();
  Check(AllInOrder(report) && report.starts == 1,
        "after the restart the peer has the start packet and nothing else new", Describe(report));
  ReceivePattern(300, "after the restart, bytes from the peer arrive in the ring unchanged");
}

void TestClose() {
  // The peer answers the last command, then holds the line until the script
  // lets it go.
  std::uint8_t ack[wire::kFrameSize] = {};
  const bool quit = SendCommand(wire::kCmdQuit) && ReceiveFrame(ack) && ack[0] == wire::kAck &&
                    ack[1] == wire::kCmdQuit;
  Check(quit, "the peer acknowledges the end of the exchange");
  const bool idle = WaitTxIdle(kDrainWait);

  // The stop's close: the link thread closes the serial side and ends; the
  // workers end by themselves, waited for on their handles.
  const DWORD start = ::GetTickCount();
  gState.stopping = true;
  gState.stopDeadline = start + 4300;
  const bool allEnded = CloseLink(start + 4300);
  const DWORD took = ::GetTickCount() - start;
  const std::vector<Call> terminations = gTerminates.Since(start);
  Check(idle && allEnded && took < 1500 && Count(terminations) == 0 &&
            gState.linkThread == nullptr && gState.linkRunning == 0 && gState.readerRunning == 0 &&
            gState.writerRunning == 0,
        "the link thread closes the serial side and ends, and both workers end without being "
        "terminated",
        Format("the close took %lu ms; %u threads terminated", took, Count(terminations)));
  Check(gState.portHandle == plat::InvalidHandle() && gState.commsHalted == 1 &&
            gState.readerThread == nullptr && gState.writerThread == nullptr &&
            gState.rdRecords[0].event == nullptr && gState.txEvent == nullptr,
        "the close closes the port, the thread handles and the events");
  HANDLE again = ::CreateFileA(Format("\\\\.\\COM%d", kPort).c_str(), GENERIC_READ | GENERIC_WRITE,
                               0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  Check(again != INVALID_HANDLE_VALUE, "the port can be opened again after CloseComm",
        Format("error %lu", again == INVALID_HANDLE_VALUE ? ::GetLastError() : 0));
  if (again != INVALID_HANDLE_VALUE) ::CloseHandle(again);
}

// The reader, the writer and this thread all write the log; each line must
// have come out whole: "% 9d: text" or, for the open report without debug
// flags, "  text".
void TestLogLines() {
  const std::string text = ReadLogText();
  const std::vector<LogLine> log = ReadLog();
  int broken = 0;
  std::string first;
  for (const LogLine& line : log) {
    if (line.stamp >= 0 || line.text.rfind("  ", 0) == 0) continue;
    if (broken++ == 0) first = line.text.substr(0, 60);
  }
  const bool ends = text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0;
  Check(log.size() > 100 && broken == 0 && ends && log.back().text == kLogFooter,
        "every line of the log is whole, and the log ends with the footer",
        Format("%u lines, %d broken%s%s", static_cast<unsigned>(log.size()), broken,
               broken != 0 ? ", the first: " : "", first.c_str()));
}

}  // namespace

int main() {
  checks::BeginChecks(240000);

  char path[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof(path));
  gStem.assign(path, n);
  const std::size_t dot = gStem.rfind('.');
  if (dot != std::string::npos) gStem.resize(dot);

  InstallRecorders();
  TestConfiguration();
  TestMissingPort();
  TestOpen();
  if (gState.portHandle != plat::InvalidHandle()) {
    TestTransmit();
    TestReceive();
    TestSilence();
    TestPurge();
    TestRestart();
    TestClose();
  }
  CloseLog();
  TestLogLines();
  return checks::EndChecks();
}
