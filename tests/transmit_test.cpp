// The transmit path: the host thread queues, the writer thread writes at the
// line's rate; completions, short writes, purges, errors and the full queue.
#include <gmock/gmock.h>

#include <random>

#include "serial_support.h"

using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

class TransmitTest : public SerialTest {
 protected:
  void SetUp() override {
    SerialTest::SetUp();
    Open("[Connection]\r\nPort=COM1\r\nDebug=3\r\n");  // 38400 baud: 3840 bytes a second
  }
  // Queues a numbered packet: n, n, n, n, n.
  std::int32_t Send(std::uint8_t n, std::atomic<std::int32_t>* done = nullptr) {
    const std::uint8_t packet[5] = {n, n, n, n, n};
    return WriteComm(packet, done);
  }
  std::vector<std::uint32_t> WriteSizes() {
    std::vector<std::uint32_t> sizes;
    for (const auto& w : sim::port().writes) sizes.push_back(static_cast<std::uint32_t>(w.size()));
    return sizes;
  }
  static std::vector<std::uint8_t> Packets(std::initializer_list<std::uint8_t> numbers) {
    std::vector<std::uint8_t> bytes;
    for (std::uint8_t n : numbers) bytes.insert(bytes.end(), 5, n);
    return bytes;
  }
};

// WriteComm only queues: no port call on the host's thread. The writer's
// pass hands everything queued to the port in one write.
TEST_F(TransmitTest, TheHostQueuesAndTheWriterWritesInOneGo) {
  for (std::uint8_t n = 1; n <= 4; ++n) EXPECT_EQ(Send(n), 5);
  EXPECT_TRUE(sim::port().calls.empty());
  EXPECT_THAT(NewMessages(), Contains("Exit OK 5"));
  WriteOver();
  EXPECT_THAT(WriteSizes(), ElementsAre(20));
  EXPECT_EQ(Hex(sim::port().wire), Hex(Packets({1, 2, 3, 4})));
  EXPECT_EQ(gState.txFreed, gState.txQueued);
  EXPECT_THAT(NewMessages(), Contains("WriteOver 0 write done, len 20, nWrit 20"));
}

// The writer hands the port no more than the line carries plus 40 ms of line
// time: at 38400 baud 153 bytes at once, then as the line frees up.
TEST_F(TransmitTest, TheWriterKeepsToTheLinesRate) {
  for (std::uint8_t n = 0; n < 60; ++n) ASSERT_EQ(Send(n), 5);  // 300 bytes
  WriteOver();
  EXPECT_THAT(WriteSizes(), ElementsAre(153));
  // 153 bytes on the line (39.8 ms) and 147 queued (38.3 ms), rounded up.
  EXPECT_EQ(TransmitBacklogMs(sim::Now()), 40u + 39u);
  WriteOver();  // no time has passed: nothing more
  EXPECT_THAT(WriteSizes(), ElementsAre(153));
  sim::Advance(20);  // 76.8 bytes have left: room for 77
  WriteOver();
  EXPECT_THAT(WriteSizes(), ElementsAre(153, 77));
  sim::Advance(40);
  WriteOver();
  EXPECT_THAT(WriteSizes(), ElementsAre(153, 77, 70));
  EXPECT_EQ(Hex(sim::port().wire).size(), Hex(std::vector<std::uint8_t>(300)).size());
}

// Woken while the line is nearly full, the writer does not hand out a few
// bytes of what waits: the rest goes in one write once a packet fits.
TEST_F(TransmitTest, NoWriteOfLessThanAPacketWhileMoreWaits) {
  for (std::uint8_t n = 0; n < 60; ++n) ASSERT_EQ(Send(n), 5);  // 300 bytes
  WriteOver();
  sim::Advance(1);  // room for 4 bytes (1.16 ms of line time)
  WriteOver();
  EXPECT_THAT(WriteSizes(), ElementsAre(153));
  sim::Advance(1);  // room for 8
  WriteOver();
  EXPECT_THAT(WriteSizes(), ElementsAre(153, 8));
}

