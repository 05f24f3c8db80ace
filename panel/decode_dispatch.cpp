/*
 * Passes each packet to its code's decoder, or traces unregistered codes as unknown.
 */
#include "panel/decoders.h"

void DecodePacket(std::uint8_t code, std::uint16_t word, DecodeTrace* trace) {
  if (const InputDecoder decode = kDecoderByCode[code]; decode != nullptr) {
    decode(word, trace);
  } else {
    AppendTrace(trace, " Unknown code!");
  }
}
