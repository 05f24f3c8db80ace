// Not built yet: every packet of these codes is reported as unknown.
#include "panel/decoders.h"

void DecodeHeadingBug(std::uint16_t, DecodeTrace* trace) {
  AppendTrace(trace, " Unknown code!");
}
void DecodeQnh(std::uint16_t, DecodeTrace* trace) {
  AppendTrace(trace, " Unknown code!");
}
void DecodeSwitchGroup(DecodeTrace* trace) {
  AppendTrace(trace, " Unknown code!");
}
