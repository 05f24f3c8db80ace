// Levers (102), selectors (103, 104) and radio digits (106). Axis values are
// seen as the 8-bit word the axis filter writes: ((v + 0x3FFF) >> 8) & 0xFF.
#include <gmock/gmock.h>

#include "decoder_support.h"

using AnalogDecodeTest = DecoderTest;

namespace {
// Preset for the two-byte host word 0x05DC. A non-zero value there puts the decoder in host mode,
// where the code 102 sub-code 3 pair writes 05E6..05EC instead of 3BAA and 3BA8.
const HostPreset kHostMode = {0x05DC, 2, 1};
}  // namespace

// Each case decodes one code 102 packet, whose second byte picks the lever group, and compares the
// host writes, logged as offset/size:bytes in little-endian order. Through the axis filter, sine
// 255 gives v = -1, so (-1 + 0x3FFF) >> 8 = 0x3F, and sine 0 gives v = -16383, so 0 >> 8 = 0.
TEST_F(AnalogDecodeTest, Levers) {
  // Sub-code 1 writes 3BB2, 2 writes 3BB0 and 3BAE, 4 writes 3BAC, 5 writes 3BB4 and 3BBC, and 3
  // writes 3BAA and 3BA8. With 0x3BB0 preset to 0x1A, the lever's 0x18 is two steps away and is
  // not written. Linear values are the input halved here: 255 gives 0x7F and 128 gives 0x40.
  // Centred inputs 134 and 122 move 6 towards 128 and land on the centre word 0x3F.
  RunCases({
      // Sine levers: -16383 at 0, -1 at 255 (the constant is short of pi/2).
      {.name = "sine 0",
       .presets = {{0x3BB2, 2, 100}},
       .packet = Packet(102, 1, 0, 0),
       .writes = "3BB2/2:00 00",
       .text = ""},
      {.name = "sine 255", .packet = Packet(102, 1, 255, 0), .writes = "3BB2/2:3F 00", .text = ""},
      {.name = "sine 128", .packet = Packet(102, 1, 128, 0), .writes = "3BB2/2:2D 00", .text = ""},
      {.name = "sine pair",
       .packet = Packet(102, 2, 64, 200),
       .writes = "3BB0/2:18 00 | 3BAE/2:3C 00",
       .text = ""},
      {.name = "sine pair, first within two steps",
       .presets = {{0x3BB0, 2, 0x1A}},
       .packet = Packet(102, 2, 64, 200),
       .writes = "3BAE/2:3C 00",
       .text = ""},
      // Centred lever: dead band 123..133, moved 6 towards the centre outside.
      {.name = "centred 0", .packet = Packet(102, 4, 0, 0), .writes = "3BAC/2:21 00", .text = ""},
      {.name = "centred 255",
       .packet = Packet(102, 4, 255, 0),
       .writes = "3BAC/2:5E 00",
       .text = ""},
      {.name = "centred 128",
       .packet = Packet(102, 4, 128, 0),
       .writes = "3BAC/2:3F 00",
       .text = ""},
      {.name = "centred 134 is 0",
       .packet = Packet(102, 4, 134, 0),
       .writes = "3BAC/2:3F 00",
       .text = ""},
      {.name = "centred 122 is 0",
       .packet = Packet(102, 4, 122, 0),
       .writes = "3BAC/2:3F 00",
       .text = ""},
      {.name = "centred 140",
       .packet = Packet(102, 4, 140, 0),
       .writes = "3BAC/2:41 00",
       .text = ""},
      {.name = "linear pair ends",
       .presets = {{0x3BB4, 2, 100}},
       .packet = Packet(102, 5, 0, 255),
       .writes = "3BB4/2:00 00 | 3BBC/2:7F 00",
       .text = ""},
      {.name = "linear pair middle",
       .packet = Packet(102, 5, 128, 128),
       .writes = "3BB4/2:40 00 | 3BBC/2:40 00",
       .text = ""},
      // Lever pair, normal mode: inverted, dead band, coarse values gate.
      {.name = "pair centre, B coarse 0 unchanged",
       .packet = Packet(102, 3, 127, 0),
       .writes = "3BAA/2:3F 00",
       .text = ""},
      {.name = "pair A near full, B coarse 2",
       .packet = Packet(102, 3, 2, 8),
       .writes = "3BAA/2:7B 00 | 3BA8/2:78 00",
       .text = ""},
      {.name = "pair both ends",
       .presets = {{0x3BAA, 2, 100}, {0x3BA8, 2, 100}},
       .packet = Packet(102, 3, 255, 255),
       .writes = "3BAA/2:02 00 | 3BA8/2:02 00",
       .text = ""},
      {.name = "pair coarse 0 and 0", .packet = Packet(102, 3, 1, 3), .writes = "", .text = ""},
      // Host mode, modeSelect 0: centre spring on A, 0.75 on inverted B.
      {.name = "host centre",
       .presets = {kHostMode},
       .packet = Packet(102, 3, 128, 0),
       .writes = "05E8/2:00 40 | 05EC/2:68 00",
       .text = ""},
      {.name = "host ends",
       .presets = {kHostMode},
       .packet = Packet(102, 3, 0, 255),
       .writes = "05E8/2:B6 05 | 05EC/2:17 00",
       .text = ""},
      {.name = "host other ends",
       .presets = {kHostMode},
       .packet = Packet(102, 3, 255, 128),
       .writes = "05E8/2:4A 7A | 05EC/2:3F 00",
       .text = ""},
      // Host mode, modeSelect 1: 0.8 on inverted A, 1/32 on B as it comes.
      {.name = "host select 1",
       .presets = {kHostMode},
       .arrange = [] { gState.modeSelect = 1; },
       .packet = Packet(102, 3, 0, 255),
       .writes = "05EA/2:66 00 | 05E6/2:40 00",
       .text = ""},
      {.name = "host select 1 other ends",
       .presets = {kHostMode},
       .arrange = [] { gState.modeSelect = 1; },
       .packet = Packet(102, 3, 255, 0),
       .writes = "05EA/2:19 00 | 05E6/2:3F 00",
       .text = ""},
      // x = 122 lies in the host-mode dead band (outside it, it would be 40).
      {.name = "host select 1, dead band edge",
       .presets = {kHostMode},
       .arrange = [] { gState.modeSelect = 1; },
       .packet = Packet(102, 3, 133, 0),
       .writes = "05EA/2:3F 00 | 05E6/2:3F 00",
       .text = ""},
  });
}

