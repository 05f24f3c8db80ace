// What the module's packets do to the panel's picture, as seen in the
// state-file view of it.
#include <gtest/gtest.h>

#include <set>

#include "panel.h"
#include "render.h"
#include "test_util.h"

namespace hxpanel {
namespace {

using test::Cat;
using test::Pk;

// Each call builds a fresh Panel and hands it all the bytes in one Receive call, so counters such
// as rxpackets start from zero for every case. The state text is split into a key-to-value map,
// and a key the panel did not write is simply missing from it.
std::map<std::string, std::string> StateAfter(const std::vector<std::uint8_t>& bytes) {
  Panel panel;
  panel.Receive(bytes);
  return test::ParseState(StateText(panel, ViewInfo{"test", 0, false}));
}

// One table row. The name becomes the test's suffix, so it must be unique and made of letters and
// digits. Every expect key must be present with exactly that text, and every absent key must not
// appear at all.
struct PictureCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::map<std::string, std::string> expect;
  std::vector<std::string> absent;
};

class PictureTable : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PictureTable, PacketsChangeThePicture) {
  const PictureCase& c = GetParam();
  // All bytes come in one read, so the framing rows test recovery inside one buffer. In
  // BadCheckResync the 0x65 with a bad check costs one byte in badcheck, the four bytes behind it
  // start no packet and count as skipped, and the needle packet still decodes. StrayLeadByte
  // counts its lone 0x65 as a bad check but not as skipped.
  const auto state = StateAfter(c.bytes);
  for (const auto& [k, v] : c.expect) {
    auto it = state.find(k);
    // ASSERT ends the case at the first missing key, so the next line never dereferences end().
    ASSERT_NE(it, state.end()) << "missing " << k;
    EXPECT_EQ(it->second, v) << k;
  }
  // Absent keys show that a refused packet leaves no trace. UnknownLampGroup must not create
  // lamps.5, UnknownDimmer must not create dimmer.level, and PartialPacketWaits must not create
  // needle.4.raw while its fifth byte is still missing.
  for (const std::string& k : c.absent) EXPECT_EQ(state.count(k), 0u) << "unexpected " << k;
}

