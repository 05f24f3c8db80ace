// The output pass: packet order of a normal pass and of its timed groups,
// blanking by the decoder flags, the lamp sequences and blinks, the digit
// displays, the dimmer and the request packets.
#include "panel/outputs.h"

#include <cstdio>
#include <map>
#include <string>

#include "ground/module_state.h"
#include "output_fixture.h"

namespace {

constexpr std::uint32_t kT = 10000;  // tick of the pass under test

void NormalScene() {
  LoadNormalScene(kT);
}

const std::vector<Pkt> kNormalPass = {
    P(0x65, 4, 0xC8, 0), P(0x65, 1, 0x05, 0), P(0x65, 2, 0x03, 0), P(0x69, 6, 1, 23),
    P(0x69, 7, 4, 56),   N(4, 540),           N(1, 566),           N(2, 480),
    N(3, 4082),          N(0x21, 4712),       N(0x22, 5991),       N(8, 3240),
    N(5, 1490),          N(6, 9921),          N(7, 3790),          N(15, 360),
    N(14, 45),           N(16, 456),          N(13, 3900),         N(11, 268),
    N(10, 3864),         N(9, 2160),          N(12, 624),
};
const std::vector<Pkt> kSlowGroup = {
    N(23, 866), N(24, 250), N(21, 200),          N(20, 400),          N(18, 800),
    N(17, 600), N(22, 110), P(0x69, 9, 0x00, 0), P(0x67, 1, 99, 128), P(0x65, 3, 0x18, 0),
};
const std::vector<Pkt> kRefreshGroup = {
    P(0x67, 1, 3, 127), P(0x69, 1, 0x57, 2), P(0x69, 2, 123, 90), P(0x69, 4, 110, 100),
    P(0x69, 5, 4, 56),  P(0x69, 8, 12, 34),  N(25, 12960),        P(0x64, 1, 0, 0),
    P(0x64, 3, 0, 0),   P(0x64, 10, 0, 0),   P(0x64, 12, 0, 0),
};

std::vector<Pkt> Join(std::initializer_list<const std::vector<Pkt>*> parts) {
  std::vector<Pkt> out;
  for (const auto* part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

TEST_F(OutputTest, NormalPassSendsItsPacketsInOrder) {
  NormalScene();
  EXPECT_EQ(PassAt(kT), kNormalPass);
  EXPECT_EQ(gState.hdgReference, 0x4000);
}

TEST_F(OutputTest, PassWithThe250MillisecondGroup) {
  NormalScene();
  gState.slowGroupDue = kT - 1;
  EXPECT_EQ(PassAt(kT), Join({&kNormalPass, &kSlowGroup}));
  EXPECT_EQ(gState.value0B18, 5.0);
  EXPECT_EQ(gState.slowGroupDue, kT + 250);
  // The group runs again on the first pass after 250 ms.
  EXPECT_EQ(PassAt(kT + 250), kNormalPass);
  EXPECT_EQ(PassAt(kT + 251), Join({&kNormalPass, &kSlowGroup}));
}

TEST_F(OutputTest, RefreshPass) {
  NormalScene();
  gState.refreshPending = 1;
  EXPECT_EQ(PassAt(kT), Join({&kNormalPass, &kRefreshGroup}));
  EXPECT_EQ(gState.refreshPending, 0);
  EXPECT_EQ(gState.word0352Copy, 0x1050u);
  EXPECT_EQ(PassAt(kT + 25), kNormalPass);
}

// The first pass after load runs the 250 ms group (its deadline starts at 0)
// and ends with the closing requests even when data has been received.
TEST_F(OutputTest, FirstPassAfterLoad) {
  NormalScene();
  gState.slowGroupDue = 0;
  gState.firstOutputPass = 1;
  const std::vector<Pkt> closing = {P(0x64, 10, 0, 0), P(0x64, 12, 0, 0)};
  EXPECT_EQ(PassAt(kT), Join({&kNormalPass, &kSlowGroup, &closing}));
  EXPECT_EQ(gState.firstOutputPass, 0);
  EXPECT_EQ(PassAt(kT + 25), kNormalPass);
}

// ------------------------------------------------------------- blanking ---

// Packets of a pass that runs every group, keyed by what they drive.
std::map<std::string, Pkt> ByKey(const std::vector<Pkt>& packets) {
  std::map<std::string, Pkt> out;
  for (const Pkt& p : packets) {
    char key[16];
    if (p.code == 0x64 || p.code == 0x65 || p.code == 0x69) {
      std::snprintf(key, sizeof key, "%02X/%d", p.code, p.d1);
    } else if (p.code == 0x67) {
      std::snprintf(key, sizeof key, "67/%s", p.d2 == 99 ? "99" : "level");
    } else {
      std::snprintf(key, sizeof key, "N%d", p.code);
    }
    EXPECT_EQ(out.count(key), 0u) << "sent twice: " << key;
    out[key] = p;
  }
  return out;
}

struct Change {
  Pkt packet;
  bool gone;  // the packet is not sent at all
};
Change To(Pkt p) {
  return {p, false};
}
Change Gone(Pkt p) {
  return {p, true};
}

// Everything a dark panel (power off, or failFlag0B6A) changes.
const std::vector<Change> kDark = {
    To(P(0x65, 1, 0, 0)),
    To(P(0x65, 2, 0, 0)),
    To(P(0x69, 6, 0x64, 0x64)),
    To(P(0x69, 7, 0x0A, 0x64)),
    To(N(4, 1080)),
    To(N(2, 0)),
    To(N(3, 0)),
    To(N(15, 0)),
    To(N(14, 0)),
    To(N(16, 0)),
    To(N(13, 0)),
    To(N(11, 0)),
    To(N(10, 0)),
    To(N(9, 0)),
    To(N(24, 0)),
    To(N(21, 0)),
    To(N(20, 0)),
    To(N(17, 0)),
    To(N(18, 0)),
    To(N(22, 0)),
    To(P(0x69, 9, 0xFF, 0)),
    To(P(0x65, 3, 0, 0)),
    Gone(P(0x69, 1, 0, 0)),
    Gone(P(0x69, 2, 0, 0)),
    Gone(P(0x69, 4, 0, 0)),
    Gone(P(0x69, 5, 0, 0)),
    Gone(P(0x69, 8, 0, 0)),
};

// Each flag of the decoder against the full pass: which packets change and
// which are not sent. Everything else must stay as in the normal picture.
TEST_F(OutputTest, BlankingByEachFlag) {
  struct Case {
    const char* name;
    void (*set)();
    std::vector<Change> changes;
  };
  const Case cases[] = {
      {"power off", [] { gState.panelPower = 0; }, kDark},
      {"failFlag0B6A", [] { gState.failFlag0B6A = 1; }, kDark},
      {"failFlag0B64",
       [] { gState.failFlag0B64 = 1; },
       {To(N(4, 1080)), Gone(P(0x69, 5, 0, 0)), To(P(0x69, 9, 0x04, 0))}},
      {"failFlag0B65", [] { gState.failFlag0B65 = 1; }, {To(N(1, 0))}},
      {"failFlag0B66", [] { gState.failFlag0B66 = 1; }, {Gone(N(5, 0)), Gone(N(6, 0))}},
      // Park sweep from (2000, -100): first step (1978, -77), no host values.
      {"failFlag0B67", [] { gState.failFlag0B67 = 1; }, {To(N(0x21, 4713)), To(N(0x22, 5993))}},
      {"failFlag0B68",
       [] { gState.failFlag0B68 = 1; },
       {Gone(P(0x69, 1, 0, 0)), To(P(0x69, 9, 0x01, 0))}},
      {"failFlag0B6C", [] { gState.failFlag0B6C = 1; }, {To(N(20, 0)), To(N(18, 0)), To(N(17, 0))}},
      // hdgReference keeps its old value 0, so code 25 sees d = 0x4000.
      {"failFlag0B6D", [] { gState.failFlag0B6D = 1; }, {Gone(N(8, 0)), To(N(25, 9720))}},
      {"failFlag0B6E", [] { gState.failFlag0B6E = 1; }, {Gone(N(7, 0))}},
      {"failFlag0B6F",
       [] { gState.failFlag0B6F = 1; },
       {Gone(P(0x69, 8, 0, 0)), To(P(0x69, 9, 0x08, 0))}},
      {"failFlag0B70",
       [] { gState.failFlag0B70 = 1; },
       {To(P(0x69, 6, 0x64, 0x64)), To(P(0x69, 7, 0x0A, 0x64)), Gone(P(0x69, 2, 0, 0)),
        Gone(P(0x69, 4, 0, 0)), To(N(15, 0)), To(N(14, 0)), To(N(16, 0)), To(N(13, 0)),
        To(N(11, 0)), To(N(10, 0)), To(P(0x69, 9, 0x02, 0))}},
      {"failFlag0B71",
       [] { gState.failFlag0B71 = 1; },
       {To(N(1, 0)), Gone(N(5, 0)), Gone(N(6, 0)), Gone(N(7, 0))}},
      {"failFlag0B72", [] { gState.failFlag0B72 = 1; }, {To(N(2, 0)), To(N(3, 0))}},
      {"failFlag0B73",
       [] { gState.failFlag0B73 = 1; },
       {Gone(N(8, 0)), To(N(25, 9720)), To(N(23, 0)), To(P(0x65, 3, 0x1C, 0)), To(N(0x21, 4713)),
        To(N(0x22, 5993))}},
      {"hostModeFlag",
       [] { gState.hostModeFlag = 1; },
       {To(N(1, 0)), To(N(7, 0)), To(N(9, 0)), To(P(0x65, 4, 0x40, 0))}},
      {"adfTestFlag", [] { gState.adfTestFlag = 1; }, {To(N(4, 1080))}},
  };

  NormalScene();
  gState.slowGroupDue = 0;
  gState.refreshPending = 1;
  const std::map<std::string, Pkt> normal = ByKey(PassAt(kT));
  ASSERT_EQ(normal.size(), kNormalPass.size() + kSlowGroup.size() + kRefreshGroup.size());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    NormalScene();
    gState.slowGroupDue = 0;
    gState.refreshPending = 1;
    c.set();
    std::map<std::string, Pkt> expected = normal;
    for (const Change& change : c.changes) {
      const std::string key = ByKey({change.packet}).begin()->first;
      ASSERT_EQ(expected.count(key), 1u) << key;
      if (change.gone) {
        expected.erase(key);
      } else {
        expected[key] = change.packet;
      }
    }
    EXPECT_EQ(ByKey(PassAt(kT)), expected);
  }
}

// A dark panel sends its rest values in an order of their own.
TEST_F(OutputTest, DarkPanelOrder) {
  NormalScene();
  gState.slowGroupDue = 0;
  gState.panelPower = 0;
  std::vector<int> codes;
  for (const Pkt& p : PassAt(kT)) {
    if (p.code >= 10 && p.code <= 24) codes.push_back(p.code);
  }
  EXPECT_EQ(codes, (std::vector<int>{10, 11, 13, 14, 15, 16, 12, 23, 24, 21, 20, 17, 18, 22}));
}

// --------------------------------------------------- indicator group 4 ---

// d2 of the group-4 packets of one pass at tick t.
std::vector<int> Group4At(std::uint32_t t) {
  std::vector<int> out;
  for (const Pkt& p : Only(PassAt(t), 0x65, 4)) out.push_back(p.d2);
  return out;
}

// Group-4 packets of passes every 25 ms from `from` for `count` passes, with
// the tick of their pass.
struct Lamp {
  std::uint32_t tick;
  int d2;
  bool operator==(const Lamp&) const = default;
};
void PrintTo(const Lamp& l, std::ostream* os) {
  char text[32];
  std::snprintf(text, sizeof text, "%u:%02X", l.tick, l.d2);
  *os << text;
}
std::vector<Lamp> Group4Passes(std::uint32_t from, int count) {
  std::vector<Lamp> out;
  for (int i = 0; i < count; ++i) {
    const std::uint32_t t = from + 25u * static_cast<std::uint32_t>(i);
    for (int d2 : Group4At(t)) out.push_back({t, d2});
  }
  return out;
}

// The latches' lamps follow the host words (a latch left set by the decoder
// is reloaded); those of 0x08, 0x04 and 0x02 blink while their bit of
// 0x3300 is clear and are steady while it is set.
TEST_F(OutputTest, NormalMaskBlinksLatchedLampsWithoutTheirHostBit) {
  struct Case {
    std::uint16_t bits;
    int on;
    int off;
  };
  const Case cases[] = {
      {0x0000, 0x0E, 0x00},
      {0x0080, 0x0E, 0x08},
      {0x0100, 0x0E, 0x04},
      {0x0200, 0x1E, 0x12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    Reset();
    gState.modeToggle07C8 = 1;  // not backed by the host word
    SetB(0x07C4, 2, 1);
    SetB(0x07FC, 2, 1);
    SetB(0x0804, 2, 1);
    SetB(0x3300, 2, c.bits);
    // The phase inverts on the first pass after each 500 ms.
    EXPECT_EQ(Group4At(kT), std::vector<int>{c.on});
    EXPECT_EQ(Group4At(kT + 25), std::vector<int>{c.on});
    EXPECT_EQ(Group4At(kT + 500), std::vector<int>{c.on});
    EXPECT_EQ(Group4At(kT + 501), std::vector<int>{c.off});
    EXPECT_EQ(Group4At(kT + 1001), std::vector<int>{c.off});
    EXPECT_EQ(Group4At(kT + 1002), std::vector<int>{c.on});
    EXPECT_EQ(gState.modeToggle07C8, 0);
  }
}

// After the power switch goes on: 9 packets alternating 0xFE/0xFF, then 13
// alternating 0x00/0x80, one per 500 ms (the first pass after each deadline,
// here every 525 ms), nothing in between, then the normal mask every pass.
TEST_F(OutputTest, PowerOnLampSequence) {
  SetB(0x07D0, 2, 1);  // normal mask 0x40
  gState.powerOnPending = 1;
  std::vector<Lamp> expected;
  const int sequence[22] = {0xFE, 0xFF, 0xFE, 0xFF, 0xFE, 0xFF, 0xFE, 0xFF, 0xFE, 0x80, 0x00,
                            0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80};
  for (int k = 0; k < 22; ++k)
    expected.push_back({kT + 525u * static_cast<std::uint32_t>(k), sequence[k]});
  const std::uint32_t end = kT + 525 * 21;
  for (std::uint32_t t = end + 25; t <= end + 100; t += 25) expected.push_back({t, 0x40});
  EXPECT_EQ(Group4Passes(kT, 21 * 21 + 5), expected);
  EXPECT_EQ(gState.powerOnPending, 0);
  EXPECT_EQ(gState.powerOnStep, 0);
  EXPECT_EQ(gState.powerOnPhase, 0);
}

// The pass that ends the power-on sequence also runs a pending mode-off
// blink step (its deadline has just been set: no inversion).
TEST_F(OutputTest, PowerOnEndHandsOverToAPendingModeOffBlink) {
  SetB(0x07D0, 2, 1);
  gState.powerOnPending = 1;
  gState.powerOnPhase = 1;
  gState.powerOnStep = 12;
  gState.seqBlinkOn = 1;
  gState.modeOffBlink = 1;
  EXPECT_EQ(Group4At(kT), (std::vector<int>{0x80, 0x00}));
  EXPECT_EQ(gState.powerOnPending, 0);
  for (int pass = 1; pass <= 8; ++pass) {
    EXPECT_EQ(Group4At(kT + 25u * static_cast<std::uint32_t>(pass)), std::vector<int>{0x00});
  }
  EXPECT_EQ(gState.modeOffBlink, 0);
  EXPECT_EQ(Group4At(kT + 225), std::vector<int>{0x40});
}

// The mode-off blink sends the master lamp on nine consecutive passes; its
// phase inverts only after a pause of more than 500 ms.
TEST_F(OutputTest, ModeOffBlink) {
  SetB(0x07D0, 2, 1);
  gState.modeOffBlink = 1;
  std::vector<Lamp> expected;
  for (std::uint32_t i = 0; i < 9; ++i) expected.push_back({kT + 25 * i, 0x80});
  expected.push_back({kT + 225, 0x40});
  EXPECT_EQ(Group4Passes(kT, 10), expected);
  EXPECT_EQ(gState.modeOffBlink, 0);
  EXPECT_EQ(gState.powerOnStep, 0);

  gState.modeOffBlink = 1;  // again at once: same phase
  EXPECT_EQ(Group4At(kT + 250), std::vector<int>{0x80});
  for (std::uint32_t i = 1; i < 9; ++i) Group4At(kT + 250 + 25 * i);
  EXPECT_EQ(gState.modeOffBlink, 0);

  gState.modeOffBlink = 1;  // after a pause: the phase has inverted
  expected.clear();
  for (std::uint32_t i = 0; i < 9; ++i) expected.push_back({kT + 1100 + 25 * i, 0x00});
  expected.push_back({kT + 1325, 0x40});
  EXPECT_EQ(Group4Passes(kT + 1100, 10), expected);
}

// In host mode group 4 carries only the selected lamp, blinking: one packet
// per 500 ms, alternately the lamp and nothing.
TEST_F(OutputTest, HostModeBlink) {
  for (const auto& [select, lamp] : {std::pair{0, 0x40}, std::pair{1, 0x20}}) {
    SCOPED_TRACE(select);
    Reset();
    SetB(0x07D0, 2, 1);
    gState.hostModeFlag = 1;
    gState.modeSelect = static_cast<std::uint8_t>(select);
    EXPECT_EQ(Group4Passes(kT, 85), (std::vector<Lamp>{{kT, lamp},
                                                       {kT + 525, 0x00},
                                                       {kT + 1050, lamp},
                                                       {kT + 1575, 0x00},
                                                       {kT + 2100, lamp}}));
  }
}

// ------------------------------------------------------------- displays ---

TEST_F(OutputTest, Displays6And7) {
  struct Case {
    const char* name;
    int radioSelect;
    std::uint16_t bits;
    std::vector<Pkt> expected;
  };
  const Case cases[] = {
      {"period third", 0, 0x0010, {P(0x69, 6, 1, 23), P(0x69, 7, 4, 56)}},
      {"second text", 1, 0x0020, {P(0x69, 6, 9, 87), P(0x69, 7, 6, 54)}},
      {"second text, its bit clear", 1, 0x0010, {P(0x69, 7, 6, 54)}},
      {"enabling bit clear", 0, 0x0020, {P(0x69, 7, 4, 56)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    SetTextA(0x0C29, "12.3 456");
    SetTextA(0x0C33, "98.7 654");
    SetB(0x3300, 2, c.bits);
    gState.radioSelect = c.radioSelect;
    gState.slowGroupDue = kT + 100;  // no display-off mask
    EXPECT_EQ(Only(PassAt(kT), 0x69), c.expected);
  }
  // Without a period, and digits below '0' taken modulo 256.
  Reset();
  SetTextA(0x0C29, "1234    ");
  SetB(0x3300, 2, 0x0010);
  gState.slowGroupDue = kT + 100;
  EXPECT_EQ(Only(PassAt(kT), 0x69), (std::vector<Pkt>{P(0x69, 6, 12, 40), P(0x69, 7, 0xF0, 80)}));
}

TEST_F(OutputTest, Display5FollowsTheAdfLayout) {
  struct Case {
    const char* name;
    int adf100Hz;
    std::uint16_t word034C;
    std::uint16_t word0356;
    Pkt expected;
  };
  // The words the radio decoder writes for 34/56 (ADF100Hz off) and 123/45.
  const Case cases[] = {
      {"ADF100Hz off", 0, 0x0456, 0x0300, P(0x69, 5, 34, 56)},
      {"ADF100Hz on, above 255", 1, 0x1245, 0x0100, P(0x69, 5, 220, 45)},
      {"ADF100Hz on, up to 255", 1, 0x0345, 0x0006, P(0x69, 5, 4, 56)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    gState.adf100Hz = c.adf100Hz;
    gState.refreshPending = 1;
    sim::host().Set(0x034C, 2, c.word034C);
    sim::host().Set(0x0356, 2, c.word0356);
    EXPECT_EQ(Only(PassAt(kT), 0x69, 5), std::vector<Pkt>{c.expected});
  }
}

TEST_F(OutputTest, DimmerPackets) {
  struct Level {
    std::uint16_t selector;
    std::uint16_t lever;
    Pkt expected;
  };
  const Level levels[] = {
      {16001, 0, P(0x67, 1, 3, 127)}, {16000, 0x4000, P(0x67, 1, 2, 255)},
      {10001, 0, P(0x67, 1, 2, 127)}, {10000, 0, P(0x67, 1, 1, 127)},
      {5001, 0, P(0x67, 1, 1, 127)},  {5000, 0, P(0x67, 1, 0, 127)},
  };
  for (const Level& c : levels) {
    SCOPED_TRACE(c.selector);
    Reset();
    gState.refreshPending = 1;
    SetB(0x0BDC, 2, c.selector);
    SetB(0x0BC0, 2, c.lever);
    EXPECT_EQ(Only(PassAt(kT), 0x67), std::vector<Pkt>{c.expected});
  }

  // Dimmer 99 in the 250 ms group: master latch on, latch 0x07D0 or 0x07FC
  // on, and A 0x0C49 outside 70..145.
  struct Dim {
    const char* name;
    std::uint16_t l07BC, l07D0, l07FC;
    std::uint8_t attitude;
    std::uint16_t lever;
    std::vector<Pkt> expected;
  };
  const Dim dims[] = {
      {"below 70", 1, 1, 0, 69, 0, {P(0x67, 1, 99, 128)}},
      {"at 70", 1, 1, 0, 70, 0, {}},
      {"at 145", 1, 1, 0, 145, 0, {}},
      {"above 145", 1, 1, 0, 146, 0x4000, {P(0x67, 1, 99, 0)}},
      {"latch 0x07FC", 1, 0, 1, 0, 0, {P(0x67, 1, 99, 128)}},
      {"no rate latch", 1, 0, 0, 0, 0, {}},
      {"master off", 0, 1, 1, 0, 0, {}},
  };
  for (const Dim& c : dims) {
    SCOPED_TRACE(c.name);
    Reset();
    SetB(0x07BC, 2, c.l07BC);
    SetB(0x07D0, 2, c.l07D0);
    SetB(0x07FC, 2, c.l07FC);
    SetA(0x0C49, 1, c.attitude);
    SetB(0x0BC0, 2, c.lever);
    EXPECT_EQ(Only(PassAt(kT), 0x67), c.expected);
  }
}

// ------------------------------------------------------ closing requests ---

TEST_F(OutputTest, ClosingRequestsWhileThePortIsSilent) {
  gState.noRxSinceOpen = 1;
  const std::vector<Pkt> closing = {P(0x64, 10, 0, 0), P(0x64, 12, 0, 0)};
  for (std::uint32_t pass = 0; pass < 5; ++pass) {
    const std::vector<Pkt> sent = PassAt(kT + 25 * pass);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(std::vector<Pkt>(sent.end() - 2, sent.end()), closing) << "pass " << pass;
  }
  gState.noRxSinceOpen = 0;
  EXPECT_TRUE(Only(PassAt(kT + 125), 0x64).empty());
}

// The whole module on a silent port, the host ticking every 25 ms: every
// output pass ends with the two requests; once the panel has sent anything
// they stop.
TEST_F(ModuleTest, ClosingRequestsStopWhenThePanelSpeaks) {
  // At 115200 baud the line carries a pass every 25 ms.
  WriteIni("[Connection]\r\nPort=COM1\r\nSpeed=115200\r\n");
  StartModule();
  RunFor(100, 25);
  sim::port().wire.clear();
  RunFor(500, 25);
  std::vector<Pkt> sent = Sent();
  const std::size_t passes = Only(sent, 0x65, 4).size();  // one per output pass
  EXPECT_EQ(passes, 20u);
  EXPECT_EQ(Only(sent, 0x64, 10).size(), passes);
  EXPECT_EQ(Only(sent, 0x64, 12).size(), passes);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), P(0x64, 12, 0, 0));

  sim::port().Push({0x07});  // any byte
  RunFor(100, 25);
  EXPECT_EQ(gState.noRxSinceOpen, 0);
  sim::port().wire.clear();
  RunFor(500, 25);
  sent = Sent();
  EXPECT_EQ(Only(sent, 0x65, 4).size(), 20u);
  EXPECT_TRUE(Only(sent, 0x64).empty());
  Stop();
}

// ------------------------------------------------------------ deadlines ---

// The 250 ms group and the lamp blink keep their rhythm across the wrap of
// the 32-bit tick, and deadlines left at 0 from load are due even when the
// tick is past 2^31.
TEST_F(OutputTest, DeadlinesAcrossTheTickWrap) {
  SetB(0x07C4, 2, 1);  // lamp 0x08 blinks
  const std::uint32_t start = 0xFFFFF000u;
  std::vector<std::uint32_t> slowRuns;
  std::vector<std::uint32_t> lampChanges;
  int lamp = -1;
  for (std::uint32_t i = 0; i < 400; ++i) {  // 10 s, the wrap near the middle
    const std::uint32_t t = start + 25 * i;
    const std::vector<Pkt> sent = PassAt(t);
    if (!Only(sent, 0x69, 9).empty()) slowRuns.push_back(t);
    const int now = Only(sent, 0x65, 4).at(0).d2;
    if (now != lamp) lampChanges.push_back(t);
    lamp = now;
  }
  ASSERT_GE(slowRuns.size(), 30u);
  for (std::size_t i = 1; i < slowRuns.size(); ++i) {
    EXPECT_EQ(slowRuns[i] - slowRuns[i - 1], 275u) << "run " << i;
  }
  ASSERT_GE(lampChanges.size(), 15u);
  for (std::size_t i = 1; i < lampChanges.size(); ++i) {
    EXPECT_EQ(lampChanges[i] - lampChanges[i - 1], 525u) << "change " << i;
  }

  Reset();
  const std::vector<Pkt> sent = PassAt(0x90000000u);
  EXPECT_EQ(Only(sent, 0x69, 9).size(), 1u);
  EXPECT_EQ(gState.lampBlinkOn, 1);
}

}  // namespace