// A driver that reports more in its output queue than the writer's estimate
// (here the line stalled) holds the writer back, and the output pass's gate
// sees the backlog; one that reports nothing leaves the estimate alone.
TEST_F(TransmitTest, TheDriversOutputCountCorrectsTheEstimate) {
  struct Peer : sim::LinePeer {
    void OnByte(std::uint64_t, std::uint8_t) override {}
    void OnWake(std::uint64_t) override {}
  };
  for (const bool reports : {true, false}) {
    SCOPED_TRACE(reports ? "the driver reports its queue" : "the driver reports 0");
    Peer peer;
    sim::AttachLine(&peer);
    sim::line().txQueueSize = 20480;
    sim::line().reportsOutQueue = reports;
    sim::port().writes.clear();
    for (std::uint8_t n = 0; n < 60; ++n) ASSERT_EQ(Send(n), 5);  // 300 bytes
    WriteOver();
    sim::StallLine(true);
    sim::Advance(100);  // by the estimate, the 153 bytes have left
    WriteOver();
    if (reports) {
      EXPECT_THAT(WriteSizes(), ElementsAre(153));
      EXPECT_EQ(TransmitBacklogMs(sim::Now()), 40u + 39u);  // still held, and 147 queued
    } else {
      EXPECT_THAT(WriteSizes(), ElementsAre(153, 147));
      EXPECT_EQ(TransmitBacklogMs(sim::Now()), 39u);
    }
    sim::StallLine(false);
    sim::Advance(200);
    WriteOver();
    EXPECT_THAT(WriteSizes(), ElementsAre(153, 147));
    sim::Advance(100);
    sim::AttachLine(nullptr);
  }
}

// One write in flight at a time: what is queued meanwhile goes when it ends,
// in one write.
TEST_F(TransmitTest, OneWriteInFlight) {
  sim::port().writeMode = sim::WriteMode::Pending;
  Send(1);
  WriteOver();
  EXPECT_THAT(NewMessages(), Contains("WriteOver 0 write pending"));
  Send(2);
  Send(3);
  sim::Advance(10);
  WriteOver();
  EXPECT_THAT(WriteSizes(), ElementsAre(5));
  sim::port().CompleteWrites();
  WriteOver();
  EXPECT_THAT(WriteSizes(), ElementsAre(5, 10));
  EXPECT_THAT(NewMessages(), Contains("WriteOver1 0 finished"));
  EXPECT_EQ(Hex(sim::port().wire), Hex(Packets({1, 2, 3})));
}

TEST_F(TransmitTest, SmallChunksSplitAPacket) {
  gState.txChunkSize = 2;
  EXPECT_EQ(Send(7), 5);
  WriteOver();
  EXPECT_THAT(WriteSizes(), ElementsAre(2, 2, 1));
  EXPECT_EQ(Hex(sim::port().wire), "07 07 07 07 07");
}

