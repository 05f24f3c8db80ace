// Switches and selectors: codes 25 and 26 and code 100 (all but sub-code 27).
#include <gmock/gmock.h>

#include "decoder_support.h"

using SwitchDecodeTest = DecoderTest;

TEST_F(SwitchDecodeTest, HeadingBugAndQnh) {
  RunCases({
      // Always written (force), even when the host word is already equal.
      {"W 0 gives R", {}, nullptr, Packet(25, 0, 0, 0), "07CC/2:00 00", " HdgBug=0"},
      {"W 6480 gives R + 32768",
       {},
       [] { gState.hdgReference = 1000; },
       Packet(25, 0x19, 0x50, 0),
       "07CC/2:E8 83",
       " HdgBug=185"},
      {"R + 32768 wraps",
       {},
       [] { gState.hdgReference = 0xF000; },
       Packet(25, 0x19, 0x50, 0),
       "07CC/2:00 70",
       " HdgBug=157"},
      {"a third of a turn truncates",
       {},
       nullptr,
       Packet(25, 0x10, 0xE0, 0),
       "07CC/2:AA AA",
       " HdgBug=239"},
      {"one step back from R", {}, nullptr, Packet(25, 0, 1, 0), "07CC/2:FA FF", " HdgBug=359"},
      {"W 12960 gives R",
       {},
       [] { gState.hdgReference = 5; },
       Packet(25, 0x32, 0xA0, 0),
       "07CC/2:05 00",
       " HdgBug=0"},
      {"W beyond a turn stays a heading",
       {},
       nullptr,
       Packet(25, 0xFF, 0xFF, 0),
       "07CC/2:7B F1",
       " HdgBug=339"},
      // QNH has no host place: traced only.
      {"QNH 1010.0", {}, nullptr, Packet(26, 0x19, 0x50, 0), "", " QNH=1010.0"},
      {"QNH 1010.5", {}, nullptr, Packet(26, 0x19, 0x86, 0), "", " QNH=1010.5"},
      {"QNH 950.0", {}, nullptr, Packet(26, 0, 0, 0), "", " QNH=950.0"},
  });
}

TEST_F(SwitchDecodeTest, HeadingBugKeepsItsWord) {
  gState.hdgReference = 1000;
  Decode(Packet(25, 0x19, 0x50, 0));
  EXPECT_EQ(gState.hdgBugWord, 0x83E8u);
  Decode(Packet(26, 0x19, 0x86, 0));
  EXPECT_FLOAT_EQ(gState.qnhValue, 1010.5f);
}

TEST_F(SwitchDecodeTest, ObsKnobs) {
  RunCases({
      {"OBS1 0", {{0x0C4E, 2, 123}}, nullptr, Packet(100, 1, 0, 0), "0C4E/2:00 00", " OBS1 = 0"},
      {"OBS1 one step", {}, nullptr, Packet(100, 1, 1, 0), "0C4E/2:66 01", " OBS1 = 358"},
      {"OBS1 bit 7 ignored",
       {{0x0C4E, 2, 123}},
       nullptr,
       Packet(100, 1, 0x80, 0),
       "0C4E/2:00 00",
       " OBS1 = 0"},
      {"OBS1 bit 7 with 1", {}, nullptr, Packet(100, 1, 0x81, 0x55), "0C4E/2:66 01", " OBS1 = 358"},
      {"OBS1 127", {}, nullptr, Packet(100, 1, 127, 0), "0C4E/2:03 00", " OBS1 = 3"},
      {"OBS1 unchanged", {{0x0C4E, 2, 270}}, nullptr, Packet(100, 1, 32, 0), "", " OBS1 = 270"},
      // With no digit word known yet, 0x0352 is left alone.
      {"OBS2 without a known word",
       {{0x0352, 2, 0x1080}},
       nullptr,
       Packet(100, 3, 64, 0),
       "0C5E/2:B4 00",
       " OBS2 = 180"},
      {"OBS2 puts the known word back first",
       {{0x0352, 2, 0x1080}},
       [] { gState.word0352Copy = 0x1350; },
       Packet(100, 3, 64, 0),
       "0352/2:50 13 | 0C5E/2:B4 00",
       " OBS2 = 180"},
      {"OBS2 word already there",
       {{0x0352, 2, 0x1350}},
       [] { gState.word0352Copy = 0x1350; },
       Packet(100, 3, 1, 0),
       "0C5E/2:66 01",
       " OBS2 = 358"},
  });
}

