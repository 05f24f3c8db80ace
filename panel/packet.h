// The 5-byte panel packet: its check byte, the send routine and the trace
// text of packets, both ways.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ground/module_state.h"

constexpr int kDecodeTraceSize = 256;  // trace text of one received packet

// Fills the check byte (XOR of the first four) and hands the packet to
// WriteComm; traces it under debugFlags 0x08.
void SendPacket(std::uint8_t* packet, std::atomic<std::int32_t>* done = nullptr);
// Builds and sends the packet code, d1, d2, d3.
void SendBytes(std::uint8_t code, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3);
// "%s Packet [...], ..." with "Read " or "Write": the trace text of a packet.
int FormatPacket(char* out, std::size_t size, const char* direction, const std::uint8_t* p);

// The trace text of the packet being decoded; decoders append to it.
struct DecodeTrace {
  char text[kDecodeTraceSize];
  int length;
};
// Appends formatted text when received packets are traced (debugFlags 0x04).
void AppendTrace(DecodeTrace* trace, const char* format, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
