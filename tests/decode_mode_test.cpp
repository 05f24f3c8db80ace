// The mode button group (100/27) and the rate wheel stepped at the start of
// every input pass.
#include <gmock/gmock.h>

#include <cstdio>

#include "decoder_support.h"
#include "module/lifecycle.h"

namespace {

// Latches as "07BC 07D0 07C8 07C4 07FC 0804 | modeOffBlink", e.g. "1 1 0 0 0 0 | 0".
std::string Latches() {
  // 32 bytes hold the seven fields when each is one digit, which is 15 characters. snprintf
  // truncates anything longer instead of writing past the buffer.
  char text[32];
  std::snprintf(text, sizeof text, "%d %d %d %d %d %d | %d", gState.modeToggle07BC,
                gState.modeToggle07D0, gState.modeToggle07C8, gState.modeToggle07C4,
                gState.modeToggle07FC, gState.modeToggle0804, gState.modeOffBlink);
  return text;
}

void SetLatches(const char* text) {
  // Reads the fields in the order Latches prints them, so a case's before and after strings share
  // one layout. The literal | must be present, or the later fields are left unread.
  std::sscanf(text, "%d %d %d %d %d %d | %d", &gState.modeToggle07BC, &gState.modeToggle07D0,
              &gState.modeToggle07C8, &gState.modeToggle07C4, &gState.modeToggle07FC,
              &gState.modeToggle0804, &gState.modeOffBlink);
}

// Host words of the group holding 1, so that clearing them shows as writes.
const std::vector<HostPreset> kGroupSet = {{0x07D0, 2, 1}, {0x07C8, 2, 1}, {0x07C4, 2, 1},
                                           {0x07FC, 2, 1}, {0x0800, 2, 1}, {0x0804, 2, 1}};
// The six writes a cleared group produces, in the order the decoder makes them. The master 07BC is
// not among them.
constexpr const char* kGroupCleared =
    "07D0/2:00 00 | 07C8/2:00 00 | 07C4/2:00 00 | 07FC/2:00 00 | 0800/2:00 00 | 0804/2:00 00";

// Takes the first list by value and appends the second, so shared lists such as kGroupSet stay
// unchanged.
std::vector<HostPreset> With(std::vector<HostPreset> presets, const std::vector<HostPreset>& more) {
  presets.insert(presets.end(), more.begin(), more.end());
  return presets;
}

// One code 100 sub-code 27 packet: the state before it (the inputs left out
// are empty or 0), then everything expected after it.
struct ModeCase {
  const char* name;
  std::vector<HostPreset> presets = {};  // 0x05DC non-zero selects host mode
  const char* before;                    // latches
  // Set to 1, latch buttons do not toggle, while the rest of the handler still runs, including
  // clearing the group.
  std::int32_t powerOnPending = 0;
  // Rate before the pass. A non-zero value makes the start of the pass rewrite 0x07D4, which is
  // why that write can come first.
  std::int32_t rateValue = 0;
  // modeSelect before the pass. Only host-mode bits 0 and 1 change it.
  std::uint8_t selectBefore = 0;
  // Bits as the cases use them: 0x01 07D0, 0x02 07C8, 0x04 07C4, 0x08 07FC, 0x10 0804, 0x20 the
  // master 07BC, 0x40 wheel up and 0x80 wheel down. In host mode, bits 0 and 1 pick modeSelect 0
  // and 1.
  std::uint8_t data2;  // the buttons and the wheel
  std::string writes;
  const char* after;  // latches
  // 100 after wheel up and -100 after wheel down. 0 when the wheel is released or gated off.
  std::int32_t rateStepAfter;
  // Zeroed, with 07F2 cleared, whenever the group is cleared or the wheel is used without 07D0.
  std::int32_t rateValueAfter;
  std::uint8_t selectAfter;
};

}  // namespace

using ModeGroupTest = DecoderTest;

