// Switches and selectors: the heading-bug and QNH knobs (codes 25 and 26) and
// the switch and selector groups of code 100 (all sub-codes but 27).
#include <cstddef>
#include <cstdint>

#include "ground/clock.h"
#include "ground/host_state.h"
#include "panel/decode_common.h"
#include "panel/decoders.h"
#include "panel/host_offsets.h"
#include "panel/packet.h"
#include "panel/protocol.h"

namespace {

// Host word at offset, read back after a write.
std::uint16_t HostValue(std::uint32_t offset) {
  return HostWord(gState.stateViewB, offset);
}

// A wind direction word in whole degrees.
int Degrees(std::uint32_t word) {
  return static_cast<int>(word * 360u / 65536u);
}

// ------------------------------------------------------------ tables ---

// 100/5: magnetos on data2, fuel selector on data3.
constexpr BitValue kMagnetos[] = {{0x01, 0}, {0x02, 1}, {0x04, 2}, {0x08, 3}, {0x10, 4}};
constexpr BitValue kFuel[] = {{0x01, 0}, {0x02, 2}, {0x04, 3}, {0x08, 1}};

// Wind direction as a fraction of a turn, 30 degrees apart: 100/14 carries
// 0 to 150 degrees on data3, 100/7 carries 180 to 330 degrees on data2.
constexpr BitValue kWindDirLow[] = {{0x01, 0x0000}, {0x02, 0x1555}, {0x04, 0x2AAA},
                                    {0x08, 0x4000}, {0x10, 0x5555}, {0x20, 0x6AAA}};
constexpr BitValue kWindDirHigh[] = {{0x01, 0x8000}, {0x02, 0x9555}, {0x04, 0xAAAA},
                                     {0x08, 0xC000}, {0x10, 0xD555}, {0x20, 0xEAAA}};
// Wind speed in knots: 100/14 data2 carries 0 to 25, 100/7 data3 30 to 50.
constexpr BitValue kWindSpeedLow[] = {{0x01, 0},  {0x02, 5},  {0x04, 10},
                                      {0x08, 15}, {0x10, 20}, {0x20, 25}};
constexpr BitValue kWindSpeedHigh[] = {{0x01, 30}, {0x02, 35}, {0x04, 40}, {0x08, 45}, {0x10, 50}};

// 100/9: every pressed simulator button sends its control to 0x3110.
constexpr BitValue kSimButtons[] = {{0x01, 0x0001001F}, {0x02, 0x00010010}, {0x04, 0x00010269},
                                    {0x08, 0x00010015}, {0x10, 0x00010019}, {0x20, 0x00010037}};
constexpr std::uint8_t kRefreshButton = 0x20;  // also asks for a display refresh

// 100/12 data3 bits 1 to 7: the selector written to 0x0F76 (no 180).
constexpr BitValue kSelector0F76[] = {{0x02, 0},   {0x04, 36},  {0x08, 72}, {0x10, 108},
                                      {0x20, 144}, {0x40, 216}, {0x80, 252}};

// A fail switch: its panel flag and the host byte it mirrors.
struct FailSwitch {
  std::int32_t ModuleState::*flag;
  std::uint32_t offset;
};
// 100/10 data3 bits 0 to 5.
constexpr FailSwitch kFailGroup1[] = {
    {&ModuleState::failFlag0B65, 0x0B65}, {&ModuleState::failFlag0B67, 0x0B67},
    {&ModuleState::failFlag0B66, 0x0B66}, {&ModuleState::failFlag0B72, 0x0B72},
    {&ModuleState::failFlag0B6D, 0x0B6D}, {&ModuleState::failFlag0B6E, 0x0B6E}};
// 100/16 data2 bits 0 to 7.
constexpr FailSwitch kFailGroup2[] = {
    {&ModuleState::failFlag0B68, 0x0B68}, {&ModuleState::failFlag0B70, 0x0B70},
    {&ModuleState::failFlag0B64, 0x0B64}, {&ModuleState::failFlag0B6F, 0x0B6F},
    {&ModuleState::failFlag0B6C, 0x0B6C}, {&ModuleState::failFlag0B6A, 0x0B6A},
    {&ModuleState::failFlag0B71, 0x0B71}, {&ModuleState::failFlag0B73, 0x0B73}};

// Stores bit i of bits in the i-th switch's flag and writes it to its byte.
template <std::size_t N>
void ApplyFailSwitches(const FailSwitch (&group)[N], std::uint8_t bits) {
  for (std::size_t i = 0; i < N; ++i) {
    const std::int32_t on = (bits >> i) & 1;
    gState.*(group[i].flag) = on;
    WriteValue(group[i].offset, 1, static_cast<std::uint32_t>(on), 0);
  }
}

// ------------------------------------------------------- sub-codes ---

// OBS knob position: data2 bits 0 to 6 count steps of 90/32 degree,
// backwards from 360.
std::uint32_t ObsValue(std::uint8_t data2) {
  const std::uint32_t a = data2 & 0x7Fu;
  return (360u - 90u * a / 32u) % 360u;
}

void DecodeObs1(DecodeTrace* trace) {
  WriteValue(0x0C4E, 2, ObsValue(Data2()), 0);
  AppendTrace(trace, " OBS1 = %d", HostValue(0x0C4E));
}

void DecodeObs2(DecodeTrace* trace) {
  // The digit word at 0x0352 is put back first. Before it is known (set by
  // 106/4 or by the output side from the host) the copy is 0 and would wipe
  // the host's word, so an unknown copy is not written.
  if (gState.word0352Copy != 0) WriteValue(host::kRadioDigits4, 2, gState.word0352Copy, 0);
  WriteValue(0x0C5E, 2, ObsValue(Data2()), 0);
  AppendTrace(trace, " OBS2 = %d", HostValue(0x0C5E));
}

void DecodeMagsFuelPark(DecodeTrace* trace) {
  if (const BitValue* mags = FirstSet(kMagnetos, Data2())) {
    WriteValue(0x0892, 2, mags->value, 1);
    AppendTrace(trace, " MAGS = %d", HostValue(0x0892));
  }
  if (const BitValue* fuel = FirstSet(kFuel, Data3())) {
    WriteValue(0x0AF8, 2, fuel->value, 0);
    AppendTrace(trace, ", FUEL = %d", HostValue(0x0AF8));
  }
  gState.parkFlag = Data3() & 0x10;
  WriteValue(0x0BC8, 2, gState.parkFlag != 0 ? 0x7FFFu : 0u, 0);
  AppendTrace(trace, ", PARK = %d", HostValue(0x0BC8));
}

void WriteWindDirection(const BitValue* dir, DecodeTrace* trace) {
  if (dir == nullptr) return;
  WriteValue(0x0F74, 2, dir->value, 0);
  AppendTrace(trace, " WDIR = %d", Degrees(HostValue(0x0F74)));
}

void WriteWindSpeed(const BitValue* speed, DecodeTrace* trace) {
  if (speed == nullptr) return;
  WriteValue(0x0F72, 2, speed->value, 0);
  AppendTrace(trace, ", WSPD = %d", HostValue(0x0F72));
}

void DecodeWindHigh(DecodeTrace* trace) {
  WriteWindDirection(FirstSet(kWindDirHigh, Data2()), trace);
  WriteWindSpeed(FirstSet(kWindSpeedHigh, Data3()), trace);
}

void DecodeWindLow(DecodeTrace* trace) {
  WriteWindSpeed(FirstSet(kWindSpeedLow, Data2()), trace);
  WriteWindDirection(FirstSet(kWindDirLow, Data3()), trace);
}

void DecodeSimButtons(DecodeTrace* trace) {
  const std::uint8_t b = Data2();
  for (const BitValue& button : kSimButtons) {
    if ((b & button.mask) == 0) continue;
    if (button.mask == kRefreshButton) gState.refreshDeadline = gState.nowTick + kRefreshDelay;
    WriteValue(0x3110, 4, button.value, 1);
  }
  if ((b & 0x3F) != 0) AppendTrace(trace, " SimButtons=%02X", b);
  gState.adfTestFlag = (b >> 6) & 1;
  if (gState.adfTestFlag != 0) AppendTrace(trace, " ADF test pressed");
}

void DecodeGearAltAirFail1(DecodeTrace* trace) {
  const std::uint8_t b = Data2();
  WriteValue(0x08B2, 2, b & 0x01u, 0);
  gState.altAirFlag = (b >> 4) & 1;
  WriteValue(0x0BE8, 2, gState.altAirFlag != 0 ? 0x3FFFu : 0u, 0);
  AppendTrace(trace, " Gear & Alt Air=%02X", b & 0x1F);
  ApplyFailSwitches(kFailGroup1, Data3());
  AppendTrace(trace, " Fail switches 1=%02X", Data3());
}

void DecodeFail2(DecodeTrace* trace) {
  ApplyFailSwitches(kFailGroup2, Data2());
  AppendTrace(trace, " Fail switches 2=%02X", Data2());
}

void DecodePower(DecodeTrace*) {
  const std::uint8_t b = Data2();
  const std::uint8_t c = Data3();

  gState.panelPower = b & 1;
  if (gState.panelPower != gState.panelPowerPrev) {
    const auto power = static_cast<std::uint32_t>(gState.panelPower);
    WriteValue(0x3102, 1, power, 0);
    WriteValue(0x3101, 1, power, 0);
    WriteValue(0x3103, 1, power, 0);
    gState.powerOnPending = gState.panelPower;
    if (gState.panelPower != 0) {
      gState.powerOnPhase = 0;
      gState.powerOnStep = 0;
    }
    gState.panelPowerPrev = gState.panelPower;
  }

  gState.flag3104 = (b >> 1) & 1;
  WriteValue(0x3104, 1, static_cast<std::uint32_t>(gState.flag3104), 0);

  // Bits of the host word 0x0D0C follow the switches only while powered;
  // bits 9 to 15 stay as the host has them.
  gState.flag0D0CGroup = (b >> 2) & 1;
  gState.flag0D0CBit2 = (b >> 3) & 1;
  std::uint32_t word = HostWord(gState.stateViewB, 0x0D0C);
  const bool powered = gState.panelPower != 0;
  word = (gState.flag0D0CGroup != 0 && powered) ? (word | 0x01FBu) : (word & 0xFE04u);
  word = (gState.flag0D0CBit2 != 0 && powered) ? (word | 0x0004u) : (word & ~0x0004u);
  WriteValue(0x0D0C, 2, word, 0);

  // LED brightness and the display-off mask, on every packet.
  if (powered) {
    const std::uint8_t level =
        HostByte(gState.stateViewA, 0x115E) == 1 ? gState.ledDaytime : gState.ledNighttime;
    SendBytes(Code(OutCode::Led), 0, level, level);
    SendBytes(Code(OutCode::Display), kDisplayOffMask, 0, 0);
  } else {
    SendBytes(Code(OutCode::Led), 0, 0, 0);
    SendBytes(Code(OutCode::Display), kDisplayOffMask, 31, 0);
  }

  gState.flag029C = (b >> 4) & 1;
  WriteValue(0x029C, 1, static_cast<std::uint32_t>(gState.flag029C), 0);

  if ((b & 0x20) != 0 && gState.parkFlag == 0) WriteValue(0x0C00, 2, 0xC8C8, 1);

  WriteValue(0x0F78, 1, c & 0x01u, 0);
  if (const BitValue* sel = FirstSet(kSelector0F76, c)) WriteValue(0x0F76, 2, sel->value, 0);
}

}  // namespace

