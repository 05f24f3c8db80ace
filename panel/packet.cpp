#include "panel/packet.h"

#include <cstdarg>
#include <cstdio>

#include "module/log.h"
#include "module/module_state.h"
#include "panel/decoders.h"
#include "serial/receive.h"
#include "serial/transmit.h"

namespace {

constexpr const char* kPacketFormat = "%s Packet [%02X %02X %02X %02X], %03d,%03d,%03d,%03d";

int FormatPacket(char* out, std::size_t size, const char* direction, const std::uint8_t* p) {
  return std::snprintf(out, size, kPacketFormat, direction, p[0], p[1], p[2], p[3], p[0], p[1],
                       p[2], p[3]);
}

}  // namespace

void SendPacket(std::uint8_t* packet, std::atomic<std::int32_t>* done) {
  packet[4] = static_cast<std::uint8_t>(packet[0] ^ packet[1] ^ packet[2] ^ packet[3]);
  WriteComm(packet, done);
  if (DebugAny(kDebugWrite)) {
    char line[96];
    FormatPacket(line, sizeof line, "Write", packet);
    TraceLine(line, 1);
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
    if (trace->length > kDecodeTraceSize - 1) trace->length = kDecodeTraceSize - 1;
  }
}

void GetInputs() {
  // The rate wheel and the host mode flag are taken before any packet.
  StartOfInputPass();

  const RingSnapshot ring = SnapshotRing();
  const std::uint32_t epoch = ring.epoch;
  const std::int32_t head = ring.head;
  std::int32_t tail = ring.tail;
  std::int32_t ready = RingFill(head, tail);
  std::uint8_t packet[kPacketSize];
  gState.packetPtr = packet;

  const bool entryTraced = DebugAny(0x0F) && ready >= kPacketSize;
  if (entryTraced) {
    Tracef("############### GetInputs: nHead=%d, nTail=%d, nDataReady=%d", head, tail, ready);
  }
  while (ready != 0) {
    DecodeTrace trace;
    trace.text[0] = '\0';
    trace.length = 0;
    if (ready < kPacketSize) break;
    const std::uint8_t lead = gState.rxRing[tail];
    if (!IsLeadCode(lead)) {
      tail = (tail + 1) % kRxRingSize;
      --ready;
      continue;
    }
    for (std::uint8_t& byte : packet) {
      byte = gState.rxRing[tail];
      tail = (tail + 1) % kRxRingSize;
    }
    ready -= kPacketSize;
    std::uint8_t code = packet[0];
    if ((packet[0] ^ packet[1] ^ packet[2] ^ packet[3]) != packet[4]) {
      // Only the lead byte is dropped: the scan resumes right behind it.
      tail = (tail - 4 + kRxRingSize) % kRxRingSize;
      ready += 4;
      code = 0;
    }
    const auto word = static_cast<std::uint16_t>(packet[1] * 256 + packet[2]);
    if (DebugAny(kDebugRead)) {
      trace.length = FormatPacket(trace.text, sizeof trace.text, "Read ", packet);
    }
    if (code == 0) {
      AppendTrace(&trace, " Check failed");
    } else {
      DecodePacket(code, word, &trace);
    }
    if (trace.length > 0 && DebugAny(kDebugRead)) TraceLine(trace.text, 1);
  }
  StoreTail(tail, epoch);
  if (entryTraced) {
    const std::int32_t headNow = gState.nHead;
    Tracef("############### Exit GetInputs (n=%d): nHead=%d, nTail=%d, nDataReady=%d", ready,
           headNow, tail, RingFill(headNow, tail));
  }
}
