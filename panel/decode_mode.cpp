// The mode button group (code 100, sub-code 27): five latching buttons, a
// master button and the two buttons of the rate wheel; and the start of every
// input pass, which steps the rate wheel and takes the host mode flag.
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "ground/clock.h"
#include "ground/host_state.h"
#include "panel/decode_common.h"
#include "panel/decoders.h"
#include "panel/host_offsets.h"
#include "panel/packet.h"

namespace {

constexpr std::int32_t kRateStep = 100;           // one wheel step
constexpr std::uint32_t kRateRepeat = 1000;       // ms between steps
constexpr std::int64_t kRateOffset = 0x0130CCCC;  // 19975372, kept from 0x0572
constexpr std::int32_t kRateMin = -32768;         // 0x07F2 is a signed word
constexpr std::int32_t kRateMax = 32767;

// Buttons of data2.
constexpr std::uint8_t kButton07D0 = 0x01;
constexpr std::uint8_t kButton07C8 = 0x02;
constexpr std::uint8_t kButton07C4 = 0x04;
constexpr std::uint8_t kButton07FC = 0x08;
constexpr std::uint8_t kButton0804 = 0x10;
constexpr std::uint8_t kButtonMaster = 0x20;
constexpr std::uint8_t kWheelUp = 0x40;
constexpr std::uint8_t kWheelDown = 0x80;

// True when now lies strictly after the next step's time, which is set at
// most kRateRepeat ahead (see TickReached).
bool StepDue(std::uint32_t now, std::uint32_t stepAt) {
  return TickReached(now, stepAt + 1u, kRateRepeat + 1u);
}

// Inverts a latch and writes it to its host byte, unless the power-on lamp
// sequence runs: then the latch stays as it is.
void Toggle(std::int32_t& latch, std::uint32_t offset) {
  if (gState.powerOnPending != 0) return;
  latch = latch != 0 ? 0 : 1;
  WriteValue(offset, 1, static_cast<std::uint32_t>(latch), 1);
}

void MasterOn() {
  WriteValue(host::kModeMaster, 1, 1, 0);
  gState.modeToggle07BC = 1;
  gState.modeOffBlink = 0;
}

void RateReset() {
  gState.rateStep = 0;
  gState.rateValue = 0;
  WriteValue(0x07F2, 2, 0, 0);
}

// The host's value at 0x0572 becomes the reference at 0x07D4.
void ReferenceCopy() {
  std::uint8_t bytes[4];
  for (std::uint32_t i = 0; i < 4; ++i) bytes[i] = HostByte(gState.stateViewA, 0x0572 + i);
  WriteState(0x07D4, 4, bytes, 0);
}

void RateWheel(std::uint8_t b) {
  if (gState.modeToggle07D0 == 0) {
    RateReset();
  } else if ((b & kWheelUp) != 0) {
    gState.rateRepeatAt = gState.nowTick;
    gState.rateStep = kRateStep;
  } else {
    gState.rateStep = (b & kWheelDown) != 0 ? -kRateStep : 0;
    gState.rateRepeatAt = gState.nowTick;
    if (gState.rateStep == 0 && gState.rateValue == 0) ReferenceCopy();
  }
}

void WriteZeros(std::uint32_t size, std::initializer_list<std::uint32_t> offsets) {
  for (std::uint32_t offset : offsets) WriteValue(offset, size, 0, 0);
}

void NormalMode(std::uint8_t b) {
  if ((b & kButtonMaster) != 0) Toggle(gState.modeToggle07BC, host::kModeMaster);

  if (gState.modeToggle07BC == 0) {
    WriteZeros(2, {host::kModeLatch0, host::kModeLatch1, host::kModeLatch2, host::kModeLatch3,
                   0x0800, host::kModeLatch4});
    gState.modeOffBlink = 1;
    gState.modeToggle07D0 = 0;
    gState.modeToggle07C8 = 0;
    gState.modeToggle07C4 = 0;
    gState.modeToggle07FC = 0;
    gState.modeToggle0804 = 0;
    RateReset();
  } else {
    gState.modeOffBlink = 0;
    RateWheel(b);
  }

  // A wheel button in the same packet keeps the 0x07D0 button out.
  if ((b & (kWheelUp | kWheelDown)) == 0) {
    const std::int32_t old = gState.modeToggle07D0;
    if ((b & kButton07D0) != 0) Toggle(gState.modeToggle07D0, host::kModeLatch0);
    if (gState.modeToggle07D0 != 0) {
      MasterOn();
      if (old == 0) {
        gState.rateStep = 0;
        gState.rateValue = 0;
        ReferenceCopy();
      }
    }
  }

  if ((b & kButton07C8) != 0) Toggle(gState.modeToggle07C8, host::kModeLatch1);
  if (gState.modeToggle07C8 != 0) MasterOn();

  if ((b & kButton07C4) != 0) {
    Toggle(gState.modeToggle07C4, host::kModeLatch2);
    if (gState.modeToggle07C4 != 0) MasterOn();
    WriteZeros(2, {host::kModeLatch3, 0x0800, host::kModeLatch4});
  }

  if ((b & kButton07FC) != 0) {
    WriteValue(host::kModeLatch2, 2, 0, 0);
    Toggle(gState.modeToggle07FC, host::kModeLatch3);
    if (gState.modeToggle07FC != 0) MasterOn();
    WriteValue(0x0800, 1, static_cast<std::uint32_t>(gState.modeToggle07FC), 0);
    WriteValue(host::kModeLatch4, 1, 0, 0);
  }

  if ((b & kButton0804) != 0) {
    WriteZeros(1, {0x0800, host::kModeLatch2, host::kModeLatch3});
    Toggle(gState.modeToggle0804, host::kModeLatch4);
    if (gState.modeToggle0804 != 0) MasterOn();
  }
}

void HostMode(std::uint8_t b) {
  RateWheel(b);
  const std::uint8_t before = gState.modeSelect;
  if ((b & 0x01) != 0) gState.modeSelect = 0;
  if ((b & 0x02) != 0) gState.modeSelect = 1;
  if (gState.modeSelect != before) ForgetHostAxes();
}

}  // namespace

