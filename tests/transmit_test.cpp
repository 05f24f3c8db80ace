// The transmit path: slots, remainder, chunks, completions and the mends.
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
    Open("[Connection]\r\nPort=COM1\r\nDebug=3\r\n");
  }
  // Sends a numbered packet: n, n, n, n, n.
  std::int32_t Send(std::uint8_t n, std::atomic<std::int32_t>* done = nullptr) {
    const std::uint8_t packet[5] = {n, n, n, n, n};
    return WriteComm(packet, done);
  }
  static std::ptrdiff_t Offset(const std::uint8_t* p) { return p - gState.txBuffer; }
  std::vector<std::uint32_t> WriteSizes() {
    std::vector<std::uint32_t> sizes;
    for (const auto& w : sim::port().writes) sizes.push_back(static_cast<std::uint32_t>(w.size()));
    return sizes;
  }
};

TEST_F(TransmitTest, ImmediateWriteTakesNoSlot) {
  EXPECT_EQ(Send(1), 5);
  EXPECT_EQ(Hex(sim::port().wire), "01 01 01 01 01");
  EXPECT_EQ(gState.WrCon[0].fPending + gState.WrCon[1].fPending + gState.fWr, 0);
  EXPECT_THAT(NewMessages(), Contains("Exit OK 5"));
}

TEST_F(TransmitTest, FourPacketsWhileEveryWritePends) {
  sim::port().writeMode = sim::WriteMode::Pending;
  for (std::uint8_t n = 1; n <= 4; ++n) EXPECT_EQ(Send(n), 5);
  EXPECT_EQ(Offset(gState.WrCon[0].pStart), 0);
  EXPECT_EQ(Offset(gState.WrCon[0].pEnd), 5);
  EXPECT_EQ(Offset(gState.WrCon[1].pStart), 5);
  EXPECT_EQ(Offset(gState.WrCon[1].pEnd), 10);
  EXPECT_EQ(gState.nWrSeq, 0);
  EXPECT_EQ(gState.fWr, 1);
  EXPECT_EQ(Offset(gState.pWrStart), 10);
  EXPECT_EQ(Offset(gState.pWrEnd), 20);
  EXPECT_THAT(WriteSizes(), ElementsAre(5, 5));

  NewMessages();
  sim::port().CompleteOldestWrite();
  WriteOver();
  EXPECT_THAT(NewMessages(),
              ElementsAre("WriteOver1 0 finished", "TX[10] = 03 03 03 03 03 04 04 04 04 04",
                          "WriteOver 1 write pending"));
  EXPECT_EQ(gState.fWr, 0);
  EXPECT_EQ(Offset(gState.WrCon[0].pStart), 10);
  EXPECT_EQ(Offset(gState.WrCon[0].pEnd), 20);
  EXPECT_THAT(WriteSizes(), ElementsAre(5, 5, 10));
  EXPECT_EQ(Hex(sim::port().wire),
            Hex({1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4}));
}

TEST_F(TransmitTest, SmallChunksSplitAPacket) {
  gState.txChunkSize = 2;
  EXPECT_EQ(Send(7), 5);
  EXPECT_THAT(WriteSizes(), ElementsAre(2, 2, 1));
  EXPECT_EQ(Hex(sim::port().wire), "07 07 07 07 07");
}

TEST_F(TransmitTest, CompletionFlagEmptiesTheRing) {
  std::atomic<std::int32_t> done{0};
  gState.nHead = 40;
  gState.nTail = 10;
  EXPECT_EQ(Send(0x6A, &done), 5);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(gState.nHead, 0);
  EXPECT_EQ(gState.nTail, 0);
  EXPECT_EQ(gState.rxResetSeen, 1);

  // A pending write honours its flag in the writer pass that sees it end.
  done = 0;
  gState.nHead = 40;
  sim::port().writeMode = sim::WriteMode::Pending;
  Send(0x6A, &done);
  WriteOver();
  EXPECT_EQ(done, 0);
  EXPECT_EQ(gState.nHead, 40);
  sim::port().CompleteWrites();
  WriteOver();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(gState.nHead, 0);
}

// A packet with a flag that joins a waiting remainder keeps its flag.
TEST_F(TransmitTest, FlagOfAPacketThatJoinsTheRemainder) {
  std::atomic<std::int32_t> done{0};
  sim::port().writeMode = sim::WriteMode::Pending;
  Send(1);
  Send(2);
  Send(3);  // starts the remainder
  Send(0x6A, &done);
  sim::port().CompleteWrites();
  WriteOver();  // collects both slots, issues the remainder (pending)
  EXPECT_EQ(done, 0);
  sim::port().CompleteWrites();
  WriteOver();
  EXPECT_EQ(done, 1);
}

