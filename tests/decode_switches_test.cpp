// Switches and selectors: codes 25 and 26 and code 100 (all but sub-code 27).
#include <gmock/gmock.h>

#include "decoder_support.h"

using SwitchDecodeTest = DecoderTest;

// Cases for packets 25 and 26. The expected heading-bug words fit R + (12960 − W mod 12960) ×
// 65536 / 12960, truncated and taken mod 65536, where W is the packet's second and third bytes
// read big-endian and R is hdgReference. For example, W 4320 gives 8640 × 65536 / 12960 = 43690 =
// 0xAAAA, and W 0xFFFF reduces to 735, giving 61819 = 0xF17B. The traced heading is the word × 360
// / 65536, truncated, so 0xAAAA shows as 239.
TEST_F(SwitchDecodeTest, HeadingBugAndQnh) {
  // The QNH cases fit 950 + W / 108: W 6534 (0x1986) is 60.5 steps above 950, which gives 1010.5,
  // and W 0 gives 950.0.
  RunCases({
      // Always written (force), even when the host word is already equal.
      {.name = "W 0 gives R",
       .packet = Packet(25, 0, 0, 0),
       .writes = "07CC/2:00 00",
       .text = " HdgBug=0"},
      {.name = "W 6480 gives R + 32768",
       .arrange = [] { gState.hdgReference = 1000; },
       .packet = Packet(25, 0x19, 0x50, 0),
       .writes = "07CC/2:E8 83",
       .text = " HdgBug=185"},
      {.name = "R + 32768 wraps",
       .arrange = [] { gState.hdgReference = 0xF000; },
       .packet = Packet(25, 0x19, 0x50, 0),
       .writes = "07CC/2:00 70",
       .text = " HdgBug=157"},
      {.name = "a third of a turn truncates",
       .packet = Packet(25, 0x10, 0xE0, 0),
       .writes = "07CC/2:AA AA",
       .text = " HdgBug=239"},
      {.name = "one step back from R",
       .packet = Packet(25, 0, 1, 0),
       .writes = "07CC/2:FA FF",
       .text = " HdgBug=359"},
      {.name = "W 12960 gives R",
       .arrange = [] { gState.hdgReference = 5; },
       .packet = Packet(25, 0x32, 0xA0, 0),
       .writes = "07CC/2:05 00",
       .text = " HdgBug=0"},
      {.name = "W beyond a turn stays a heading",
       .packet = Packet(25, 0xFF, 0xFF, 0),
       .writes = "07CC/2:7B F1",
       .text = " HdgBug=339"},
      // QNH has no host place: traced only.
      {.name = "QNH 1010.0",
       .packet = Packet(26, 0x19, 0x50, 0),
       .writes = "",
       .text = " QNH=1010.0"},
      {.name = "QNH 1010.5",
       .packet = Packet(26, 0x19, 0x86, 0),
       .writes = "",
       .text = " QNH=1010.5"},
      {.name = "QNH 950.0", .packet = Packet(26, 0, 0, 0), .writes = "", .text = " QNH=950.0"},
  });
}

// Decoding keeps the last heading-bug word and QNH value in module state; with R 1000 and W 6480
// the word is 1000 + 32768 = 0x83E8.
TEST_F(SwitchDecodeTest, HeadingBugKeepsItsWord) {
  gState.hdgReference = 1000;
  Decode(Packet(25, 0x19, 0x50, 0));
  EXPECT_EQ(gState.hdgBugWord, 0x83E8u);
  Decode(Packet(26, 0x19, 0x86, 0));
  EXPECT_FLOAT_EQ(gState.qnhValue, 1010.5f);
}

