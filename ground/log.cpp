#include "ground/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ground/clock.h"

namespace {

constexpr std::uint32_t kRepeatWindow = 1000;  // ms: a message again this soon is a repeat
constexpr std::uint32_t kRepeatFlush = 60000;  // ms: a long run of repeats is counted each minute
// Room kept at the end of the limit for the limit's own line and the footer.
constexpr std::uint64_t kLogTailRoom = 4 * kTraceLineSize;

// Holds the log while a line is written. Writing a line never waits on
// anything, so a thread that finds the log busy spins for a moment only.
class LogLock {
 public:
  LogLock() {
    while (gState.logBusy.exchange(true, std::memory_order_acquire)) {
    }
  }
  ~LogLock() { gState.logBusy.store(false, std::memory_order_release); }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
};

// Milliseconds since the load, in 64 bits: never negative, and going on
// past the 49.7-day wrap of the tick. Log held.
std::uint64_t Stamp() {
  const std::uint32_t low = plat::GetTickCount() - gState.logTimeBase;
  if (low < gState.logStampLow) ++gState.logStampHigh;
  gState.logStampLow = low;
  return (std::uint64_t{gState.logStampHigh} << 32) | low;
}

// Formats one line: "%9llu: %s\r\n" stamped, otherwise "  %s\r\n". A cut
// line still ends as a line. Log held when stamped.
int Format(char* line, std::size_t size, const char* message, bool stamped) {
  int n = stamped ? std::snprintf(line, size, "%9llu: %s\r\n",
                                  static_cast<unsigned long long>(Stamp()), message)
                  : std::snprintf(line, size, "  %s\r\n", message);
  if (n < 0) return 0;
  if (n >= static_cast<int>(size)) {
    n = static_cast<int>(size) - 1;
    line[n - 2] = '\r';
    line[n - 1] = '\n';
  }
  return n;
}

// Writes a finished line to the file, within the size limit: the line that
// would pass it is replaced by one that says the limit is reached, and
// nothing follows but the footer (closing). Log held.
void WriteToLog(const char* line, int n, bool closing) {
  if (gState.logFile == nullptr || n <= 0) return;
  if (gState.logFull && !closing) return;
  char full[kTraceLineSize];
  if (!closing && gState.logBytes + static_cast<std::uint64_t>(n) + kLogTailRoom > kLogLimit) {
    gState.logFull = true;
    char message[128];
    std::snprintf(message, sizeof message,
                  "Log size limit of %llu MB reached: no more lines are written until the stop",
                  static_cast<unsigned long long>(kLogLimit / 1000000u));
    n = Format(full, sizeof full, message, true);
    line = full;
  }
  std::uint32_t written = 0;
  plat::WriteFile(gState.logFile, line, static_cast<std::uint32_t>(n), &written, nullptr);
  gState.logBytes += static_cast<std::uint64_t>(n);
}

// Writes the count of the messages collapsed since the last one written.
// Log held.
void FlushRepeats() {
  if (gState.logRepeats == 0) return;
  char message[64];
  std::snprintf(message, sizeof message, "(the line above came %u more times)",
                static_cast<unsigned>(gState.logRepeats));
  gState.logRepeats = 0;
  char line[kTraceLineSize];
  WriteToLog(line, Format(line, sizeof line, message, true), false);
}

// One line of the log. A message the same as the last one, coming within
// kRepeatWindow of it, is counted, not written, so that a fault that repeats
// fast does not fill the log; the count follows when another line comes, at
// the close, and every minute while the repeats go on. Record lines
// (packets, dumps, host writes) are traffic, each a fact of its own: they
// are always written, and end a run of repeats.
void LogLine(const char* message, bool stamped, bool record) {
  char line[kTraceLineSize];
  const LogLock lock;
  const std::uint32_t now = plat::GetTickCount();
  if (!record && gState.logLast[0] != '\0' && stamped == gState.logLastStamped &&
      now - gState.logLastTick < kRepeatWindow && std::strcmp(message, gState.logLast) == 0) {
    gState.logLastTick = now;
    if (gState.logRepeats == 0) gState.logRepeatSince = now;
    ++gState.logRepeats;
    if (now - gState.logRepeatSince >= kRepeatFlush) FlushRepeats();
    // The debugger copy goes on: whoever watches it sees every line.
    if (stamped && DebugAny(kDebugOutput)) {
      Format(line, sizeof line, message, true);
      plat::OutputDebugStringA(line);
    }
    return;
  }
  FlushRepeats();
  const int n = Format(line, sizeof line, message, stamped);
  if (stamped && DebugAny(kDebugOutput)) plat::OutputDebugStringA(line);
  WriteToLog(line, n, false);
  if (record) {
    gState.logLast[0] = '\0';
  } else {
    std::snprintf(gState.logLast, sizeof gState.logLast, "%s", message);
    gState.logLastStamped = stamped;
    gState.logLastTick = now;
  }
}

}  // namespace

