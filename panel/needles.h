// Needle and scale values of the output pass: one 16-bit value per packet,
// computed from the host state with its own rounding, clamps and blanking.
#pragma once

#include <cstdint>

// ----------------------------------------------------------- rounding ---
// Truncation toward zero as the processor's conversion does it: a value
// outside the 32-bit range, and NaN, give 0x80000000 (whose low 16 bits are
// 0), so no host value can make the conversion undefined.
constexpr std::int32_t kIndefinite = INT32_MIN;
constexpr std::int32_t TruncToInt32(double x) {
  return (x > -2147483649.0 && x < 2147483648.0) ? static_cast<std::int32_t>(x) : kIndefinite;
}
constexpr std::int32_t TruncToInt32(float x) {
  return (x >= -2147483648.0f && x < 2147483648.0f) ? static_cast<std::int32_t>(x) : kIndefinite;
}
// x + 0.5 truncated toward zero, in double precision.
constexpr std::int32_t Rnd(double x) {
  return TruncToInt32(x + 0.5);
}
// x + 0.5 truncated toward zero, in single precision.
constexpr std::int32_t RndF(float x) {
  return TruncToInt32(x + 0.5f);
}
// Non-negative remainder: the dial position of a signed count.
constexpr std::int32_t Wrap(std::int32_t value, std::int32_t turn) {
  const std::int32_t r = value % turn;
  return r < 0 ? r + turn : r;
}

// ---------------------------------------------------------- interface ---
// Sends code, value >> 8, value & 0xFF, 0 (value taken as 16 bits).
void SendValue(std::uint8_t code, std::int32_t value);
// The piecewise-linear scale of code 1: 0 to 4319.
std::uint16_t ScaleTable(std::uint32_t input);

// The needle steps, in the order the output pass runs them. Which physical
// needle a code drives is the panel's business; where the code's value says
// what it shows (a heading, the altitude) the step is named for it, the
// others by their codes or their group.
void SendFastNeedles();     // codes 4, 1, 2, 3
void SendHeadingDial();     // code 8; also updates hdgReference
void SendAltitudeScales();  // codes 5 and 6: the two scales of the altitude (metres to feet)
void SendCode7();           // piecewise scale, clamped at 2100
void SendAttitudeGroup();   // codes 15, 14, 16, 13, 11, 10
void SendCodes9And12();     // code 9, then code 12
void SendSlowNeedles();     // 250 ms group: codes 23, 24, 21, 20, 18, 17, 22
void SendHeadingBugDial();  // code 25, refresh group: the heading bug against hdgReference

// True when the panel is switched off or its master fail switch is set:
// most instruments then show their rest values.
bool PanelDark();
