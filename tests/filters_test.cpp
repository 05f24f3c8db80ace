// The two host write filters.
#include <gmock/gmock.h>

#include <cstring>

#include "ground/log.h"
#include "panel/write_filters.h"
#include "test_support.h"

namespace {

// Fixture that starts the module on the simulated host block and then clears commsHalted, so the
// link counts as running and the filters may write; the last test shows that both -1 and 1 block
// every write.
class FilterTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    sim::host().Block();
    HX52KStart(static_cast<const HostBlock*>(sim::host().Block()));
    gState.commsHalted = 0;
  }
  const std::vector<sim::HostWrite>& Writes() { return sim::host().writes; }
};

TEST(AxisWord, WorkedValues) {
  struct Case {
    std::int32_t value;
    std::uint32_t w;
  };
  // Each value maps by w = ((value + 0x3FFF) >> 8) & 0xFF. For example, -16384 + 0x3FFF = -1,
  // which stays -1 after the shift and masks to 255, and 0xC001 + 0x3FFF = 0x10000, which shifts
  // to 0x100 and masks to 0.
  const Case cases[] = {{0, 63},       {1, 64},     {-1, 63},    {16384, 127}, {-16383, 0},
                        {-16384, 255}, {0xC001, 0}, {-16255, 0}, {16257, 127}};
  for (const Case& c : cases) EXPECT_EQ(AxisWord(c.value), c.w) << c.value;
}

TEST_F(FilterTest, AxisWritesOnlyOutsideTheSuppressionBand) {
  struct Case {
    std::uint16_t current;
    std::int32_t value;  // gives w = ((value + 0x3FFF) >> 8) & 0xFF
    bool writes;
  };
  // value 256 * w - 0x3FFF yields exactly w.
  auto forW = [](int w) { return 256 * w - 0x3FFF; };
  // With the word at 10, w from 8 to 12 is not written, while 7 and 13 are. The band does not
  // wrap: 0 against 255 writes, but 1 against 0 does not.
  const Case cases[] = {
      {10, forW(12), false}, {10, forW(8), false}, {10, forW(10), false}, {10, forW(13), true},
      {10, forW(7), true},   {0, forW(255), true}, {255, forW(0), true},  {1, forW(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "current " << c.current << " w " << AxisWord(c.value));
    sim::host().writes.clear();
    sim::host().Set(0x3BB2, 2, c.current);
    sim::host().viewA[0x3BB2] = 0xEE;  // the axis filter reads view B only
    WriteAxisState(0x3BB2, c.value);
    if (c.writes) {
      ASSERT_EQ(Writes().size(), 1u);
      EXPECT_EQ(Writes()[0].offset, 0x3BB2u);
      // The word goes out low byte first, so w is followed by a zero high byte.
      EXPECT_EQ(Hex(Writes()[0].bytes), Hex({static_cast<std::uint8_t>(AxisWord(c.value)), 0}));
    } else {
      EXPECT_TRUE(Writes().empty());
    }
  }
}

// An unforced write is skipped when the value equals view A; a forced one is written anyway. A
// differing value is written without force.
TEST_F(FilterTest, WriteStateComparesWithViewAUnlessForced) {
  const std::uint32_t value = 0x1234;
  sim::host().Set(0x0C4E, 2, 0x1234);
  sim::host().viewB[0x0C4E] = 0;  // the comparison is with view A
  WriteState(0x0C4E, 2, &value, 0);
  EXPECT_TRUE(Writes().empty());
  WriteState(0x0C4E, 2, &value, 1);
  ASSERT_EQ(Writes().size(), 1u);
  EXPECT_EQ(Hex(Writes()[0].bytes), "34 12");

  const std::uint32_t other = 0x1235;
  WriteState(0x0C4E, 2, &other, 0);
  ASSERT_EQ(Writes().size(), 2u);
  EXPECT_EQ(Hex(Writes()[1].bytes), "35 12");
}

// Trace bit 0x40 must be set and the log path prepared before OpenLog. The trace then shows four
// bytes even for a one-byte write, and the axis line shows the derived w (0 gives 63).
TEST_F(FilterTest, TracesFourBytesWhateverTheSize) {
  gState.debugFlags = 0x40;
  gState.pathUsable = 1;
  std::snprintf(gState.modulePath, sizeof gState.modulePath, "%s/HX52K64",
                sim::ModuleDir().c_str());
  gState.stemLength = static_cast<std::int32_t>(std::strlen(gState.modulePath));
  OpenLog();
  const std::uint8_t data[4] = {0x01, 0xAB, 0xCD, 0xEF};
  WriteState(0x0B65, 1, data, 0);
  WriteAxisState(0x3BAC, 0);
  EXPECT_THAT(LogMessages(),
              testing::ElementsAre(kLogBanner,
                                   "WRITESTATE(0B65, 1, data), with bytes 01 AB CD EF ...",
                                   "WRITEAXISSTATE(3BAC, 63)"));
}

TEST_F(FilterTest, NothingWrittenWhileTheLinkIsNotRunning) {
  const std::uint32_t value = 7;
  // Both -1 and 1 count as halted, and even a forced write is dropped.
  for (std::int32_t state : {-1, 1}) {
    gState.commsHalted = state;
    WriteState(0x08B2, 2, &value, 1);
    WriteAxisState(0x3BB2, 16000);
  }
  EXPECT_TRUE(Writes().empty());
}

}  // namespace
