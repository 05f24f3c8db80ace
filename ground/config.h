// The INI file beside the module: read once at start-up, partly written back at stop.
#pragma once

#include <cstddef>
#include <cstdint>

// The line speed of a missing Speed key, and the one a port falls back to
// when it does not take the configured speed.
constexpr std::int32_t kDefaultSpeed = 38400;

// Derives the module path, opens the log and reads [Connection] and [User].
void LoadConfig();
// Writes Speed, Port, Debug, LEDdaytime, LEDnighttime and ADF100Hz back.
void SaveConfig();

// A port name as the Port key and the panel check tool take it: "COM" in any
// case, then the port number, 1 to 255 (blanks may stand between them; text
// after the number is ignored). COM0 names no port, on purpose.
struct PortName {
  std::int32_t port = 0;          // the port to open; 0 = none
  const char* problem = nullptr;  // what is wrong with the text, or null
  bool mistyped = false;          // meant as a port but names none (not COM0)
};
PortName ParsePortName(const char* text);
// The outcome of a name with a problem, as the log says it: "no port" or
// "using COMn".
void PortOutcome(const PortName& name, char* out, std::size_t size);
// The highest port number.
constexpr std::int32_t kMaxComPort = 255;

// Signed decimal number from the start of text: leading blanks and a sign
// allowed, stops at the first non-digit, no digits gives 0. Wraps like a
// 32-bit integer instead of overflowing.
std::int32_t ParseNumber(const char* text);
