/*
 * Turns host state into the 16-bit values of the panel's needles and scales. Each step reads the
 * host through ViewA or ViewB, scales and rounds with Rnd or RndF, and sends one packet per code
 * with SendValue. Failure flags and PanelDark either put rest values in place or hold the packet
 * back. SendHeadingDial stores hdgReference, which SendHeadingBugDial later subtracts.
 */
#include "panel/needles.h"

#include <algorithm>
#include <cmath>

#include "ground/host_state.h"
#include "ground/module_state.h"
#include "panel/host_offsets.h"
#include "panel/packet.h"

namespace {

// Piecewise-linear scale of code 1: breakpoint, span and base of each
// segment; a segment's base is the previous segment's base plus its span.
struct ScaleRow {
  float breakpoint;
  float span;
  float base;
};
constexpr ScaleRow kScale[13] = {
    {0.0f, 427.08f, 0.0f},       {40.0f, 277.08f, 427.08f},   {50.0f, 257.16f, 704.16f},
    {60.0f, 214.8f, 961.32f},    {70.0f, 720.0f, 1176.12f},   {100.0f, 264.0f, 1896.12f},
    {110.0f, 720.0f, 2160.12f},  {150.0f, 155.16f, 2880.12f}, {160.0f, 204.84f, 3035.28f},
    {170.0f, 147.96f, 3240.12f}, {180.0f, 152.04f, 3388.08f}, {190.0f, 169.68f, 3540.12f},
    {200.0f, 177.96f, 3709.8f},
};
// The check allows a gap of 0.01, since float sums of the decimal spans need not match exactly.
constexpr bool BasesChain() {
  for (int i = 1; i < 13; ++i) {
    const float gap = kScale[i].base - (kScale[i - 1].base + kScale[i - 1].span);
    if (gap > 0.01f || gap < -0.01f) return false;
  }
  return true;
}
static_assert(BasesChain(), "each base is the previous base plus its span");

constexpr std::int32_t kTurn = 4320;         // one turn of a needle
constexpr std::int32_t kThreeTurns = 12960;  // the three-turn scales

// The two ways a byte selects one of three positions.
std::int32_t ThreeWay(std::uint8_t b) {
  return b == 0 ? 0 : (b == 1 ? 456 : 3864);
}

// Brings a positive value into (0, 10000] as subtracting 10000 while it
// exceeds 10000 would. Each such subtraction is exact below 2^28 (10000 is
// a multiple of the spacing of floats there), so the exact remainder is the
// same value, reached in bounded time for any host word.
float ReduceBelowTenThousand(float v) {
  if (!(v > 10000.0f)) return v;
  const float r = std::fmod(v, 10000.0f);
  return r == 0.0f ? 10000.0f : r;
}

const std::uint8_t* ViewA() {
  return gState.stateViewA;
}
const std::uint8_t* ViewB() {
  return gState.stateViewB;
}

}  // namespace

void SendValue(std::uint8_t code, std::int32_t value) {
  // Only the low 16 bits go out: -1 is sent as FF FF, 4319 as 10 DF.
  const auto v = static_cast<std::uint16_t>(value);
  SendBytes(code, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF), 0);
}

std::uint16_t ScaleTable(std::uint32_t input) {
  const auto x = static_cast<float>(input);
  int j = 12;
  // Inputs from 190 up all stay on the 190 to 200 segment, which is extended past 200 until input
  // 236 reaches the clamp.
  for (int i = 1; i <= 11; ++i) {
    if (kScale[i].breakpoint > x) {
      j = i;
      break;
    }
  }
  const ScaleRow& row = kScale[j - 1];
  // Example: input 45 gives j 2, so (45 - 40) / 10 * 277.08 + 427.08 + 0.5 = 566.12, truncated to
  // 566.
  const float r =
      (x - row.breakpoint) / (kScale[j].breakpoint - row.breakpoint) * row.span + row.base + 0.5f;
  // Clamped before the conversion, so that large inputs stay defined.
  if (r >= 4320.0f) return 4319;
  return static_cast<std::uint16_t>(TruncToInt32(r));
}

bool PanelDark() {
  return gState.panelPower == 0 || gState.failFlag0B6A != 0;
}

