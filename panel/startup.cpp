#include "panel/startup.h"

#include "ground/keep_alive.h"
#include "ground/log.h"
#include "ground/module_state.h"
#include "panel/packet.h"
#include "panel/protocol.h"

namespace {

// The reset table, in sending order: code, data1, data2, data3. The ADF
// layout settings (the first two) carry 1 in data3, or 0 when ADF100Hz is
// off; the indicator groups go dark, the displays off, the start packet, the
// needles of codes 2, 3 and 7 to 0 and that of code 4 to 1080 (0x0438), the
// value it shows when blanked.
struct Record {
  std::uint8_t code, d1, d2, d3;
};
constexpr std::uint8_t kIndicators = Code(OutCode::Indicators);
constexpr std::uint8_t kDisplay = Code(OutCode::Display);
constexpr Record kShutdownPackets[] = {
    {kDisplay, kAdfLayoutSetting, 0x01, 0x01},
    {kDisplay, kAdfLayoutSetting, 0x02, 0x01},
    {kIndicators, 0x01, 0x00, 0x00},
    {kIndicators, 0x02, 0x00, 0x00},
    {kIndicators, 0x03, 0x00, 0x00},
    {kIndicators, 0x04, 0x00, 0x00},
    {kDisplay, kDisplayOffMask, 0x1F, 0x00},
    {Code(OutCode::Led), 0x00, 0x00, 0x00},
    {0x02, 0x00, 0x00, 0x00},
    {0x03, 0x00, 0x00, 0x00},
    {0x04, 0x04, 0x38, 0x00},
    {0x07, 0x00, 0x00, 0x00},
};

}  // namespace

void StartPanel(std::int32_t restart) {
  std::uint8_t one[4] = {1, 0, 0, 0};
  // Written directly, without the filters, each only while the link runs.
  for (const auto& write : kStartWrites) {
    if (gState.commsHalted != 0) break;
    if (DebugAny(kDebugState)) {
      TraceRecordf("WRITESTATE(%04X, %d, data), with bytes %02X %02X %02X %02X ...", write[0],
                   static_cast<int>(write[1]), one[0], one[1], one[2], one[3]);
    }
    if (gState.exWriteStateData != nullptr) gState.exWriteStateData(write[0], write[1], one);
  }
  SendStartPacket();
  // The receive purge that drops what came before the start packet is made
  // by the link thread when it hands the open over, just before this runs:
  // the host thread makes no port calls but writes.
  if (restart == 0) ResetPanel();
  ArmKeepAliveTimer();
}

void SendStartPacket() {
  std::uint8_t start[kPacketSize] = {Code(OutCode::Led), 0, 0, 0, 0};
  SendPacket(start, &gState.startPacketDone);
}

void ResetPanel() {
  for (const Record& r : kShutdownPackets) {
    const bool adfLayout = r.code == kDisplay && r.d1 == kAdfLayoutSetting;
    SendBytes(r.code, r.d1, r.d2, adfLayout && gState.adf100Hz == 0 ? 0 : r.d3);
  }
  // The parked positions, written as the values the packets carry (the
  // paired needles' encoders give 160 for -3640 and 500 for 5461).
  gState.needle21Pos = -3640;
  SendBytes(Code(OutCode::PairedNeedle21), 0x00, 0xA0, 0x00);
  gState.needle22Pos = 5461;
  SendBytes(Code(OutCode::PairedNeedle22), 0x01, 0xF4, 0x00);
}
