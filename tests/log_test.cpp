// The log file: line forms, the debugger copy, the hex dump layout.
#include "ground/log.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>

#include "ground/config.h"
#include "test_support.h"

namespace {

class LogTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    LoadConfig();  // no INI file: opens the log with the banner
  }
  // The log without its banner line.
  std::string Body() {
    const std::string log = Log();
    return log.substr(log.find('\n') + 1);
  }
};

TEST_F(LogTest, TimestampIsRightAlignedInNineColumns) {
  gState.logTimeBase = sim::Now() - 123;
  TraceLine("hello", 1);
  EXPECT_EQ(Body(), "      123: hello\r\n");
}

TEST_F(LogTest, PlainFormOnlyWithoutDebugBitsAndForce) {
  TraceLine("COM1 open okay", 0);
  gState.debugFlags = 0x10;  // a bit tested nowhere still turns timestamps on
  gState.logTimeBase = sim::Now() - 5;
  TraceLine("COM1 open okay", 0);
  EXPECT_EQ(Body(), "  COM1 open okay\r\n        5: COM1 open okay\r\n");
  EXPECT_TRUE(sim::DebugOutput().empty());
}

TEST_F(LogTest, Bit0x200CopiesTimestampedLinesToTheDebugger) {
  gState.debugFlags = 0x200;
  gState.logTimeBase = sim::Now();
  TraceLine("a", 1);
  EXPECT_THAT(sim::DebugOutput(), testing::ElementsAre("        0: a\r\n"));
  // Without a log file the debugger copy still goes out.
  CloseLog();
  TraceLine("b", 1);
  EXPECT_EQ(sim::DebugOutput().size(), 3u);  // a, the footer, b
  EXPECT_EQ(sim::DebugOutput().back(), "        0: b\r\n");
}

TEST_F(LogTest, HexDumpLayout) {
  gState.logTimeBase = sim::Now();
  struct Case {
    int length;
    std::string expected;
  };
  std::vector<std::uint8_t> data(20);
  for (int i = 0; i < 20; ++i)
    data[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 0xA0);
  const Case cases[] = {
      {20,
       "        0: TX[20] = A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF\r\n"
       "        0:          B0 B1 B2 B3\r\n"},
      {16, "        0: TX[16] = A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF\r\n"},
      {17,
       "        0: TX[17] = A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF\r\n"
       "        0:          B0\r\n"},
      {1, "        0: TX[1] = A0\r\n"},
      {0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string before = Log();
    TraceHex(1, data.data(), c.length);
    EXPECT_EQ(Log().substr(before.size()), c.expected);
  }
}

TEST_F(LogTest, ReceivedDumpsWaitForTheStartPacket) {
  gState.logTimeBase = sim::Now();
  const std::uint8_t data[5] = {0x19, 0x00, 0x64, 0x00, 0x7D};
  TraceHex(0, data, 5);
  EXPECT_EQ(Body(), "");
  gState.rxResetSeen = 1;
  gState.nHead = 5;
  gState.nTail = 2040;
  TraceHex(0, data, 5);
  EXPECT_EQ(Body(),
            "        0:   RX Head=5, Tail=2040, DataReady=13\r\n"
            "        0: RX[5] = 19 00 64 00 7D\r\n");
}

// A fault that repeats fast does not fill the log: a line again within a
// second of the same line is counted, and the count follows the next other
// line; a line a second or more after the last is written again. Record
// lines (packets) are each written.
TEST_F(LogTest, FastRepeatsAreCountedNotWritten) {
  gState.logTimeBase = sim::Now();
  for (int i = 0; i < 50; ++i) {
    TraceLine("ReadFile: nRead=0, res=0, err=31", 1);
    sim::Advance(20);
  }
  sim::Advance(1000);
  TraceLine("ReadFile: nRead=0, res=0, err=31", 1);
  TraceRecord("Read  Packet [64 0A 00 00], 100,010,000,000");
  TraceRecord("Read  Packet [64 0A 00 00], 100,010,000,000");
  TraceLine("other", 1);
  EXPECT_EQ(Body(),
            "        0: ReadFile: nRead=0, res=0, err=31\r\n"
            "     2000: (the line above came 49 more times)\r\n"
            "     2000: ReadFile: nRead=0, res=0, err=31\r\n"
            "     2000: Read  Packet [64 0A 00 00], 100,010,000,000\r\n"
            "     2000: Read  Packet [64 0A 00 00], 100,010,000,000\r\n"
            "     2000: other\r\n");
  // Repeats that go on for minutes are counted once a minute, and at the end.
  for (int i = 0; i < 1500; ++i) {
    TraceLine("again", 1);
    sim::Advance(100);
  }
  EXPECT_NE(CloseLog(), 0);
  const auto messages = LogMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "again"), 1);
  int countLines = 0;
  int counted = 0;
  for (const std::string& m : messages) {
    int n = 0;
    if (std::sscanf(m.c_str(), "(the line above came %d more times)", &n) == 1) {
      ++countLines;
      counted += n;
    }
  }
  // The 49 above, then for "again" at 1 and 2 minutes and at the close.
  EXPECT_EQ(countLines, 4);
  EXPECT_EQ(counted, 49 + 1499);
  EXPECT_EQ(messages.back(), "HX52K64 panel driver: log closed");
}

