// The simulation's line model: bytes leave and arrive at the line rate, a
// write ends when its last byte has left, and every byte of the peer has a
// fate the peer is told of. And the device's fault rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sim/sim.h"

namespace {

// One byte that left the module's port and reached the peer; atNs is the virtual time in ns at
// which its last bit ended, so byte i of a write started at t0 ends at t0 + (i + 1) byte times.
struct Arrived {
  std::uint64_t atNs;
  std::uint8_t byte;
};

// One OnRxFate report: what became of a run of the peer's bytes; first is the byte's number
// counted over all the peer's sends, so a second send after four bytes starts at 4.
struct FateRecord {
  sim::LinePeer::Fate fate;
  std::uint64_t first;
  std::uint32_t count;
};

// Line peer that only records each callback, so the tests can check the order and timing of what
// the simulation told it.
class RecordingPeer : public sim::LinePeer {
 public:
  void OnByte(std::uint64_t atNs, std::uint8_t byte) override { bytes.push_back({atNs, byte}); }
  void OnWake(std::uint64_t atNs) override {
    wakes.push_back(atNs);
    // Sending from inside the wake callback starts the answer at the wake time; the test of a
    // woken peer relies on that.
    if (!answer.empty()) sim::LineSend(answer.data(), answer.size());
  }
  void OnRxFate(Fate fate, std::uint64_t first, std::uint32_t count, std::uint64_t) override {
    fates.push_back({fate, first, count});
  }
  void OnWriteEnded(std::uint64_t, std::uint64_t tick, std::uint32_t sent,
                    std::uint32_t n) override {
    // Keeps the tick at which a write ended and how many of its bytes left the device, so a
    // timed-out write can be told from a complete one.
    ended.push_back({tick, sent, n});
  }
  struct End {
    std::uint64_t tick;
    std::uint32_t sent;
    std::uint32_t n;
  };
  std::vector<Arrived> bytes;
  std::vector<std::uint64_t> wakes;
  std::vector<FateRecord> fates;
  std::vector<End> ended;
  std::vector<std::uint8_t> answer;
};

// 1e10 / 38400 = 260416.67 ns, cut to whole ns; at this rate 1 ms holds 3 whole bytes and 2 ms
// holds 7.
constexpr std::uint64_t kByteNs38400 = 260416;  // 10 bits at 38400 baud

class LineModelTest : public ::testing::Test {
 protected:
  // Starts the clock at tick 5000, attaches the recorder before the port opens, and sets 38400
  // baud, which all the byte-time arithmetic below assumes.
  void SetUp() override {
    sim::Options options;
    options.startTick = 5000;
    sim::Reset(options);
    sim::AttachLine(&peer_);
    port_ = Open();
    ASSERT_NE(port_, plat::InvalidHandle());
    plat::Dcb dcb;
    dcb.baudRate = 38400;
    ASSERT_NE(plat::SetCommState(port_, &dcb), 0);
  }
  // Opens overlapped, so reads and writes go through an Overlapped; static so a test can open the
  // port again after closing it.
  static plat::Handle Open() {
    return plat::CreateFileA("\\\\.\\COM1", plat::GenericRead | plat::GenericWrite, 0,
                             plat::OpenExisting, plat::FileFlagOverlapped);
  }
  RecordingPeer peer_;
  plat::Handle port_ = nullptr;
  // Shared by single reads and writes; a test with two writes in flight at once gives the second
  // its own Overlapped.
  plat::Overlapped ov_{};
};

TEST_F(LineModelTest, APendingWriteEndsWhenItsLastByteHasLeft) {
  // In Pending mode the write is never finished at the call, even with room in the device queue.
  sim::port().writeMode = sim::WriteMode::Pending;
  std::uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::uint32_t written = 0;
  const std::uint64_t t0 = sim::NowNs();
  // t0 is taken before the call, because byte times are measured from the write's start.
  EXPECT_EQ(plat::WriteFile(port_, data, 10, &written, &ov_), 0);
  EXPECT_EQ(plat::GetLastError(), plat::ErrorIoPending);
  // 10 bytes take 2.6 ms: after 2 ms the write is still going.
  sim::Advance(2);
  std::uint32_t count = 0;
  EXPECT_EQ(plat::GetOverlappedResult(port_, &ov_, &count, 0), 0);
  EXPECT_EQ(plat::GetLastError(), plat::ErrorIoIncomplete);
  // 2,000,000 / 260,416 = 7.68, so 7 bytes have ended.
  ASSERT_EQ(peer_.bytes.size(), 7u);  // 7 x 0.26 ms <= 2 ms < 8 x 0.26 ms
  // At 3 ms all 10 bytes (2.6 ms) have ended, so the overlapped result is now ready.
  sim::Advance(1);
  EXPECT_NE(plat::GetOverlappedResult(port_, &ov_, &count, 0), 0);
  EXPECT_EQ(count, 10u);
  ASSERT_EQ(peer_.bytes.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(peer_.bytes[i].byte, data[i]);
    EXPECT_EQ(peer_.bytes[i].atNs, t0 + (i + 1) * kByteNs38400);
  }
  EXPECT_EQ(sim::line().bytesToPeer, 10u);
  EXPECT_EQ(sim::port().overwrittenWhilePending, 0);
}

TEST_F(LineModelTest, TheDeviceSendsWhatIsInThePendingBufferWhenItLeaves) {
  sim::port().writeMode = sim::WriteMode::Pending;
  std::uint8_t data[4] = {0x10, 0x11, 0x12, 0x13};
  std::uint32_t written = 0;
  plat::WriteFile(port_, data, 4, &written, &ov_);
  // The device takes each byte from the caller's buffer as it leaves, so this change reaches the
  // wire and is counted as an overwrite.
  data[3] = 0x99;  // changed while the write is pending
  sim::Advance(5);
  ASSERT_EQ(peer_.bytes.size(), 4u);
  EXPECT_EQ(peer_.bytes[3].byte, 0x99);
  EXPECT_EQ(sim::port().overwrittenWhilePending, 1);
}

TEST_F(LineModelTest, ImmediateWritesFinishAtOnceWhileTheDeviceQueueHasRoom) {
  // A queue of 8 bytes: the first 6-byte write fits and ends at the call.
  sim::line().txQueueSize = 8;
  std::uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  std::uint32_t written = 0;
  EXPECT_NE(plat::WriteFile(port_, data, 6, &written, &ov_), 0);
  EXPECT_EQ(written, 6u);
  // No room for 6 more: the write waits until its last byte has left.
  plat::Overlapped second{};
  // 6 queued + 6 more exceeds 8, so this write is pending. At 3 ms 11.52 byte times have passed: 6
  // bytes of the first write and 5 of this one.
  EXPECT_EQ(plat::WriteFile(port_, data, 6, &written, &second), 0);
  EXPECT_EQ(plat::GetLastError(), plat::ErrorIoPending);
  sim::Advance(3);
  std::uint32_t count = 0;
  EXPECT_EQ(plat::GetOverlappedResult(port_, &second, &count, 0), 0);
  EXPECT_EQ(peer_.bytes.size(), 11u);  // 11 x 0.26 ms <= 3 ms
  // At 4 ms 15.36 byte times have passed, so all 12 bytes have ended.
  sim::Advance(1);
  EXPECT_NE(plat::GetOverlappedResult(port_, &second, &count, 0), 0);
  EXPECT_EQ(count, 6u);
  // The queue is empty again, so a write finishes at the call once more.
  EXPECT_NE(plat::WriteFile(port_, data, 6, &written, &ov_), 0);
  EXPECT_EQ(written, 6u);
  // A scripted short answer still takes only part of a write.
  sim::port().writeScript.push_back({sim::WriteAnswer::Short, 2, 0});
  EXPECT_NE(plat::WriteFile(port_, data, 6, &written, &ov_), 0);
  EXPECT_EQ(written, 2u);
}

// ClearCommError's output count: what the device still has to send, or 0
// from a device that keeps quiet about its queue (the bytes leave all the
// same).
TEST_F(LineModelTest, OutputCountIsReportedUnlessTheDeviceKeepsQuiet) {
  // The line's byte counter is not reset between the two runs, which is why 2000 is expected after
  // the loop.
  for (const bool reports : {true, false}) {
    SCOPED_TRACE(reports ? "reports its queue" : "reports 0");
    sim::line().txQueueSize = 20480;
    sim::line().reportsOutQueue = reports;
    std::vector<std::uint8_t> data(1000, 0x55);
    std::uint32_t written = 0;
    ASSERT_NE(plat::WriteFile(port_, data.data(), 1000, &written, &ov_), 0);
    EXPECT_EQ(written, 1000u);
    std::uint32_t errors = 0;
    plat::ComStat stat{};
    // 26,000,000 / 260,416 = 99.8, so 99 bytes have left and 1000 - 99 = 901 remain.
    sim::Advance(26);  // 26 ms / 0.26 ms: 99 bytes have left, 901 wait
    ASSERT_NE(plat::ClearCommError(port_, &errors, &stat), 0);
    EXPECT_EQ(stat.outQueue, reports ? 901u : 0u);
    // 1000 bytes take 260.4 ms in all, so at 326 ms the queue is empty in both modes.
    sim::Advance(300);
    ASSERT_NE(plat::ClearCommError(port_, &errors, &stat), 0);
    EXPECT_EQ(stat.outQueue, 0u);
    // Keeps the recorded bytes to one run; bytesToPeer is not cleared.
    peer_.bytes.clear();
  }
  EXPECT_EQ(sim::line().bytesToPeer, 2000u);
}

TEST_F(LineModelTest, BytesFromThePeerArriveAtTheLineRate) {
  const std::vector<std::uint8_t> packet = {100, 10, 0, 0, 110};
  EXPECT_EQ(sim::LineSend(packet.data(), packet.size()), 0u);
  sim::Advance(1);
  std::uint8_t buffer[16];
  std::uint32_t read = 0;
  ASSERT_NE(plat::ReadFile(port_, buffer, sizeof buffer, &read, &ov_), 0);
  // 1 ms / 0.26 ms = 3.84: only 3 bytes have fully arrived.
  EXPECT_EQ(read, 3u);  // 3 x 0.26 ms <= 1 ms
  sim::Advance(1);
  ASSERT_NE(plat::ReadFile(port_, buffer + 3, sizeof buffer - 3, &read, &ov_), 0);
  EXPECT_EQ(read, 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 5), packet);
  // Each ReadFile that takes bytes yields one Read fate: bytes 0 to 2, then 3 to 4.
  ASSERT_EQ(peer_.fates.size(), 2u);
  EXPECT_EQ(peer_.fates[0].fate, sim::LinePeer::Fate::Read);
  EXPECT_EQ(peer_.fates[0].first, 0u);
  EXPECT_EQ(peer_.fates[0].count, 3u);
  EXPECT_EQ(peer_.fates[1].first, 3u);
  EXPECT_EQ(peer_.fates[1].count, 2u);
}