// The expectations fit A's coarse value being data2 >> 1 and B's being data3 >> 2. So 127 gives
// 63, and 8 and 11 both give 2.
TEST_F(AnalogDecodeTest, NormalLeverPairActsOnlyOnCoarseChanges) {
  Decode(Packet(102, 3, 127, 8));
  EXPECT_EQ(TakeWrites(), "3BAA/2:3F 00 | 3BA8/2:78 00");
  EXPECT_EQ(gState.lastAxis3A, 63);
  EXPECT_EQ(gState.lastAxis3B, 2);
  // Zeroing the host words would expose any later write, and shows the gate is the stored coarse
  // values rather than what the host now holds.
  sim::host().Set(0x3BAA, 2, 0);
  sim::host().Set(0x3BA8, 2, 0);
  // 126 >> 1 is still 63 and 11 >> 2 is still 2, so nothing is written even though the host words
  // now differ.
  Decode(Packet(102, 3, 126, 11));  // same coarse values
  EXPECT_EQ(TakeWrites(), "");
  // 125 >> 1 is 62, so only A is written, while B's 11 still gives 2.
  Decode(Packet(102, 3, 125, 11));  // A's coarse value moves, B's does not
  EXPECT_EQ(TakeWrites(), "3BAA/2:3F 00");
}

