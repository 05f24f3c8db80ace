// The receive path: ring room, silence watchdog, pending reads, replay.
#include <gmock/gmock.h>

#include "serial_support.h"

using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

std::vector<std::uint8_t> Bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}

TEST_F(SerialTest, RingRoomInEveryCase) {
  struct Case {
    std::int32_t head;
    std::int32_t tail;
    std::uint32_t asked;  // 0: ring full, 512 bytes read and dropped
    std::int32_t headAfter;
  };
  const Case cases[] = {
      {0, 0, 2047, 2047}, {5, 0, 2042, 2047}, {2000, 100, 48, 0}, {50, 100, 49, 99},
      {2046, 0, 1, 2047}, {100, 101, 0, 100}, {2047, 0, 0, 2047}, {1000, 1000, 1048, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "head " << c.head << " tail " << c.tail);
    Fresh(1000, 1);
    Open("[Connection]\r\nPort=COM1\r\nDebug=2\r\n");
    gState.nHead = c.head;
    gState.nTail = c.tail;
    gState.rxRing[c.head] = 0xEE;
    sim::port().Push(Bytes(3000));
    ReceivePass();
    const auto reads = sim::port().CallsStartingWith("ReadFile");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0], "ReadFile(" + std::to_string(c.asked == 0 ? 512 : c.asked) + ")");
    EXPECT_EQ(gState.nHead, c.headAfter);
    if (c.asked == 0) {
      EXPECT_EQ(gState.rxRing[c.head], 0xEE);  // a full ring keeps its content
      EXPECT_THAT(LogMessages(), Contains("Data discarded due to full buffer"));
    } else {
      EXPECT_EQ(gState.rxRing[c.head], Bytes(1)[0]);
      EXPECT_THAT(LogMessages(), Contains("Data added to buffer : nDataReady now=" +
                                          std::to_string(RingFill(c.head, c.tail) +
                                                         static_cast<std::int32_t>(c.asked))));
    }
  }
}

// Runs reader passes every 20 ms from `from` to `to` and returns the times
// (relative to `base`) at which the modem lines were pulsed.
std::vector<std::uint64_t> PulseTimes(std::uint64_t base, std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> pulses;
  for (std::uint64_t t = from; t <= to; t += 20) {
    sim::AdvanceTo(t);
    const int before = sim::port().Count("EscapeCommFunction(CLRDTR)");
    ReceivePass();
    if (sim::port().Count("EscapeCommFunction(CLRDTR)") != before) pulses.push_back(t - base);
  }
  return pulses;
}

TEST_F(SerialTest, WatchdogPulsesThenAsksForARestart) {
  Open("[Connection]\r\nPort=COM1\r\n");
  const std::uint64_t t0 = sim::Now64();
  sim::port().Push({0x07});
  ReceivePass();
  EXPECT_EQ(gState.lastRxTick, static_cast<std::uint32_t>(t0));
  std::vector<std::uint64_t> pulses = PulseTimes(t0, t0 + 20, t0 + 5980);
  ASSERT_FALSE(pulses.empty());
  EXPECT_EQ(pulses.front(), 1500u);                      // the first pulse at T + 1500
  EXPECT_EQ(pulses.size(), (5980u - 1500u) / 20u + 1u);  // then on every empty pass
  EXPECT_EQ(gState.restartRequested, 0);
  sim::AdvanceTo(t0 + 6000);
  ReceivePass();
  EXPECT_EQ(gState.restartRequested, 1);
  EXPECT_EQ(gState.lastRxTick, 0u);
  // Unarmed now: no pulses until bytes arrive again.
  EXPECT_TRUE(PulseTimes(t0, t0 + 6020, t0 + 9000).empty());
}

TEST_F(SerialTest, PulseSequence) {
  Open("[Connection]\r\nPort=COM1\r\n");
  sim::port().Push({0x07});
  ReceivePass();
  sim::Advance(1500);
  sim::port().calls.clear();
  ReceivePass();
  EXPECT_THAT(
      sim::port().calls,
      ElementsAre("ClearCommError", "ReadFile(2046)", "ClearCommError",
                  "EscapeCommFunction(CLRDTR)", "EscapeCommFunction(CLRRTS)", "PurgeComm(0xA)",
                  "EscapeCommFunction(SETDTR)", "EscapeCommFunction(SETRTS)"));
}

