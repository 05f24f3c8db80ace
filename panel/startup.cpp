#include "panel/startup.h"

#include "module/lifecycle.h"
#include "module/log.h"
#include "module/module_state.h"
#include "panel/packet.h"

void StartPanel(std::int32_t restart) {
  std::uint8_t one[4] = {1, 0, 0, 0};
  // Written directly, without the filters, each only while the link runs.
  for (const auto& write : kStartWrites) {
    if (gState.commsHalted != 0) break;
    if (DebugAny(kDebugState)) {
      Tracef("WRITESTATE(%04X, %d, data), with bytes %02X %02X %02X %02X ...", write[0],
             static_cast<int>(write[1]), one[0], one[1], one[2], one[3]);
    }
    if (gState.exWriteStateData != nullptr) gState.exWriteStateData(write[0], write[1], one);
  }
  std::uint8_t start[kPacketSize] = {0x6A, 0, 0, 0, 0};
  SendPacket(start, &gState.startPacketDone);
  // The receive purge that drops what came before the start packet is made
  // by the link thread when it hands the open over, just before this runs:
  // the host thread makes no port calls but writes.
  if (restart == 0) ResetPanel();
  ArmKeepAliveTimer();
}

void ResetPanel() {
  if (gState.adf100Hz == 0) {
    gState.shutdownPackets[0][3] = 0;
    gState.shutdownPackets[1][3] = 0;
  }
  for (auto& record : gState.shutdownPackets) {
    if (record[0] == 0) break;
    SendPacket(record);
  }
  gState.needle21Pos = -3640;
  SendBytes(0x21, 0x00, 0xA0, 0x00);
  gState.needle22Pos = 5461;
  SendBytes(0x22, 0x01, 0xF4, 0x00);
}