void SendFastNeedles() {
  const std::uint8_t* a = ViewA();
  const std::uint8_t* b = ViewB();

  std::int32_t v4 = 1080;  // a quarter turn: the rest position
  if (gState.failFlag0B64 == 0 && !PanelDark() && (HostWord(b, host::kEnableBits) & 0x0008) != 0 &&
      gState.adfTestFlag == 0) {
    // The modulo folds a word near 65535, whose value rounds up to a full 4320, back to 0; 0x8000
    // gives 2160.
    v4 = Rnd(HostWord(b, 0x0C6A) / 65536.0 * kTurn) % kTurn;
  }
  SendValue(4, v4);

  std::int32_t v1 = 0;
  if (gState.hostModeFlag == 0 && gState.failFlag0B65 == 0 && gState.failFlag0B71 == 0) {
    // Example: dword 5120 gives 39.94, rounded to 40, which the table maps to 427.
    v1 = ScaleTable(static_cast<std::uint32_t>(Rnd(HostDword(b, 0x02BC) / 256.0 * 1.997)));
  }
  SendValue(1, v1);

  std::int32_t v2 = 0;
  std::int32_t v3 = 0;
  if (gState.failFlag0B72 == 0 && !PanelDark()) {
    const std::int32_t w = HostWord(b, 0x037C);
    // The word counts as signed and is clamped at 1024 either way: 0xFC00 gives 4320 - 480 = 3840.
    if (w <= 0x7FFF) {
      v2 = RndF(static_cast<float>(std::min(w, 1024)) / 1024.0f * 480.0f);
    } else {
      v2 = kTurn - RndF(static_cast<float>(std::min(65536 - w, 1024)) / 1024.0f * 480.0f);
    }
    const std::int32_t byte = HostByte(a, 0x036E);
    const std::int32_t h = 256 * byte;
    // Unlike code 2, a byte with its top bit set gives the small value: 0xFF gives 2, 0x40 gives
    // 4200.
    if (byte >= 0x80) {
      v3 = RndF(static_cast<float>(65536 - h) / 32767.0f * 240.0f);
    } else {
      v3 = kTurn - RndF(static_cast<float>(h) / 32767.0f * 240.0f);
    }
  }
  SendValue(2, v2);
  SendValue(3, v3);
}

void SendHeadingDial() {
  // While these flags are set no packet goes out, and hdgReference keeps its last value for
  // SendHeadingBugDial.
  if (gState.failFlag0B6D != 0 || gState.failFlag0B73 != 0) return;
  const std::uint8_t* b = ViewB();
  const auto d = static_cast<std::uint16_t>(HostWord(b, 0x0582) - HostWord(b, 0x02A0));
  gState.hdgReference = d;
  SendValue(8, Rnd(d * 3.0 * kTurn / 65536.0));
}

void SendAltitudeScales() {
  if (gState.failFlag0B66 != 0 || gState.failFlag0B71 != 0) return;
  const std::uint8_t* b = ViewB();
  const std::int32_t whole = HostSignedDword(b, 0x0574);
  float fraction = static_cast<float>(HostDword(b, 0x0570)) * 0x1p-32f;
  // The fraction takes the sign of the whole part, so -3 with 0.25 stands for -3.25.
  if (whole < 0) fraction = -fraction;
  float v = (static_cast<float>(whole) + fraction) * 3.28084f;  // metres to feet
  v = ReduceBelowTenThousand(v);
  // The dial position of a negative value is taken modulo the turn as well,
  // not from its 16-bit pattern (65536 is no multiple of a turn).
  SendValue(5, Wrap(RndF(v / 1000.0f * 4320.0f), kTurn));
  // Example: 1000 m is 3280.84 ft, which gives 1213 for code 5 and 12960 - 4252 = 8708 for code 6.
  SendValue(6, kThreeTurns - Wrap(RndF(v / 10000.0f * 12960.0f), kThreeTurns));
}

void SendCode7() {
  // In host mode 0 goes out even while the fail flags are set; with a fail flag alone nothing is
  // sent.
  if (gState.hostModeFlag != 0) {
    SendValue(7, 0);
    return;
  }
  if (gState.failFlag0B6E != 0 || gState.failFlag0B71 != 0) return;
  const std::int32_t i = Rnd(HostSignedDword(ViewB(), 0x02C8) / 256.0 * 199.7);
  const double m = std::fabs(static_cast<double>(i));
  // 420 for the first 500 counts, then 552 per 500: i = 750 gives 696, and i = -750 gives 3624.
  const double v = m < 500.0 ? m / 500.0 * 420.0 : (m - 500.0) / 500.0 * 552.0 + 420.0;
  std::int32_t value = std::min(Rnd(v), 2100);
  if (i < 0) value = kTurn - value;
  SendValue(7, value);
}