TEST_F(ModeGroupTest, ButtonsLatchesAndRateWheel) {
  const std::vector<HostPreset> host = {{0x05DC, 2, 1}};
  // With the master off, a group button first clears the group and 07F2, then acts and turns the
  // master back on. The master button turning off sets modeOffBlink, and the next master press
  // clears it. Pressing the wheel masks bit 0, so 0x41 does not toggle 07D0.
  const ModeCase cases[] = {
      {.name = "master off: group cleared, then 07C8 switches on and brings the master back",
       .presets = With(kGroupSet, {{0x07F2, 2, 300}}),
       .before = "0 0 0 0 0 0 | 0",
       .rateValue = 300,
       .data2 = 0x02,
       .writes = std::string(kGroupCleared) + " | 07F2/2:00 00 | 07C8/1:01 | 07BC/1:01",
       .after = "1 0 1 0 0 0 | 0",
       .rateStepAfter = 0,
       .rateValueAfter = 0,
       .selectAfter = 0},
      {.name = "master button switches the group off",
       .presets = With(kGroupSet, {{0x07BC, 1, 1}, {0x07F2, 2, 300}}),
       .before = "1 1 1 0 0 0 | 0",
       .rateValue = 300,
       .data2 = 0x20,
       .writes =
           "07D4/4:CC CC 30 01 | 07BC/1:00 | " + std::string(kGroupCleared) + " | 07F2/2:00 00",
       .after = "0 0 0 0 0 0 | 1",
       .rateStepAfter = 0,
       .rateValueAfter = 0,
       .selectAfter = 0},
      {.name = "master button back on",
       .before = "0 0 0 0 0 0 | 1",
       .data2 = 0x20,
       .writes = "07BC/1:01",
       .after = "1 0 0 0 0 0 | 0",
       .rateStepAfter = 0,
       .rateValueAfter = 0,
       .selectAfter = 0},
      {.name = "wheel up keeps the 07D0 button out",
       .before = "1 1 0 0 0 0 | 0",
       .data2 = 0x41,
       .writes = "",
       .after = "1 1 0 0 0 0 | 0",
       .rateStepAfter = 100,
       .rateValueAfter = 0,
       .selectAfter = 0},
      // A non-zero rate also rewrites 0x07D4 at the start of the pass.
      {.name = "wheel down",
       .before = "1 1 0 0 0 0 | 0",
       .rateValue = 200,
       .data2 = 0x80,
       .writes = "07D4/4:CC CC 30 01",
       .after = "1 1 0 0 0 0 | 0",
       .rateStepAfter = -100,
       .rateValueAfter = 200,
       .selectAfter = 0},
      {.name = "wheel without 07D0 resets the rate",
       .presets = {{0x07F2, 2, 300}},
       .before = "1 0 0 0 0 0 | 0",
       .rateValue = 300,
       .data2 = 0x40,
       .writes = "07F2/2:00 00",
       .after = "1 0 0 0 0 0 | 0",
       .rateStepAfter = 0,
       .rateValueAfter = 0,
       .selectAfter = 0},
      {.name = "07D0 on: master on, rate zeroed, reference copied",
       .presets = {{0x0572, 4, 0x12345678}},
       .before = "1 0 0 0 0 0 | 0",
       .data2 = 0x01,
       .writes = "07D0/1:01 | 07BC/1:01 | 07D4/4:78 56 34 12",
       .after = "1 1 0 0 0 0 | 0",
       .rateStepAfter = 0,
       .rateValueAfter = 0,
       .selectAfter = 0},
      {.name = "07D0 off: the released wheel copies the reference first",
       .presets = {{0x0572, 4, 0x12345678}, {0x07BC, 1, 1}},
       .before = "1 1 0 0 0 0 | 0",
       .data2 = 0x01,
       .writes = "07D4/4:78 56 34 12 | 07D0/1:00",
       .after = "1 0 0 0 0 0 | 0",
       .rateStepAfter = 0,
       .rateValueAfter = 0,
       .selectAfter = 0},
      {.name = "released wheel keeps a non-zero rate",
       .presets = {{0x0572, 4, 0x12345678}, {0x07BC, 1, 1}},
       .before = "1 1 0 0 0 0 | 0",
       .rateValue = 500,
       .data2 = 0x00,
       .writes = "07D4/4:44 23 65 13",
       .after = "1 1 0 0 0 0 | 0",
       .rateStepAfter = 0,
       .rateValueAfter = 500,
       .selectAfter = 0},
      {.name = "07C4 button",
       .presets = {{0x07BC, 1, 1}, {0x0800, 2, 1}},
       .before = "1 0 0 0 0 0 | 0",
       .data2 = 0x04,
       .writes = "07C4/1:01 | 0800/2:00 00",
       .after = "1 0 0 1 0 0 | 0",
       .rateStepAfter = 0,
       .rateValueAfter = 0,
       .selectAfter = 0},
      {.name = "07FC button",
       .presets = {{0x07BC, 1, 1}, {0x07C4, 2, 1}, {0x0804, 1, 1}},
       .before = "1 0 0 1 0 0 | 0",
       .data2 = 0x08,
       .writes = "07C4/2:00 00 | 07FC/1:01 | 0800/1:01 | 0804/1:00",
       .after = "1 0 0 1 1 0 | 0",
       .rateStepAfter = 0,
       .rateValueAfter = 0,
       .selectAfter = 0},
      {.name = "07FC button off",
       .presets = {{0x07BC, 1, 1}, {0x07FC, 1, 1}, {0x0800, 1, 1}},
       .before = "1 0 0 0 1 0 | 0",
       .data2 = 0x08,
       .writes = "07FC/1:00 | 0800/1:00",
       .after = "1 0 0 0 0 0 | 0",
       .rateStepAfter = 0,
       .rateValueAfter = 0,
       .selectAfter = 0},
      {.name = "0804 button",
       .presets = {{0x07BC, 1, 1}, {0x0800, 1, 1}, {0x07C4, 1, 1}, {0x07FC, 1, 1}},
       .before = "1 0 0 0 0 0 | 0",
       .data2 = 0x10,
       .writes = "0800/1:00 | 07C4/1:00 | 07FC/1:00 | 0804/1:01",
       .after = "1 0 0 0 0 1 | 0",
       .rateStepAfter = 0,
       .rateValueAfter = 0,
       .selectAfter = 0},
      {.name = "power-on sequence: nothing toggles, the rest still runs",
       .presets = {{0x07BC, 1, 1}, {0x0800, 2, 1}},
       .before = "1 0 1 0 0 0 | 0",
       .powerOnPending = 1,
       .data2 = 0x3F,
       .writes = "0800/2:00 00",
       .after = "1 0 1 0 0 0 | 0",
       .rateStepAfter = 0,
       .rateValueAfter = 0,
       .selectAfter = 0},
      {.name = "power-on sequence with the master off still clears the group",
       .presets = kGroupSet,
       .before = "0 0 0 0 0 0 | 0",
       .powerOnPending = 1,
       .data2 = 0x20,
       .writes = kGroupCleared,
       .after = "0 0 0 0 0 0 | 1",
       .rateStepAfter = 0,
       .rateValueAfter = 0,
       .selectAfter = 0},
      {.name = "host mode: bit 1 acts after bit 0",
       .presets = With(host, {{0x07F2, 2, 300}}),
       .before = "0 0 0 0 0 0 | 0",
       .rateValue = 300,
       .data2 = 0x03,
       .writes = "07F2/2:00 00",
       .after = "0 0 0 0 0 0 | 0",
       .rateStepAfter = 0,
       .rateValueAfter = 0,
       .selectAfter = 1},
      {.name = "host mode: bit 0 selects 0",
       .presets = host,
       .before = "1 0 0 0 0 0 | 0",
       .selectBefore = 1,
       .data2 = 0x01,
       .writes = "",
       .after = "1 0 0 0 0 0 | 0",
       .rateStepAfter = 0,
       .rateValueAfter = 0,
       .selectAfter = 0},
      {.name = "host mode: latch buttons do nothing",
       .presets = host,
       .before = "1 0 0 0 0 0 | 0",
       .selectBefore = 1,
       .data2 = 0x3C,
       .writes = "",
       .after = "1 0 0 0 0 0 | 0",
       .rateStepAfter = 0,
       .rateValueAfter = 0,
       .selectAfter = 1},
      {.name = "host mode: the wheel needs only 07D0",
       .presets = host,
       .before = "0 1 0 0 0 0 | 0",
       .data2 = 0x80,
       .writes = "",
       .after = "0 1 0 0 0 0 | 0",
       .rateStepAfter = -100,
       .rateValueAfter = 0,
       .selectAfter = 0},
  };
  // Each case restarts at tick 1000 and applies presets before latches and inputs, so presets only
  // set host words. In host mode the latch bits do nothing, and with 0x03 bit 1 is handled last,
  // leaving modeSelect at 1.
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Start(1000);
    Preset(c.presets);
    SetLatches(c.before);
    gState.powerOnPending = c.powerOnPending;
    gState.rateValue = c.rateValue;
    gState.modeSelect = c.selectBefore;
    // The mode group packet returns no text. Everything it does shows in the writes and in gState.
    EXPECT_EQ(Decode(Packet(100, 27, c.data2, 0)), "");
    EXPECT_EQ(TakeWrites(), c.writes);
    EXPECT_EQ(Latches(), c.after);
    EXPECT_EQ(gState.rateStep, c.rateStepAfter);
    EXPECT_EQ(gState.rateValue, c.rateValueAfter);
    EXPECT_EQ(gState.modeSelect, c.selectAfter);
  }
}