// In host mode the pair is gated by what was last written in host mode on the
// routing in force, so that a lever brought back to where it stood is written
// again; the normal-mode fields stay as they were.
TEST_F(AnalogDecodeTest, HostModeLeverPairFollowsTheLever) {
  // A normal-mode decode first, so the normal gate holds 64 for A before host mode starts.
  Decode(Packet(102, 3, 128, 0));
  ASSERT_EQ(gState.lastAxis3A, 64);
  TakeWrites();

  // Host mode on through a non-zero 0x05DC word.
  sim::host().Set(0x05DC, 2, 1);
  Decode(Packet(102, 3, 128, 0));  // same coarse values as in normal mode
  // The host-mode gate is kept apart from the normal one, so the pair is written although the
  // normal gate already holds these coarse values.
  EXPECT_EQ(TakeWrites(), "05E8/2:00 40 | 05EC/2:68 00");
  // A goes to 0 and is written. B's 1 still has coarse value 0, so B is not written.
  Decode(Packet(102, 3, 0, 1));
  EXPECT_EQ(TakeWrites(), "05E8/2:B6 05");
  Decode(Packet(102, 3, 128, 2));  // back to where it stood
  // Written again because the gate now holds the last host-mode value, 0, not the normal-mode 64.
  EXPECT_EQ(TakeWrites(), "05E8/2:00 40");
  Decode(Packet(102, 3, 129, 3));  // jitter of the low bits
  // 129 >> 1 is still 64 and 3 >> 2 is still 0, so nothing is written.
  EXPECT_EQ(TakeWrites(), "");

  // The selector moves: both halves go to their other routing at once.
  Decode(Packet(100, 27, 0x02, 0));
  // In host mode, bit 1 of data2 in a 100/27 packet sets modeSelect to 1.
  EXPECT_EQ(gState.modeSelect, 1);
  Decode(Packet(102, 3, 128, 0));
  // The coarse values are the same, yet both halves are written because the routing moved their
  // targets to 05EA and 05E6.
  EXPECT_EQ(TakeWrites(), "05EA/2:3F 00 | 05E6/2:3F 00");
  // Host-mode decodes leave lastAxis3A and lastAxis3B at their normal-mode values, 64 and 0.
  EXPECT_EQ(gState.lastAxis3A, 64);
  EXPECT_EQ(gState.lastAxis3B, 0);

  // Host mode ends: the normal gate still holds the normal-mode values.
  sim::host().Set(0x05DC, 2, 0);
  Decode(Packet(102, 3, 128, 0));
  // The packet matches the normal gate's 64 and 0, so nothing goes to 3BAA or 3BA8.
  EXPECT_EQ(TakeWrites(), "");

  // Host mode comes back after the host moved a target itself: written afresh.
  sim::host().Set(0x05EA, 2, 0x80);
  sim::host().Set(0x05DC, 2, 1);
  Decode(Packet(102, 3, 128, 0));
  // Only 05EA, which the host set to 0x80, is written again. 05E6 still holds the 0x3F last
  // written there.
  EXPECT_EQ(TakeWrites(), "05EA/2:3F 00");
}