TEST_F(SwitchDecodeTest, MagnetosFuelAndPark) {
  RunCases({
      {"lowest magneto bit wins",
       {},
       nullptr,
       Packet(100, 5, 0x06, 0),
       "0892/2:01 00",
       " MAGS = 1, PARK = 0"},
      {"magnetos 0 forced",
       {},
       nullptr,
       Packet(100, 5, 0x01, 0),
       "0892/2:00 00",
       " MAGS = 0, PARK = 0"},
      {"magnetos 4", {}, nullptr, Packet(100, 5, 0x10, 0), "0892/2:04 00", " MAGS = 4, PARK = 0"},
      {"no magneto bit, park still written",
       {{0x0BC8, 2, 0x7FFF}},
       nullptr,
       Packet(100, 5, 0xE0, 0),
       "0BC8/2:00 00",
       ", PARK = 0"},
      {"fuel bit 3 is 1",
       {},
       nullptr,
       Packet(100, 5, 0, 0x08),
       "0AF8/2:01 00",
       ", FUEL = 1, PARK = 0"},
      {"fuel bit 0 beats bit 3",
       {{0x0AF8, 2, 3}},
       nullptr,
       Packet(100, 5, 0, 0x09),
       "0AF8/2:00 00",
       ", FUEL = 0, PARK = 0"},
      {"fuel bit 1 is 2, bit 2 is 3",
       {},
       nullptr,
       Packet(100, 5, 0, 0x06),
       "0AF8/2:02 00",
       ", FUEL = 2, PARK = 0"},
      {"fuel bit 2 is 3",
       {},
       nullptr,
       Packet(100, 5, 0, 0x04),
       "0AF8/2:03 00",
       ", FUEL = 3, PARK = 0"},
      {"all three, in order",
       {},
       nullptr,
       Packet(100, 5, 0x01, 0x12),
       "0892/2:00 00 | 0AF8/2:02 00 | 0BC8/2:FF 7F",
       " MAGS = 0, FUEL = 2, PARK = 32767"},
  });
}

TEST_F(SwitchDecodeTest, ParkFlagFollowsTheLastPacket) {
  Decode(Packet(100, 5, 0, 0x10));
  EXPECT_EQ(gState.parkFlag, 0x10);
  Decode(Packet(100, 5, 0, 0xEF));
  EXPECT_EQ(gState.parkFlag, 0);
}

TEST_F(SwitchDecodeTest, Wind) {
  RunCases({
      {"direction 180", {}, nullptr, Packet(100, 7, 0x01, 0), "0F74/2:00 80", " WDIR = 180"},
      {"direction 210, lowest bit wins",
       {},
       nullptr,
       Packet(100, 7, 0x06, 0),
       "0F74/2:55 95",
       " WDIR = 209"},
      {"direction 330", {}, nullptr, Packet(100, 7, 0x20, 0), "0F74/2:AA EA", " WDIR = 329"},
      {"speed 30 without direction",
       {},
       nullptr,
       Packet(100, 7, 0xC0, 0x01),
       "0F72/2:1E 00",
       ", WSPD = 30"},
      {"speed 50; bit 5 is not a speed",
       {},
       nullptr,
       Packet(100, 7, 0, 0x30),
       "0F72/2:32 00",
       ", WSPD = 50"},
      {"upper half: direction then speed",
       {},
       nullptr,
       Packet(100, 7, 0x04, 0x08),
       "0F74/2:AA AA | 0F72/2:2D 00",
       " WDIR = 239, WSPD = 45"},
      {"speed 0",
       {{0x0F72, 2, 30}},
       nullptr,
       Packet(100, 14, 0x01, 0),
       "0F72/2:00 00",
       ", WSPD = 0"},
      {"speed 25", {}, nullptr, Packet(100, 14, 0x20, 0), "0F72/2:19 00", ", WSPD = 25"},
      {"direction 0",
       {{0x0F74, 2, 0x8000}},
       nullptr,
       Packet(100, 14, 0, 0x01),
       "0F74/2:00 00",
       " WDIR = 0"},
      {"direction 150", {}, nullptr, Packet(100, 14, 0, 0x20), "0F74/2:AA 6A", " WDIR = 149"},
      {"lower half: speed then direction",
       {},
       nullptr,
       Packet(100, 14, 0x04, 0x08),
       "0F72/2:0A 00 | 0F74/2:00 40",
       ", WSPD = 10 WDIR = 90"},
      {"nothing set", {}, nullptr, Packet(100, 14, 0xC0, 0xC0), "", ""},
  });
}