// The log stops growing at its size limit, with a line that says so; the
// footer still follows at the close.
TEST_F(LogTest, TheLogStopsAtItsSizeLimit) {
  gState.logBytes = kLogLimit - 4 * kTraceLineSize - 30;
  TraceLine("fits", 1);
  TraceLine("does not fit", 1);
  TraceLine("nor does this", 1);
  EXPECT_NE(CloseLog(), 0);
  EXPECT_THAT(LogMessages(),
              testing::ElementsAre(
                  kLogBanner, "fits",
                  "Log size limit of 100 MB reached: no more lines are written until the stop",
                  "HX52K64 panel driver: log closed"));
}

TEST_F(LogTest, OverlongMessageIsCutButStaysOneLine) {
  TraceLine(std::string(1000, 'x').c_str(), 1);
  const std::string body = Body();
  EXPECT_EQ(body.size(), static_cast<std::size_t>(kTraceLineSize - 1));
  EXPECT_EQ(body.substr(body.size() - 2), "\r\n");
  EXPECT_EQ(body.find('\n'), body.size() - 1);
}

TEST_F(LogTest, CloseWritesTheFooterOnceAndReportsTheClose) {
  EXPECT_NE(CloseLog(), 0);
  EXPECT_EQ(CloseLog(), 0);
  EXPECT_THAT(LogMessages(), testing::ElementsAre(kLogBanner, "HX52K64 panel driver: log closed"));
}

TEST_F(LogTest, ANewStartTruncatesTheOldLog) {
  TraceLine("old", 1);
  CloseLog();
  Fresh(1000, 1);
  sim::WriteFileText(LogPath(), "stale text that must go\r\n");
  LoadConfig();
  EXPECT_THAT(LogMessages(), testing::ElementsAre(kLogBanner));
}

// With Debug 0 a whole run logs only the always-written lines.
TEST_F(ModuleTest, DebugZeroLogsOnlyTheEssentials) {
  WriteIni("[Connection]\r\nPort=COM1\r\n");
  StartModule();
  RunFor(300);
  gState.restartRequested = 1;
  RunFor(300);
  Stop();
  const std::string log = Log();
  EXPECT_NE(log.find("  COM1 open okay\r\n"), std::string::npos);
  EXPECT_THAT(LogMessages(),
              testing::ElementsAre(kLogBanner, "COM1 open okay",
                                   "Restarting serial operations due to lack of reception ...",
                                   "HX52K64 panel driver: log closed"));
}

}  // namespace