TEST_F(LineModelTest, APeerWokenAtItsTimeAnswersFromThere) {
  peer_.answer = {25, 1, 2, 3, 25 ^ 1 ^ 2 ^ 3};
  // LineWakeAt takes an absolute time in ns: 10 ms after now.
  sim::LineWakeAt(sim::NowNs() + 10 * 1000000);
  sim::Advance(10);
  ASSERT_EQ(peer_.wakes.size(), 1u);
  std::uint8_t buffer[8];
  std::uint32_t read = 0;
  plat::ReadFile(port_, buffer, sizeof buffer, &read, &ov_);
  // Advance(10) lands exactly on the wake, so the answer has only just begun.
  EXPECT_EQ(read, 0u);  // the first byte ends 0.26 ms after the wake
  sim::Advance(2);
  plat::ReadFile(port_, buffer, sizeof buffer, &read, &ov_);
  // Five bytes take 1.3 ms, well within 2 ms.
  EXPECT_EQ(read, 5u);
}

TEST_F(LineModelTest, PurgedAndLostBytesAreReportedAsSuch) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4};
  sim::LineSend(bytes.data(), bytes.size());
  // All four bytes (1.04 ms) have arrived and sit unread in the receive ring.
  sim::Advance(2);
  // Purging the unread ring reports the four bytes as one Purged run.
  plat::PurgeComm(port_, plat::PurgeRxAbort | plat::PurgeRxClear);
  plat::CloseHandle(port_);
  // The port is now closed, so each arriving byte is Lost, reported one fate per byte, numbered 4
  // and 5 after the first four.
  sim::LineSend(bytes.data(), 2);
  sim::Advance(2);
  ASSERT_EQ(peer_.fates.size(), 3u);
  EXPECT_EQ(peer_.fates[0].fate, sim::LinePeer::Fate::Purged);
  EXPECT_EQ(peer_.fates[0].count, 4u);
  EXPECT_EQ(peer_.fates[1].fate, sim::LinePeer::Fate::Lost);
  EXPECT_EQ(peer_.fates[1].first, 4u);
  EXPECT_EQ(peer_.fates[2].fate, sim::LinePeer::Fate::Lost);
  EXPECT_EQ(peer_.fates[2].first, 5u);
}

