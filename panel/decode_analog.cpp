// Analog levers and axes (code 102), the selectors of codes 103 and 104 and
// the digit words and switches of the radio group (code 106). None of these
// packets has trace text of its own.
#include <cmath>
#include <cstdint>

#include "ground/host_state.h"
#include "panel/decode_common.h"
#include "panel/decoders.h"
#include "panel/host_offsets.h"
#include "panel/packet.h"

namespace {

// ---------------------------------------------------------- levers ---

// Sine lever: -16383 at d = 0 up to -1 at d = 255. The constant is 1.570796,
// a little short of a quarter turn, so the top never reaches 0.
std::int32_t SineLever(std::uint8_t d) {
  const double s = std::sin((d / 255.0) * 1.570796);
  return static_cast<std::int32_t>(std::floor(16383.0 * s)) - 16383;
}

// A lever with a dead band round its centre, where inputs 123 to 133 give 0.
// Outside it the input is moved 6 towards the centre so that the value is
// continuous at the band's edges.
std::int32_t CentredLever(std::int32_t x, float scale) {
  if (x >= 123 && x <= 133) return 0;
  const std::int32_t moved = x > 128 ? x - 6 : x + 6;
  return static_cast<std::int32_t>(static_cast<float>(moved - 128) * scale);
}

// Host-mode mapping of a lever half: dead band 122 to 133, the input moved 6
// towards the centre outside it, then scaled to a quarter of the axis range.
enum class HostScale { DivideByPoint8, DivideByPoint75, TimesOneThirtySecond };

std::int32_t HostModeLever(std::int32_t x, HostScale scale) {
  const double xd = x;
  if (xd > 121.5 && xd < 133.5) return 0;
  const double moved = xd > 127.5 ? xd - 6.0 : xd + 6.0;
  const double base = (moved - 127.5) * 16384.0 / 255.0;
  // The 0.8 divisor is the single-precision 0.8 widened to double.
  constexpr double kPoint8 = static_cast<double>(0.8f);
  static_assert(kPoint8 == 0.800000011920929);
  switch (scale) {
    case HostScale::DivideByPoint8:
      return static_cast<std::int32_t>(base / kPoint8);
    case HostScale::DivideByPoint75:
      return static_cast<std::int32_t>(base / 0.75);
    case HostScale::TimesOneThirtySecond:
      break;
  }
  return static_cast<std::int32_t>(base * 0.03125);
}

// The centre-spring routing of lever A in host mode (modeSelect 0): 0x4000
// in a wide dead band, falling as the lever is pulled back.
std::uint32_t CentreSpring(std::uint8_t data2) {
  const std::int32_t x = 255 - data2;
  if (x >= 118 && x <= 137) return 0x4000;
  const std::int32_t moved = x > 127 ? x - 10 : x + 10;
  const auto offset = static_cast<std::int32_t>((static_cast<float>(moved) - 127.5f) * 127.0f);
  return static_cast<std::uint32_t>(0x4000 - offset);
}

void LeverPairNormal(std::uint8_t data2, std::uint8_t data3) {
  const auto coarseA = static_cast<std::uint8_t>(data2 >> 1);
  const auto coarseB = static_cast<std::uint8_t>(data3 >> 2);
  if (coarseA != gState.lastAxis3A) {
    WriteAxisState(0x3BAA, CentredLever(255 - data2, 128.0f));
    gState.lastAxis3A = coarseA;
  }
  if (coarseB != gState.lastAxis3B) {
    WriteAxisState(0x3BA8, CentredLever(255 - data3, 128.0f));
    gState.lastAxis3B = coarseB;
  }
}

// Host mode routes the pair by modeSelect. Each half acts when its coarse
// value differs from the one last written in host mode on this routing, so
// a lever brought back to where it was when host mode came on is written too.
void LeverPairHostMode(std::uint8_t data2, std::uint8_t data3) {
  const std::int32_t coarseA = data2 >> 1;
  const std::int32_t coarseB = data3 >> 2;
  if (coarseA != gState.hostAxis3A) {
    if (gState.modeSelect == 0) {
      WriteValue(0x05E8, 2, CentreSpring(data2), 0);
    } else {
      WriteAxisState(0x05EA, HostModeLever(255 - data2, HostScale::DivideByPoint8));
    }
    gState.hostAxis3A = coarseA;
  }
  if (coarseB != gState.hostAxis3B) {
    if (gState.modeSelect == 0) {
      WriteAxisState(0x05EC, HostModeLever(255 - data3, HostScale::DivideByPoint75));
    } else {
      WriteAxisState(0x05E6, HostModeLever(data3, HostScale::TimesOneThirtySecond));
    }
    gState.hostAxis3B = coarseB;
  }
}

// ------------------------------------------------------- selectors ---

// 103/1 data2: four positions (5416, not 5461, for position 1).
constexpr std::uint32_t kSelector0BDC[] = {0, 5416, 10922, 16383};

// ----------------------------------------------------------- radio ---

// The panel may add 100 to a digit pair as a marker; above 100 it is taken off.
std::uint32_t Trim(std::uint32_t x) {
  return x > 100 ? x - 100 : x;
}

// Two-digit BCD of x. Only the two low decimal digits are kept, so that a
// value above 99 (a marker of exactly 100, or a corrupt byte) never puts a
// digit above 9 into the host's BCD words.
std::uint32_t Bcd(std::uint32_t x) {
  return ((x / 10) % 10) * 16 + x % 10;
}

// Stages the word high:low in radioBcd and writes it, forced.
void WriteRadioWord(std::uint32_t offset, std::uint32_t high, std::uint32_t low) {
  gState.radioBcd = ((high & 0xFF) << 8) | (low & 0xFF);
  WriteValue(offset, 2, gState.radioBcd, 1);
}

// The frequency digits of 106/1, 2 and 4: data3 holds twice the value.
void WriteDigits(std::uint32_t offset, std::uint8_t data2, std::uint8_t data3) {
  WriteRadioWord(offset, Bcd(Trim(data2)), Bcd(Trim(data3 >> 1u)));
}

void DecodeAdfDigits(std::uint8_t data2, std::uint8_t data3) {
  if (gState.adf100Hz != 0) {
    if (data2 < 100) {
      WriteRadioWord(host::kAdfDigits, Bcd(data2 / 10u),
                     Bcd(Trim(data3 / 10u + (data2 % 10u) * 10u)));
      WriteRadioWord(host::kAdfDigitsLow, 0, data3 % 10u);
    } else {
      WriteRadioWord(host::kAdfDigits, Bcd(data2 / 10u), Bcd(Trim(data3)));
      WriteRadioWord(host::kAdfDigitsLow, 1, 0);
    }
  } else {
    WriteRadioWord(host::kAdfDigits, Bcd(data2 % 10u), Bcd(Trim(data3)));
    WriteRadioWord(host::kAdfDigitsLow, data2 / 10u, 0);  // plain binary
  }
}

}  // namespace

