// The 5-byte panel packet: sending, and framing of received bytes.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int kPacketSize = 5;
constexpr int kDecodeTraceSize = 256;  // trace text of one received packet

// Fills the check byte (XOR of the first four) and hands the packet to
// WriteComm; traces it under debugFlags 0x08.
void SendPacket(std::uint8_t* packet, std::atomic<std::int32_t>* done = nullptr);
// Builds and sends the packet code, d1, d2, d3.
void SendBytes(std::uint8_t code, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3);
// Takes the complete packets waiting in the receive ring and decodes them.
void GetInputs();

// True for the codes that may start a received packet.
constexpr bool IsLeadCode(std::uint8_t code) {
  return code == 25 || code == 26 || code == 100 || code == 102 || code == 103 || code == 104 ||
         code == 106;
}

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