// A needle's raw value is d1 and d2 as a big-endian word, and its angle follows from that.
// QuarterTurn gives 0x0438 = 1080, which is 1080 / 4320 of a turn = 90.0. Raw 1 on needle 25 is
// 0.083, shown as 0.1. The three-turn needles wrap only after 12960, so 6480 is 540.0 and 12960 is
// 0.0. The paired needles turn at 4800 and 6000, so 160 is 12.0 and 500 is 30.0.
INSTANTIATE_TEST_SUITE_P(
    Decoder, PictureTable,
    ::testing::Values(
        // Needles: 4320 to a turn, three turns for 6, 8 and 25, raw only where no turn is known.
        PictureCase{"QuarterTurn",
                    Pk(4, 0x04, 0x38, 0),
                    {{"needle.4.raw", "1080"}, {"needle.4.angle", "90.0"}, {"rxpackets", "1"}},
                    {}},
        PictureCase{"FullTurnIsZero",
                    Pk(2, 0x10, 0xE0, 0),
                    {{"needle.2.raw", "4320"}, {"needle.2.angle", "0.0"}},
                    {}},
        PictureCase{"BackwardsNeedle",
                    Pk(15, 0x10, 0xC8, 0),
                    {{"needle.15.raw", "4296"}, {"needle.15.angle", "358.0"}},
                    {}},
        PictureCase{"ThreeTurnScale",
                    Pk(6, 0x19, 0x50, 0),
                    {{"needle.6.raw", "6480"}, {"needle.6.angle", "540.0"}},
                    {}},
        PictureCase{"ThreeTurnsAreZero",
                    Pk(8, 0x32, 0xA0, 0),
                    {{"needle.8.raw", "12960"}, {"needle.8.angle", "0.0"}},
                    {}},
        PictureCase{"HeadingBugDial",
                    Pk(25, 0x00, 0x01, 0),
                    {{"needle.25.raw", "1"}, {"needle.25.angle", "0.1"}},
                    {}},
        PictureCase{
            "NoKnownTurn", Pk(12, 0x06, 0x18, 0), {{"needle.12.raw", "1560"}}, {"needle.12.angle"}},
        PictureCase{"PairedNeedle4800",
                    Pk(0x21, 0x00, 0xA0, 0),
                    {{"needle.33.raw", "160"}, {"needle.33.angle", "12.0"}},
                    {}},
        PictureCase{"PairedNeedle6000",
                    Pk(0x22, 0x01, 0xF4, 0),
                    {{"needle.34.raw", "500"}, {"needle.34.angle", "30.0"}},
                    {}},
        PictureCase{"LaterValueWins",
                    Cat({Pk(9, 0, 10, 0), Pk(9, 0, 20, 0)}),
                    {{"needle.9.raw", "20"}, {"rxpackets", "2"}},
                    {}},
        // Lamps, dimmer, LED, start packets, reset records, requests.
        PictureCase{"LampGroup", Pk(0x65, 3, 0x25, 0), {{"lamps.3", "0x25"}}, {"lamps.1"}},
        PictureCase{
            "Dimmer", Pk(0x67, 1, 2, 127), {{"dimmer.level", "2"}, {"dimmer.bright", "127"}}, {}},
        PictureCase{"Dimmer99",
                    Pk(0x67, 1, 99, 128),
                    {{"dimmer.level", "99"}, {"dimmer.bright", "128"}},
                    {}},
        PictureCase{"LedBrightness", Pk(0x6A, 0, 48, 48), {{"led", "48"}, {"starts", "0"}}, {}},
        PictureCase{"StartPacket", Pk(0x6A, 0, 0, 0), {{"led", "0"}, {"starts", "1"}}, {}},
        PictureCase{"ResetRecords",
                    Cat({Pk(0x69, 0x0A, 1, 0), Pk(0x69, 0x0A, 2, 1)}),
                    {{"resets", "2"}, {"reset.1", "0"}, {"reset.2", "1"}},
                    {}},
        PictureCase{"Requests",
                    Cat({Pk(0x64, 10, 0, 0), Pk(0x64, 12, 0, 0), Pk(0x64, 10, 0, 0)}),
                    {{"requests", "3"}, {"requests.10", "2"}, {"requests.12", "1"}},
                    {"requests.1"}},
        PictureCase{"Display",
                    Pk(0x69, 8, 12, 34),
                    {{"display.8", "12,34"}, {"display.8.lit", "1"}},
                    {"mask"}},
        // Known lead codes with sub-codes the panel does not have.
        PictureCase{"UnknownLampGroup",
                    Pk(0x65, 5, 1, 0),
                    {{"unknown", "1"}, {"unknown.last", "65 05 01 00 61"}},
                    {"lamps.5"}},
        PictureCase{"UnknownDisplay", Pk(0x69, 3, 1, 1), {{"unknown", "1"}}, {"display.3"}},
        PictureCase{
            "UnknownResetRecord", Pk(0x69, 0x0A, 3, 0), {{"unknown", "1"}, {"resets", "0"}}, {}},
        PictureCase{"UnknownDimmer", Pk(0x67, 2, 1, 1), {{"unknown", "1"}}, {"dimmer.level"}},
        PictureCase{"UnknownLed", Pk(0x6A, 1, 0, 0), {{"unknown", "1"}, {"starts", "0"}}, {"led"}},
        PictureCase{
            "RequestForNoGroup", Pk(0x64, 2, 0, 0), {{"unknown", "1"}, {"requests", "0"}}, {}},
        PictureCase{
            "RequestWithData", Pk(0x64, 10, 1, 0), {{"unknown", "1"}, {"requests", "0"}}, {}},
        // A well-checked packet with a code that is no lead code keeps the framing.
        PictureCase{"UnknownCode19",
                    Cat({Pk(19, 2, 3, 0), Pk(1, 0, 7, 0)}),
                    {{"unknown", "1"}, {"skipped", "0"}, {"needle.1.raw", "7"}},
                    {"needle.19.raw"}},
        // Framing: a bad check costs one byte, the scan resumes behind it.
        PictureCase{"BadCheckResync",
                    Cat({{0x65, 0x80, 0x80, 0x80, 0x00}, Pk(2, 0, 16, 0)}),
                    {{"badcheck", "1"},
                     {"skipped", "4"},
                     {"rxpackets", "1"},
                     {"needle.2.raw", "16"},
                     {"badcheck.last", "65 80 80 80 00"}},
                    {}},
        PictureCase{"StrayLeadByte",
                    Cat({{0x65}, Pk(2, 0, 16, 0)}),
                    {{"badcheck", "1"}, {"skipped", "0"}, {"needle.2.raw", "16"}},
                    {}},
        PictureCase{"NoiseBytes",
                    Cat({{0xFF, 0xFE}, Pk(3, 1, 2, 0)}),
                    {{"skipped", "2"}, {"badcheck", "0"}, {"needle.3.raw", "258"}},
                    {}},
        PictureCase{"PartialPacketWaits",
                    {0x04, 0x04, 0x38, 0x00},
                    {{"rxbytes", "4"}, {"rxpackets", "0"}, {"skipped", "0"}},
                    {"needle.4.raw"}}),
    [](const auto& p) { return std::string(p.param.name); });

