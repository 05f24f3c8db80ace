// The two filters through which every decoded input reaches the host state.
#pragma once

#include <cstdint>

// Write-if-changed: writes size bytes of data at offset unless they already
// stand in stateViewA (or force is non-zero). data holds at least 4 bytes.
void WriteState(std::uint32_t offset, std::uint32_t size, const void* data, std::int32_t force);
// Analog axis: writes w = ((value + 0x3FFF) >> 8) & 0xFF as a 16-bit word
// unless the host word at offset (stateViewB) lies within w - 2 .. w + 2.
void WriteAxisState(std::uint32_t offset, std::int32_t value);

// The word WriteAxisState writes for a value.
inline std::uint32_t AxisWord(std::int32_t value) {
  // Arithmetic shift of the 32-bit sum, done on the unsigned bits to stay
  // defined for negative sums.
  const std::uint32_t sum = static_cast<std::uint32_t>(value) + 0x3FFFu;
  const std::uint32_t shifted = (sum >> 8) | ((sum & 0x80000000u) != 0 ? 0xFF000000u : 0u);
  return shifted & 0xFFu;
}
