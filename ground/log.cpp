#include "ground/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void OpenLog() {
  std::memcpy(gState.modulePath + gState.stemLength, ".log", 5);
  plat::Handle file = plat::CreateFileA(gState.modulePath, plat::GenericWrite, plat::FileShareRead,
                                        plat::CreateAlways, plat::FileAttributeNormal);
  // Without a log file the module runs on; lines then go nowhere.
  gState.logFile = file == plat::InvalidHandle() ? nullptr : file;
  TraceLine(kLogBanner, 1);
}

std::int32_t CloseLog() {
  if (gState.logFile == nullptr) return 0;
  TraceLine(kLogFooter, 1);
  std::int32_t result = plat::CloseHandle(gState.logFile);
  gState.logFile = nullptr;
  return result;
}

void TraceLine(const char* message, int force) {
  char line[kTraceLineSize];
  const bool stamped = gState.debugFlags != 0 || force != 0;
  int n;
  if (stamped) {
    const auto stamp = static_cast<std::int32_t>(plat::GetTickCount() - gState.logTimeBase);
    n = std::snprintf(line, sizeof line, "% 9d: %s\r\n", stamp, message);
  } else {
    n = std::snprintf(line, sizeof line, "  %s\r\n", message);
  }
  if (n < 0) return;
  if (n >= static_cast<int>(sizeof line)) {
    // A cut line still ends as a line.
    n = static_cast<int>(sizeof line) - 1;
    line[n - 2] = '\r';
    line[n - 1] = '\n';
  }
  if (stamped && DebugAny(kDebugOutput)) plat::OutputDebugStringA(line);
  if (gState.logFile != nullptr) {
    std::uint32_t written = 0;
    plat::WriteFile(gState.logFile, line, static_cast<std::uint32_t>(n), &written, nullptr);
  }
}

void Tracef(const char* format, ...) {
  char message[kTraceLineSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  TraceLine(message, 1);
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
    Tracef("  RX Head=%d, Tail=%d, DataReady=%d", head, tail, RingFill(head, tail));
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
      TraceLine(line, 1);
      // Continuation lines are indented to the width of the header.
      std::memset(line, ' ', static_cast<std::size_t>(header));
      line[header] = '\0';
      pos = header;
      onLine = 0;
    }
  }
}