// Builds a remainder of 600 bytes behind two pending writes.
class RemainderTest : public TransmitTest {
 protected:
  void SetUp() override {
    TransmitTest::SetUp();
    sim::port().writeMode = sim::WriteMode::Pending;
    Send(1);
    Send(2);
    for (int i = 0; i < 120; ++i) ASSERT_EQ(Send(static_cast<std::uint8_t>(10 + i)), 5);
    ASSERT_EQ(gState.pWrEnd - gState.pWrStart, 600);
    sim::port().CompleteWrites();
    sim::port().writeMode = sim::WriteMode::Immediate;
    NewMessages();
  }
};

TEST_F(RemainderTest, IssuedInChunksOverTwoPasses) {
  WriteOver();
  EXPECT_THAT(WriteSizes(), ElementsAre(5, 5, 512));
  EXPECT_EQ(gState.fWr, 1);
  WriteOver();
  EXPECT_THAT(WriteSizes(), ElementsAre(5, 5, 512, 88));
  EXPECT_EQ(gState.fWr, 0);
}

// With a remainder waiting and the next slot free, a new packet must not be
// written ahead of the older bytes: it joins the remainder.
TEST_F(RemainderTest, NewPacketWaitsBehindTheRemainder) {
  WriteOver();  // 512 bytes out, 88 wait, both slots free
  ASSERT_EQ(gState.fWr, 1);
  EXPECT_EQ(Send(0xEE), 5);
  WriteOver();
  const auto& wire = sim::port().wire;
  ASSERT_EQ(wire.size(), 5u + 5u + 600u + 5u);
  EXPECT_EQ(Hex({wire.end() - 10, wire.end()}), "81 81 81 81 81 EE EE EE EE EE");
}

TEST_F(RemainderTest, ShortRemainderWriteIsCompletedNext) {
  sim::port().writeScript.push_back({sim::WriteAnswer::Short, 100});
  WriteOver();
  EXPECT_EQ(gState.pWrEnd - gState.pWrStart, 500);
  WriteOver();
  WriteOver();
  EXPECT_THAT(WriteSizes(), ElementsAre(5, 5, 100, 500));
  EXPECT_EQ(sim::port().wire.size(), 5u + 5u + 600u);
  EXPECT_EQ(sim::port().wire.back(), 10 + 119);
}

// A pending write that fails frees its slot without completion effects, and
// sending goes on.
TEST_F(TransmitTest, FailedPendingWriteFreesItsSlot) {
  std::atomic<std::int32_t> done{0};
  sim::port().writeMode = sim::WriteMode::Pending;
  Send(0x6A, &done);
  Send(2);
  Send(3);  // the remainder
  sim::port().FailPendingWrites(plat::ErrorGenFailure);
  NewMessages();
  WriteOver();
  EXPECT_THAT(NewMessages(), ElementsAre("WriteOver 0 other error", "WriteOver 1 other error",
                                         "TX[5] = 03 03 03 03 03", "WriteOver 1 write pending"));
  EXPECT_EQ(done, 0);
  EXPECT_EQ(gState.rxResetSeen, 0);
  EXPECT_EQ(Send(4), 5);  // written at once through the free slot
  EXPECT_EQ(gState.WrCon[1].fPending, 1);
}

// A write error purges the transmit side. WriteComm runs on the host's
// thread, which makes no purge itself: it drops the remainder and the writer
// thread purges at its next pass, once for any number of requests.
TEST_F(TransmitTest, WriteErrorsPurge) {
  sim::port().writeMode = sim::WriteMode::Fail;
  EXPECT_EQ(Send(1), -1);
  EXPECT_THAT(NewMessages(), Contains("Exit other error 31"));
  EXPECT_EQ(sim::port().Count("PurgeComm(0x5)"), 0);
  EXPECT_EQ(Send(1), -1);
  WriteOver();
  EXPECT_EQ(sim::port().Count("PurgeComm(0x5)"), 1);
  WriteOver();
  EXPECT_EQ(sim::port().Count("PurgeComm(0x5)"), 1);

  sim::port().writeMode = sim::WriteMode::Immediate;
  sim::port().writeScript.push_back({sim::WriteAnswer::Short, 0});
  EXPECT_EQ(Send(2), 0);  // nothing written: purge, result 0
  WriteOver();
  EXPECT_EQ(sim::port().Count("PurgeComm(0x5)"), 2);
}