void SendAttitudeGroup() {
  if (gState.failFlag0B70 != 0 || PanelDark()) {
    static constexpr std::uint8_t kDarkOrder[] = {10, 11, 13, 14, 15, 16};
    for (std::uint8_t code : kDarkOrder) SendValue(code, 0);
    return;
  }
  const std::uint8_t* a = ViewA();
  const std::int32_t b15 = HostByte(a, 0x0C48);
  // Both bytes count as signed, with opposite senses: 0xC0 gives 180 for code 15 and 4230 for code
  // 14.
  SendValue(15, b15 >= 0x80 ? Rnd((256 - b15) / 128.0 * 360.0) : kTurn - Rnd(b15 / 128.0 * 360.0));
  const std::int32_t b14 = HostByte(a, host::kAttitudeByte14);
  SendValue(14, b14 >= 0x80 ? kTurn - Rnd((256 - b14) / 128.0 * 180.0) : Rnd(b14 / 128.0 * 180.0));
  SendValue(16, ThreeWay(HostByte(a, 0x0C4B)));
  SendValue(13, HostByte(a, 0x0C4C) == 0 ? 0 : 3900);
  const std::int32_t b11 = HostByte(a, 0x0C59);
  SendValue(11, b11 >= 0x80 ? Rnd((256 - b11) * 2.0928) : kTurn - Rnd(b11 * 2.0928));
  SendValue(10, ThreeWay(HostByte(a, 0x0C5B)));
}

void SendCodes9And12() {
  const std::uint8_t* b = ViewB();
  std::int32_t v9 = 0;
  if (gState.hostModeFlag == 0 && !PanelDark()) {
    // A word of 32767 makes a full turn, which the modulo turns into 0.
    v9 = Rnd(HostWord(b, host::kNeedle9Value) / 32767.0 * kTurn) % kTurn;
  }
  SendValue(9, v9);
  const std::int32_t w = std::clamp<std::int32_t>(HostWord(b, 0x08C0), 10000, 35000);
  SendValue(12, Rnd((w - 10000) * 0.0624));
}

void SendSlowNeedles() {
  // Code 23 goes out even when the panel is dark.
  SendValue(23, Rnd(gState.value0B18 * 1024.0 / 8096.0 * 1370.0));
  if (PanelDark()) {
    static constexpr std::uint8_t kDarkOrder[] = {24, 21, 20, 17, 18};
    for (std::uint8_t code : kDarkOrder) SendValue(code, 0);
    SendValue(22, 0);
    return;
  }
  const std::uint8_t* a = ViewA();
  const std::uint8_t* b = ViewB();

  const std::int32_t w24 = HostWord(b, host::kNeedle24Value);
  SendValue(24,
            w24 < 0x4000 ? Rnd(w24 / 16384.0 * 500.0) : Rnd((w24 - 16384) / 16384.0 * 300.0) + 500);
  const std::int32_t w21 = HostWord(b, 0x08B8);
  // Otherwise this pass sends no packet for code 21.
  if (w21 < 0x4000) SendValue(21, Rnd(w21 / 16384.0 * 800.0));

  const bool failed = gState.failFlag0B6C != 0;
  SendValue(20, failed ? 0 : Rnd(HostDword(b, 0x0B7C) / 8388352.0 * 800.0));
  SendValue(18, failed ? 0 : Rnd(HostDword(b, 0x0B94) / 8388352.0 * 800.0));
  SendValue(17, failed ? 0 : Rnd(HostDword(a, 0x08F8) / 6400.0 * 800.0));
  SendValue(22, Rnd(HostDouble(a, 0x2824) * 308.0 / 28.0));
}

void SendHeadingBugDial() {
  const auto d =
      static_cast<std::uint16_t>(HostWord(ViewB(), host::kHeadingBug) - gState.hdgReference);
  // Truncated rather than rounded, and reversed from three turns: a difference of 0 gives 12960,
  // 0x4000 gives 9720.
  SendValue(25, kThreeTurns - TruncToInt32(d / 65536.0 * 4320.0 * 3.0));
}
