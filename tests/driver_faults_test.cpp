// Misbehaving drivers and long uptimes: the module never hangs, never kills
// a thread, never leaks a handle and never goes silent for good.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <sstream>

#include "ground/config.h"
#include "ground/log.h"
#include "module/exports.h"
#include "serial/link.h"
#include "serial/port.h"
#include "serial/transmit.h"
#include "test_support.h"

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

constexpr std::uint32_t kAutoRestart = 3000;
const char* const kRestartLine = "Restarting serial operations due to lack of reception ...";

// Times (log stamps, ms since the load) of the lines that contain `text`.
std::vector<std::uint64_t> StampsOf(const std::string& log, const std::string& text) {
  std::vector<std::uint64_t> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.find(": ");
    if (line.find(text) == std::string::npos || colon == std::string::npos || colon < 9) continue;
    out.push_back(std::stoull(line.substr(0, colon)));
  }
  return out;
}

class DriverFaultTest : public ModuleTest {
 protected:
  // The panel sends a switch packet every 100 ms for `ms`.
  void Traffic(std::uint32_t ms) {
    for (std::uint32_t t = 0; t < ms; t += 100) {
      sim::port().PushAt(sim::Now64() + 5,
                         Packet(100, 10, static_cast<std::uint8_t>((t / 100) & 1), 0));
      RunFor(100);
    }
  }
  // The stop, timed in virtual time.
  std::uint64_t TimedStop() {
    const std::uint64_t t0 = sim::Now64();
    EXPECT_NE(Stop(), 0);
    return sim::Now64() - t0;
  }
  std::uint64_t SinceLoad() const { return sim::Now64() - startAt_; }
};

