// The log file beside the module and the trace convention.
#pragma once

#include <cstdint>

#include "ground/module_state.h"
#include "hx52k_version.h"

#if defined(__GNUC__) || defined(__clang__)
#define HX_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define HX_PRINTF_FORMAT(fmt, args)
#endif

// debugFlags bits.
constexpr std::uint32_t kDebugHex = 0x01;      // hex dumps, WriteFile results
constexpr std::uint32_t kDebugSerial = 0x02;   // serial detail lines
constexpr std::uint32_t kDebugRead = 0x04;     // received packets
constexpr std::uint32_t kDebugWrite = 0x08;    // sent packets
constexpr std::uint32_t kDebugState = 0x40;    // host state writes
constexpr std::uint32_t kDebugOutput = 0x200;  // copy lines to the debugger output

// True when debugFlags has any bit of mask. Callers test this before they
// build a line, so nothing is formatted while tracing is off.
inline bool DebugAny(std::uint32_t mask) {
  return (gState.debugFlags & mask) != 0;
}

// Creates the log file: the module path with ".log", always new.
void OpenLog();
// Writes the footer and closes the log; the result of the close, 0 without a log.
std::int32_t CloseLog();
// Writes one line: "% 9d: %s\r\n" when debugFlags is non-zero or force is set,
// otherwise "  %s\r\n".
void TraceLine(const char* message, int force);
// Formats a message and writes it as a forced (timestamped) line.
void Tracef(const char* format, ...) HX_PRINTF_FORMAT(1, 2);
// A forced line that records traffic (a packet, a dump, a host write): never
// counted as a repeat of the line before it.
void TraceRecord(const char* message);
void TraceRecordf(const char* format, ...) HX_PRINTF_FORMAT(1, 2);
// The system's text for an error code, its line end cut; "" when the system
// has none. Called at once after the call that failed: a backend may know the
// precise cause only until the thread's next error.
const char* SystemMessage(std::uint32_t error, char* buffer, std::uint32_t size);
// Hex dump of a block: direction 1 = transmitted, 0 = received.
void TraceHex(int direction, const std::uint8_t* data, std::int32_t length);

// First and last line of every log.
constexpr const char* kLogBanner = "HX52K64 panel driver: log started, version " HX52K_VERSION;
constexpr const char* kLogFooter = "HX52K64 panel driver: log closed";
// The log stops growing at this size (bytes), with a line that says so.
constexpr std::uint64_t kLogLimit = 100000000;
