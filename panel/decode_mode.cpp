// Not built yet: the mode group is reported as unknown; the host mode flag is
// already taken at the start of each input pass.
#include "module/host_state.h"
#include "panel/decoders.h"

void StartOfInputPass() {
  gState.hostModeFlag = HostWord(gState.stateViewB, 0x05DC) != 0;
}
void DecodeModeGroup(DecodeTrace* trace) {
  AppendTrace(trace, " Unknown code!");
}