TEST_F(SwitchDecodeTest, SimulatorButtons) {
  RunCases({
      {"bits 0 and 5 in bit order",
       {},
       nullptr,
       Packet(100, 9, 0x21, 0),
       "3110/4:1F 00 01 00 | 3110/4:37 00 01 00",
       " SimButtons=21"},
      {"every button and the ADF test",
       {},
       nullptr,
       Packet(100, 9, 0x7F, 0),
       "3110/4:1F 00 01 00 | 3110/4:10 00 01 00 | 3110/4:69 02 01 00 | 3110/4:15 00 01 00 | "
       "3110/4:19 00 01 00 | 3110/4:37 00 01 00",
       " SimButtons=7F ADF test pressed"},
      {"forced when unchanged",
       {{0x3110, 4, 0x00010269}},
       nullptr,
       Packet(100, 9, 0x04, 0),
       "3110/4:69 02 01 00",
       " SimButtons=04"},
      {"ADF test alone", {}, nullptr, Packet(100, 9, 0x40, 0), "", " ADF test pressed"},
      {"bit 7 does nothing", {}, nullptr, Packet(100, 9, 0x80, 0xFF), "", ""},
      {"bit 7 shows in the text",
       {},
       nullptr,
       Packet(100, 9, 0x88, 0),
       "3110/4:15 00 01 00",
       " SimButtons=88"},
  });
}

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

TEST_F(SwitchDecodeTest, GearAltAirAndFailSwitches) {
  RunCases({
      {"all on",
       {},
       nullptr,
       Packet(100, 10, 0x11, 0x3F),
       "08B2/2:01 00 | 0BE8/2:FF 3F | 0B65/1:01 | 0B67/1:01 | 0B66/1:01 | 0B72/1:01 | 0B6D/1:01 | "
       "0B6E/1:01",
       " Gear & Alt Air=11 Fail switches 1=3F"},
      {"all off",
       {{0x08B2, 2, 1}, {0x0BE8, 2, 0x3FFF}, {0x0B65, 1, 1}, {0x0B6E, 1, 1}},
       nullptr,
       Packet(100, 10, 0xE0, 0xC0),
       "08B2/2:00 00 | 0BE8/2:00 00 | 0B65/1:00 | 0B6E/1:00",
       " Gear & Alt Air=00 Fail switches 1=C0"},
      {"text masks gear bits but shows data3 whole",
       {},
       nullptr,
       Packet(100, 10, 0xFE, 0x05),
       "0BE8/2:FF 3F | 0B65/1:01 | 0B66/1:01",
       " Gear & Alt Air=1E Fail switches 1=05"},
      {"second group in bit order",
       {},
       nullptr,
       Packet(100, 16, 0xA5, 0),
       "0B68/1:01 | 0B64/1:01 | 0B6A/1:01 | 0B73/1:01",
       " Fail switches 2=A5"},
      {"second group cleared",
       {{0x0B64, 8, 0x01010101'01010101}, {0x0B6C, 8, 0x01010101'01010101}},
       nullptr,
       Packet(100, 16, 0x00, 0),
       "0B68/1:00 | 0B70/1:00 | 0B64/1:00 | 0B6F/1:00 | 0B6C/1:00 | 0B6A/1:00 | 0B71/1:00 | "
       "0B73/1:00",
       " Fail switches 2=00"},
  });
}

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
  const std::int32_t group2[] = {gState.failFlag0B68, gState.failFlag0B70, gState.failFlag0B64,
                                 gState.failFlag0B6F, gState.failFlag0B6C, gState.failFlag0B6A,
                                 gState.failFlag0B71, gState.failFlag0B73};
  EXPECT_THAT(group2, ::testing::ElementsAre(0, 1, 0, 1, 1, 0, 1, 0));
}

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
  std::int32_t parkFlag;
  std::uint8_t data2;
  std::uint8_t data3;
  const char* writes;
  const char* sent;
};

TEST_F(SwitchDecodeTest, PowerSwitchAndCompanions) {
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
    SetUp();
    gState.ledDaytime = 200;
    gState.ledNighttime = 7;
    gState.panelPower = c.powerBefore;
    gState.panelPowerPrev = c.powerBefore;
    gState.parkFlag = c.parkFlag;
    Preset(c.presets);
    EXPECT_EQ(Decode(Packet(100, 12, c.data2, c.data3)), "");
    EXPECT_EQ(TakeWrites(), c.writes);
    EXPECT_EQ(TakeSent(), c.sent);
  }
}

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
