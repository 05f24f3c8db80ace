// Framing of received bytes by GetInputs: lead codes, check byte, the ring's
// wrap, partial packets, and the trace lines of a pass.
#include <gmock/gmock.h>

#include "decoder_support.h"
#include "ground/log.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using FramingTest = DecoderTest;

TEST_F(FramingTest, FourBytesWaitUntouchedAndUntraced) {
  gState.debugFlags = 0x0F | kDebugOutput;
  Feed({25, 0x10, 0x20, 0x30});
  Pass();
  EXPECT_EQ(gState.nTail, 0);
  EXPECT_EQ(gState.nHead, 4);
  EXPECT_THAT(TakeTrace(), IsEmpty());
  // The fifth byte completes the packet; the next pass takes it whole.
  Feed({25 ^ 0x10 ^ 0x20 ^ 0x30});
  Pass();
  EXPECT_EQ(gState.nTail, 5);
  EXPECT_EQ(TakeWrites(), "07CC/2:75 AE");
}

TEST_F(FramingTest, PacketStraddlingTheRingEndIsReadAcrossTheWrap) {
  EmptyRingAt(2046);
  Feed(Packet(25, 0x10, 0x20, 0x00));
  ASSERT_EQ(gState.nHead, 3);
  EXPECT_EQ(gState.rxRing[2046], 25);
  EXPECT_EQ(gState.rxRing[2], 0x29);  // the check byte
  Pass();
  EXPECT_EQ(gState.nTail, 3);
  EXPECT_EQ(TakeWrites(), "07CC/2:75 AE");
  EXPECT_THAT(TakeTrace(),
              ElementsAre("############### GetInputs: nHead=3, nTail=2046, nDataReady=5",
                          "Read  Packet [19 10 20 00], 025,016,032,000 HdgBug=245",
                          "############### Exit GetInputs (n=0): nHead=3, nTail=3, nDataReady=0"));
}

TEST_F(FramingTest, NoiseBeforeAPacketIsSkippedSilently) {
  Feed({7});
  Feed(Packet(25, 0x10, 0x20, 0x00));
  Pass();
  EXPECT_EQ(gState.nTail, 6);
  EXPECT_THAT(TakeTrace(),
              ElementsAre("############### GetInputs: nHead=6, nTail=0, nDataReady=6",
                          "Read  Packet [19 10 20 00], 025,016,032,000 HdgBug=245",
                          "############### Exit GetInputs (n=0): nHead=6, nTail=6, nDataReady=0"));
}

// A wrong check byte drops the lead byte only; the scan goes on behind it, so
// a lead code among the broken packet's data starts the next try.
TEST_F(FramingTest, BadCheckByteConsumesOneByteAndTheScanResumesBehindIt) {
  // 64 19 10 20 has check 4D, not 00; 19 10 20 00 29 is a good code-25 packet.
  Feed({100, 25, 0x10, 0x20, 0x00, 0x29});
  Pass();
  EXPECT_EQ(gState.nTail, 6);
  EXPECT_EQ(TakeWrites(), "07CC/2:75 AE");
  EXPECT_THAT(TakeTrace(),
              ElementsAre("############### GetInputs: nHead=6, nTail=0, nDataReady=6",
                          "Read  Packet [64 19 10 20], 100,025,016,032 Check failed",
                          "Read  Packet [19 10 20 00], 025,016,032,000 HdgBug=245",
                          "############### Exit GetInputs (n=0): nHead=6, nTail=6, nDataReady=0"));
}

TEST_F(FramingTest, BadCheckWithTooFewBytesBehindLeavesThemWaiting) {
  Feed({100, 10, 0x01, 0x3F, 0x00});  // its check is 0x50
  Pass();
  EXPECT_EQ(gState.nTail, 1);
  EXPECT_EQ(TakeWrites(), "");
  EXPECT_THAT(TakeTrace(),
              ElementsAre("############### GetInputs: nHead=5, nTail=0, nDataReady=5",
                          "Read  Packet [64 0A 01 3F], 100,010,001,063 Check failed",
                          "############### Exit GetInputs (n=4): nHead=5, nTail=1, nDataReady=4"));
}