void DecodeHeadingBug(std::uint16_t word, DecodeTrace* trace) {
  // W counts 1/36 degree steps of the knob, backwards, relative to the
  // heading reference R; only the low 16 bits of the result are kept.
  const double w = word;
  const double r = gState.hdgReference;
  const double x = (12960.0 - w / 12960.0) * 65536.0 - (65536.0 - r) + 65536.0;
  gState.hdgBugWord = static_cast<std::uint32_t>(static_cast<std::int32_t>(x)) & 0xFFFFu;
  WriteValue(host::kHeadingBug, 2, gState.hdgBugWord, 1);
  AppendTrace(trace, " HdgBug=%d", static_cast<int>(gState.hdgBugWord * 360u / 65536u));
}

void DecodeQnh(std::uint16_t word, DecodeTrace* trace) {
  // The host has no place named for the QNH setting: it is kept and traced.
  gState.qnhValue = static_cast<float>(word) / 108.0f + 950.0f;
  AppendTrace(trace, " QNH=%.1f", static_cast<double>(gState.qnhValue));
}

namespace {

// The groups of InCode::Switches and their decoders.
struct GroupDecoder {
  SwitchGroup group;
  void (*decode)(DecodeTrace* trace);
};
constexpr GroupDecoder kSwitchGroups[] = {
    {SwitchGroup::Obs1, DecodeObs1},
    {SwitchGroup::Obs2, DecodeObs2},
    {SwitchGroup::MagnetosFuelPark, DecodeMagsFuelPark},
    {SwitchGroup::WindUpper, DecodeWindHigh},
    {SwitchGroup::SimButtons, DecodeSimButtons},
    {SwitchGroup::GearFailures1, DecodeGearAltAirFail1},
    {SwitchGroup::Power, DecodePower},
    {SwitchGroup::WindLower, DecodeWindLow},
    {SwitchGroup::Failures2, DecodeFail2},
    {SwitchGroup::ModeButtons, DecodeModeGroup},
};

}  // namespace

void DecodeSwitches(std::uint16_t, DecodeTrace* trace) {
  for (const GroupDecoder& g : kSwitchGroups) {
    if (Code(g.group) == Data1()) {
      g.decode(trace);
      return;
    }
  }
  AppendTrace(trace, " Unknown code!");
}