void OpenLog() {
  std::memcpy(gState.modulePath + gState.stemLength, ".log", 5);
  plat::Handle file = plat::CreateFileA(gState.modulePath, plat::GenericWrite, plat::FileShareRead,
                                        plat::CreateAlways, plat::FileAttributeNormal);
  // Without a log file the module runs on; lines then go nowhere.
  {
    const LogLock lock;
    gState.logFile = file == plat::InvalidHandle() ? nullptr : file;
    gState.logBytes = 0;
    gState.logFull = false;
    gState.logLast[0] = '\0';
    gState.logRepeats = 0;
  }
  TraceLine(kLogBanner, 1);
}

std::int32_t CloseLog() {
  plat::Handle file;
  {
    const LogLock lock;
    if (gState.logFile == nullptr) return 0;
    FlushRepeats();
    char line[kTraceLineSize];
    const int n = Format(line, sizeof line, kLogFooter, true);
    if (DebugAny(kDebugOutput)) plat::OutputDebugStringA(line);
    WriteToLog(line, n, true);
    // A thread left running after the stop finds no log from here on.
    file = gState.logFile;
    gState.logFile = nullptr;
  }
  return plat::CloseHandle(file);
}

void TraceLine(const char* message, int force) {
  LogLine(message, gState.debugFlags != 0 || force != 0, false);
}

void TraceRecord(const char* message) {
  LogLine(message, true, true);
}

void Tracef(const char* format, ...) {
  char message[kTraceLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  TraceLine(message, 1);
}

void TraceRecordf(const char* format, ...) {
  char message[kTraceLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  TraceRecord(message);
}

const char* SystemMessage(std::uint32_t error, char* buffer, std::uint32_t size) {
  if (size == 0) return "";
  std::uint32_t n = plat::FormatMessageA(error, buffer, size);
  if (n >= size) n = size - 1;
  while (n > 0 && (buffer[n - 1] == '\r' || buffer[n - 1] == '\n' || buffer[n - 1] == ' ')) --n;
  buffer[n] = '\0';
  return buffer;
}

void TraceHex(int direction, const std::uint8_t* data, std::int32_t length) {
  if (direction == 0) {
    // Received data is dumped only once the start packet has completed.
    if (gState.rxResetSeen == 0) return;
    const std::int32_t head = gState.nHead;
    const std::int32_t tail = gState.nTail;
    TraceRecordf("  RX Head=%d, Tail=%d, DataReady=%d", head, tail, RingFill(head, tail));
  }
  if (length <= 0) return;
  char line[96];
  const int header =
      std::snprintf(line, sizeof line, "%s[%d] =", direction != 0 ? "TX" : "RX", length);
  int pos = header;
  int onLine = 0;
  for (std::int32_t i = 0; i < length; ++i) {
    pos += std::snprintf(line + pos, sizeof line - static_cast<std::size_t>(pos), " %02X", data[i]);
    ++onLine;
    if (onLine == 16 || i == length - 1) {
      TraceRecord(line);
      // Continuation lines are indented to the width of the header.
      std::memset(line, ' ', static_cast<std::size_t>(header));
      line[header] = '\0';
      pos = header;
      onLine = 0;
    }
  }
}