TEST_F(FramingTest, OutputCodesFromThePanelAreNoise) {
  Feed(Packet(101, 1, 2, 3));
  Feed(Packet(105, 9, 0, 0));
  Feed(Packet(100, 10, 0x01, 0x00));
  Pass();
  EXPECT_EQ(gState.nTail, 15);
  EXPECT_EQ(TakeWrites(), "08B2/2:01 00");
  const auto trace = TakeTrace();
  ASSERT_EQ(trace.size(), 3u);
  EXPECT_EQ(trace[1],
            "Read  Packet [64 0A 01 00], 100,010,001,000 Gear & Alt Air=01 Fail switches 1=00");
}

TEST_F(FramingTest, TraceLinesFollowTheirGateBits) {
  struct Case {
    std::uint32_t flags;
    bool frame;  // entry and exit lines
    bool read;   // the packet's line
  };
  const Case cases[] = {
      {kDebugOutput, false, false},
      {kDebugOutput | kDebugHex, true, false},
      {kDebugOutput | kDebugWrite, true, false},
      {kDebugOutput | kDebugRead, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    gState.debugFlags = c.flags;
    TakeTrace();
    Feed(Packet(26, 0x19, 0x50, 0x00));
    Pass();
    std::vector<std::string> expected;
    if (c.frame) expected.push_back("GetInputs");
    if (c.read) expected.push_back("Read  Packet [1A 19 50 00], 026,025,080,000 QNH=1010.0");
    if (c.frame) expected.push_back("Exit GetInputs");
    std::vector<std::string> seen;
    for (const std::string& line : TakeTrace()) {
      if (line.rfind("############### GetInputs", 0) == 0) {
        seen.push_back("GetInputs");
      } else if (line.rfind("############### Exit GetInputs", 0) == 0) {
        seen.push_back("Exit GetInputs");
      } else {
        seen.push_back(line);
      }
    }
    EXPECT_EQ(seen, expected);
  }
}

TEST_F(FramingTest, ReadIndexIsGivenBackEvenWhenThePortIsClosed) {
  gState.portHandle = plat::InvalidHandle();
  Feed({7, 7});
  Feed(Packet(104, 1, 1, 0));
  Pass();
  EXPECT_EQ(gState.nTail, 7);
  EXPECT_EQ(TakeWrites(), "3126/1:07");
}

namespace {

// A ring reset under way on another thread (a start packet's write ending on
// the writer thread): it holds rxLock while it stores the two indices, and
// pauses between the stores.
std::uint32_t ResetInTwoSteps(void*) {
  plat::EnterCriticalSection(&gState.rxLock);
  gState.nTail = 0;
  plat::Sleep(5);
  gState.nHead = 0;
  ++gState.ringEpoch;
  plat::LeaveCriticalSection(&gState.rxLock);
  return 0;
}

}  // namespace

// GetInputs takes both indices and the reset count together, under rxLock.
// Read one by one, they could be taken half-way through a reset (the read
// index already 0, the write index not yet): the pass then decoded bytes it
// had decoded before, and a mode button's second decode undid its press.
TEST_F(FramingTest, AResetUnderWayIsNeverSeenHalfDone) {
  EmptyRingAt(100);
  Feed(Packet(100, 27, 0x02, 0));  // mode button bit 1: latch 0x07C8 on
  Pass();
  ASSERT_EQ(gState.modeToggle07C8, 1);
  ASSERT_EQ(gState.nTail, 105);
  TakeWrites();
  // The ring from 0 holds an earlier copy of the same packet, decoded long ago.
  const std::vector<std::uint8_t> old = Packet(100, 27, 0x02, 0);
  std::copy(old.begin(), old.end(), gState.rxRing);
  plat::CreateThread(ResetInTwoSteps, nullptr);
  sim::Advance(1);  // the reset has begun: rxLock held, the read index at 0
  ASSERT_EQ(gState.nTail, 0);
  Pass();
  EXPECT_EQ(gState.modeToggle07C8, 1);
  EXPECT_EQ(TakeWrites(), "");
  EXPECT_EQ(gState.nHead, 0);
  EXPECT_EQ(gState.nTail, 0);
}