// A wheel press sets rateRepeatAt to the current tick, so the first step is due on the next pass.
// Release zeroes rateStep and stamps rateRepeatAt again.
TEST_F(ModeGroupTest, WheelPressSetsTheRepeatTimeToNow) {
  SetLatches("1 1 0 0 0 0 | 0");
  sim::Advance(777);
  Decode(Packet(100, 27, 0x40, 0));
  EXPECT_EQ(gState.rateRepeatAt, sim::Now());
  sim::Advance(10);
  Decode(Packet(100, 27, 0x00, 0));
  EXPECT_EQ(gState.rateStep, 0);
  EXPECT_EQ(gState.rateRepeatAt, sim::Now());
}

namespace {

// The 0x07F2 and 0x07D4 writes of a stretch of passes.
struct RateWrites {
  std::vector<std::string> rates;  // "ms after base:bytes" of each 0x07F2 write
  int above = 0;                   // 0x07D4 = reference + 19975372
  int below = 0;                   // 0x07D4 = reference - 19975372
};

// Walks every logged write once. It keeps each 0x07F2 write as ms since base plus its bytes, and
// counts 0x07D4 writes equal to 50000000 plus or minus 19975372: 0x042BBD4C is "4C BD 2B 04" and
// 0x01CA23B4 is "B4 23 CA 01". Clearing the log lets the next call see only new passes.
RateWrites TakeRateWrites(std::uint64_t base) {
  RateWrites out;
  for (const auto& w : sim::host().writes) {
    if (w.offset == 0x07F2) {
      out.rates.push_back(std::to_string(w.tick - base) + ":" + Hex(w.bytes));
    } else if (w.offset == 0x07D4) {
      const std::string bytes = Hex(w.bytes);
      if (bytes == "4C BD 2B 04") ++out.above;
      if (bytes == "B4 23 CA 01") ++out.below;
    }
  }
  sim::host().writes.clear();
  return out;
}

}  // namespace