TEST_F(LineModelTest, AStalledWriteEndsAtItsWriteTimeoutWithTheBytesThatLeft) {
  sim::port().writeMode = sim::WriteMode::Pending;
  plat::CommTimeouts timeouts;
  // Total write timeout = 10 ms × 20 bytes + 1000 ms = 1200 ms from the write's start.
  timeouts.writeTotalTimeoutMultiplier = 10;
  timeouts.writeTotalTimeoutConstant = 1000;
  plat::SetCommTimeouts(port_, &timeouts);
  std::uint8_t data[20] = {};
  std::uint32_t written = 0;
  const std::uint64_t t0 = sim::Now64();
  plat::WriteFile(port_, data, 20, &written, &ov_);
  // 1 ms at 0.26 ms a byte: three bytes have left.
  sim::Advance(1);  // three bytes leave
  sim::StallLine(true);
  // Now at t0 + 1199, one ms short of the timeout, so the write must still be pending.
  sim::Advance(1198);
  std::uint32_t count = 0;
  EXPECT_EQ(plat::GetOverlappedResult(port_, &ov_, &count, 0), 0);
  // AdvanceTo takes an absolute ms tick, as Now64 gives.
  sim::AdvanceTo(t0 + 1200);  // 10 ms x 20 bytes + 1000 ms
  EXPECT_NE(plat::GetOverlappedResult(port_, &ov_, &count, 0), 0);
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(peer_.ended.size(), 1u);
  EXPECT_EQ(peer_.ended[0].tick, t0 + 1200);
  EXPECT_EQ(peer_.ended[0].sent, 3u);
  // The 17 bytes that never left are dropped, not held: releasing the stall sends nothing more.
  EXPECT_EQ(sim::line().bytesDropped, 17u);
  sim::StallLine(false);
  sim::Advance(10);
  EXPECT_EQ(peer_.bytes.size(), 3u);
}