// Sub-code 1 sets OBS1 and sub-code 3 sets OBS2 from the low seven bits of data2 only; bit 7 and
// data3 are ignored. The dial runs backwards in 128 steps: 64 is 180, 32 is 270, 1 is 358 and 127
// is 3. Unlike the heading bug, an equal host value is not written again.
TEST_F(SwitchDecodeTest, ObsKnobs) {
  // Before OBS2 is written, 0x0352 is written back from word0352Copy, but only when a copy is
  // known and the host word differs from it.
  RunCases({
      {.name = "OBS1 0",
       .presets = {{0x0C4E, 2, 123}},
       .packet = Packet(100, 1, 0, 0),
       .writes = "0C4E/2:00 00",
       .text = " OBS1 = 0"},
      {.name = "OBS1 one step",
       .packet = Packet(100, 1, 1, 0),
       .writes = "0C4E/2:66 01",
       .text = " OBS1 = 358"},
      {.name = "OBS1 bit 7 ignored",
       .presets = {{0x0C4E, 2, 123}},
       .packet = Packet(100, 1, 0x80, 0),
       .writes = "0C4E/2:00 00",
       .text = " OBS1 = 0"},
      {.name = "OBS1 bit 7 with 1",
       .packet = Packet(100, 1, 0x81, 0x55),
       .writes = "0C4E/2:66 01",
       .text = " OBS1 = 358"},
      {.name = "OBS1 127",
       .packet = Packet(100, 1, 127, 0),
       .writes = "0C4E/2:03 00",
       .text = " OBS1 = 3"},
      {.name = "OBS1 unchanged",
       .presets = {{0x0C4E, 2, 270}},
       .packet = Packet(100, 1, 32, 0),
       .writes = "",
       .text = " OBS1 = 270"},
      // With no digit word known yet, 0x0352 is left alone.
      {.name = "OBS2 without a known word",
       .presets = {{0x0352, 2, 0x1080}},
       .packet = Packet(100, 3, 64, 0),
       .writes = "0C5E/2:B4 00",
       .text = " OBS2 = 180"},
      {.name = "OBS2 puts the known word back first",
       .presets = {{0x0352, 2, 0x1080}},
       .arrange = [] { gState.word0352Copy = 0x1350; },
       .packet = Packet(100, 3, 64, 0),
       .writes = "0352/2:50 13 | 0C5E/2:B4 00",
       .text = " OBS2 = 180"},
      {.name = "OBS2 word already there",
       .presets = {{0x0352, 2, 0x1350}},
       .arrange = [] { gState.word0352Copy = 0x1350; },
       .packet = Packet(100, 3, 1, 0),
       .writes = "0C5E/2:66 01",
       .text = " OBS2 = 358"},
  });
}

// In sub-code 5, the magneto value is the lowest set bit among data2 bits 0–4 (0x06 gives 1), and
// bits 5–7 give none. Fuel is the lowest set bit among data3 bits 0–3, mapped to 0, 2, 3 and 1
// (0x09 gives 0, 0x08 gives 1). Park is 0x7FFF when data3 bit 4 is set, else 0; it is written only
// when it changes but is always traced. Writes come in the order magnetos, fuel, park.
TEST_F(SwitchDecodeTest, MagnetosFuelAndPark) {
  RunCases({
      {.name = "lowest magneto bit wins",
       .packet = Packet(100, 5, 0x06, 0),
       .writes = "0892/2:01 00",
       .text = " MAGS = 1, PARK = 0"},
      {.name = "magnetos 0 forced",
       .packet = Packet(100, 5, 0x01, 0),
       .writes = "0892/2:00 00",
       .text = " MAGS = 0, PARK = 0"},
      {.name = "magnetos 4",
       .packet = Packet(100, 5, 0x10, 0),
       .writes = "0892/2:04 00",
       .text = " MAGS = 4, PARK = 0"},
      {.name = "no magneto bit, park still written",
       .presets = {{0x0BC8, 2, 0x7FFF}},
       .packet = Packet(100, 5, 0xE0, 0),
       .writes = "0BC8/2:00 00",
       .text = ", PARK = 0"},
      {.name = "fuel bit 3 is 1",
       .packet = Packet(100, 5, 0, 0x08),
       .writes = "0AF8/2:01 00",
       .text = ", FUEL = 1, PARK = 0"},
      {.name = "fuel bit 0 beats bit 3",
       .presets = {{0x0AF8, 2, 3}},
       .packet = Packet(100, 5, 0, 0x09),
       .writes = "0AF8/2:00 00",
       .text = ", FUEL = 0, PARK = 0"},
      {.name = "fuel bit 1 is 2, bit 2 is 3",
       .packet = Packet(100, 5, 0, 0x06),
       .writes = "0AF8/2:02 00",
       .text = ", FUEL = 2, PARK = 0"},
      {.name = "fuel bit 2 is 3",
       .packet = Packet(100, 5, 0, 0x04),
       .writes = "0AF8/2:03 00",
       .text = ", FUEL = 3, PARK = 0"},
      {.name = "all three, in order",
       .packet = Packet(100, 5, 0x01, 0x12),
       .writes = "0892/2:00 00 | 0AF8/2:02 00 | 0BC8/2:FF 7F",
       .text = " MAGS = 0, FUEL = 2, PARK = 32767"},
  });
}