// The module's first-start sequence as it appears on the wire, check bytes
// included: every record must be taken as valid and land in the picture.
TEST(Picture, ModuleStartSequence) {
  const std::vector<std::uint8_t> wire = {
      0x6A, 0x00, 0x00, 0x00, 0x6A,                                // start packet
      0x69, 0x0A, 0x01, 0x01, 0x63, 0x69, 0x0A, 0x02, 0x01, 0x60,  // reset records
      0x65, 0x01, 0x00, 0x00, 0x64, 0x65, 0x02, 0x00, 0x00, 0x67, 0x65, 0x03, 0x00,
      0x00, 0x66, 0x65, 0x04, 0x00, 0x00, 0x61, 0x69, 0x09, 0x1F, 0x00, 0x7F, 0x6A,
      0x00, 0x00, 0x00, 0x6A, 0x02, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00,
      0x03, 0x04, 0x04, 0x38, 0x00, 0x38, 0x07, 0x00, 0x00, 0x00, 0x07,  // needles to rest
      0x21, 0x00, 0xA0, 0x00, 0x81, 0x22, 0x01, 0xF4, 0x00, 0xD7};       // paired needles parked
  const auto s = StateAfter(wire);
  // Fifteen packets with no bad check and no unknown code means every boundary in the unbroken
  // stream was found, check bytes as the module sends them.
  EXPECT_EQ(s.at("rxpackets"), "15");
  EXPECT_EQ(s.at("badcheck"), "0");
  EXPECT_EQ(s.at("unknown"), "0");
  // starts counts every start packet received, so the repeated start packet makes two.
  EXPECT_EQ(s.at("starts"), "2");
  EXPECT_EQ(s.at("resets"), "2");
  EXPECT_EQ(s.at("reset.1"), "1");
  // Lamp groups are shown as two hex digits with a 0x prefix, so an empty group reads 0x00.
  for (const char* g : {"lamps.1", "lamps.2", "lamps.3", "lamps.4"}) EXPECT_EQ(s.at(g), "0x00");
  EXPECT_EQ(s.at("mask"), "0x1F");
  EXPECT_EQ(s.at("needle.4.angle"), "90.0");
  EXPECT_EQ(s.at("needle.7.raw"), "0");
  EXPECT_EQ(s.at("needle.33.raw"), "160");
  EXPECT_EQ(s.at("needle.34.raw"), "500");
}

// Which displays the display-off mask blanks.
struct MaskCase {
  std::uint8_t mask;
  std::set<int> dark;
};

class MaskTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTable, BlanksItsDisplays) {
  const MaskCase& c = GetParam();
  Panel panel;
  // Each display first gets its own d2 of 10 + d, so the later check can tell that values survive
  // the mask and are not mixed up.
  for (int d : kDisplays) panel.Receive(test::Pk(0x69, d, 10 + d, 20 + d));
  // Sub-code 9 carries the mask in d2. It is sent last so that it acts on displays that already
  // hold values.
  panel.Receive(test::Pk(0x69, 9, c.mask, 0));
  for (int d : kDisplays) {
    EXPECT_EQ(panel.picture().DisplayLit(d), c.dark.count(d) == 0) << "display " << d;
    // The values stay; only the lighting follows the mask.
    EXPECT_EQ(panel.picture().display(d).d2, 10 + d);
  }
}

