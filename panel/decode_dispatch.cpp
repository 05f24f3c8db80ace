#include "panel/decoders.h"

void DecodePacket(std::uint8_t code, std::uint16_t word, DecodeTrace* trace) {
  for (const InputCode& c : kInputCodes) {
    if (Code(c.code) == code) {
      c.decode(word, trace);
      return;
    }
  }
  AppendTrace(trace, " Unknown code!");
}