TEST_F(SerialTest, WithoutAutoRestartAWarningEvery30Seconds) {
  Open("[Connection]\r\nPort=COM1\r\nAutoRestartTime=0\r\n");
  const std::uint64_t t0 = sim::Now64();
  sim::port().Push({0x07});
  ReceivePass();
  std::vector<std::uint64_t> warnings;
  std::uint64_t lastPulse = 0;
  bool pulsedRightAfterWarning = false;
  for (std::uint64_t t = t0 + 20; t <= t0 + 61000; t += 20) {
    sim::AdvanceTo(t);
    const std::size_t lines = LogMessages().size();
    const int pulses = sim::port().Count("EscapeCommFunction(CLRDTR)");
    ReceivePass();
    if (sim::port().Count("EscapeCommFunction(CLRDTR)") != pulses) lastPulse = t - t0;
    if (LogMessages().size() != lines) warnings.push_back(t - t0);
    if (!warnings.empty() && lastPulse > warnings.back() && lastPulse < warnings.back() + 1500) {
      pulsedRightAfterWarning = true;
    }
  }
  EXPECT_THAT(warnings, ElementsAre(30020, 60040));
  const auto messages = LogMessages();
  EXPECT_THAT(messages,
              Contains("WARNING: 30 seconds have passed with no reception from the device!"));
  EXPECT_THAT(messages,
              Contains("WARNING: 60 seconds have passed with no reception from the device!"));
  EXPECT_FALSE(pulsedRightAfterWarning);
  EXPECT_EQ(gState.restartRequested, 0);
  // Each warning purges both directions: the receive side at once, the
  // transmit side by the writer (asked once, served at its next pass).
  EXPECT_EQ(sim::port().Count("PurgeComm(0xA)"),
            2 + sim::port().Count("EscapeCommFunction(CLRDTR)"));
  EXPECT_EQ(gState.txPurgeDue, 1);
  WriteOver();
  EXPECT_EQ(sim::port().Count("PurgeComm(0x5)"), 1);
}

TEST_F(SerialTest, NoWatchdogBeforeTheFirstByte) {
  Open("[Connection]\r\nPort=COM1\r\nAutoRestartTime=0\r\n");
  EXPECT_TRUE(PulseTimes(0, sim::Now64(), sim::Now64() + 40000).empty());
  Fresh(1000, 1);
  Open("[Connection]\r\nPort=COM1\r\n");
  EXPECT_TRUE(PulseTimes(0, sim::Now64(), sim::Now64() + 10000).empty());
  EXPECT_EQ(gState.restartRequested, 0);
  EXPECT_EQ(LogMessages().size(), 1u);  // the banner only
}

// Some drivers keep a read pending until a byte arrives. The reader waits at
// most ReadSleepTime for it, then cancels it; the watchdog still runs.
TEST_F(SerialTest, PendingReadIsBoundedAndLosesNothing) {
  Open("[Connection]\r\nPort=COM1\r\nReadSleepTime=20\r\n");
  sim::port().readMode = sim::ReadMode::PendWhenEmpty;
  std::uint64_t t0 = sim::Now64();
  ReceivePass();
  EXPECT_EQ(sim::Now64() - t0, 20u);
  EXPECT_EQ(sim::port().Count("CancelIoEx"), 1);
  EXPECT_EQ(gState.nHead, 0);

  // Bytes that arrive during the wait end the read with them.
  t0 = sim::Now64();
  sim::port().PushAt(t0 + 5, {100, 10, 1, 2, 100 ^ 10 ^ 1 ^ 2});
  ReceivePass();
  EXPECT_EQ(sim::Now64() - t0, 5u);
  EXPECT_EQ(sim::port().Count("CancelIoEx"), 1);
  EXPECT_EQ(gState.nHead, 5);
  EXPECT_EQ(gState.rxRing[0], 100);
  EXPECT_EQ(gState.noRxSinceOpen, 0);

  // And silence after them still pulses and restarts.
  for (int i = 0; i < 400 && gState.restartRequested == 0; ++i) ReceivePass();
  EXPECT_EQ(gState.restartRequested, 1);
  EXPECT_GT(sim::port().Count("EscapeCommFunction(CLRDTR)"), 0);
}

