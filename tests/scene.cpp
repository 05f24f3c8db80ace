#include "scene.h"

#include <cstring>
#include <vector>

#include "ground/module_state.h"
#include "module/exports.h"
#include "platform/sim/sim.h"
#include "serial/port.h"

bool WireModuleForOutputs() {
  sim::Options options;
  sim::Reset(options);
  ResetModuleState();
  ProcessAttach(sim::ModuleHandle(), plat::ReasonProcessAttach);
  sim::host().Block();
  gState.stateViewA = sim::host().viewA.data();
  gState.stateViewB = sim::host().viewB.data();
  gState.comPort = 1;
  if (OpenComm() != 1) return false;
  gState.commsHalted = 0;
  // A panel that is switched on and has answered since the open.
  gState.panelPower = 1;
  gState.panelPowerPrev = 1;
  gState.noRxSinceOpen = 0;
  gState.firstOutputPass = 0;
  return true;
}

void QuietSimulatedPort() {
  sim::port().record = false;
  std::uint32_t written = 0;
  plat::WriteFile(gState.portHandle, "", 0, &written, &gState.wrRecords[gState.wrRecord].ov);
}

namespace {
void SetView(std::vector<std::uint8_t>& view, std::uint32_t offset, std::uint32_t width,
             std::uint64_t value) {
  for (std::uint32_t i = 0; i < width; ++i) {
    view[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}
std::uint64_t Bits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
}  // namespace

void SetA(std::uint32_t offset, std::uint32_t width, std::uint64_t value) {
  SetView(sim::host().viewA, offset, width, value);
}
void SetB(std::uint32_t offset, std::uint32_t width, std::uint64_t value) {
  SetView(sim::host().viewB, offset, width, value);
}
void SetDoubleA(std::uint32_t offset, double value) {
  SetA(offset, 8, Bits(value));
}
void SetDoubleB(std::uint32_t offset, double value) {
  SetB(offset, 8, Bits(value));
}
void SetTextA(std::uint32_t offset, const char* text) {
  for (std::uint32_t i = 0; text[i] != '\0'; ++i) {
    sim::host().viewA[offset + i] = static_cast<std::uint8_t>(text[i]);
  }
}

void LoadNormalScene(std::uint32_t tick) {
  gState.needlesLive = 1;
  gState.needle21Pos = 2000;  // where the previous pass put them
  gState.needle22Pos = -100;
  gState.value0B18 = 2.0;
  gState.slowGroupDue = tick + 100;  // no 250 ms group
  gState.lampBlinkDue = tick + 400;  // no blink change in the passes below
  gState.flag3104 = 1;
  // Mode latches and the bit set of 0x3300 (bits 3, 4 and 7).
  SetB(0x07BC, 2, 1);
  SetB(0x07D0, 2, 1);
  SetB(0x07C4, 2, 1);
  SetB(0x0804, 2, 1);
  SetB(0x3300, 2, 0x0098);
  // Indicator groups 1 and 2.
  SetB(0x0BEC, 2, 0x3FFF);
  SetB(0x0BF4, 2, 0x3FFF);
  SetB(0x0BAC, 2, 1);
  SetB(0x0BB0, 2, 1);
  SetTextA(0x0C29, "12.3 456");
  // Needles of every pass.
  SetB(0x0C6A, 2, 0x2000);       // code 4: 540
  SetB(0x02BC, 4, 5770);         // code 1: ScaleTable(45) = 566
  SetB(0x037C, 2, 2000);         // code 2: 480
  SetA(0x036E, 1, 0x7F);         // code 3: 4082
  SetB(0x057A, 2, 2000);         // 0x21: 4712
  SetB(0x057E, 2, 0xFF9C);       // 0x22: -100, 5991
  SetB(0x0582, 2, 0x4000);       // code 8: 3240
  SetB(0x0574, 4, 3762);         // codes 5 and 6: 12345 ft
  SetB(0x0570, 4, 3246478126u);  //   gives 1490 and 9921
  SetB(0x02C8, 4, 0xFFFFFCFEu);  // code 7: -770, I = -600: 3790
  SetA(0x0C48, 1, 0x80);         // code 15: 360
  SetA(0x0C49, 1, 0x20);         // code 14: 45
  SetA(0x0C4B, 1, 1);            // code 16: 456
  SetA(0x0C4C, 1, 5);            // code 13: 3900
  SetA(0x0C59, 1, 0x80);         // code 11: 268
  SetA(0x0C5B, 1, 2);            // code 10: 3864
  SetB(0x0896, 2, 16384);        // code 9: 2160
  SetB(0x08C0, 2, 20000);        // code 12: 624
  // The 250 ms group.
  SetDoubleA(0x0B18, 5.0);   // code 23: 866
  SetB(0x08BA, 2, 0x2000);   // code 24: 250
  SetB(0x08B8, 2, 0x1000);   // code 21: 200
  SetB(0x0B7C, 4, 4194176);  // code 20: 400
  SetB(0x0B94, 4, 8388352);  // code 18: 800
  SetA(0x08F8, 4, 4800);     // code 17: 600
  SetDoubleA(0x2824, 10.0);  // code 22: 110
  SetDoubleB(0x282C, -1.0);  // indicator group 3 bit 0x10
  // The refresh group.
  SetB(0x0BDC, 2, 16001);   // dimmer level 3
  SetB(0x034E, 2, 0x2345);  // display 1
  SetB(0x0350, 2, 0x2345);  // display 2
  SetB(0x0352, 2, 0x1050);  // display 4
  SetB(0x034C, 2, 0x0345);  // display 5 (ADF100Hz on, 0x0356 <= 255)
  SetA(0x034C, 1, 0x45);
  SetB(0x0356, 2, 6);
  SetA(0x0356, 1, 6);
  SetB(0x0354, 2, 0x1234);  // display 8
  SetB(0x07CC, 2, 0x4000);  // code 25: d = 0
}

std::vector<std::uint8_t> MixedInputStream(std::uint32_t variant, int count) {
  // Code, sub-code, and the ranges of data2 and data3 each decoder reads.
  struct Kind {
    std::uint8_t code;
    std::uint8_t sub;  // for codes 25 and 26: none, data1 is the high byte
    std::uint32_t range2;
    std::uint32_t range3;
  };
  static constexpr Kind kKinds[] = {
      {25, 0, 256, 1},    {26, 0, 256, 1},     {100, 1, 256, 256},  {100, 3, 256, 256},
      {100, 5, 256, 256}, {100, 7, 256, 256},  {100, 9, 256, 256},  {100, 10, 256, 256},
      {100, 12, 256, 1},  {100, 14, 256, 256}, {100, 16, 256, 256}, {100, 27, 64, 8},
      {102, 1, 256, 1},   {102, 2, 256, 256},  {102, 3, 256, 256},  {102, 4, 256, 1},
      {102, 5, 256, 256}, {103, 1, 4, 256},    {104, 1, 8, 1},      {106, 1, 100, 100},
      {106, 2, 100, 100}, {106, 3, 16, 2},     {106, 4, 100, 100},  {106, 5, 100, 100},
      {106, 8, 100, 100},
  };
  constexpr int kKindCount = static_cast<int>(sizeof kKinds / sizeof kKinds[0]);
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(count) * 5);
  for (int i = 0; i < count; ++i) {
    const Kind& k = kKinds[i % kKindCount];
    const std::uint32_t seed = (variant * 2654435761u) ^ (static_cast<std::uint32_t>(i) * 40503u);
    const std::uint32_t mix = seed ^ (seed >> 13) ^ (variant * 97u);
    std::uint8_t d1 = k.sub;
    std::uint8_t d2 = static_cast<std::uint8_t>((mix + variant * 7u) % k.range2);
    std::uint8_t d3 = static_cast<std::uint8_t>((mix >> 8) % k.range3);
    if (k.code == 25 || k.code == 26) {
      // A 16-bit knob value in data1:data2 that moves with the variant.
      const std::uint32_t value = (mix % 30000u) + 1000u + variant * 211u;
      d1 = static_cast<std::uint8_t>(value >> 8);
      d2 = static_cast<std::uint8_t>(value);
    }
    const std::uint8_t code = k.code;
    out.insert(out.end(), {code, d1, d2, d3, static_cast<std::uint8_t>(code ^ d1 ^ d2 ^ d3)});
  }
  return out;
}
