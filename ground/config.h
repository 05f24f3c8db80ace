// The INI file beside the module: read once at start-up, partly written back at stop.
#pragma once

#include <cstdint>

// The line speed of a missing Speed key, and the one a port falls back to
// when it does not take the configured speed.
constexpr std::int32_t kDefaultSpeed = 38400;

// Derives the module path, opens the log and reads [Connection] and [User].
void LoadConfig();
// Writes Speed, Port, Debug, LEDdaytime, LEDnighttime and ADF100Hz back.
void SaveConfig();

// Signed decimal number from the start of text: leading blanks and a sign
// allowed, stops at the first non-digit, no digits gives 0. Wraps like a
// 32-bit integer instead of overflowing.
std::int32_t ParseNumber(const char* text);