// The start packet goes out while a read is pending (the first reader pass
// after an open can start just before it). The ring is emptied by the start
// packet's completion; the bytes that the pending read then brings, the
// panel's answers to the requests sent after the start packet, are kept at
// the ring's start, and the ring's older content does not come back.
std::uint32_t SendStartPacketAfter5Ms(void*) {
  plat::Sleep(5);
  std::uint8_t start[5] = {0x6A, 0, 0, 0, 0x6A};
  WriteComm(start, &gState.startPacketDone);
  WriteOver();  // the writer's pass: the write ends at once
  return 0;
}

TEST_F(SerialTest, BytesOfAReadPendingAcrossTheStartPacketAreKept) {
  for (const std::int32_t head : {0, 100}) {
    SCOPED_TRACE(testing::Message() << "ring index " << head);
    Fresh(1000, 1);
    Open("[Connection]\r\nPort=COM1\r\nReadSleepTime=20\r\n");
    sim::port().readMode = sim::ReadMode::PendWhenEmpty;
    gState.nHead = head;
    gState.nTail = head;
    for (int i = 0; i < head; ++i) gState.rxRing[i] = 0xEE;  // already taken
    gState.noRxSinceOpen = 1;
    const std::vector<std::uint8_t> answer = {100, 12, 1, 0, 100 ^ 12 ^ 1};
    sim::port().PushAt(sim::Now64() + 10, answer);
    plat::CreateThread(SendStartPacketAfter5Ms, nullptr);
    ReceivePass();
    ASSERT_EQ(gState.startPacketDone, 1);  // the reset came during the read
    EXPECT_EQ(gState.nTail, 0);
    ASSERT_EQ(gState.nHead, 5);
    EXPECT_EQ(std::vector<std::uint8_t>(gState.rxRing, gState.rxRing + 5), answer);
    EXPECT_EQ(gState.noRxSinceOpen, 0);
  }
}

// The whole module over such a driver: the threads stay responsive, so the
// close never has to terminate them.
TEST_F(ModuleTest, PendingReadsDoNotBlockTheReaderThread) {
  WriteIni("[Connection]\r\nPort=COM1\r\nAutoRestartTime=2000\r\n");
  sim::port().readMode = sim::ReadMode::PendWhenEmpty;
  StartModule();
  sim::port().PushAt(sim::Now64() + 50, {100, 10, 0, 0, 110});
  RunFor(4000);
  EXPECT_EQ(sim::port().Count("CloseHandle(port)"), 1);  // the restart happened
  Stop();
  EXPECT_EQ(sim::ThreadsTerminated(), 0);
}

// ------------------------------------------------------------------ replay --

class ReplayTest : public SerialTest {
 protected:
  void Load(const std::string& text) {
    sim::WriteFileText(sim::ModuleDir() + "/HX52K64.xxx", text);
    Open("[Connection]\r\nPort=COM1\r\nDebug=2\r\n");
    ASSERT_NE(gState.replayText, nullptr);
    ReceivePass();  // the first step only starts the clock of the replay
  }
  // One reader pass `after` ms after the last; returns the bytes it delivered.
  std::string Step(std::uint32_t after = 101) {
    sim::Advance(after);
    const std::int32_t head = gState.nHead;
    ReceivePass();
    std::vector<std::uint8_t> got;
    for (std::int32_t i = head; i != gState.nHead; i = (i + 1) % kRxRingSize) {
      got.push_back(gState.rxRing[i]);
    }
    return Hex(got);
  }
};