// Bit 0x02 blanks displays 2 and 4, and bit 0x10 blanks displays 6 and 7. 0x20 blanks none, and
// 0xFF blanks the same set as 0x1F, so only the five low bits take effect. No row expects display
// 3 to go dark.
INSTANTIATE_TEST_SUITE_P(Displays, MaskTable,
                         ::testing::Values(MaskCase{0x00, {}}, MaskCase{0x01, {1}},
                                           MaskCase{0x02, {2, 4}}, MaskCase{0x04, {5}},
                                           MaskCase{0x08, {8}}, MaskCase{0x10, {6, 7}},
                                           MaskCase{0x05, {1, 5}}, MaskCase{0x20, {}},
                                           MaskCase{0x1F, {1, 2, 4, 5, 6, 7, 8}},
                                           MaskCase{0xFF, {1, 2, 4, 5, 6, 7, 8}}));

TEST(Picture, MaskClearedLightsDisplaysAgain) {
  Panel panel;
  panel.Receive(Cat({Pk(0x69, 1, 74, 2), Pk(0x69, 9, 0xFF, 0)}));
  EXPECT_FALSE(panel.picture().DisplayLit(1));
  // A dark display renders as five spaces, the same width as a lit value such as "74 02", where d3
  // = 2 shows with a leading zero.
  EXPECT_EQ(DisplayText(panel, 1), "     ");
  panel.Receive(Pk(0x69, 9, 0x00, 0));
  EXPECT_TRUE(panel.picture().DisplayLit(1));
  // Clearing the mask relights the old value without the value packet being sent again.
  EXPECT_EQ(DisplayText(panel, 1), "74 02");
}

// Packets cut anywhere by the line arrive whole and once.
TEST(Picture, PacketsSplitAcrossReads) {
  // Sixteen bytes: three packets and one stray 0xEE, which must count as skipped whichever read it
  // falls in.
  const auto wire = Cat({Pk(5, 0x01, 0x02, 0), {0xEE}, Pk(0x65, 4, 0x80, 0), Pk(0x64, 12, 0, 0)});
  // cut runs from 0 through the full size, so an empty first read and an empty second read are
  // covered as well as every cut inside a packet.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    Panel panel;
    panel.Receive({wire.data(), cut});
    panel.Receive({wire.data() + cut, wire.size() - cut});
    EXPECT_EQ(panel.picture().rxPackets(), 3u) << "cut " << cut;
    EXPECT_EQ(panel.picture().skipped(), 1u) << "cut " << cut;
    // 0x0102 is d1 = 1 and d2 = 2 joined, 258, which holds only if no byte is lost or doubled at
    // the cut.
    EXPECT_EQ(panel.picture().needle(5).raw, 0x0102) << "cut " << cut;
    EXPECT_EQ(panel.picture().lamps(4), 0x80) << "cut " << cut;
    EXPECT_EQ(panel.picture().requestsTotal(), 1u) << "cut " << cut;
  }
}

TEST(Picture, SvgAndScreenShowThePicture) {
  Panel panel;
  panel.Receive(Cat({Pk(4, 0x04, 0x38, 0), Pk(0x69, 8, 12, 34), Pk(0x65, 1, 0x05, 0)}));
  const ViewInfo info{"/dev/pts/99", 1500, true};
  const std::string svg = SvgText(panel, info);
  // rfind from position 0 can only match at the start, so this checks that the text begins with
  // the tag.
  EXPECT_EQ(svg.rfind("<svg", 0), 0u);
  EXPECT_NE(svg.find("</svg>"), std::string::npos);
  EXPECT_NE(svg.find("1080 / 90.0"), std::string::npos);
  EXPECT_NE(svg.find(">12 34<"), std::string::npos);
  const std::string screen = ScreenText(panel, info, 200);
  EXPECT_NE(screen.find("/dev/pts/99"), std::string::npos);
  EXPECT_NE(screen.find("1080 = 90.0 deg"), std::string::npos);
  // Group 1 holds 0x05, shown as eight marks from the high bit down with '*' for a set bit, here
  // bits 2 and 0.
  EXPECT_NE(screen.find("1:.....*.*"), std::string::npos);
  EXPECT_NE(screen.find("8:[12 34]"), std::string::npos);
  EXPECT_NE(screen.find("silence on/off"), std::string::npos);
  for (const std::string& line : {screen}) {
    std::size_t start = 0;
    // Every screen line must fit the width of 200 passed to ScreenText.
    while (start < line.size()) {
      const std::size_t nl = line.find('\n', start);
      EXPECT_LE(nl - start, 200u);
      start = nl + 1;
    }
  }
}

}  // namespace
}  // namespace hxpanel
