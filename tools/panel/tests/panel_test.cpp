// The panel's side of the conversation: answers to requests, silence, and
// the packets that keys send.
#include "panel.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace hxpanel {
namespace {

using test::Cat;
using test::Pk;
using Bytes = std::vector<std::uint8_t>;

// The check byte itself, against packets written out by hand.
TEST(Packet, CheckByteIsXorOfTheFirstFour) {
  // Each check byte is the XOR of the four bytes before it, so a packet whose first three data
  // bytes are zero carries its code again as the check.
  EXPECT_EQ(MakePacket(0x6A, 0, 0, 0), (Packet{0x6A, 0, 0, 0, 0x6A}));
  EXPECT_EQ(MakePacket(0x21, 0x00, 0xA0, 0x00), (Packet{0x21, 0x00, 0xA0, 0x00, 0x81}));
  // 0x22 ^ 0x01 = 0x23, and 0x23 ^ 0xF4 = 0xD7.
  EXPECT_EQ(MakePacket(0x22, 0x01, 0xF4, 0x00), (Packet{0x22, 0x01, 0xF4, 0x00, 0xD7}));
  EXPECT_EQ(MakePacket(0x64, 0x0A, 0x11, 0x3F), (Packet{0x64, 0x0A, 0x11, 0x3F, 0x40}));
}

// One row of the request table: the group named by `group` is loaded with `d2` and `d3`, `request`
// is fed in as raw bytes, and `answer` is the exact output expected.
struct AnswerCase {
  const char* name;
  std::uint8_t group;
  std::uint8_t d2, d3;  // state of the group before the request
  Bytes request;
  Bytes answer;  // empty: no answer
};

class AnswerTable : public ::testing::TestWithParam<AnswerCase> {};

// A fresh board per row, so only the one group the row sets can be non-zero.
TEST_P(AnswerTable, RequestIsAnsweredWithTheGroupState) {
  const AnswerCase& c = GetParam();
  SwitchBoard board;
  board.SetGroup(c.group, c.d2, c.d3);
  Panel panel(board);
  panel.Receive(c.request);
  EXPECT_EQ(panel.TakeOutput(), c.answer);
  // answers() counts only requests that got a reply, never the ones ignored.
  EXPECT_EQ(panel.answers(), c.answer.empty() ? 0u : 1u);
}

// A request is 0x64, the group number, two zero bytes and the check. The answer keeps the code and
// group, puts the group's two state bytes in the middle and recomputes the check, e.g. 0x64 ^ 0x01
// ^ 0x05 = 0x60. The last three rows get no reply at all: a group absent from what is answered, a
// non-zero data byte, or a wrong check.
INSTANTIATE_TEST_SUITE_P(
    Requests, AnswerTable,
    ::testing::Values(
        AnswerCase{"Obs1", 1, 0x05, 0x00, {0x64, 0x01, 0, 0, 0x65}, {0x64, 0x01, 0x05, 0x00, 0x60}},
        AnswerCase{"Obs2", 3, 0x7F, 0x00, {0x64, 0x03, 0, 0, 0x67}, {0x64, 0x03, 0x7F, 0x00, 0x18}},
        AnswerCase{"GearAndFailSwitches",
                   10,
                   0x11,
                   0x3F,
                   {0x64, 0x0A, 0, 0, 0x6E},
                   {0x64, 0x0A, 0x11, 0x3F, 0x40}},
        AnswerCase{
            "PowerOn", 12, 0x01, 0x00, {0x64, 0x0C, 0, 0, 0x68}, {0x64, 0x0C, 0x01, 0x00, 0x69}},
        AnswerCase{
            "PowerOff", 12, 0x00, 0x80, {0x64, 0x0C, 0, 0, 0x68}, {0x64, 0x0C, 0x00, 0x80, 0xE8}},
        AnswerCase{"SecondFailGroup",
                   16,
                   0x80,
                   0x00,
                   {0x64, 0x10, 0, 0, 0x74},
                   {0x64, 0x10, 0x80, 0x00, 0xF4}},
        AnswerCase{"UntouchedGroupIsZero",
                   5,
                   0,
                   0,
                   {0x64, 0x1B, 0, 0, 0x7F},
                   {0x64, 0x1B, 0x00, 0x00, 0x7F}},
        AnswerCase{"NoSuchGroup", 12, 0x01, 0x00, {0x64, 0x02, 0, 0, 0x66}, {}},
        AnswerCase{"NotARequest", 12, 0x01, 0x00, {0x64, 0x0C, 0x01, 0, 0x69}, {}},
        AnswerCase{"BadCheck", 12, 0x01, 0x00, {0x64, 0x0C, 0, 0, 0x00}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// The middle packet has code 4, not 0x64, so it is passed over without a reply. Pk(100, ...) is
// the same code, since 100 is 0x64.
TEST(Panel, EveryRequestGetsItsOwnAnswerInOrder) {
  SwitchBoard board;
  board.SetGroup(10, 0x01, 0x02);
  board.SetGroup(12, 0x01, 0x00);
  Panel panel(board);
  panel.Receive(Cat({Pk(0x64, 10, 0, 0), Pk(4, 4, 0x38, 0), Pk(0x64, 12, 0, 0)}));
  EXPECT_EQ(panel.TakeOutput(), Cat({Pk(100, 10, 1, 2), Pk(100, 12, 1, 0)}));
}

// Three packets are held here: the answer, the script packet and the key's packet. Each one is
// counted in suppressed() and in no other counter.
TEST(Panel, SilenceHoldsBackAnswersScriptAndKeys) {
  Panel panel;
  panel.SetSilence(true);
  panel.Receive(Pk(0x64, 12, 0, 0));
  panel.Send(MakePacket(100, 16, 1, 0));
  EXPECT_EQ(panel.Key('p', 0), Panel::KeyResult::kDone);
  EXPECT_TRUE(panel.TakeOutput().empty());
  EXPECT_EQ(panel.suppressed(), 3u);
  EXPECT_EQ(panel.answers(), 0u);
  EXPECT_EQ(panel.txPackets(), 0u);
  // The request still counts and the switches still moved.
  EXPECT_EQ(panel.picture().requestsTotal(), 1u);
  // Group 12 was switched on by 'p' and group 16 by the script packet, even though neither was
  // sent.
  EXPECT_EQ(panel.board().Group(12).first, 1);
  EXPECT_EQ(panel.board().Group(16).first, 1);

  // 's' turns the silence off. The answer held earlier is not sent afterwards, so only the new
  // request's answer comes out.
  EXPECT_EQ(panel.Key('s', 0), Panel::KeyResult::kDone);
  EXPECT_FALSE(panel.silence());
  panel.Receive(Pk(0x64, 12, 0, 0));
  EXPECT_EQ(panel.TakeOutput(), Pk(100, 12, 1, 0));
  EXPECT_EQ(panel.answers(), 1u);
}

// A script packet is echoed to the output and also written into the board. That is why the answer
// to the request that follows repeats 0x10, 0x04.
TEST(Panel, ScriptPacketsMoveTheSwitchesThatAnswersReport) {
  Panel panel;
  panel.Send(MakePacket(100, 10, 0x10, 0x04));
  panel.Receive(Pk(0x64, 10, 0, 0));
  EXPECT_EQ(panel.TakeOutput(), Cat({Pk(100, 10, 0x10, 0x04), Pk(100, 10, 0x10, 0x04)}));
  // A key then starts from the scripted state.
  panel.Key('1', 0);
  // '1' toggles bit 0x01 of group 10's second byte, so 0x04 becomes 0x05.
  EXPECT_EQ(panel.TakeOutput(), Pk(100, 10, 0x10, 0x05));
}

struct KeyCase {
  const char* name;
  std::string keys;  // pressed in this order from the start-up state
  Bytes last;        // the packet sent by the last key
};

class KeyTableTest : public ::testing::TestWithParam<KeyCase> {};

// Every key must be accepted, but only the output of the last key is compared.
TEST_P(KeyTableTest, KeySendsItsPacket) {
  const KeyCase& c = GetParam();
  Panel panel;
  Bytes out;
  for (char k : c.keys) {
    ASSERT_EQ(panel.Key(k, 0), Panel::KeyResult::kDone) << k;
    out = panel.TakeOutput();
  }
  EXPECT_EQ(out, c.last);
}

// Keys 1 to 6 toggle bits 0x01 to 0x20 of group 10's second byte, so "36" gives 0x04 | 0x20 =
// 0x24. Keys z to , toggle bits 0x01 to 0x80 of group 16's first byte. 'o' steps the magnetos from
// 0x01 to 0x10 in five presses and wraps on the sixth. The heading bug and QNH values are sent as
// two bytes, high byte first: '-' gives 36 and '=' gives 0x327C = 12924 = 12960 - 36. Starting
// from 6804, '0' gives 0x1B00 = 6912 = 6804 + 108 and '9' gives 0x1A28 = 6696. Each lever press
// moves 8. A second '/' lets go of the wheel.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTableTest,
    ::testing::Values(
        KeyCase{"PowerOn", "p", Pk(100, 12, 0x01, 0)},
        KeyCase{"PowerOffAgain", "pp", Pk(100, 12, 0x00, 0)},
        KeyCase{"FailGroup1First", "1", Pk(100, 10, 0, 0x01)},
        KeyCase{"FailGroup1Last", "6", Pk(100, 10, 0, 0x20)},
        KeyCase{"FailGroup1Two", "36", Pk(100, 10, 0, 0x24)},
        KeyCase{"FailGroup2First", "z", Pk(100, 16, 0x01, 0)},
        KeyCase{"FailGroup2Last", ",", Pk(100, 16, 0x80, 0)},
        KeyCase{"GearKeepsFailSwitches", "2g", Pk(100, 10, 0x01, 0x02)},
        KeyCase{"AlternateAir", "a", Pk(100, 10, 0x10, 0)},
        KeyCase{"ParkBrake", "k", Pk(100, 5, 0, 0x10)},
        KeyCase{"MagnetosFirst", "o", Pk(100, 5, 0x01, 0)},
        KeyCase{"MagnetosStart", "ooooo", Pk(100, 5, 0x10, 0)},
        KeyCase{"MagnetosWrap", "oooooo", Pk(100, 5, 0x01, 0)},
        KeyCase{"FuelKeepsPark", "kll", Pk(100, 5, 0, 0x12)},
        KeyCase{"FuelWrap", "lllll", Pk(100, 5, 0, 0x01)},
        // OBS knob positions count backwards against the course.
        KeyCase{"Obs1Up", "]", Pk(100, 1, 127, 0)}, KeyCase{"Obs1Down", "[", Pk(100, 1, 1, 0)},
        KeyCase{"Obs1DownUp", "[[]", Pk(100, 1, 1, 0)}, KeyCase{"Obs2Up", "}", Pk(100, 3, 127, 0)},
        // Heading bug: 36 steps to a degree, backwards; wraps at 12960.
        KeyCase{"HeadingBugDown", "-", Pk(25, 0x00, 0x24, 0)},
        KeyCase{"HeadingBugUpWraps", "=", Pk(25, 0x32, 0x7C, 0)},
        // QNH knob from 1013 hPa (6804), 108 to a hPa.
        KeyCase{"QnhUp", "0", Pk(26, 0x1B, 0x00, 0)},
        KeyCase{"QnhDown", "9", Pk(26, 0x1A, 0x28, 0)}, KeyCase{"LeverUp", "uu", Pk(102, 1, 16, 0)},
        KeyCase{"LeverStopsAtZero", "j", Pk(102, 1, 0, 0)},
        KeyCase{"LeverPairUp", "y", Pk(102, 5, 8, 8)},
        KeyCase{"RateWheelUp", "/", Pk(100, 27, 0x40, 0)},
        KeyCase{"RateWheelLetGo", "//", Pk(100, 27, 0x00, 0)},
        KeyCase{"RateWheelUpThenDown", "/.", Pk(100, 27, 0x80, 0)}),
    [](const auto& p) { return std::string(p.param.name); });

// 200 QNH steps of 108 overshoot kQnhMax, and 40 lever steps of 8 make 320. Both must stop at
// their limit instead, the lever at 255 for both bytes of pair 5.
TEST(Panel, QnhAndLeversStopAtTheirEnds) {
  Panel panel;
  for (int i = 0; i < 200; ++i) panel.Key('0', 0);
  EXPECT_EQ(panel.board().qnh(), kQnhMax);
  for (int i = 0; i < 40; ++i) panel.Key('y', 0);
  EXPECT_EQ(panel.board().Lever(5), (std::pair<std::uint8_t, std::uint8_t>{255, 255}));
}

// Each button sets its bit of group 27 at once and clears it with a single packet exactly
// kButtonReleaseMs after the press, not a millisecond earlier. Later ticks send nothing more.
TEST(Panel, ModeButtonsArePushedAndLetGo) {
  struct Case {
    char key;
    std::uint8_t bit;
  };
  for (const Case& c : {Case{'w', 0x01}, Case{'e', 0x02}, Case{'r', 0x04}, Case{'t', 0x08},
                        Case{'f', 0x10}, Case{'d', 0x20}}) {
    Panel panel;
    panel.Key(c.key, 1000);
    EXPECT_EQ(panel.TakeOutput(), Pk(100, 27, c.bit, 0)) << c.key;
    panel.Tick(1000 + kButtonReleaseMs - 1);
    EXPECT_TRUE(panel.TakeOutput().empty()) << c.key;
    panel.Tick(1000 + kButtonReleaseMs);
    EXPECT_EQ(panel.TakeOutput(), Pk(100, 27, 0, 0)) << c.key;
    panel.Tick(5000);
    EXPECT_TRUE(panel.TakeOutput().empty()) << c.key;
  }
}

// The held wheel's 0x40 is ORed into every button packet. Each button has its own release time, so
// 'w' drops to give 0x42 and then 'e' drops to give 0x40, while the wheel stays held.
TEST(Panel, ModeButtonWhileTheWheelIsHeld) {
  Panel panel;
  panel.Key('/', 0);
  panel.Key('w', 10);
  panel.Key('e', 100);
  EXPECT_EQ(panel.TakeOutput(),
            Cat({Pk(100, 27, 0x40, 0), Pk(100, 27, 0x41, 0), Pk(100, 27, 0x43, 0)}));
  panel.Tick(10 + kButtonReleaseMs);
  EXPECT_EQ(panel.TakeOutput(), Pk(100, 27, 0x42, 0));
  panel.Tick(100 + kButtonReleaseMs);
  EXPECT_EQ(panel.TakeOutput(), Pk(100, 27, 0x40, 0));
}

// '!' sends one five-byte packet per entry of kSwitchGroups, in the table's order. Only group 12
// is non-zero here.
TEST(Panel, ReportKeySendsEverySwitchGroup) {
  SwitchBoard board;
  board.SetGroup(12, 1, 0);
  Panel panel(board);
  panel.Key('!', 0);
  const Bytes out = panel.TakeOutput();
  ASSERT_EQ(out.size(), 5 * std::size(kSwitchGroups));
  for (std::size_t i = 0; i < std::size(kSwitchGroups); ++i) {
    const std::uint8_t g = kSwitchGroups[i];
    const Bytes want = Pk(100, g, g == 12 ? 1 : 0, 0);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + static_cast<long>(5 * i)))
        << "group " << int{g};
  }
}

// The panel's own report of its QNH knob: on its beat, with the knob's
// current value, held (not queued) by a silence, and none when switched off.
TEST(Panel, ReportsTheQnhKnobOnItsBeat) {
  // Each step optionally presses a key at `at`, then ticks at `at`, then compares everything sent
  // since the step before.
  struct Step {
    std::uint64_t at;
    char key;   // pressed first; 0: none
    Bytes out;  // what the key and the tick at `at` send
  };
  struct Case {
    const char* name;
    std::uint64_t every;
    std::vector<Step> steps;
    std::uint64_t reports;
  };
  // 0x1A94 is 6804, the start-up knob value. 0x1B00 is one hPa up from it.
  const Bytes q1013 = Pk(26, 0x1A, 0x94, 0), q1014 = Pk(26, 0x1B, 0x00, 0);
  // The late tick at 1700 restarts the beat, so the next report is due at 2200, not at 2000. A
  // report that falls due during silence is neither sent later nor counted as suppressed. A period
  // of 0 turns reports off.
  const Case cases[] = {
      {"on its beat", 500, {{499, 0, {}}, {500, 0, q1013}, {999, 0, {}}, {1000, 0, q1013}}, 2},
      {"a late tick sends one report, and the beat goes on from it",
       500,
       {{1700, 0, q1013}, {2199, 0, {}}, {2200, 0, q1013}},
       2},
      {"the knob's current value", 500, {{10, '0', q1014}, {500, 0, q1014}}, 1},
      {"held by a silence, not sent after it",
       500,
       {{100, 's', {}}, {500, 0, {}}, {900, 's', {}}, {999, 0, {}}, {1000, 0, q1013}},
       1},
      {"switched off", 0, {{500, 0, {}}, {60000, 0, {}}}, 0},
  };
  for (const Case& c : cases) {
    Panel panel;
    panel.SetReportEvery(c.every);
    for (const Step& s : c.steps) {
      if (s.key != 0) panel.Key(s.key, s.at);
      panel.Tick(s.at);
      EXPECT_EQ(panel.TakeOutput(), s.out) << c.name << " at " << s.at;
    }
    EXPECT_EQ(panel.reports(), c.reports) << c.name;
    EXPECT_EQ(panel.suppressed(), 0u) << c.name;
    // The '0' key's own QNH packet is the one sent packet that is not a report.
    EXPECT_EQ(panel.txPackets(), c.reports + (c.steps[0].key == '0' ? 1 : 0)) << c.name;
  }
}

// Only lower-case 'q' quits. Unknown keys, including 'Q', return kUnknown and send nothing.
TEST(Panel, QuitAndUnknownKeys) {
  Panel panel;
  EXPECT_EQ(panel.Key('q', 0), Panel::KeyResult::kQuit);
  for (char k : {'X', '\n', ' ', 'Q'}) EXPECT_EQ(panel.Key(k, 0), Panel::KeyResult::kUnknown);
  EXPECT_TRUE(panel.TakeOutput().empty());
}

// Every key named in the key table does something.
TEST(Panel, KeyTableNamesOnlyWorkingKeys) {
  // The range "1-6" is spelled out as its six keys and spaces are skipped. Each key is then tried
  // on a fresh panel, so no key depends on one pressed before it.
  for (const KeyHelp& k : KeyTable()) {
    std::string keys = k.keys;
    if (keys == "1-6") keys = "123456";
    for (char c : keys) {
      if (c == ' ') continue;
      Panel panel;
      EXPECT_NE(panel.Key(c, 0), Panel::KeyResult::kUnknown) << "key '" << c << "'";
    }
  }
}

}  // namespace
}  // namespace hxpanel
