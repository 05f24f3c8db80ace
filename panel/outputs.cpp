// The output pass. Every pass sends the panel's whole current picture again,
// so a lost packet is repaired by the next pass; a few slowly changing values
// go out in a 250 ms group, the digit displays in the refresh group.
#include "panel/outputs.h"

#include "ground/clock.h"
#include "ground/host_state.h"
#include "ground/module_state.h"
#include "panel/animation.h"
#include "panel/host_offsets.h"
#include "panel/needles.h"
#include "panel/packet.h"
#include "panel/protocol.h"

namespace {

constexpr std::uint32_t kBlinkPeriod = 500;      // every blink and sequence step
constexpr std::uint32_t kSlowGroupPeriod = 250;  // the 250 ms group

constexpr std::uint8_t kIndicators = Code(OutCode::Indicators);
constexpr std::uint8_t kDimmer = Code(OutCode::Dimmer);
constexpr std::uint8_t kDisplay = Code(OutCode::Display);
constexpr std::uint8_t kRequest = Code(OutCode::Request);

// A deadline has passed when nowTick is later than it. Compared through the
// difference, so that the wrap of the tick counter neither holds a deadline
// back for 49 days nor fires it early; a deadline further ahead than its
// period cannot have been set by this pass's rule and is stale (the 0 at
// load with a tick past 2^31), so it counts as passed.
bool DeadlinePassed(std::uint32_t due, std::uint32_t period) {
  return TickReached(gState.nowTick, due + 1u, period + 1u);
}

std::uint8_t Bcd(std::uint8_t b) {
  return static_cast<std::uint8_t>((b & 0x0F) + 10 * (b >> 4));
}

std::uint8_t Bit(bool on, std::uint8_t bit) {
  return on ? bit : std::uint8_t{0};
}

void SendGroup4(std::uint8_t d2) {
  SendBytes(kIndicators, 4, d2, 0);
}

// Step 2: the mode latches follow the host words.
void ReloadModeLatches() {
  const std::uint8_t* b = gState.stateViewB;
  gState.modeToggle07D0 = HostWord(b, host::kModeLatch0) != 0;
  gState.modeToggle07C8 = HostWord(b, host::kModeLatch1) != 0;
  gState.modeToggle07C4 = HostWord(b, host::kModeLatch2) != 0;
  gState.modeToggle07FC = HostWord(b, host::kModeLatch3) != 0;
  gState.modeToggle0804 = HostWord(b, host::kModeLatch4) != 0;
  gState.modeToggle07BC = HostWord(b, host::kModeMaster) != 0;
}

// Host mode: the selected lamp blinks, one packet per 500 ms.
void HostModeBlink() {
  if (!DeadlinePassed(gState.modeBlinkDue, kBlinkPeriod)) return;
  gState.modeBlinkOn = !gState.modeBlinkOn;
  std::uint8_t d2 = 0;
  if (gState.modeBlinkOn != 0) d2 = gState.modeSelect != 0 ? 0x20 : 0x40;
  SendGroup4(d2);
  gState.modeBlinkDue = gState.nowTick + kBlinkPeriod;
}

// One step of the power-on lamp sequence when its time has come: 9 steps
// with every lamp lit and bit 0x01 alternating, then 13 with only bit 0x80
// alternating. Returns true in the pass that ends the sequence.
bool PowerOnStep() {
  if (!DeadlinePassed(gState.seqBlinkDue, kBlinkPeriod)) return false;
  bool ended = false;
  gState.seqBlinkOn = !gState.seqBlinkOn;
  if (gState.powerOnPhase == 0) {
    SendGroup4(gState.seqBlinkOn != 0 ? 0xFE : 0xFF);
    if (++gState.powerOnStep > 8) {
      gState.powerOnPhase = 1;
      gState.powerOnStep = 0;
    }
  } else {
    SendGroup4(gState.seqBlinkOn != 0 ? 0x00 : 0x80);
    if (++gState.powerOnStep > 12) {
      gState.powerOnPhase = 0;
      gState.powerOnPending = 0;
      gState.powerOnStep = 0;
      ended = true;
    }
  }
  gState.seqBlinkDue = gState.nowTick + kBlinkPeriod;
  return ended;
}

// The master latch was found off: the master lamp's state goes out on nine
// consecutive passes; it changes only after a pause of more than 500 ms.
void ModeOffBlinkStep() {
  if (DeadlinePassed(gState.seqBlinkDue, kBlinkPeriod)) gState.seqBlinkOn = !gState.seqBlinkOn;
  SendGroup4(gState.seqBlinkOn != 0 ? 0x80 : 0x00);
  if (++gState.powerOnStep > 8) {
    gState.powerOnStep = 0;
    gState.powerOnPhase = 0;
    gState.modeOffBlink = 0;
  }
  gState.seqBlinkDue = gState.nowTick + kBlinkPeriod;
}

// The latches' lamps; the three of bits 0x08, 0x04 and 0x02 blink while the
// host's matching bit of 0x3300 is clear.
void NormalMask() {
  if (DeadlinePassed(gState.lampBlinkDue, kBlinkPeriod)) {
    gState.lampBlinkOn = !gState.lampBlinkOn;
    gState.lampBlinkDue = gState.nowTick + kBlinkPeriod;
  }
  const std::uint16_t bits = HostWord(gState.stateViewB, host::kEnableBits);
  const bool blink = gState.lampBlinkOn != 0;
  const bool bit7 = (bits & 0x0080) != 0;
  const bool bit8 = (bits & 0x0100) != 0;
  const bool bit9 = (bits & 0x0200) != 0;
  const auto d2 = static_cast<std::uint8_t>(
      Bit(gState.modeToggle07BC != 0, 0x80) | Bit(gState.modeToggle07D0 != 0, 0x40) |
      Bit(gState.modeToggle07C8 != 0, 0x20) | Bit(bit9, 0x10) |
      Bit(gState.modeToggle07C4 != 0 && (bit7 || blink), 0x08) |
      Bit(gState.modeToggle07FC != 0 && (bit8 || blink), 0x04) |
      Bit(gState.modeToggle0804 != 0 && (bit9 || blink), 0x02));
  SendGroup4(d2);
}

// Step 3: indicator group 4.
void IndicatorGroup4() {
  if (gState.hostModeFlag != 0) {
    HostModeBlink();
  } else if (gState.powerOnPending != 0) {
    if (PowerOnStep() && gState.modeOffBlink != 0) ModeOffBlinkStep();
  } else if (gState.modeOffBlink != 0) {
    ModeOffBlinkStep();
  } else {
    NormalMask();
  }
}

// Step 4: indicator groups 1 and 2.
void IndicatorGroups1And2() {
  const std::uint8_t* b = gState.stateViewB;
  std::uint8_t g1 = 0;
  std::uint8_t g2 = 0;
  if (!PanelDark()) {
    g1 = static_cast<std::uint8_t>(Bit(HostWord(b, 0x0BEC) == 0x3FFF, 0x01) |
                                   Bit(HostWord(b, 0x0BF0) == 0x3FFF, 0x02) |
                                   Bit(HostWord(b, 0x0BF4) == 0x3FFF, 0x04));
    g2 = static_cast<std::uint8_t>(Bit(HostWord(b, 0x0BAC) == 1, 0x01) |
                                   Bit(HostWord(b, 0x0BB0) == 1, 0x02) |
                                   Bit(HostWord(b, 0x0BAE) == 1, 0x04));
  }
  SendBytes(kIndicators, 1, g1, 0);
  SendBytes(kIndicators, 2, g2, 0);
}

// Step 5: displays 6 and 7 from the host's 8-character text.
void RadioDisplays() {
  if (gState.failFlag0B70 != 0 || PanelDark()) {
    SendBytes(kDisplay, 6, 0x64, 0x64);
    SendBytes(kDisplay, 7, 0x0A, 0x64);
    return;
  }
  const bool second = gState.radioSelect != 0;
  const std::uint32_t text = second ? 0x0C33 : 0x0C29;
  const std::uint16_t enable = second ? 0x0020 : 0x0010;
  std::uint8_t digit[8];
  for (std::uint32_t i = 0; i < 8; ++i) {
    digit[i] = static_cast<std::uint8_t>(HostByte(gState.stateViewA, text + i) - 0x30);
  }
  if ((HostWord(gState.stateViewB, host::kEnableBits) & enable) != 0) {
    std::uint8_t d2;
    std::uint8_t d3;
    if (HostByte(gState.stateViewA, text + 2) == '.') {
      d2 = digit[0];
      d3 = static_cast<std::uint8_t>(10 * digit[1] + digit[3]);
    } else {
      d2 = static_cast<std::uint8_t>(10 * digit[0] + digit[1]);
      d3 = static_cast<std::uint8_t>(10 * digit[3]);
    }
    SendBytes(kDisplay, 6, d2, d3);
  }
  SendBytes(kDisplay, 7, digit[5], static_cast<std::uint8_t>(10 * digit[6] + digit[7]));
}

// Step 7: the animation, then the host values while the needles are live.
void PairedNeedles() {
  AnimateNeedles();
  if (gState.failFlag0B67 == 0 && gState.failFlag0B73 == 0 && gState.needlesLive != 0) {
    SetNeedle21(HostSignedWord(gState.stateViewB, 0x057A));
    SetNeedle22(HostSignedWord(gState.stateViewB, 0x057E));
  }
}

// Brightness from the lever word, 0 to 255 (as the lever spans it).
std::int32_t LeverBrightness() {
  const auto w = static_cast<std::uint16_t>(HostWord(gState.stateViewB, host::kLever103) + 0x3FFF);
  return TruncToInt32(w / 32767.0 * 255.0);
}

// Step 13: the 250 ms group.
void SlowGroup() {
  const std::uint8_t* a = gState.stateViewA;
  const std::uint8_t* b = gState.stateViewB;
  gState.slowGroupDue = gState.nowTick + kSlowGroupPeriod;
  gState.value0B18 = gState.failFlag0B73 != 0 ? 0.0 : HostDouble(a, 0x0B18);

  SendSlowNeedles();

  std::uint8_t mask = 0xFF;
  if (!PanelDark()) {
    mask = static_cast<std::uint8_t>(
        Bit(gState.failFlag0B68 != 0, 0x01) | Bit(gState.failFlag0B70 != 0, 0x02) |
        Bit(gState.failFlag0B64 != 0, 0x04) | Bit(gState.failFlag0B6F != 0, 0x08));
  }
  SendBytes(kDisplay, kDisplayOffMask, mask, 0);

  // Dimmer 99 while the attitude byte lies outside 70..145.
  if (gState.modeToggle07BC != 0 && (gState.modeToggle07D0 != 0 || gState.modeToggle07FC != 0) &&
      static_cast<std::uint8_t>(HostByte(a, host::kAttitudeByte14) - 70) > 75) {
    SendBytes(kDimmer, 1, 99, static_cast<std::uint8_t>(255 - LeverBrightness()));
  }

  std::uint8_t g3 = 0;
  if (!PanelDark()) {
    g3 = static_cast<std::uint8_t>(
        Bit(HostWord(b, host::kNeedle9Value) < 3000, 0x01) |
        Bit(HostWord(b, host::kNeedle24Value) < 5000, 0x02) | Bit(gState.value0B18 < 4.0, 0x04) |
        Bit(gState.flag3104 != 0, 0x08) | Bit(HostDouble(b, 0x282C) < -0.0001, 0x10) |
        Bit(gState.flag029C != 0, 0x20));
  }
  SendBytes(kIndicators, 3, g3, 0);
}

// Display 5 in the layout ADF100Hz selects.
void AdfDisplay() {
  const std::uint8_t* a = gState.stateViewA;
  const std::uint8_t* b = gState.stateViewB;
  const std::uint16_t w = HostWord(b, host::kAdfDigits);
  const auto hi = static_cast<std::uint8_t>(w >> 8);
  const auto lo = static_cast<std::uint8_t>(w & 0xFF);
  std::uint8_t d2;
  std::uint8_t d3;
  if (gState.adf100Hz == 0) {
    d2 = static_cast<std::uint8_t>((HostByte(b, 0x0357) + (hi >> 4)) * 10 + (hi & 0x0F));
    d3 = Bcd(lo);
  } else if (HostWord(b, host::kAdfDigitsLow) > 255) {
    d2 = static_cast<std::uint8_t>((((hi >> 4) + 1) * 10 + (hi & 0x0F)) * 10);
    d3 = Bcd(lo);
  } else {
    const std::uint8_t b1 = Bcd(HostByte(a, host::kAdfDigits));
    const std::uint8_t b2 = Bcd(HostByte(a, host::kAdfDigitsLow));
    d2 = static_cast<std::uint8_t>(b1 / 10);
    d3 = static_cast<std::uint8_t>((b1 % 10) * 10 + b2 % 10);
  }
  SendBytes(kDisplay, 5, d2, d3);
}

// Step 14: the refresh group.
void RefreshGroup() {
  const std::uint8_t* b = gState.stateViewB;
  const bool dark = PanelDark();

  const std::uint16_t selector = HostWord(b, host::kSelector103);
  const std::uint8_t level = selector > 16000 ? 3 : selector > 10000 ? 2 : selector > 5000 ? 1 : 0;
  SendBytes(kDimmer, 1, level, static_cast<std::uint8_t>(LeverBrightness()));

  if (gState.failFlag0B68 == 0 && !dark) {
    const std::uint16_t w = HostWord(b, host::kRadioDigits1);
    SendBytes(kDisplay, 1, Bcd(static_cast<std::uint8_t>((w >> 8) + 0x64)), w != 0 ? 2 : 0);
  }
  if (gState.failFlag0B70 == 0 && !dark) {
    static constexpr std::uint8_t kDisplays[] = {2, 4};
    for (std::uint8_t display : kDisplays) {
      const std::uint16_t w = HostWord(b, display == 2 ? host::kRadioDigits2 : host::kRadioDigits4);
      if (display == 4) gState.word0352Copy = w;
      const auto hi = static_cast<std::uint8_t>(w >> 8);
      const auto lo = static_cast<std::uint8_t>(w & 0xFF);
      SendBytes(kDisplay, display, static_cast<std::uint8_t>(100 + Bcd(hi)),
                Bcd(static_cast<std::uint8_t>(2 * lo)));
    }
  }
  if (gState.failFlag0B64 == 0 && !dark) AdfDisplay();
  if (gState.failFlag0B6F == 0 && !dark) {
    const std::uint16_t w = HostWord(b, host::kRadioDigits8);
    SendBytes(kDisplay, 8, Bcd(static_cast<std::uint8_t>(w >> 8)),
              Bcd(static_cast<std::uint8_t>(w & 0xFF)));
  }

  SendHeadingBugDial();

  static constexpr SwitchGroup kGroups[] = {SwitchGroup::Obs1, SwitchGroup::Obs2,
                                            SwitchGroup::GearFailures1, SwitchGroup::Power};
  for (SwitchGroup group : kGroups) SendBytes(kRequest, Code(group), 0, 0);
  gState.refreshPending = 0;
}

}  // namespace

void SetOutputs() {
  if (gState.stateViewA == nullptr || gState.stateViewB == nullptr) return;
  const std::int32_t noRxSample = gState.noRxSinceOpen;  // step 15 uses this sample

  ReloadModeLatches();
  IndicatorGroup4();
  IndicatorGroups1And2();
  RadioDisplays();
  SendFastNeedles();
  PairedNeedles();
  SendHeadingDial();
  SendAltitudeScales();
  SendCode7();
  SendAttitudeGroup();
  SendCodes9And12();
  if (DeadlinePassed(gState.slowGroupDue, kSlowGroupPeriod)) SlowGroup();
  if (gState.refreshPending != 0) RefreshGroup();

  // Closing requests: once after load, and on every pass while the port has
  // received nothing since it was opened.
  if (gState.firstOutputPass != 0 || noRxSample != 0) {
    SendBytes(kRequest, Code(SwitchGroup::GearFailures1), 0, 0);
    SendBytes(kRequest, Code(SwitchGroup::Power), 0, 0);
    gState.firstOutputPass = 0;
  }
}
