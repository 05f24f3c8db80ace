// Needle and scale values: each code's formula at its edge values, read
// through the view its row names.
#include "panel/needles.h"

#include <cmath>
#include <limits>

#include "ground/module_state.h"
#include "output_fixture.h"

namespace {

// The table rises with its input and saturates: every input from 236 up, including the largest
// unsigned word, gives 4319. The cases sit on both sides of 39/40, 199/200 and 235/236.
TEST(ScaleTableTest, EdgeInputs) {
  struct Case {
    std::uint32_t input;
    std::uint16_t expected;
  };
  // Inputs come in pairs that straddle each segment boundary, so a shifted boundary shows up as
  // one wrong value rather than a drift across the range.
  const Case cases[] = {
      {0, 0},      {1, 11},     {39, 416},    {40, 427},          {45, 566},
      {50, 704},   {100, 1896}, {150, 2880},  {199, 3693},        {200, 3710},
      {235, 4304}, {236, 4319}, {1000, 4319}, {0x7FFFFFFF, 4319}, {0xFFFFFFFF, 4319},
  };
  // The streamed input names the failing row, since every row goes through the same assertion.
  for (const Case& c : cases) {
    EXPECT_EQ(ScaleTable(c.input), c.expected) << "input " << c.input;
  }
}

// Rnd adds 0.5 and then truncates toward zero. For example, -3640.0 becomes -3639.5 and then
// -3639, not -3640. NaN and values outside int range come back as kIndefinite rather than
// undefined behaviour.
TEST(RoundingTest, OutOfRangeConversionsAreDefined) {
  EXPECT_EQ(Rnd(-3640.0), -3639);  // +0.5, then toward zero
  EXPECT_EQ(Rnd(2.5), 3);
  EXPECT_EQ(RndF(-0.7f), 0);
  EXPECT_EQ(Rnd(std::numeric_limits<double>::quiet_NaN()), kIndefinite);
  EXPECT_EQ(Rnd(1e300), kIndefinite);
  EXPECT_EQ(Rnd(-1e300), kIndefinite);
  // 2147483646.9 + 0.5 truncates to 2147483647, the largest int, so the range check must not
  // reject values just below the limit.
  EXPECT_EQ(Rnd(2147483646.9), 2147483647);
  EXPECT_EQ(RndF(std::numeric_limits<float>::infinity()), kIndefinite);
  // Wrap maps into 0..turn-1 for negatives too: -431 + 4320 = 3889, and 43200 is ten whole turns,
  // giving 0.
  EXPECT_EQ(Wrap(-431, 4320), 3889);
  EXPECT_EQ(Wrap(43200, 4320), 0);
}

class NeedleTest : public OutputTest {};

using Setup = void (*)();
using Step = void (*)();

// One row of the table-driven needle test. Setup writes host values, step builds and sends
// packets, and the sent packet with the given code is checked.
struct NeedleCase {
  const char* name;
  Step step;
  // Setup lambdas join their writes with the comma operator so each stays a single expression.
  Setup setup;
  int code;
  // ValueOf's result is compared with -1 for a code that must be absent, as in the code 21 row at
  // 0x4000.
  int expected;  // -1: no packet with this code
};

// Host values are written into the one view the code reads; the other view
// keeps zeros.
const NeedleCase kNeedleCases[] = {
    // Code 4: B 0x0C6A while bit 3 of B 0x3300 is set, else a quarter turn.
    {"code 4 half turn", SendFastNeedles, [] { SetB(0x3300, 2, 0x0008), SetB(0x0C6A, 2, 0x8000); },
     4, 2160},
    {"code 4 eighth turn", SendFastNeedles,
     [] { SetB(0x3300, 2, 0x0008), SetB(0x0C6A, 2, 0x2000); }, 4, 540},
    {"code 4 full turn wraps", SendFastNeedles,
     [] { SetB(0x3300, 2, 0x0008), SetB(0x0C6A, 2, 0xFFFF); }, 4, 0},
    {"code 4 bit 3 clear", SendFastNeedles, [] { SetB(0x0C6A, 2, 0x2000); }, 4, 1080},
    {"code 4 ADF test", SendFastNeedles,
     [] { SetB(0x3300, 2, 0x0008), SetB(0x0C6A, 2, 0x2000), gState.adfTestFlag = 1; }, 4, 1080},
    // Code 1: ScaleTable of rnd(B 0x02BC / 256 * 1.997).
    {"code 1 input 45", SendFastNeedles, [] { SetB(0x02BC, 4, 5770); }, 1, 566},
    {"code 1 zero", SendFastNeedles, [] {}, 1, 0},
    {"code 1 top", SendFastNeedles, [] { SetB(0x02BC, 4, 0xFFFFFFFF); }, 1, 4319},
    // Code 2: B 0x037C, magnitude clamped at 1024.
    {"code 2 0x8000", SendFastNeedles, [] { SetB(0x037C, 2, 0x8000); }, 2, 3840},
    {"code 2 0xFFFF", SendFastNeedles, [] { SetB(0x037C, 2, 0xFFFF); }, 2, 4320},
    {"code 2 2000", SendFastNeedles, [] { SetB(0x037C, 2, 2000); }, 2, 480},
    {"code 2 0x7FFF", SendFastNeedles, [] { SetB(0x037C, 2, 0x7FFF); }, 2, 480},
    {"code 2 1", SendFastNeedles, [] { SetB(0x037C, 2, 1); }, 2, 0},
    // Code 3: A 0x036E as a signed byte.
    {"code 3 0x80", SendFastNeedles, [] { SetA(0x036E, 1, 0x80); }, 3, 240},
    {"code 3 0xFF", SendFastNeedles, [] { SetA(0x036E, 1, 0xFF); }, 3, 2},
    {"code 3 0x7F", SendFastNeedles, [] { SetA(0x036E, 1, 0x7F); }, 3, 4082},
    {"code 3 0", SendFastNeedles, [] {}, 3, 4320},
    // Code 8: (B 0x0582 - B 0x02A0) mod 65536, three turns, no modulo.
    {"code 8 d 65535", SendHeadingDial, [] { SetB(0x02A0, 2, 1); }, 8, 12960},
    {"code 8 d 16384", SendHeadingDial, [] { SetB(0x0582, 2, 0x4000); }, 8, 3240},
    {"code 8 d 0", SendHeadingDial, [] { SetB(0x0582, 2, 77), SetB(0x02A0, 2, 77); }, 8, 0},
    // Code 7: B 0x02C8 signed; piecewise, clamped at 2100, backwards when negative.
    {"code 7 I -600", SendCode7, [] { SetB(0x02C8, 4, static_cast<std::uint32_t>(-770)); }, 7,
     3790},
    {"code 7 I 3000", SendCode7, [] { SetB(0x02C8, 4, 3846); }, 7, 2100},
    {"code 7 I 500", SendCode7, [] { SetB(0x02C8, 4, 641); }, 7, 420},
    {"code 7 I -1", SendCode7, [] { SetB(0x02C8, 4, static_cast<std::uint32_t>(-2)); }, 7, 4319},
    {"code 7 zero", SendCode7, [] {}, 7, 0},
    {"code 7 most negative", SendCode7, [] { SetB(0x02C8, 4, 0x80000000u); }, 7, 2220},
    {"code 7 host mode", SendCode7, [] { SetB(0x02C8, 4, 3846), gState.hostModeFlag = 1; }, 7, 0},
    // Attitude group: bytes of view A.
    {"code 15 0x80", SendAttitudeGroup, [] { SetA(0x0C48, 1, 0x80); }, 15, 360},
    {"code 15 0x01", SendAttitudeGroup, [] { SetA(0x0C48, 1, 0x01); }, 15, 4317},
    {"code 15 0", SendAttitudeGroup, [] {}, 15, 4320},
    {"code 14 0x7F", SendAttitudeGroup, [] { SetA(0x0C49, 1, 0x7F); }, 14, 179},
    {"code 14 0x80", SendAttitudeGroup, [] { SetA(0x0C49, 1, 0x80); }, 14, 4140},
    {"code 14 0", SendAttitudeGroup, [] {}, 14, 0},
    {"code 16 0", SendAttitudeGroup, [] {}, 16, 0},
    {"code 16 1", SendAttitudeGroup, [] { SetA(0x0C4B, 1, 1); }, 16, 456},
    {"code 16 2", SendAttitudeGroup, [] { SetA(0x0C4B, 1, 2); }, 16, 3864},
    {"code 13 0", SendAttitudeGroup, [] {}, 13, 0},
    {"code 13 7", SendAttitudeGroup, [] { SetA(0x0C4C, 1, 7); }, 13, 3900},
    {"code 11 0x80", SendAttitudeGroup, [] { SetA(0x0C59, 1, 0x80); }, 11, 268},
    {"code 11 0x01", SendAttitudeGroup, [] { SetA(0x0C59, 1, 0x01); }, 11, 4318},
    {"code 10 1", SendAttitudeGroup, [] { SetA(0x0C5B, 1, 1); }, 10, 456},
    {"code 10 200", SendAttitudeGroup, [] { SetA(0x0C5B, 1, 200); }, 10, 3864},
    // Code 9: B 0x0896 modulo a turn; code 12: B 0x08C0 clamped to 10000..35000.
    {"code 9 half range", SendCodes9And12, [] { SetB(0x0896, 2, 16384); }, 9, 2160},
    {"code 9 32767 wraps", SendCodes9And12, [] { SetB(0x0896, 2, 32767); }, 9, 0},
    {"code 9 0xFFFF wraps", SendCodes9And12, [] { SetB(0x0896, 2, 0xFFFF); }, 9, 0},
    {"code 9 host mode", SendCodes9And12, [] { SetB(0x0896, 2, 16384), gState.hostModeFlag = 1; },
     9, 0},
    {"code 12 9000", SendCodes9And12, [] { SetB(0x08C0, 2, 9000); }, 12, 0},
    {"code 12 20000", SendCodes9And12, [] { SetB(0x08C0, 2, 20000); }, 12, 624},
    {"code 12 35000", SendCodes9And12, [] { SetB(0x08C0, 2, 35000); }, 12, 1560},
    {"code 12 60000", SendCodes9And12, [] { SetB(0x08C0, 2, 60000); }, 12, 1560},
    // Slow needles.
    {"code 23 2.5", SendSlowNeedles, [] { gState.value0B18 = 2.5; }, 23, 433},
    {"code 23 NaN", SendSlowNeedles, [] { gState.value0B18 = std::nan(""); }, 23, 0},
    {"code 23 huge", SendSlowNeedles, [] { gState.value0B18 = 1e300; }, 23, 0},
    {"code 24 0x3FFF", SendSlowNeedles, [] { SetB(0x08BA, 2, 0x3FFF); }, 24, 500},
    {"code 24 0x4000", SendSlowNeedles, [] { SetB(0x08BA, 2, 0x4000); }, 24, 500},
    {"code 24 0xFFFF", SendSlowNeedles, [] { SetB(0x08BA, 2, 0xFFFF); }, 24, 1400},
    {"code 21 0x3FFF", SendSlowNeedles, [] { SetB(0x08B8, 2, 0x3FFF); }, 21, 800},
    {"code 21 0x2000", SendSlowNeedles, [] { SetB(0x08B8, 2, 0x2000); }, 21, 400},
    {"code 21 0x4000 not sent", SendSlowNeedles, [] { SetB(0x08B8, 2, 0x4000); }, 21, -1},
    {"code 20 full", SendSlowNeedles, [] { SetB(0x0B7C, 4, 8388352); }, 20, 800},
    {"code 20 taken as 16 bits", SendSlowNeedles, [] { SetB(0x0B7C, 4, 0xFFFFFFFF); }, 20, 16397},
    {"code 18 half", SendSlowNeedles, [] { SetB(0x0B94, 4, 4194176); }, 18, 400},
    {"code 17 full", SendSlowNeedles, [] { SetA(0x08F8, 4, 6400); }, 17, 800},
    {"code 17 three quarters", SendSlowNeedles, [] { SetA(0x08F8, 4, 4800); }, 17, 600},
    {"code 22 10.0", SendSlowNeedles, [] { SetDoubleA(0x2824, 10.0); }, 22, 110},
    {"code 22 -1.0 as 16 bits", SendSlowNeedles, [] { SetDoubleA(0x2824, -1.0); }, 22, 65526},
    {"code 22 NaN", SendSlowNeedles, [] { SetDoubleA(0x2824, std::nan("")); }, 22, 0},
    // Code 25: (B 0x07CC - hdgReference) mod 65536, truncated without the 0.5 term.
    {"code 25 d 0", SendHeadingBugDial, [] { SetB(0x07CC, 2, 100), gState.hdgReference = 100; }, 25,
     12960},
    {"code 25 d 65535", SendHeadingBugDial, [] { SetB(0x07CC, 2, 99), gState.hdgReference = 100; },
     25, 1},
    {"code 25 d 16384", SendHeadingBugDial, [] { SetB(0x07CC, 2, 0x4000); }, 25, 9720},
};

// Reset runs before each row so values written by earlier rows cannot leak into the view the next
// code reads. Only the packet with the row's code is inspected, so other codes the same step sends
// are ignored.
TEST_F(NeedleTest, EachCodeAtItsEdgeValues) {
  for (const NeedleCase& c : kNeedleCases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.setup();
    c.step();
    EXPECT_EQ(ValueOf(Sent(), c.code), c.expected);
  }
}

// Code 8's difference, 0x1000 - 0x2000 mod 65536 = 0xF000, is left in hdgReference. Code 25 then
// reads B 0x07CC = 0xF000 against it, a difference of 0, which gives 12960 as in the "code 25 d 0"
// row.
TEST_F(NeedleTest, Code8StoresTheHeadingReferenceAndCode25UsesIt) {
  SetB(0x0582, 2, 0x1000);
  SetB(0x02A0, 2, 0x2000);
  SendHeadingDial();
  EXPECT_EQ(gState.hdgReference, 0xF000);
  SetB(0x07CC, 2, 0xF000);
  // The wire is cleared between the two steps, so the code 25 value is read from the bug dial's
  // packets.
  ClearWire();
  SendHeadingBugDial();
  EXPECT_EQ(ValueOf(Sent(), 25), 12960);
}

// Codes 5 and 6 from the altitude in metres (whole part B 0x0574, fraction
// B 0x0570), converted to feet in single precision and reduced below 10000.
TEST_F(NeedleTest, Codes5And6) {
  // whole is the signed metre word and fraction the raw word beside it. code5 and code6 are the
  // expected values of the two packets.
  struct Case {
    const char* name;
    std::int32_t whole;
    std::uint32_t fraction;
    int code5;
    int code6;
  };
  // The -100 ft row gives code 5 = 3889, which is -431 wrapped by one turn as in the rounding
  // test. Exactly 10000 ft sends the same pair as zero, 0 and 12960.
  const Case cases[] = {
      {"12345 ft, reduced to 2345", 3762, 3246478126u, 1490, 9921},
      {"2345 ft", 714, 3246897040u, 1490, 9921},
      {"98765 ft, reduced to 8765", 30103, 2452583890u, 3305, 1601},
      {"exactly 10000 ft, not reduced", 3047, 4294548382u, 0, 12960},
      {"zero", 0, 0, 0, 12960},
      // Below zero the dial position is the value modulo the turn.
      {"-100 ft", -30, 2061580112u, 3889, 129},
      {"-1 m", -1, 0, 4307, 3},
  };
  // Each case resets, so only this case's two host words are set when the scales are sent.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Casting the signed whole part keeps its two's-complement bits, so negative altitudes reach
    // the host word as written.
    SetB(0x0574, 4, static_cast<std::uint32_t>(c.whole));
    SetB(0x0570, 4, c.fraction);
    SendAltitudeScales();
    const std::vector<Pkt> sent = Sent();
    // Exactly two packets are expected, code 5 then code 6. ASSERT returns from the whole test, so
    // a wrong count skips the remaining cases instead of indexing past the vector.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], N(5, c.code5));
    EXPECT_EQ(sent[1], N(6, c.code6));
  }
}

// Whatever the host word, the reduction ends and both values stay on their
// dials.
TEST_F(NeedleTest, Codes5And6StayOnTheirDialsForExtremeAltitudes) {
  // The largest positive word, the most negative word and a large power of two, each with an
  // all-ones fraction. The test checks termination and range only, not exact values.
  for (std::uint32_t whole : {0x7FFFFFFFu, 0x80000000u, 0x10000000u}) {
    SCOPED_TRACE(whole);
    Reset();
    SetB(0x0574, 4, whole);
    SetB(0x0570, 4, 0xFFFFFFFFu);
    SendAltitudeScales();
    const int v5 = ValueOf(Sent(), 5);
    const int v6 = ValueOf(Sent(), 6);
    // Code 5 must stay within one turn, 0..4319.
    EXPECT_GE(v5, 0);
    EXPECT_LT(v5, 4320);
    // Code 6 runs 1..12960 inclusive: zero altitude shows as 12960, so 0 itself is outside the
    // expected range.
    EXPECT_GE(v6, 1);
    EXPECT_LE(v6, 12960);
  }
}

}  // namespace
