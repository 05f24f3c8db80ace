// Not built yet: every packet of these codes is reported as unknown.
#include "panel/decoders.h"

void DecodeLevers(DecodeTrace* trace) {
  AppendTrace(trace, " Unknown code!");
}
void DecodeSelector103(DecodeTrace* trace) {
  AppendTrace(trace, " Unknown code!");
}
void DecodeSelector104(DecodeTrace* trace) {
  AppendTrace(trace, " Unknown code!");
}
void DecodeRadio(DecodeTrace* trace) {
  AppendTrace(trace, " Unknown code!");
}