// A packet with a completion flag: once its bytes are written the receive
// ring is emptied and the flag set, whether the write ends at once or later.
TEST_F(TransmitTest, CompletionFlagEmptiesTheRing) {
  for (sim::WriteMode mode : {sim::WriteMode::Immediate, sim::WriteMode::Pending}) {
    SCOPED_TRACE(mode == sim::WriteMode::Immediate ? "immediate" : "pending");
    std::atomic<std::int32_t> done{0};
    sim::port().writeMode = mode;
    gState.rxResetSeen = 0;
    gState.nHead = 40;
    gState.nTail = 10;
    Send(2);
    EXPECT_EQ(Send(0x6A, &done), 5);
    Send(3);
    EXPECT_EQ(done, 0);  // queued only
    WriteOver();
    if (mode == sim::WriteMode::Pending) {
      EXPECT_EQ(done, 0);
      EXPECT_EQ(gState.nHead, 40);
      sim::port().CompleteWrites();
      WriteOver();
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(gState.nHead, 0);
    EXPECT_EQ(gState.nTail, 0);
    EXPECT_EQ(gState.rxResetSeen, 1);
  }
}

// A write that ends short (a timeout on a full line) is finished, not torn:
// its unwritten bytes go next, in order, and a flag among them waits for them.
TEST_F(TransmitTest, AShortWriteIsCompletedNext) {
  std::atomic<std::int32_t> done{0};
  for (std::uint8_t n = 1; n <= 4; ++n) Send(n, n == 3 ? &done : nullptr);
  sim::port().writeScript.push_back({sim::WriteAnswer::Short, 7});
  WriteOver();
  EXPECT_THAT(WriteSizes(), ElementsAre(7, 13));  // the device took 7 of 20
  EXPECT_EQ(done, 1);
  EXPECT_EQ(Hex(sim::port().wire), Hex(Packets({1, 2, 3, 4})));

  // The same when a pending write ends short.
  Fresh(1000, 1);
  Open("[Connection]\r\nPort=COM1\r\n");
  sim::port().writeMode = sim::WriteMode::Pending;
  for (std::uint8_t n = 1; n <= 4; ++n) Send(n);
  WriteOver();
  sim::port().writeMode = sim::WriteMode::Immediate;
  sim::port().FailPendingWrites(0);  // ends it; the simulation reports all bytes
  WriteOver();
  EXPECT_EQ(Hex(sim::port().wire), Hex(Packets({1, 2, 3, 4})));
}

// A purge (the silence warning's) is served by the writer: it drops what is
// queued then and aborts the write in flight without its completion
// effects; what is queued after it goes out. A purge may return before the
// write it aborts has ended: its room is not used again until then. Nothing
// waits.
TEST_F(TransmitTest, APurgeDropsWhatCameBeforeIt) {
  for (bool endsLater : {false, true}) {
    SCOPED_TRACE(endsLater ? "abort ends later" : "abort ends at once");
    Fresh(1000, 1);
    Open("[Connection]\r\nPort=COM1\r\n");
    std::atomic<std::int32_t> done{0};
    sim::port().writeMode = sim::WriteMode::Pending;
    sim::port().abortEndsLater = endsLater;
    Send(1, &done);
    WriteOver();  // 1 in flight
    Send(2);      // queued behind it
    const std::uint64_t before = sim::Now64();
    PurgeTx();
    EXPECT_EQ(sim::Now64(), before);
    EXPECT_TRUE(sim::port().CallsStartingWith("PurgeComm").empty());  // the writer purges
    Send(3);      // queued before the writer serves the purge: dropped too
    WriteOver();  // the purge
    Send(4);
    WriteOver();
    EXPECT_EQ(sim::port().Count("PurgeComm(0x5)"), 1);
    EXPECT_EQ(sim::port().Count("CancelIoEx"), 1);
    if (endsLater) {
      EXPECT_THAT(WriteSizes(), ElementsAre(5));  // 4 waits for the aborted write's end
      sim::port().CompleteWrites();
      WriteOver();
    }
    sim::port().CompleteWrites();
    WriteOver();
    EXPECT_EQ(done, 0);
    EXPECT_EQ(gState.rxResetSeen, 0);
    EXPECT_EQ(sim::port().overwrittenWhilePending, 0);
    EXPECT_EQ(Hex(sim::port().wire), Hex(Packets({1, 4})));
    EXPECT_EQ(gState.txFreed, gState.txQueued);
  }
}

// A write that fails, or that the device takes nothing of, drops what was
// queued (the device's queue is purged); sending goes on with what follows.
TEST_F(TransmitTest, WriteErrorsDropWhatWasQueued) {
  struct Case {
    const char* name;
    sim::WriteAnswer answer;
  };
  const Case cases[] = {
      {"the write fails", {sim::WriteAnswer::Fail, 0, plat::ErrorGenFailure}},
      {"the device takes nothing", {sim::WriteAnswer::Short, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(1000, 1);
    Open("[Connection]\r\nPort=COM1\r\n");
    std::atomic<std::int32_t> done{0};
    Send(1, &done);
    Send(2);
    sim::port().writeScript.push_back(c.answer);
    WriteOver();
    EXPECT_EQ(sim::port().Count("PurgeComm(0x5)"), 1);
    EXPECT_EQ(done, 0);
    Send(3);
    WriteOver();
    EXPECT_EQ(Hex(sim::port().writes.back()), Hex(Packets({3})));
    EXPECT_EQ(gState.txFreed, gState.txQueued);
  }
  // A pending write that fails frees its room as well.
  sim::port().writeMode = sim::WriteMode::Pending;
  Send(4);
  WriteOver();
  sim::port().FailPendingWrites(plat::ErrorGenFailure);
  WriteOver();
  EXPECT_EQ(gState.txFreed, gState.txQueued);
}

TEST_F(TransmitTest, NothingWhileTheLinkIsNotRunning) {
  gState.commsHalted = -1;
  EXPECT_EQ(Send(1), 0);
  WriteOver();
  EXPECT_EQ(sim::port().Count("WriteFile"), 0);
}

// The last resort: with no room left, a packet is dropped whole.
TEST_F(TransmitTest, FullBufferDropsPackets) {
  int accepted = 0;
  for (int i = 0; i < 300; ++i) accepted += Send(static_cast<std::uint8_t>(i)) == 5 ? 1 : 0;
  EXPECT_EQ(accepted, kTxBufferSize / 5);
  EXPECT_THAT(NewMessages(), Contains("Exit 0, 4"));
}

// Random traffic against a device that answers at random, with time passing
// at random: no pending write's bytes change before it ends, and the bytes
// reach the device exactly in the order WriteComm accepted them, across the
// ring's end.
TEST_F(TransmitTest, RandomTrafficKeepsOrderAndNeverOverwrites) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    Fresh(1000, seed);
    Open("[Connection]\r\nPort=COM1\r\n");
    std::mt19937_64 rng(seed);
    gState.txChunkSize = 1 + static_cast<std::uint32_t>(rng() % 512);
    std::vector<std::uint8_t> accepted;
    std::uint8_t next = 0;
    for (int step = 0; step < 3000; ++step) {
      const auto roll = rng() % 100;
      if (roll < 50) {
        ++next;
        if (Send(next) == 5) accepted.insert(accepted.end(), 5, next);
      } else if (roll < 60) {
        const auto answer = rng() % 3;
        if (answer == 0) sim::port().writeScript.push_back({sim::WriteAnswer::Pending});
        if (answer == 1) {
          sim::port().writeScript.push_back(
              {sim::WriteAnswer::Short, 1 + static_cast<std::uint32_t>(rng() % 4)});
        }
      } else if (roll < 75) {
        sim::port().CompleteOldestWrite();
      } else if (roll < 85) {
        sim::Advance(static_cast<std::uint32_t>(rng() % 30));
      } else {
        WriteOver();
      }
    }
    sim::port().writeScript.clear();
    for (int i = 0; i < 400 && gState.txFreed != gState.txQueued; ++i) {
      sim::port().CompleteWrites();
      sim::Advance(50);
      WriteOver();
    }
    EXPECT_EQ(sim::port().overwrittenWhilePending, 0);
    EXPECT_EQ(Hex(sim::port().wire), Hex(accepted));
  }
}

// The writer thread wakes when there is work: when the host thread has
// queued packets, and when its write in flight ends, not only after
// WriteSleepTime.
TEST_F(ModuleTest, TheWriterWakesWhenAWriteEnds) {
  struct Peer : sim::LinePeer {
    void OnByte(std::uint64_t, std::uint8_t) override {}
    void OnWake(std::uint64_t) override {}
  };
  Peer peer;
  WriteIni("[Connection]\r\nPort=COM1\r\nWriteSleepTime=1000\r\n");
  sim::port().writeMode = sim::WriteMode::Pending;
  sim::AttachLine(&peer);
  StartModule();
  RunFor(3000);
  // With writes that end when their bytes have left the line, a writer that
  // waited WriteSleepTime between its passes would send a pass a second.
  EXPECT_GT(sim::line().txBusyNs, std::uint64_t{1800000000});  // 1.8 s of the last 3 s
  Stop();
  sim::AttachLine(nullptr);
}

}  // namespace