// parkFlag keeps only data3 bit 4 of the latest sub-code 5 packet: 0x10 stays 0x10, and 0xEF,
// which has every other bit set, clears it.
TEST_F(SwitchDecodeTest, ParkFlagFollowsTheLastPacket) {
  Decode(Packet(100, 5, 0, 0x10));
  EXPECT_EQ(gState.parkFlag, 0x10);
  Decode(Packet(100, 5, 0, 0xEF));
  EXPECT_EQ(gState.parkFlag, 0);
}

// Sub-code 7 covers directions 180–330 (data2 bit k is 180 + 30k) and speeds 30–50 (data3 bit k is
// 30 + 5k, bits 0–4 only). Sub-code 14 covers speeds 0–25 (data2 bit k is 5k) and directions 0–150
// (data3 bit k is 30k). In each byte the lowest set bit wins. Directions are written as degrees ×
// 65536 / 360, truncated, so 210 becomes 0x9555, which traces back as 209.
TEST_F(SwitchDecodeTest, Wind) {
  RunCases({
      {.name = "direction 180",
       .packet = Packet(100, 7, 0x01, 0),
       .writes = "0F74/2:00 80",
       .text = " WDIR = 180"},
      {.name = "direction 210, lowest bit wins",
       .packet = Packet(100, 7, 0x06, 0),
       .writes = "0F74/2:55 95",
       .text = " WDIR = 209"},
      {.name = "direction 330",
       .packet = Packet(100, 7, 0x20, 0),
       .writes = "0F74/2:AA EA",
       .text = " WDIR = 329"},
      {.name = "speed 30 without direction",
       .packet = Packet(100, 7, 0xC0, 0x01),
       .writes = "0F72/2:1E 00",
       .text = ", WSPD = 30"},
      {.name = "speed 50; bit 5 is not a speed",
       .packet = Packet(100, 7, 0, 0x30),
       .writes = "0F72/2:32 00",
       .text = ", WSPD = 50"},
      {.name = "upper half: direction then speed",
       .packet = Packet(100, 7, 0x04, 0x08),
       .writes = "0F74/2:AA AA | 0F72/2:2D 00",
       .text = " WDIR = 239, WSPD = 45"},
      {.name = "speed 0",
       .presets = {{0x0F72, 2, 30}},
       .packet = Packet(100, 14, 0x01, 0),
       .writes = "0F72/2:00 00",
       .text = ", WSPD = 0"},
      {.name = "speed 25",
       .packet = Packet(100, 14, 0x20, 0),
       .writes = "0F72/2:19 00",
       .text = ", WSPD = 25"},
      {.name = "direction 0",
       .presets = {{0x0F74, 2, 0x8000}},
       .packet = Packet(100, 14, 0, 0x01),
       .writes = "0F74/2:00 00",
       .text = " WDIR = 0"},
      {.name = "direction 150",
       .packet = Packet(100, 14, 0, 0x20),
       .writes = "0F74/2:AA 6A",
       .text = " WDIR = 149"},
      {.name = "lower half: speed then direction",
       .packet = Packet(100, 14, 0x04, 0x08),
       .writes = "0F72/2:0A 00 | 0F74/2:00 40",
       .text = ", WSPD = 10 WDIR = 90"},
      {.name = "nothing set", .packet = Packet(100, 14, 0xC0, 0xC0), .writes = "", .text = ""},
  });
}

// In sub-code 9, each of data2 bits 0–5 writes its own 4-byte value to 0x3110, in bit order, even
// when the host already holds it. Bit 6 only adds the ADF-test text, and data3 is ignored. The
// SimButtons text shows data2 whole, bit 7 included, but only when one of bits 0–5 is set.
TEST_F(SwitchDecodeTest, SimulatorButtons) {
  RunCases({
      {.name = "bits 0 and 5 in bit order",
       .packet = Packet(100, 9, 0x21, 0),
       .writes = "3110/4:1F 00 01 00 | 3110/4:37 00 01 00",
       .text = " SimButtons=21"},
      {.name = "every button and the ADF test",
       .packet = Packet(100, 9, 0x7F, 0),
       .writes =
           "3110/4:1F 00 01 00 | 3110/4:10 00 01 00 | 3110/4:69 02 01 00 | 3110/4:15 00 01 00 | "
           "3110/4:19 00 01 00 | 3110/4:37 00 01 00",
       .text = " SimButtons=7F ADF test pressed"},
      {.name = "forced when unchanged",
       .presets = {{0x3110, 4, 0x00010269}},
       .packet = Packet(100, 9, 0x04, 0),
       .writes = "3110/4:69 02 01 00",
       .text = " SimButtons=04"},
      {.name = "ADF test alone",
       .packet = Packet(100, 9, 0x40, 0),
       .writes = "",
       .text = " ADF test pressed"},
      {.name = "bit 7 does nothing",
       .packet = Packet(100, 9, 0x80, 0xFF),
       .writes = "",
       .text = ""},
      {.name = "bit 7 shows in the text",
       .packet = Packet(100, 9, 0x88, 0),
       .writes = "3110/4:15 00 01 00",
       .text = " SimButtons=88"},
  });
}

