/*
 * Takes whole packets from a snapshot of the receive ring. Bytes are skipped until one passes
 * IsLeadCode; then kPacketSize bytes are copied, checked against their XOR byte and decoded, with
 * data1 and data2 joined into one word. The tail moves only in a local copy, which StoreTail
 * writes back once, with the snapshot's epoch.
 */
#include "panel/framing.h"

#include "ground/log.h"
#include "ground/module_state.h"
#include "panel/decoders.h"
#include "panel/packet.h"
#include "serial/ring.h"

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

  // The entry and exit lines share this flag, so they are traced in pairs, and only when a whole
  // packet waits.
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
      // Example: the copy moves tail from 10 to 15 and takes 5 from ready; the rewind leaves tail
      // at 11, so one byte is consumed in all.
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
    if (trace.length > 0 && DebugAny(kDebugRead)) TraceRecord(trace.text);
  }
  StoreTail(tail, epoch);
  if (entryTraced) {
    const std::int32_t headNow = gState.nHead;
    Tracef("############### Exit GetInputs (n=%d): nHead=%d, nTail=%d, nDataReady=%d", ready,
           headNow, tail, RingFill(headNow, tail));
  }
}
