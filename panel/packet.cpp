/*
 * Builds the 5-byte packets and fills their XOR check byte in place before WriteComm. It also
 * writes the trace text of sent and received packets; decoders add to a received packet's text
 * through AppendTrace.
 */
#include "panel/packet.h"

#include <cstdarg>
#include <cstdio>

#include "ground/log.h"
#include "ground/module_state.h"
#include "serial/transmit.h"

int FormatPacket(char* out, std::size_t size, const char* direction, const std::uint8_t* p) {
  return std::snprintf(out, size, "%s Packet [%02X %02X %02X %02X], %03d,%03d,%03d,%03d", direction,
                       p[0], p[1], p[2], p[3], p[0], p[1], p[2], p[3]);
}

void SendPacket(std::uint8_t* packet, std::atomic<std::int32_t>* done) {
  packet[4] = static_cast<std::uint8_t>(packet[0] ^ packet[1] ^ packet[2] ^ packet[3]);
  WriteComm(packet, done);
  if (DebugAny(kDebugWrite)) {
    char line[96];
    FormatPacket(line, sizeof line, "Write", packet);
    TraceRecord(line);
  }
}

void SendBytes(std::uint8_t code, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3) {
  std::uint8_t packet[kPacketSize] = {code, d1, d2, d3, 0};
  SendPacket(packet);
}

void AppendTrace(DecodeTrace* trace, const char* format, ...) {
  if (!DebugAny(kDebugRead)) return;
  if (trace->length < 0 || trace->length >= kDecodeTraceSize - 1) return;
  va_list args;
  va_start(args, format);
  const int n =
      std::vsnprintf(trace->text + trace->length,
                     static_cast<std::size_t>(kDecodeTraceSize - trace->length), format, args);
  va_end(args);
  if (n > 0) {
    trace->length += n;
    // vsnprintf returns the full length it wanted, so a cut append leaves length at 255, the
    // terminator's index: from 250, a 20-character append writes 5.
    if (trace->length > kDecodeTraceSize - 1) trace->length = kDecodeTraceSize - 1;
  }
}