// Code 103 sub-code 1 maps data2 to 0BDC and data3 to 0BC0. Positions 0..3 give 0x0000, 0x1528,
// 0x2AAA and 0x3FFF, and higher positions leave 0BDC alone. On 0BC0, 128 gives 0 and 0 gives
// 0x4000. The lever unchanged case presets both words to what its packet yields, so nothing is
// written.
TEST_F(AnalogDecodeTest, Selectors) {
  // Code 104 sub-code 1 writes one byte at 3126. The cases fit (8 - data2) & 7: 1 gives 7, 3 gives
  // 5, 8 gives 0 and 255 gives 1.
  RunCases({
      {.name = "position 0, lever full",
       .presets = {{0x0BDC, 2, 5}},
       .packet = Packet(103, 1, 0, 0),
       .writes = "0BDC/2:00 00 | 0BC0/2:00 40",
       .text = ""},
      {.name = "position 1 is 5416, lever centre",
       .presets = {{0x0BC0, 2, 7}},
       .packet = Packet(103, 1, 1, 128),
       .writes = "0BDC/2:28 15 | 0BC0/2:00 00",
       .text = ""},
      {.name = "position 2, lever back",
       .packet = Packet(103, 1, 2, 255),
       .writes = "0BDC/2:AA 2A | 0BC0/2:81 C0",
       .text = ""},
      {.name = "position 3, one below centre",
       .packet = Packet(103, 1, 3, 129),
       .writes = "0BDC/2:FF 3F | 0BC0/2:81 FF",
       .text = ""},
      {.name = "position 4 leaves the selector alone",
       .presets = {{0x0BDC, 2, 5}},
       .packet = Packet(103, 1, 4, 127),
       .writes = "0BC0/2:80 00",
       .text = ""},
      {.name = "position 255 too",
       .presets = {{0x0BDC, 2, 5}},
       .packet = Packet(103, 1, 255, 127),
       .writes = "0BC0/2:80 00",
       .text = ""},
      {.name = "lever unchanged",
       .presets = {{0x0BDC, 2, 0x3FFF}, {0x0BC0, 2, 0x80}},
       .packet = Packet(103, 1, 3, 127),
       .writes = "",
       .text = ""},
      {.name = "three-bit 1 is 7",
       .packet = Packet(104, 1, 1, 0),
       .writes = "3126/1:07",
       .text = ""},
      {.name = "three-bit 8 is 0, forced",
       .packet = Packet(104, 1, 8, 0),
       .writes = "3126/1:00",
       .text = ""},
      {.name = "three-bit 3 is 5",
       .packet = Packet(104, 1, 3, 0),
       .writes = "3126/1:05",
       .text = ""},
      {.name = "three-bit 255 is 1",
       .packet = Packet(104, 1, 255, 0),
       .writes = "3126/1:01",
       .text = ""},
  });
}

// Sub-codes 1, 2, 4 and 8 write the BCD words 034E, 0350, 0352 and 0354. The high byte is data2 %
// 100, and the low byte is data3 halved, % 100, except on sub-code 8, which takes data3 as it is.
// Traced: 113 and 210 give 13 and 210 / 2 = 105, trimmed to 05, so 0x1305. On sub-code 8, 255 and
// 255 give 0x5555.
TEST_F(AnalogDecodeTest, RadioDigits) {
  // Sub-code 3 writes the three switch bytes 3105, 3106 and 3107 together. In both cases all three
  // take 1 or 0 as data3 is 1 or 0.
  RunCases({
      {.name = "COM digits",
       .packet = Packet(106, 1, 113, 100),
       .writes = "034E/2:50 13",
       .text = ""},
      {.name = "marker above 100 trimmed from halved data3",
       .packet = Packet(106, 1, 113, 210),
       .writes = "034E/2:05 13",
       .text = ""},
      {.name = "zero digits forced",
       .packet = Packet(106, 1, 0, 0),
       .writes = "034E/2:00 00",
       .text = ""},
      {.name = "second word",
       .packet = Packet(106, 2, 118, 50),
       .writes = "0350/2:25 18",
       .text = ""},
      {.name = "third word",
       .packet = Packet(106, 4, 108, 190),
       .writes = "0352/2:95 08",
       .text = ""},
      {.name = "fourth word: data3 not halved, forced",
       .presets = {{0x0354, 2, 0x0599}},
       .packet = Packet(106, 8, 105, 99),
       .writes = "0354/2:99 05",
       .text = ""},
      // Values above 99 keep their two low digits: the words stay BCD.
      {.name = "exactly 100",
       .packet = Packet(106, 8, 100, 100),
       .writes = "0354/2:00 00",
       .text = ""},
      {.name = "corrupt bytes",
       .packet = Packet(106, 8, 255, 255),
       .writes = "0354/2:55 55",
       .text = ""},
      {.name = "radio switches on",
       .packet = Packet(106, 3, 0x0E, 1),
       .writes = "3105/1:01 | 3106/1:01 | 3107/1:01",
       .text = ""},
      {.name = "radio switches off",
       .presets = {{0x3105, 3, 0x010101}},
       .packet = Packet(106, 3, 0xF1, 0),
       .writes = "3105/1:00 | 3106/1:00 | 3107/1:00",
       .text = ""},
  });
}