// The whole road through the service pass: the wheel steps once a second
// while held, 0x07D4 is rewritten on every input pass while the rate is not
// 0, and a released wheel keeps its rate.
TEST_F(ModeGroupTest, RateWheelStepsOnceASecondOnServicePasses) {
  // Turns on the service passes this test drives through TickAt.
  gState.serviceEnabled = 1;
  // The reference is 50000000, or 0x02FAF080, which shows as "80 F0 FA 02" when 07D0 is switched
  // on.
  sim::host().Set(0x0572, 4, 50000000);
  SetLatches("1 0 0 0 0 0 | 0");
  std::uint64_t t = sim::Now64();
  // One service pass 20 ms after the last, with bytes waiting.
  auto tick = [&](const std::vector<std::uint8_t>& bytes) {
    Feed(bytes);
    // Each pass lands exactly 20 ms after the last, so every offset below is a multiple of 20.
    t += 20;
    TickAt(t);
  };
  tick(Packet(100, 27, 0x01, 0));  // 07D0 on: reference copied
  EXPECT_EQ(TakeWrites(), "07D0/1:01 | 07BC/1:01 | 07D4/4:80 F0 FA 02");

  // up is the tick of the press pass and the base for the 0x07F2 offsets.
  const std::uint64_t up = t + 20;
  tick(Packet(100, 27, 0x40, 0));
  for (int i = 0; i < 124; ++i) tick({7});  // held for about 2.5 s
  RateWrites seen = TakeRateWrites(up);
  // Steps of 100 land 51 passes, or 1020 ms, apart. 0x64, 0xC8 and 0x12C are 100, 200 and 300.
  EXPECT_THAT(seen.rates, ::testing::ElementsAre("20:64 00", "1040:C8 00", "2060:2C 01"));
  EXPECT_EQ(seen.above, 124);  // every pass from the first step on
  EXPECT_EQ(gState.rateValue, 300);

  // Release zeroes the step, so no further 0x07F2 writes follow.
  tick(Packet(100, 27, 0x00, 0));  // released
  for (int i = 0; i < 100; ++i) tick({7});
  seen = TakeRateWrites(up);
  EXPECT_THAT(seen.rates, ::testing::IsEmpty());
  // The release pass and the 100 after it, 101 in all, still rewrite 0x07D4 because the rate stays
  // at 300.
  EXPECT_EQ(seen.above, 101);
  EXPECT_EQ(gState.rateValue, 300);

  const std::uint64_t down = t + 20;
  tick(Packet(100, 27, 0x80, 0));
  for (int i = 0; i < 250; ++i) tick({7});
  seen = TakeRateWrites(down);
  // Stepping down from 300 passes through 0 to -100 and -200. 0xFF9C and 0xFF38 are their signed
  // 16-bit forms.
  EXPECT_THAT(seen.rates, ::testing::ElementsAre("20:C8 00", "1040:64 00", "2060:00 00",
                                                 "3080:9C FF", "4100:38 FF"));
  // Above from the press to 2040 ms (1 + 102 passes), nothing while the rate
  // is 0 (2060 to 3060 ms), below from 3080 to 5000 ms (97 passes).
  EXPECT_EQ(seen.above, 103);
  EXPECT_EQ(seen.below, 97);
  EXPECT_EQ(gState.rateValue, -200);
}

