// The paired needles of packets 0x21 and 0x22: their encoders, and the
// animation that sweeps them to the park position and back to rest.
#pragma once

#include <cstdint>

constexpr std::int32_t kPark21 = -3640;  // park position of the 0x21 needle
constexpr std::int32_t kPark22 = 5461;   // park position of the 0x22 needle

// Clamps to -4600..4600, remembers the value in needle21Pos and sends 0x21
// (4800 counts to a turn).
void SetNeedle21(std::int32_t value);
// Clamps to -16000..16000, remembers the value in needle22Pos and sends 0x22
// (6000 counts to a turn).
void SetNeedle22(std::int32_t value);
// One step of the animation; sends nothing, or one 0x21 and one 0x22 packet.
void AnimateNeedles();