void DecodeLevers(std::uint16_t, DecodeTrace* trace) {
  const std::uint8_t data2 = Data2();
  const std::uint8_t data3 = Data3();
  switch (Data1()) {
    case 1:
      WriteAxisState(0x3BB2, SineLever(data2));
      break;
    case 2:
      WriteAxisState(0x3BB0, SineLever(data2));
      WriteAxisState(0x3BAE, SineLever(data3));
      break;
    case 3:
      if (gState.hostModeFlag != 0) {
        LeverPairHostMode(data2, data3);
      } else {
        LeverPairNormal(data2, data3);
      }
      break;
    case 4:
      WriteAxisState(0x3BAC, CentredLever(data2, 64.0f));
      break;
    case 5:
      WriteAxisState(0x3BB4, data2 * 128 - 16383);
      WriteAxisState(0x3BBC, data3 * 128 - 16383);
      break;
    default:
      AppendTrace(trace, " Unknown code!");
      break;
  }
}

void DecodeSelector103(std::uint16_t, DecodeTrace* trace) {
  if (Data1() != 1) {
    AppendTrace(trace, " Unknown code!");
    return;
  }
  if (Data2() < 4) WriteValue(host::kSelector103, 2, kSelector0BDC[Data2()], 0);
  const double lever = (128 - Data3()) * 0.0078125 * 16384 + 0.5;
  WriteValue(host::kLever103, 2, static_cast<std::uint32_t>(static_cast<std::int32_t>(lever)), 0);
}

void DecodeSelector104(std::uint16_t, DecodeTrace* trace) {
  if (Data1() != 1) {
    AppendTrace(trace, " Unknown code!");
    return;
  }
  WriteValue(0x3126, 1, static_cast<std::uint32_t>(-Data2()) & 7u, 1);
}

void DecodeRadio(std::uint16_t, DecodeTrace* trace) {
  const std::uint8_t data2 = Data2();
  const std::uint8_t data3 = Data3();
  switch (Data1()) {
    case 1:
      WriteDigits(host::kRadioDigits1, data2, data3);
      break;
    case 2:
      WriteDigits(host::kRadioDigits2, data2, data3);
      break;
    case 3:
      WriteValue(0x3105, 1, (data2 >> 1) & 1u, 0);
      WriteValue(0x3106, 1, (data2 >> 2) & 1u, 0);
      WriteValue(0x3107, 1, (data2 >> 3) & 1u, 0);
      gState.radioSelect = data3 & 1;
      break;
    case 4:
      WriteDigits(host::kRadioDigits4, data2, data3);
      gState.word0352Copy = gState.radioBcd;
      break;
    case 5:
      DecodeAdfDigits(data2, data3);
      break;
    case 8:
      WriteRadioWord(host::kRadioDigits8, Bcd(Trim(data2)), Bcd(Trim(data3)));
      break;
    default:
      AppendTrace(trace, " Unknown code!");
      break;
  }
}