// Every pass while latch 0x07D0 is on; the value never leaves 0..INT32_MAX.
TEST_F(ModeGroupTest, ReferenceDistanceIsClampedAtZeroAndAtTheTop) {
  struct Case {
    const char* name;
    std::int32_t latch07D0;
    std::int32_t rateValue;
    std::uint32_t reference;
    const char* writes;
  };
  // Worked: 20000000 - 19975372 = 24628, or 0x6034. 1000 - 19975372 falls below 0 and stops at 0.
  // 0x7FFFFFF0 + 19975372 stops at 0x7FFFFFFF. 0xFFFFFFFB read as signed is -5, and -5 + 19975372
  // = 19975367, or 0x0130CCC7. The distance stays the same for rates of 100, 200 and 300 in the
  // wheel test; only the sign picks the direction.
  const Case cases[] = {
      {.name = "negative rate below the distance",
       .latch07D0 = 1,
       .rateValue = -100,
       .reference = 1000,
       .writes = "07D4/4:00 00 00 00"},
      {.name = "negative rate above the distance",
       .latch07D0 = 1,
       .rateValue = -100,
       .reference = 20000000,
       .writes = "07D4/4:34 60 00 00"},
      {.name = "positive rate near the top",
       .latch07D0 = 1,
       .rateValue = 100,
       .reference = 0x7FFFFFF0,
       .writes = "07D4/4:FF FF FF 7F"},
      {.name = "positive rate, negative reference",
       .latch07D0 = 1,
       .rateValue = 100,
       .reference = 0xFFFFFFFB,
       .writes = "07D4/4:C7 CC 30 01"},
      {.name = "rate 0", .latch07D0 = 1, .rateValue = 0, .reference = 1000, .writes = ""},
      {.name = "latch off", .latch07D0 = 0, .rateValue = 100, .reference = 1000, .writes = ""},
  };
  // Each case restarts at tick 1000 and runs one pass. Rate 0, or latch 07D0 off, leaves 0x07D4
  // unwritten.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(1000);
    sim::host().Set(0x0572, 4, c.reference);
    gState.modeToggle07D0 = c.latch07D0;
    gState.rateValue = c.rateValue;
    Pass();
    EXPECT_EQ(TakeWrites(), c.writes);
  }
}