// A write in flight when another one fails is aborted by the writer's
// purge: its completion flag is never set.
TEST_F(TransmitTest, AWriteErrorAbortsTheWriteInFlight) {
  std::atomic<std::int32_t> done{0};
  sim::port().writeMode = sim::WriteMode::Pending;
  Send(0x6A, &done);  // slot 0, pending
  sim::port().writeScript.push_back({sim::WriteAnswer::Fail, 0, plat::ErrorGenFailure});
  EXPECT_EQ(Send(2), -1);  // through slot 1: fails
  EXPECT_EQ(gState.WrCon[0].fPending, 1);
  WriteOver();
  EXPECT_EQ(sim::port().Count("PurgeComm(0x5)"), 1);
  sim::port().CompleteWrites();
  WriteOver();
  EXPECT_EQ(gState.WrCon[0].fPending, 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(gState.rxResetSeen, 0);
}

// PURGE_TXABORT may return before the writes it aborts have ended; until a
// write has ended, the system may still read its bytes and write its record.
// A purge frees the slots only once their writes have ended, so that the
// next packets neither overwrite an aborted write's bytes nor reuse its
// record.
// A purge may return before the writes it aborts have ended: their slots and
// records are not used again until the writer pass sees them end, and their
// completion flags are not honoured; the purge itself never waits.
TEST_F(TransmitTest, PurgedWritesAreNotReusedBeforeTheyEnd) {
  std::atomic<std::int32_t> done{0};
  sim::port().writeMode = sim::WriteMode::Pending;
  sim::port().abortEndsLater = true;
  EXPECT_EQ(Send(1, &done), 5);
  EXPECT_EQ(Send(2), 5);
  EXPECT_EQ(Send(3), 5);  // the remainder
  const std::uint64_t before = sim::Now64();
  PurgeTx();
  EXPECT_EQ(sim::Now64(), before);
  EXPECT_EQ(gState.fWr, 0);
  EXPECT_EQ(sim::port().Count("CancelIoEx"), 2);

  EXPECT_EQ(Send(4), 5);  // waits: both slots still belong to aborted writes
  EXPECT_EQ(Send(5), 5);
  EXPECT_EQ(sim::port().Count("WriteFile"), 2);
  sim::port().CompleteWrites();
  WriteOver();  // frees the aborted slots, issues 4 and 5
  sim::port().CompleteWrites();
  WriteOver();
  EXPECT_EQ(sim::port().reusedWhilePending, 0);
  EXPECT_EQ(sim::port().overwrittenWhilePending, 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(gState.rxResetSeen, 0);
  EXPECT_EQ(gState.WrCon[0].fPending + gState.WrCon[1].fPending + gState.fWr, 0);
  // Packet 3 never went out; 4 and 5 follow the aborted 1 and 2.
  EXPECT_EQ(Hex(sim::port().wire),
            Hex({1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5}));
}

TEST_F(TransmitTest, NothingWhileTheLinkIsNotRunning) {
  gState.commsHalted = -1;
  EXPECT_EQ(Send(1), 0);
  WriteOver();
  EXPECT_EQ(sim::port().Count("WriteFile"), 0);
}

TEST_F(TransmitTest, FullBufferDropsPackets) {
  sim::port().writeMode = sim::WriteMode::Pending;
  int accepted = 0;
  for (int i = 0; i < 300; ++i) accepted += Send(static_cast<std::uint8_t>(i)) == 5 ? 1 : 0;
  EXPECT_EQ(accepted, kTxBufferSize / 5);
  EXPECT_THAT(NewMessages(), Contains("Exit 0, 4"));
}

// Random traffic against a device that answers at random: regions never
// overlap (no pending write's bytes change before it ends), and the bytes
// reach the wire exactly in the order WriteComm accepted them.
TEST_F(TransmitTest, RandomTrafficKeepsOrderAndNeverOverlaps) {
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
        const auto answer = rng() % 4;
        if (answer == 0) sim::port().writeScript.push_back({sim::WriteAnswer::Pending});
        if (answer == 1) {
          sim::port().writeScript.push_back(
              {sim::WriteAnswer::Short, 1 + static_cast<std::uint32_t>(rng() % 4)});
        }
        ++next;
        if (Send(next) == 5) accepted.insert(accepted.end(), 5, next);
      } else if (roll < 75) {
        sim::port().CompleteOldestWrite();
      } else {
        WriteOver();
      }
    }
    sim::port().writeScript.clear();
    for (int i = 0; i < 20; ++i) {
      sim::port().CompleteWrites();
      WriteOver();
    }
    EXPECT_EQ(sim::port().overwrittenWhilePending, 0);
    EXPECT_EQ(Hex(sim::port().wire), Hex(accepted));
    EXPECT_EQ(gState.fWr, 0);
  }
}

}  // namespace
