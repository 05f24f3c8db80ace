#include "module/module_state.h"
#include "panel/decoders.h"

void DecodePacket(std::uint8_t code, std::uint16_t word, DecodeTrace* trace) {
  const std::uint8_t subCode = gState.packetPtr[1];
  switch (code) {
    case 25:
      DecodeHeadingBug(word, trace);
      break;
    case 26:
      DecodeQnh(word, trace);
      break;
    case 100:
      if (subCode == 27) {
        DecodeModeGroup(trace);
      } else {
        DecodeSwitchGroup(trace);
      }
      break;
    case 102:
      DecodeLevers(trace);
      break;
    case 103:
      DecodeSelector103(trace);
      break;
    case 104:
      DecodeSelector104(trace);
      break;
    case 106:
      DecodeRadio(trace);
      break;
    default:
      AppendTrace(trace, " Unknown code!");
      break;
  }
}