// Bit 5 sets refreshDeadline to the pass's time plus 10000, and bit 0 leaves it alone; adfTestFlag
// follows bit 6 on every packet. The 500 advance makes Pass's time 1500 rather than Start's 1000,
// so the check shows which tick the deadline is taken from.
TEST_F(SwitchDecodeTest, RefreshButtonMovesTheDeadlineAndAdfTestFollowsBit6) {
  sim::Advance(500);
  Decode(Packet(100, 9, 0x01, 0));
  EXPECT_EQ(gState.refreshDeadline, 0u);
  Decode(Packet(100, 9, 0x60, 0));
  EXPECT_EQ(gState.refreshDeadline, sim::Now() + 10000);
  EXPECT_EQ(gState.adfTestFlag, 1);
  Decode(Packet(100, 9, 0x00, 0));
  EXPECT_EQ(gState.adfTestFlag, 0);
}

// In sub-code 10, data2 bit 0 drives 0x08B2 and bit 4 drives 0x0BE8 (0x3FFF or 0). Data3 bits 0–5
// drive 0B65, 0B67, 0B66, 0B72, 0B6D and 0B6E in that order, and only changed values are written.
// The text masks data2 to its low five bits but shows data3 whole. Sub-code 16 maps data2 bits 0–7
// to its eight bytes in the same way.
TEST_F(SwitchDecodeTest, GearAltAirAndFailSwitches) {
  RunCases({
      {.name = "all on",
       .packet = Packet(100, 10, 0x11, 0x3F),
       .writes = "08B2/2:01 00 | 0BE8/2:FF 3F | 0B65/1:01 | 0B67/1:01 | 0B66/1:01 | 0B72/1:01 | "
                 "0B6D/1:01 | 0B6E/1:01",
       .text = " Gear & Alt Air=11 Fail switches 1=3F"},
      {.name = "all off",
       .presets = {{0x08B2, 2, 1}, {0x0BE8, 2, 0x3FFF}, {0x0B65, 1, 1}, {0x0B6E, 1, 1}},
       .packet = Packet(100, 10, 0xE0, 0xC0),
       .writes = "08B2/2:00 00 | 0BE8/2:00 00 | 0B65/1:00 | 0B6E/1:00",
       .text = " Gear & Alt Air=00 Fail switches 1=C0"},
      {.name = "text masks gear bits but shows data3 whole",
       .packet = Packet(100, 10, 0xFE, 0x05),
       .writes = "0BE8/2:FF 3F | 0B65/1:01 | 0B66/1:01",
       .text = " Gear & Alt Air=1E Fail switches 1=05"},
      {.name = "second group in bit order",
       .packet = Packet(100, 16, 0xA5, 0),
       .writes = "0B68/1:01 | 0B64/1:01 | 0B6A/1:01 | 0B73/1:01",
       .text = " Fail switches 2=A5"},
      {.name = "second group cleared",
       .presets = {{0x0B64, 8, 0x01010101'01010101}, {0x0B6C, 8, 0x01010101'01010101}},
       .packet = Packet(100, 16, 0x00, 0),
       .writes =
           "0B68/1:00 | 0B70/1:00 | 0B64/1:00 | 0B6F/1:00 | 0B6C/1:00 | 0B6A/1:00 | 0B71/1:00 | "
           "0B73/1:00",
       .text = " Fail switches 2=00"},
  });
}

