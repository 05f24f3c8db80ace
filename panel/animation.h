// The paired needles of packets 0x21 and 0x22: their encoders, and the
// animation that sweeps them to the park position and back to rest.
#pragma once

#include <cstdint>

constexpr std::int32_t kPark21 = -3640;  // park position of the 0x21 needle
constexpr std::int32_t kPark22 = 5461;   // park position of the 0x22 needle

constexpr std::int32_t kMin21 = -4600;  // the range of the 0x21 needle's positions
constexpr std::int32_t kMax21 = 4600;
constexpr std::int32_t kMin22 = -16000;  // and of the 0x22 needle's
constexpr std::int32_t kMax22 = 16000;

// The packet value of a 0x21 position, clamped to its range (4800 counts to
// a turn), and of a 0x22 position (6000 counts to a turn).
std::int32_t EncodeNeedle21(std::int32_t value);
std::int32_t EncodeNeedle22(std::int32_t value);
// Clamps, remembers the value in needle21Pos and sends 0x21.
void SetNeedle21(std::int32_t value);
// Clamps, remembers the value in needle22Pos and sends 0x22.
void SetNeedle22(std::int32_t value);
// One step of the animation; sends nothing, or one 0x21 and one 0x22 packet.
void AnimateNeedles();
