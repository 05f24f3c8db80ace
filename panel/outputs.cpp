// The output pass. Built so far: the closing request packets only; the
// indicator, display and needle steps come with the output work.
#include "panel/outputs.h"

#include "module/module_state.h"
#include "panel/packet.h"

void SetOutputs() {
  const std::int32_t noRxSample = gState.noRxSinceOpen;
  // Closing requests: once after load, and on every pass while the port has
  // received nothing since it was opened.
  if (gState.firstOutputPass != 0 || noRxSample != 0) {
    SendBytes(0x64, 10, 0, 0);
    SendBytes(0x64, 12, 0, 0);
    gState.firstOutputPass = 0;
  }
}