void StartOfInputPass() {
  if (gState.modeToggle07D0 != 0) {
    if (gState.rateStep != 0 && StepDue(gState.nowTick, gState.rateRepeatAt)) {
      // The rate stops at the ends of the host's signed word instead of
      // wrapping round to the other sign.
      const std::int32_t next = gState.rateValue + gState.rateStep;
      if (next >= kRateMin && next <= kRateMax) gState.rateValue = next;
      gState.rateRepeatAt = gState.nowTick + kRateRepeat;
      WriteValue(0x07F2, 2, static_cast<std::uint32_t>(gState.rateValue), 1);
    }
    if (gState.rateValue != 0) {
      // Kept at a fixed distance from the host's reference, never below 0
      // and, taken in 64 bits, never wrapped past the top of the 32-bit range.
      const std::int64_t reference = HostSignedDword(gState.stateViewA, 0x0572);
      std::int64_t v = gState.rateValue > 0 ? reference + kRateOffset : reference - kRateOffset;
      if (v < 0) v = 0;
      if (v > std::numeric_limits<std::int32_t>::max())
        v = std::numeric_limits<std::int32_t>::max();
      WriteValue(0x07D4, 4, static_cast<std::uint32_t>(v), 1);
    }
  }
  const std::int32_t hostMode = HostWord(gState.stateViewB, 0x05DC) != 0 ? 1 : 0;
  if (hostMode != 0 && gState.hostModeFlag == 0) ForgetHostAxes();
  gState.hostModeFlag = hostMode;
}

void DecodeModeGroup(DecodeTrace*) {
  // This packet has no trace text of its own.
  const std::uint8_t b = Data2();
  if (gState.hostModeFlag != 0) {
    HostMode(b);
  } else {
    NormalMode(b);
  }
}
