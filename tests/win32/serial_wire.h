// The exchange between serial_wine_test.exe (under Wine, on COM5) and
// serial_peer (Linux, on the far end of the pseudo-terminal pair). Both sides
// include this header; it uses nothing of either system.
//
// Everything the program sends is a 5-byte frame whose last byte is the XOR
// of the first four, like a panel packet:
//   kData     d1 d2 d3 = a 24-bit sequence number, counting up from 0;
//   kCommand  d1 = what to do (kCmd*), d2 d3 = a 16-bit argument, high first;
//   kStart    the module's own panel start packet (sent again at a restart).
// The peer answers with frames of the same form (kAck, kReportCounts,
// kReportErrors) and, on kCmdSend, with raw bytes of a fixed pattern.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wire {

constexpr std::size_t kFrameSize = 5;

// Frames of the program.
constexpr std::uint8_t kData = 0x44;
constexpr std::uint8_t kCommand = 0x43;
constexpr std::uint8_t kStart = 0x6A;

// Commands.
// Stop reading the line until the resume file appears (or 30 s pass); a
// resume file left from an earlier stall is removed first.
constexpr std::uint8_t kCmdStall = 'S';
// A transmit purge follows; the data frames after it are numbered from
// <argument> * 256 on. Until the first of those arrives, frames cut short by
// the purge and numbers skipped are no errors; after it, any frame numbered
// lower (a frame sent before the purge, or one sent twice) is.
constexpr std::uint8_t kCmdPurgeNext = 'P';
// Send the next <argument> bytes of the pattern, in pieces of varied size.
constexpr std::uint8_t kCmdSend = 'B';
// Answer kReportCounts, kReportErrors, then kReportPurge.
constexpr std::uint8_t kCmdReport = 'R';
// The exchange is over: answer kAck and keep the line open until told to end.
constexpr std::uint8_t kCmdQuit = 'Q';

// Frames of the peer.
constexpr std::uint8_t kAck = 'A';  // d1 = the command acknowledged
// d1 d2 d3 = data frames taken in order since the start, or since the first
// frame after the last purge.
constexpr std::uint8_t kReportCounts = 'C';
// d1 = frames with a bad check byte or an unknown code, d2 = data frames out
// of order, d3 = start packets; each counter stops at 255. A purge's window
// (see kCmdPurgeNext) counts in kReportPurge instead.
constexpr std::uint8_t kReportErrors = 'E';
// Of the last purge's window: d1 = data frames sent before the purge that
// still arrived in order, d2 = cut frames, d3 = gaps; each stops at 255.
constexpr std::uint8_t kReportPurge = 'P';

inline std::uint8_t CheckByte(const std::uint8_t* frame) {
  return static_cast<std::uint8_t>(frame[0] ^ frame[1] ^ frame[2] ^ frame[3]);
}

inline void MakeFrame(std::uint8_t* frame, std::uint8_t code, std::uint32_t value) {
  frame[0] = code;
  frame[1] = static_cast<std::uint8_t>(value >> 16);
  frame[2] = static_cast<std::uint8_t>(value >> 8);
  frame[3] = static_cast<std::uint8_t>(value);
  frame[4] = CheckByte(frame);
}

inline std::uint32_t FrameValue(const std::uint8_t* frame) {
  return static_cast<std::uint32_t>(frame[1]) << 16 | static_cast<std::uint32_t>(frame[2]) << 8 |
         frame[3];
}

// Byte number `index` of the pattern the peer sends; the index counts every
// pattern byte sent since the peer started. No short period, so a lost,
// doubled or reordered piece shows.
inline std::uint8_t PatternByte(std::uint32_t index) {
  return static_cast<std::uint8_t>(index * 131u + (index >> 8) * 7u + (index >> 16) + 0x5Au);
}

}  // namespace wire