// The module-side flags follow their bits as 0 or 1, whether or not a host write was needed;
// altAirFlag follows data2 bit 4.
TEST_F(SwitchDecodeTest, FailFlagsMirrorTheirBits) {
  Decode(Packet(100, 10, 0x10, 0x2A));  // bits 1, 3, 5
  EXPECT_EQ(gState.altAirFlag, 1);
  EXPECT_EQ(gState.failFlag0B65, 0);
  EXPECT_EQ(gState.failFlag0B67, 1);
  EXPECT_EQ(gState.failFlag0B66, 0);
  EXPECT_EQ(gState.failFlag0B72, 1);
  EXPECT_EQ(gState.failFlag0B6D, 0);
  EXPECT_EQ(gState.failFlag0B6E, 1);
  Decode(Packet(100, 16, 0x5A, 0));  // bits 1, 3, 4, 6
  // group2 lists the flags in data2 bit order, so 0x5A reads off as 0,1,0,1,1,0,1,0.
  const std::int32_t group2[] = {gState.failFlag0B68, gState.failFlag0B70, gState.failFlag0B64,
                                 gState.failFlag0B6F, gState.failFlag0B6C, gState.failFlag0B6A,
                                 gState.failFlag0B71, gState.failFlag0B73};
  EXPECT_THAT(group2, ::testing::ElementsAre(0, 1, 0, 1, 1, 0, 1, 0));
}

// The list falls between and beyond the sub-codes handled above (1, 3, 5, 7, 9, 10, 12, 14, 16).
// Even with every data bit set, none of these may write to the host or send a packet, and each
// traces the fixed unknown-code text.
TEST_F(SwitchDecodeTest, UnknownSubCodesChangeNothing) {
  const std::uint8_t subCodes[] = {0, 2, 4, 6, 8, 11, 13, 15, 17, 26, 28, 255};
  for (std::uint8_t sub : subCodes) {
    SCOPED_TRACE(sub);
    EXPECT_EQ(Decode(Packet(100, sub, 0xFF, 0xFF)), " Unknown code!");
    EXPECT_EQ(TakeWrites(), "");
    EXPECT_EQ(TakeSent(), "");
  }
}

// The power switch and its companions (100/12).
struct PowerCase {
  const char* name;
  std::vector<HostPreset> presets;
  std::int32_t powerBefore;  // panelPower and panelPowerPrev before
  // parkFlag as sub-code 5 would leave it; 0x10 keeps the 0x0C00 write from happening.
  std::int32_t parkFlag;
  std::uint8_t data2;
  std::uint8_t data3;
  // Expected host writes and port packets, in the forms TakeWrites and TakeSent produce.
  const char* writes;
  const char* sent;
};