// The timeout runs from when a write begins to be sent, not while it waits
// behind others.
TEST_F(LineModelTest, AWriteWaitingBehindAnotherDoesNotTimeOut) {
  sim::port().writeMode = sim::WriteMode::Pending;
  plat::CommTimeouts timeouts;
  timeouts.writeTotalTimeoutMultiplier = 0;
  timeouts.writeTotalTimeoutConstant = 50;
  plat::SetCommTimeouts(port_, &timeouts);
  plat::Dcb dcb;
  // 10 bits a byte at 1200 baud gives 120 bytes a second.
  dcb.baudRate = 1200;  // 120 bytes a second: a byte takes 8.3 ms
  plat::SetCommState(port_, &dcb);
  std::uint8_t first[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t second[4] = {9, 10, 11, 12};
  plat::Overlapped ov2{};
  std::uint32_t n = 0;
  plat::WriteFile(port_, first, 8, &n, &ov_);
  // The second write queues behind the first; its timeout clock has not started.
  plat::WriteFile(port_, second, 4, &n, &ov2);
  sim::Advance(60);  // the first write has timed out at 50 ms
  std::uint32_t count = 0;
  EXPECT_NE(plat::GetOverlappedResult(port_, &ov_, &count, 0), 0);
  // 50 / 8.33 = 6 bytes by the 50 ms timeout.
  EXPECT_EQ(count, 6u);  // six bytes by 50 ms
  // The second write started at 50 ms; its 4 bytes take 33.3 ms, ending at 83.3 ms, after 80 ms
  // but before its own timeout at 100 ms.
  sim::Advance(20);      // the second began at 50 ms and is still sending
  EXPECT_EQ(plat::GetOverlappedResult(port_, &ov2, &count, 0), 0);
  sim::Advance(20);
  EXPECT_NE(plat::GetOverlappedResult(port_, &ov2, &count, 0), 0);
  EXPECT_EQ(count, 4u);
  ASSERT_EQ(peer_.ended.size(), 2u);
  EXPECT_EQ(peer_.ended[0].sent, 6u);
  EXPECT_EQ(peer_.ended[1].sent, 4u);
}

TEST_F(LineModelTest, AVanishedPortFailsItsCallsAndCannotBeOpenedUntilItReturns) {
  sim::port().writeMode = sim::WriteMode::Pending;
  std::uint8_t data[5] = {1, 2, 3, 4, 5};
  std::uint32_t n = 0;
  plat::WriteFile(port_, data, 5, &n, &ov_);
  // Error 22 is what every call on the vanished port reports, including the pending write.
  sim::VanishPort(22);
  std::uint32_t count = 0;
  EXPECT_EQ(plat::GetOverlappedResult(port_, &ov_, &count, 0), 0);
  EXPECT_EQ(plat::GetLastError(), 22u);
  plat::Overlapped rd{};
  EXPECT_EQ(plat::ReadFile(port_, data, 5, &n, &rd), 0);
  EXPECT_EQ(plat::GetLastError(), 22u);
  EXPECT_EQ(plat::WriteFile(port_, data, 5, &n, &ov_), 0);
  // While the port is gone, opening it fails as if the device did not exist.
  EXPECT_EQ(Open(), plat::InvalidHandle());
  EXPECT_EQ(plat::GetLastError(), plat::ErrorFileNotFound);
  sim::RestorePort();
  // The old handle stays dead; a new open works.
  EXPECT_EQ(plat::ReadFile(port_, data, 5, &n, &rd), 0);
  const plat::Handle again = Open();
  ASSERT_NE(again, plat::InvalidHandle());
  // Closing the dead handle still succeeds.
  EXPECT_NE(plat::CloseHandle(port_), 0);
  EXPECT_NE(plat::ReadFile(again, data, 5, &n, &rd), 0);
  // No time passed before the vanish, so none of the pending write's 5 bytes had left.
  EXPECT_EQ(sim::line().bytesDropped, 5u);
}

TEST_F(LineModelTest, CallCountTellsWhichCallIsNext) {
  // SetUp's open was the first CreateFileA, so the count is 1.
  const int before = sim::CallCount(sim::Op::CreateFileA);
  EXPECT_EQ(before, 1);
  plat::CloseHandle(port_);
  // nth counts from the start of the run: before + 1 makes the very next open fail, and only that
  // one.
  sim::port().faults.push_back(
      {.op = sim::Op::CreateFileA, .nth = before + 1, .error = plat::ErrorAccessDenied});
  EXPECT_EQ(Open(), plat::InvalidHandle());
  EXPECT_EQ(plat::GetLastError(), plat::ErrorAccessDenied);
  EXPECT_NE(Open(), plat::InvalidHandle());
}

// A rule on any operation fails exactly the call it counts to, with its
// error, and no other: an operation whose calls the device did not count
// would never fail.
TEST_F(LineModelTest, ARuleFailsTheCallItNamesOnce) {
  struct Case {
    sim::Op op;
    // Case: an operation and a call of it whose return is nonzero on success.
    std::function<int(plat::Handle&)> call;  // nonzero when the call succeeds
  };
  std::uint8_t data[4] = {1, 2, 3, 4};
  std::uint32_t n = 0;
  plat::Dcb dcb;
  const Case cases[] = {
      {sim::Op::CreateFileA,
       [&](plat::Handle& port) {
         plat::CloseHandle(port);
         port = Open();
         // Reopens through the reference, so after a failed open the next call reopens port_.
         return port != plat::InvalidHandle() ? 1 : 0;
       }},
      {sim::Op::ReadFile,
       [&](plat::Handle& port) { return plat::ReadFile(port, data, 4, &n, &ov_); }},
      {sim::Op::WriteFile,
       [&](plat::Handle& port) { return plat::WriteFile(port, data, 4, &n, &ov_); }},
      {sim::Op::SetupComm, [](plat::Handle& port) { return plat::SetupComm(port, 64, 64); }},
      {sim::Op::GetCommState, [&](plat::Handle& port) { return plat::GetCommState(port, &dcb); }},
      {sim::Op::SetCommState, [&](plat::Handle& port) { return plat::SetCommState(port, &dcb); }},
      {sim::Op::BuildCommDCBA,
       [&](plat::Handle&) { return plat::BuildCommDCBA("COM1: 384,n,8,1", &dcb); }},
      {sim::Op::GetCommProperties,
       [](plat::Handle& port) {
         plat::CommProp prop{};
         return plat::GetCommProperties(port, &prop);
       }},
      {sim::Op::GetCommTimeouts,
       [](plat::Handle& port) {
         plat::CommTimeouts t{};
         return plat::GetCommTimeouts(port, &t);
       }},
      {sim::Op::SetCommTimeouts,
       [](plat::Handle& port) {
         const plat::CommTimeouts t{};
         return plat::SetCommTimeouts(port, &t);
       }},
      {sim::Op::ClearCommError,
       [](plat::Handle& port) {
         std::uint32_t errors = 0;
         plat::ComStat stat{};
         return plat::ClearCommError(port, &errors, &stat);
       }},
  };
  // One case per Op value up to ClearCommError: an Op added there without a case fails this
  // assertion.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(sim::Op::ClearCommError) + 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::OpName(c.op));
    sim::port().faults.clear();
    // Old rules are cleared, and the rule names the second call from now: the first and third
    // calls must succeed.
    sim::port().faults.push_back({.op = c.op, .nth = sim::CallCount(c.op) + 2, .error = 1234});
    EXPECT_NE(c.call(port_), 0);
    EXPECT_EQ(c.call(port_), 0);
    EXPECT_EQ(plat::GetLastError(), 1234u);
    EXPECT_NE(c.call(port_), 0);
    // Later cases need a live port; the CreateFileA case leaves port_ open only because its third
    // call succeeded.
    ASSERT_NE(port_, plat::InvalidHandle());
  }
}

}  // namespace