// One table of misbehaving drivers. Each row: a link that works, then at F
// the fault and a panel that falls silent; a minute of host ticks; the stop.
// Where the link is dead, a restart is asked within AutoRestartTime + 1 s;
// restarts that bring nothing back come at growing intervals; the host's
// thread never waits; the stop returns within its bound; no thread is
// terminated and no handle is left open; the log stays short.
TEST_F(DriverFaultTest, MisbehavingDriversNeverHangOrSilenceTheModule) {
  struct Row {
    const char* name;
    std::function<void()> arm;
    bool linkDies;      // a restart is due within AutoRestartTime + 1 s of the fault
    bool backoffGrows;  // the restarts bring nothing back: their intervals grow
    std::function<void()> expect;
  };
  auto callsFail = [](std::uint32_t error) { return [error] { sim::port().callError = error; }; };
  const Row rows[] = {
      {"reads that ignore the cancel",
       [] {
         sim::port().readMode = sim::ReadMode::PendWhenEmpty;
         sim::port().readsIgnoreCancel = true;
       },
       true, true,
       [this] {
         EXPECT_THAT(LogMessages(), Contains(HasSubstr("a cancelled read had not ended after")));
       }},
      {"a write that never ends",
       [] {
         sim::port().writeMode = sim::WriteMode::Pending;
         sim::port().writesNeverEnd = true;
       },
       true, true,
       [this] { EXPECT_THAT(LogMessages(), Contains(HasSubstr("had not ended after"))); }},
      {"an open that blocks 10 s", [] { sim::port().openDelayMs = 10000; }, true, false,
       [] { EXPECT_TRUE(sim::port().open); }},
      {"every call fails with 5", callsFail(5), true, true, nullptr},
      {"every call fails with 22", callsFail(22), true, true, nullptr},
      {"every call fails with 31", callsFail(31), true, true, nullptr},
      {"every call fails with 1167", callsFail(1167), true, true, nullptr},
      {"a close that takes 2 s", [] { sim::port().closeDelayMs = 2000; }, true, false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fresh(1000, 7);
    hostBlocked_ = false;
    WriteIni("[Connection]\r\nPort=COM1\r\nAutoRestartTime=3000\r\n");
    StartModule();
    Traffic(2000);
    const std::uint64_t fault = SinceLoad();
    row.arm();
    RunFor(60000);
    const std::vector<std::uint64_t> restarts = StampsOf(Log(), kRestartLine);
    if (row.linkDies) {
      ASSERT_FALSE(restarts.empty());
      EXPECT_LE(restarts[0], fault + kAutoRestart + 1000);
    }
    if (row.backoffGrows) {
      ASSERT_GE(restarts.size(), 4u);
      for (std::size_t i = 2; i + 1 < restarts.size(); ++i) {
        EXPECT_GT(restarts[i + 1] - restarts[i], restarts[i] - restarts[i - 1]) << "restart " << i;
      }
      EXPECT_LE(restarts.size(), 10u);  // not every few seconds
    }
    if (row.expect) row.expect();
    EXPECT_FALSE(hostBlocked_);
    EXPECT_LE(TimedStop(), kStopBound);
    EXPECT_EQ(sim::ThreadsTerminated(), 0);
    EXPECT_EQ(sim::ThreadsCreated(), sim::ThreadsFinished());
    EXPECT_THAT(sim::OpenHandles(), IsEmpty());
    EXPECT_LT(LogMessages().size(), 40u);
  }
}

// An open that blocks past the stop: the stop returns on time and says so;
// the link thread is not terminated: it finishes the open, closes the port
// and ends by itself, leaving nothing open.
TEST_F(DriverFaultTest, AnOpenThatBlocksPastTheStopIsLeftToEndByItself) {
  WriteIni("[Connection]\r\nPort=COM1\r\nAutoRestartTime=3000\r\n");
  StartModule();
  Traffic(1000);
  sim::port().openDelayMs = 20000;
  RunFor(kAutoRestart + 1000);  // the silence restarts the link; the reopen blocks
  ASSERT_EQ(CurrentLinkPhase(), LinkPhase::Busy);
  EXPECT_LE(TimedStop(), kStopBound);
  EXPECT_THAT(LogMessages(), Contains(HasSubstr("is left to end by itself")));
  EXPECT_EQ(LogMessages().back(), "HX52K64 panel driver: log closed");
  sim::Advance(20000);
  EXPECT_EQ(sim::ThreadsTerminated(), 0);
  EXPECT_EQ(sim::ThreadsCreated(), sim::ThreadsFinished());
  EXPECT_FALSE(sim::port().open);
  EXPECT_THAT(sim::OpenHandles(), IsEmpty());
}

// A stop that comes while a restart reopens the port: the open completes
// within the stop's share for it, and the panel is put at rest all the same.
TEST_F(DriverFaultTest, AStopDuringARestartPutsThePanelAtRest) {
  WriteIni("[Connection]\r\nPort=COM1\r\nAutoRestartTime=3000\r\n");
  StartModule();
  Traffic(1000);
  sim::port().openDelayMs = 500;
  // The silence restarts the link; the stop comes while the port reopens.
  for (int i = 0; i < 500 && sim::port().Count("CreateFileA") < 2; ++i) RunFor(10);
  ASSERT_EQ(CurrentLinkPhase(), LinkPhase::Busy);
  ASSERT_FALSE(sim::port().open);
  const std::size_t before = sim::port().wire.size();
  EXPECT_LE(TimedStop(), kStopBound);
  const std::vector<std::uint8_t> after(
      sim::port().wire.begin() + static_cast<std::ptrdiff_t>(before), sim::port().wire.end());
  // The start packet (the start-up of the new open did not run), then the
  // reset table, which ends with the two parked needles.
  const std::vector<std::uint8_t> start = Packet(0x6A, 0, 0, 0);
  const std::vector<std::uint8_t> parked = Packet(0x22, 0x01, 0xF4, 0x00);
  ASSERT_EQ(after.size(), 15u * 5u);
  EXPECT_TRUE(std::equal(start.begin(), start.end(), after.begin()));
  EXPECT_TRUE(std::equal(parked.begin(), parked.end(), after.end() - 5));
  EXPECT_EQ(sim::ThreadsTerminated(), 0);
  EXPECT_THAT(sim::OpenHandles(), IsEmpty());
}

// Any speed the port takes sends: the start packet is on the line within
// twice its line time of the panel's start-up.
TEST_F(DriverFaultTest, EverySpeedSendsTheStartPacketInTime) {
  class Recorder : public sim::LinePeer {
   public:
    void OnByte(std::uint64_t atNs, std::uint8_t byte) override { bytes.push_back({atNs, byte}); }
    void OnWake(std::uint64_t) override {}
    std::vector<std::pair<std::uint64_t, std::uint8_t>> bytes;
  };
  for (std::uint32_t speed : {300u, 1200u, 2400u, 38400u}) {
    SCOPED_TRACE(speed);
    Fresh(1000, 1);
    Recorder peer;
    sim::AttachLine(&peer);
    WriteIni("[Connection]\r\nPort=COM1\r\nSpeed=" + std::to_string(speed) + "\r\n");
    StartModule();
    const std::uint64_t started = sim::Now64();
    const std::uint64_t packetMs = 5u * 10u * 1000u / speed;
    RunFor(static_cast<std::uint32_t>(2 * packetMs + 20), 5);
    ASSERT_GE(peer.bytes.size(), 5u);
    const std::vector<std::uint8_t> start = Packet(0x6A, 0, 0, 0);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(peer.bytes[i].second, start[i]);
    EXPECT_LE(peer.bytes[4].first / 1000000u, started + 2 * packetMs);
    Stop();
    sim::AttachLine(nullptr);
  }
}

// ------------------------------------------------------------ long uptimes --

// The service pass and the writer without threads, at any tick origin and
// across idle gaps: the refresh group comes 10 s after the button and not
// before, the output pass and the writer go on after the gap, and the log's
// stamps count the time since the load.
class UptimeTest : public ModuleTest {
 protected:
  void SetUpRunning(std::uint64_t start) {
    Fresh(start, 1);
    WriteIni("[Connection]\r\nPort=COM1\r\n");
    LoadConfig();
    gState.logTimeBase = static_cast<std::uint32_t>(start);
    sim::host().Block();
    gState.stateViewA = sim::host().viewA.data();
    gState.stateViewB = sim::host().viewB.data();
    ASSERT_EQ(OpenComm(), 1);
    gState.commsHalted = 0;
    gState.serviceEnabled = 1;
  }
  // The panel's refresh button (switch group 9, bit 0x20), decoded at a pass.
  void PressRefresh() {
    const std::vector<std::uint8_t> p = Packet(100, 9, 0x20, 0);
    std::int32_t head = gState.nHead;
    for (std::uint8_t b : p) {
      gState.rxRing[head] = b;
      head = (head + 1) % kRxRingSize;
    }
    gState.nHead = head;
  }
  // A host tick and the writer's pass after it; true when the tick queued
  // packets and the writer put bytes on the wire. refreshes_ counts the
  // refresh groups queued (the dimmer packet comes only in it).
  bool Pass(std::uint64_t tick) {
    const std::uint32_t queued = gState.txQueued;
    const std::size_t wire = sim::port().wire.size();
    TickAt(tick);
    for (std::uint32_t p = queued; p != gState.txQueued; p += kPacketSize) {
      refreshes_ += gState.txBuffer[p % kTxBufferSize] == 0x67 ? 1 : 0;
    }
    WriteOver();
    return gState.txQueued != queued && sim::port().wire.size() != wire;
  }
  int refreshes_ = 0;
};

TEST_F(UptimeTest, RefreshOutputAndStampsAtAnyOriginAndAfterLongGaps) {
  struct Row {
    const char* name;
    std::uint64_t origin;
    std::uint64_t gap;
  };
  constexpr std::uint64_t kWrap = 0x100000000ull;
  const Row rows[] = {
      {"2^32 - 5 s, no gap", kWrap - 5000, 0},
      // Just over 2^32 microseconds: a span in us that wraps in 32 bits.
      {"a gap of 72 minutes", 5000, 4294968},
      {"a gap of 25 days", 5000, 25ull * 24 * 3600 * 1000},
      {"2^32 - 5 s and a gap of 25 days", kWrap - 5000, 25ull * 24 * 3600 * 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUpRunning(row.origin);
    refreshes_ = 0;
    PressRefresh();
    std::uint64_t t = row.origin + 25;
    EXPECT_TRUE(Pass(t));
    // Passes every 25 ms for 5 s, paced by the line: the refresh is not due.
    int sent = 0;
    for (int i = 0; i < 200; ++i) sent += Pass(t += 25) ? 1 : 0;
    EXPECT_GE(sent, 100);
    EXPECT_EQ(refreshes_, 0);
    t += row.gap == 0 ? 5100 : row.gap;
    // After the gap (or the rest of the 10 s): the refresh is due, the output
    // pass runs and the writer sends it, and again once the line is clear.
    EXPECT_TRUE(Pass(t));
    EXPECT_EQ(refreshes_, 1);
    EXPECT_TRUE(Pass(t += 100));
    EXPECT_EQ(refreshes_, 2);
    TraceLine("stamp", 1);
    const std::vector<std::uint64_t> stamps = StampsOf(Log(), "stamp");
    ASSERT_EQ(stamps.size(), 1u);
    EXPECT_EQ(stamps[0], t - row.origin);
  }
}

}  // namespace