// In sub-code 12, data2 bit 0 is the power switch, and a change writes 1 or 0 to 0x3102, 0x3101
// and 0x3103. Bits 1–5 drive 0x3104, the 0x01FB part of 0x0D0C, its 0x0004 bit, 0x029C and 0x0C00.
// Power off clears all nine low 0x0D0C bits even with bits 2 and 3 set, so 0xFFFF becomes 0xFE00
// and higher bits are kept. Data3 bit 0 drives 0x0F78, and the lowest of bits 1–7 picks 0x0F76, so
// 0x60 gives 144 rather than 216.
TEST_F(SwitchDecodeTest, PowerSwitchAndCompanions) {
  // Every case sends two packets. The first carries the LED level twice: 7 from ledNighttime, 200
  // from ledDaytime when host byte 0x115E is 1, and 0 once power is off.
  const PowerCase cases[] = {
      {"power on at night",
       {},
       0,
       0,
       0x01,
       0x00,
       "3102/1:01 | 3101/1:01 | 3103/1:01",
       "6A 00 07 07 6A | 69 09 00 00 60"},
      {"power on by day",
       {{0x115E, 1, 1}},
       0,
       0,
       0x01,
       0x00,
       "3102/1:01 | 3101/1:01 | 3103/1:01",
       "6A 00 C8 C8 6A | 69 09 00 00 60"},
      {"power stays on: no power writes",
       {{0x3101, 3, 0x010101}},
       1,
       0,
       0x01,
       0x00,
       "",
       "6A 00 07 07 6A | 69 09 00 00 60"},
      {"power off clears every 0x0D0C bit it owns",
       {{0x3101, 3, 0x010101}, {0x0D0C, 2, 0xFFFF}},
       1,
       0,
       0x0C,
       0x00,
       "3102/1:00 | 3101/1:00 | 3103/1:00 | 0D0C/2:00 FE",
       "6A 00 00 00 6A | 69 09 1F 00 7F"},
      {"powered companions all on",
       {{0x0D0C, 2, 0xFE00}},
       1,
       0,
       0x3F,
       0x00,
       "3104/1:01 | 0D0C/2:FF FF | 029C/1:01 | 0C00/2:C8 C8",
       "6A 00 07 07 6A | 69 09 00 00 60"},
      {"group without bit 2",
       {{0x0D0C, 2, 0x0004}},
       1,
       0,
       0x05,
       0x00,
       "0D0C/2:FB 01",
       "6A 00 07 07 6A | 69 09 00 00 60"},
      {"bit 2 alone",
       {{0x0D0C, 2, 0x01FB}},
       1,
       0,
       0x09,
       0x00,
       "0D0C/2:04 00",
       "6A 00 07 07 6A | 69 09 00 00 60"},
      {"0x0C00 forced when unchanged",
       {{0x0C00, 2, 0xC8C8}},
       1,
       0,
       0x21,
       0x00,
       "0C00/2:C8 C8",
       "6A 00 07 07 6A | 69 09 00 00 60"},
      {"park set keeps 0x0C00 alone",
       {},
       1,
       0x10,
       0x21,
       0x00,
       "",
       "6A 00 07 07 6A | 69 09 00 00 60"},
      {"selector top bit", {}, 1, 0, 0x01, 0x80, "0F76/2:FC 00", "6A 00 07 07 6A | 69 09 00 00 60"},
      {"0x0F78 bit alone", {}, 1, 0, 0x01, 0x01, "0F78/1:01", "6A 00 07 07 6A | 69 09 00 00 60"},
      {"lowest selector bit wins",
       {{0x0F76, 2, 36}, {0x0F78, 1, 1}},
       1,
       0,
       0x01,
       0x06,
       "0F78/1:00 | 0F76/2:00 00",
       "6A 00 07 07 6A | 69 09 00 00 60"},
      {"selector 144 then 216",
       {},
       1,
       0,
       0x01,
       0x60,
       "0F76/2:90 00",
       "6A 00 07 07 6A | 69 09 00 00 60"},
      {"selector 216", {}, 1, 0, 0x01, 0x40, "0F76/2:D8 00", "6A 00 07 07 6A | 69 09 00 00 60"},
  };
  for (const PowerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp starts a fresh module at tick 1000, so no case inherits state; the levels and power
    // below are set after it and before the presets.
    SetUp();
    gState.ledDaytime = 200;
    gState.ledNighttime = 7;
    // Equal current and previous power leaves the packet alone to decide whether power changes.
    gState.panelPower = c.powerBefore;
    gState.panelPowerPrev = c.powerBefore;
    gState.parkFlag = c.parkFlag;
    Preset(c.presets);
    // The empty string, rather than "<no line>", shows that a Read line is traced but this
    // sub-code adds no decoder text.
    EXPECT_EQ(Decode(Packet(100, 12, c.data2, c.data3)), "");
    EXPECT_EQ(TakeWrites(), c.writes);
    EXPECT_EQ(TakeSent(), c.sent);
  }
}

// The power-on edge sets powerOnPending and restarts phase and step at 0, an unchanged switch
// leaves them, and the off edge clears only pending. The companion flags in 0x1E still follow bits
// 1–4 while power goes off.
TEST_F(SwitchDecodeTest, PowerChangesArmAndEndThePowerOnSequence) {
  gState.powerOnPhase = 3;
  gState.powerOnStep = 9;
  Decode(Packet(100, 12, 0x01, 0));
  EXPECT_EQ(gState.panelPower, 1);
  EXPECT_EQ(gState.panelPowerPrev, 1);
  EXPECT_EQ(gState.powerOnPending, 1);
  EXPECT_EQ(gState.powerOnPhase, 0);
  EXPECT_EQ(gState.powerOnStep, 0);

  // The same switch position again does not arm the sequence anew.
  gState.powerOnPending = 0;
  gState.powerOnStep = 4;
  Decode(Packet(100, 12, 0x01, 0));
  EXPECT_EQ(gState.powerOnPending, 0);
  EXPECT_EQ(gState.powerOnStep, 4);

  // Pending is set by hand so that the off edge has something to clear.
  gState.powerOnPending = 1;
  Decode(Packet(100, 12, 0x1E, 0));
  EXPECT_EQ(gState.panelPower, 0);
  EXPECT_EQ(gState.panelPowerPrev, 0);
  EXPECT_EQ(gState.powerOnPending, 0);
  EXPECT_EQ(gState.powerOnStep, 4);  // counters are cleared only on power-on
  EXPECT_EQ(gState.flag3104, 1);
  EXPECT_EQ(gState.flag0D0CGroup, 1);
  EXPECT_EQ(gState.flag0D0CBit2, 1);
  EXPECT_EQ(gState.flag029C, 1);
}