// Sub-code 4's word is kept in both word0352Copy and radioBcd, while sub-code 8 replaces only
// radioBcd.
TEST_F(AnalogDecodeTest, RadioKeepsItsWords) {
  Decode(Packet(106, 4, 108, 190));
  EXPECT_EQ(gState.word0352Copy, 0x0895u);
  EXPECT_EQ(gState.radioBcd, 0x0895u);
  Decode(Packet(106, 8, 105, 99));
  EXPECT_EQ(gState.radioBcd, 0x0599u);
  EXPECT_EQ(gState.word0352Copy, 0x0895u);
  // radioSelect follows bit 0 of data3: 0xFF gives 1 and 0xFE gives 0.
  Decode(Packet(106, 3, 0, 0xFF));
  EXPECT_EQ(gState.radioSelect, 1);
  Decode(Packet(106, 3, 0, 0xFE));
  EXPECT_EQ(gState.radioSelect, 0);
}

// Sub-code 5 writes 034C and 0356 in one of two layouts chosen by adf100Hz. Data 34 and 56 give
// 0x0345 and 0x0006 in the 100 Hz layout, but 0x0456 and 0x0300 in the kHz layout.
TEST_F(AnalogDecodeTest, AdfDigitLayouts) {
  auto hz100 = [] { gState.adf100Hz = 1; };
  auto khz = [] { gState.adf100Hz = 0; };
  // Each case picks its layout through its arrange step rather than inheriting it.
  RunCases({
      {.name = "100 Hz layout",
       .arrange = hz100,
       .packet = Packet(106, 5, 34, 56),
       .writes = "034C/2:45 03 | 0356/2:06 00",
       .text = ""},
      {.name = "100 Hz layout, thousands",
       .arrange = hz100,
       .packet = Packet(106, 5, 123, 45),
       .writes = "034C/2:45 12 | 0356/2:00 01",
       .text = ""},
      {.name = "100 Hz layout, data2 exactly 100",
       .arrange = hz100,
       .packet = Packet(106, 5, 100, 7),
       .writes = "034C/2:07 10 | 0356/2:00 01",
       .text = ""},
      {.name = "100 Hz layout, marker in the sum",
       .arrange = hz100,
       .packet = Packet(106, 5, 99, 255),
       .writes = "034C/2:15 09 | 0356/2:05 00",
       .text = ""},
      {.name = "100 Hz layout, sum of exactly 100",
       .arrange = hz100,
       .packet = Packet(106, 5, 9, 100),
       .writes = "034C/2:00 00 | 0356/2:00 00",
       .text = ""},
      {.name = "kHz layout",
       .arrange = khz,
       .packet = Packet(106, 5, 34, 56),
       .writes = "034C/2:56 04 | 0356/2:00 03",
       .text = ""},
      {.name = "kHz layout, tens in binary",
       .arrange = khz,
       .packet = Packet(106, 5, 255, 150),
       .writes = "034C/2:50 05 | 0356/2:00 19",
       .text = ""},
  });
}

// Sub-codes outside each code's table, such as 102/0, 103/2, 104/0 and 106/7, return " Unknown
// code!" and write nothing.
TEST_F(AnalogDecodeTest, UnknownSubCodesChangeNothing) {
  const std::vector<std::uint8_t> packets[] = {
      Packet(102, 0, 9, 9), Packet(102, 6, 9, 9), Packet(103, 0, 1, 1), Packet(103, 2, 1, 1),
      Packet(104, 0, 1, 0), Packet(104, 2, 1, 0), Packet(106, 0, 9, 9), Packet(106, 6, 9, 9),
      Packet(106, 7, 9, 9), Packet(106, 9, 9, 9),
  };
  // The cases have no names, so SCOPED_TRACE labels a failure with the packet's hex.
  for (const auto& packet : packets) {
    SCOPED_TRACE(Hex(packet));
    EXPECT_EQ(Decode(packet), " Unknown code!");
    EXPECT_EQ(TakeWrites(), "");
  }
}
