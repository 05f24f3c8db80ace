// Access to the host's state area: the two views handed over at start, and
// the host interface library's read and write functions.
#pragma once

#include <cstdint>
#include <cstring>

#include "ground/module_state.h"

// Name of the host interface library and its two functions.
constexpr const char* kHostLibraryName = "PLEXOR5.DLL";

// Looks the host interface library and its two functions up among the
// libraries already loaded in the process, if not found yet. Returns 1 when
// both functions are known.
int FindHostInterface();

// Little-endian reads through a view; the views are indexed by host offset.
inline std::uint8_t HostByte(const std::uint8_t* view, std::uint32_t offset) {
  return view[offset];
}
inline std::uint16_t HostWord(const std::uint8_t* view, std::uint32_t offset) {
  return static_cast<std::uint16_t>(view[offset] | (view[offset + 1] << 8));
}
inline std::int16_t HostSignedWord(const std::uint8_t* view, std::uint32_t offset) {
  return static_cast<std::int16_t>(HostWord(view, offset));
}
inline std::uint32_t HostDword(const std::uint8_t* view, std::uint32_t offset) {
  return static_cast<std::uint32_t>(view[offset]) |
         (static_cast<std::uint32_t>(view[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(view[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(view[offset + 3]) << 24);
}
inline std::int32_t HostSignedDword(const std::uint8_t* view, std::uint32_t offset) {
  return static_cast<std::int32_t>(HostDword(view, offset));
}
inline double HostDouble(const std::uint8_t* view, std::uint32_t offset) {
  std::uint64_t bits = HostDword(view, offset) | (std::uint64_t{HostDword(view, offset + 4)} << 32);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
