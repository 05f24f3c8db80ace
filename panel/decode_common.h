// Small helpers shared by the input decoders.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ground/module_state.h"
#include "panel/write_filters.h"

// Writes the low size bytes of value, little-endian, through WriteState. The
// buffer always holds four bytes, since the filter's trace shows four.
inline void WriteValue(std::uint32_t offset, std::uint32_t size, std::uint32_t value,
                       std::int32_t force) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
      static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  WriteState(offset, size, bytes, force);
}

// Bytes of the packet being decoded.
inline std::uint8_t Data1() {
  return gState.packetPtr[1];
}
inline std::uint8_t Data2() {
  return gState.packetPtr[2];
}
inline std::uint8_t Data3() {
  return gState.packetPtr[3];
}

// One entry of a selector table: when bit `mask` is set, the selector takes
// `value`. The first entry whose bit is set wins.
struct BitValue {
  std::uint8_t mask;
  std::uint32_t value;
};

// The entry of table whose bit is the first set in byte, or null.
template <std::size_t N>
constexpr const BitValue* FirstSet(const BitValue (&table)[N], std::uint8_t byte) {
  for (const BitValue& entry : table) {
    if ((byte & entry.mask) != 0) return &entry;
  }
  return nullptr;
}

// The host-mode routing of lever pair 102/3 was changed (host mode came on,
// or the mode selector moved): the next packet writes both halves afresh.
inline void ForgetHostAxes() {
  gState.hostAxis3A = -1;
  gState.hostAxis3B = -1;
}