// 0x07F2 is a signed 16-bit word: the rate stops at its ends.
TEST_F(ModeGroupTest, RateStopsAtTheEndsOfItsHostWord) {
  struct Case {
    std::int32_t rateValue;
    std::int32_t rateStep;
    std::int32_t after;
    const char* word;
  };
  // 0x7FBC is 32700 and 0x8044 is -32700. A step that would pass either end leaves the rate there.
  const Case cases[] = {
      {.rateValue = 32600, .rateStep = 100, .after = 32700, .word = "BC 7F"},
      {.rateValue = 32700, .rateStep = 100, .after = 32700, .word = "BC 7F"},
      {.rateValue = -32700, .rateStep = -100, .after = -32700, .word = "44 80"},
      {.rateValue = -32600, .rateStep = -100, .after = -32700, .word = "44 80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rateValue);
    Start(1000);
    gState.modeToggle07D0 = 1;
    gState.rateValue = c.rateValue;
    gState.rateStep = c.rateStep;
    // 990 is before the tick 1000 that Start sets, so the step is due on this pass. Afterwards
    // rateRepeatAt moves to 2000, one second on.
    gState.rateRepeatAt = 990;
    Pass();
    EXPECT_EQ(gState.rateValue, c.after);
    EXPECT_EQ(gState.rateRepeatAt, 2000u);
    const std::string writes = TakeWrites();
    // Only the first 12 characters, the 0x07F2 write, are checked. The 0x07D4 write brought by the
    // non-zero rate follows it.
    EXPECT_EQ(writes.substr(0, 12), std::string("07F2/2:") + c.word);
  }
}

// Near the 32-bit wrap of the tick the wheel still steps once a second.
TEST_F(ModeGroupTest, RateWheelAcrossTheTickWrap) {
  // 0xFFFFFE00 is 512 ms and 0xFFFFFFF0 is 16 ms short of 2^32, so 60 passes of 20 ms cross the
  // wrap of a 32-bit tick.
  for (std::uint64_t start : {std::uint64_t{0xFFFFFE00}, std::uint64_t{0xFFFFFFF0}}) {
    SCOPED_TRACE(start);
    Start(start);
    SetLatches("1 1 0 0 0 0 | 0");
    Decode(Packet(100, 27, 0x40, 0));
    std::vector<std::string> steps;
    for (int k = 1; k <= 60; ++k) {
      sim::Advance(20);
      Pass();
      for (const auto& w : sim::host().writes) {
        if (w.offset == 0x07F2) steps.push_back(std::to_string(k) + ":" + Hex(w.bytes));
      }
      sim::host().writes.clear();
    }
    // Steps at passes 1 and 52 are 1020 ms apart, the same spacing as without a wrap.
    EXPECT_THAT(steps, ::testing::ElementsAre("1:64 00", "52:C8 00"));
  }
}

TEST_F(ModeGroupTest, HostModeFlagIsTakenAtEachPass) {
  // 0x0100 has only its high byte set and still sets the flag, so the whole word is tested.
  sim::host().Set(0x05DC, 2, 0x0100);
  Pass();
  EXPECT_EQ(gState.hostModeFlag, 1);
  sim::host().Set(0x05DC, 2, 0);
  sim::host().viewA[0x05DC] = 1;  // the flag is read through view B
  Pass();
  EXPECT_EQ(gState.hostModeFlag, 0);
}