TEST_F(ReplayTest, DeliversOneRecordPerStepAtLeast101MillisecondsApart) {
  Load(
      "       20: Write Packet [6A 00 00 00], 106,000,000,000\r\n"
      "      100:   RX Head=0, Tail=0, DataReady=0\r\n"
      "      100: RX[5] = 19 00 64 00 7D\r\n"
      "      150:   RX Head=5, Tail=5, DataReady=0\r\n"
      "      150: RX[3] = 07 08 09\r\n");
  EXPECT_EQ(Step(100), "");
  EXPECT_EQ(Step(1), "19 00 64 00 7D");
  EXPECT_THAT(LogMessages(), Contains("ReadFile: nRead=5, res=1, err=0 (Debug input)"));
  EXPECT_EQ(gState.noRxSinceOpen, 0);
  EXPECT_EQ(Step(), "07 08 09");
  EXPECT_EQ(Step(), "");  // the end of the text: the next step starts again
  EXPECT_EQ(Step(), "19 00 64 00 7D");
}

// Over a driver whose empty reads stay pending, the read is cancelled and
// the replay still delivers.
TEST_F(ReplayTest, ReplayOverPendingReads) {
  sim::port().readMode = sim::ReadMode::PendWhenEmpty;
  Load("      100: RX[2] = 19 00\r\n");
  EXPECT_EQ(Step(), "19 00");
  EXPECT_GE(sim::port().Count("CancelIoEx"), 1);
}

TEST_F(ReplayTest, RecordsLongerThanALine) {
  Load(
      "      100:   RX Head=0, Tail=0, DataReady=0\r\n"
      "      100: RX[20] = 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\r\n"
      "      100:          10 11 12 13\r\n"
      "      200:   RX Head=20, Tail=20, DataReady=0\r\n"
      "      200: RX[16] = A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF\r\n"
      "      300:   RX Head=36, Tail=36, DataReady=0\r\n"
      "      300: RX[2] = B0 B1\r\n");
  EXPECT_EQ(Step(), "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13");
  EXPECT_EQ(Step(), "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF");
  EXPECT_EQ(Step(), "B0 B1");
}

// A record that reaches beyond the room the reader offers goes on in the
// next step.
TEST_F(ReplayTest, RecordLargerThanTheRoomContinues) {
  Load("      100: RX[6] = 01 02 03 04 05 06\r\n");
  gState.nHead = 2045;
  gState.nTail = 0;
  EXPECT_EQ(Step(), "01 02");  // with the tail at 0 the room is 2047 - 2045
  gState.nTail = gState.nHead = 0;
  EXPECT_EQ(Step(), "03 04 05 06");
}

// Broken text never makes the parser read or write out of bounds; it
// delivers the well-formed bytes and skips the rest.
TEST_F(ReplayTest, BrokenTextDeliversWhatIsWellFormed) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"header without =", "  1: RX[3] 01 02 03\r\n  2: RX[1] = 44\r\n", {"", "44"}},
      {"fewer pairs than the count",
       "  1: RX[4] = 01 02\r\n  2: Write Packet [19 00 00 00]\r\n  3: RX[1] = 55\r\n",
       {"01 02", "55"}},
      {"not hexadecimal", "  1: RX[3] = 01 G2 03\r\n  2: RX[1] = 66\r\n", {"01", "66"}},
      {"text ends inside a record", "  1: RX[9] = 01 02 0", {"01 02", ""}},
      {"count without digits", "  1: RX[] = 01\r\n  2: RX[1] = 77\r\n", {"", "77"}},
      {"lower-case digits", "  1: RX[2] = ab cd\r\n", {"AB CD"}},
      // Found by the replay fuzzer: digits glued together were cut into
      // pairs ("=888888" gave 88 88 88).
      {"pairs glued together", "  1: RX[3] =888888\r\n  2: RX[1] = 55\r\n", {"", "55"}},
      {"three digits", "  1: RX[3] = 01 234 05\r\n  2: RX[1] = 66\r\n", {"01", "66"}},
      {"pair glued to text", "  1: RX[2] = 01 02x\r\n  2: RX[1] = 77\r\n", {"01", "77"}},
      {"header at the very end", "  1: RX[", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(1000, 1);
    Load(c.text);
    for (const std::string& expected : c.steps) EXPECT_EQ(Step(), expected);
  }
}

}  // namespace
