// The module's spine: deferred start, service-pass timing, restart, stop.
#include "module/lifecycle.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "ground/keep_alive.h"
#include "serial/link.h"
#include "serial/port.h"
#include "ground/log.h"
#include "test_support.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

namespace {

int CountOf(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), text));
}

// The reset table's first record (ADF digit layout), which nothing else
// sends: one per first-start panel sequence.
int ResetTables() {
  int n = 0;
  for (const auto& p : WirePackets()) n += p == Packet(0x69, 0x0A, 0x01, 0x01) ? 1 : 0;
  return n;
}

}  // namespace

TEST_F(ModuleTest, TickBeforeStartOrAfterStopTouchesNothing) {
  HX52KChainFF();
  EXPECT_TRUE(sim::port().calls.empty());
  EXPECT_TRUE(sim::Timers().empty());

  WriteIni("[Connection]\r\nPort=COM1\r\n");
  StartModule();
  ASSERT_EQ(gState.serviceEnabled, 1);
  Stop();
  const auto calls = sim::port().calls.size();
  const auto writes = sim::host().writes.size();
  TickAt(sim::Now64() + 100);
  EXPECT_EQ(sim::port().calls.size(), calls);
  EXPECT_EQ(sim::host().writes.size(), writes);
}

// The probe reads host byte 0x3364; only 0 means ready. Until then the start
// timer is re-armed every 2 s and nothing else happens.
TEST_F(ModuleTest, StartWaitsForTheHostReadyByte) {
  struct Case {
    const char* name;
    std::uint8_t probe;
    bool readFills;
    bool libraryLoaded;
    bool writePresent;
  };
  const Case cases[] = {
      {"byte 1", 1, true, true, true},
      {"read fills nothing", 0, false, true, true},
      {"no host library", 0, true, false, true},
      {"no write function", 0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(1000, 1);
    sim::host().Set(HX52K_READY_OFFSET, 1, c.probe);
    sim::host().readFills = c.readFills;
    sim::host().libraryLoaded = c.libraryLoaded;
    sim::host().writePresent = c.writePresent;
    const std::uintptr_t id = HX52KStart(static_cast<const HostBlock*>(sim::host().Block()));
    EXPECT_NE(id, 0u);
    for (int call = 0; call < 3; ++call) {
      sim::Advance(2000);
      EXPECT_EQ(sim::DispatchMessages(), 1);
      ASSERT_EQ(sim::Timers().size(), 1u);
      EXPECT_EQ(sim::Timers()[0].period, 2000u);
    }
    EXPECT_EQ(gState.serviceEnabled, 0);
    EXPECT_EQ(sim::ThreadsCreated(), 0);
    EXPECT_FALSE(sim::FileExists(LogPath()));

    // Once the host is ready (and its library loaded), the next call starts:
    // the link thread, which creates the reader and the writer.
    sim::host().Set(HX52K_READY_OFFSET, 1, 0);
    sim::host().readFills = true;
    sim::host().libraryLoaded = true;
    sim::host().writePresent = true;
    sim::Advance(2000);
    HostCall([] { sim::DispatchMessages(); });
    EXPECT_EQ(gState.serviceEnabled, 1);
    RunFor(300);
    EXPECT_EQ(sim::ThreadsCreated(), 3);
    Stop();
  }
}

// The first open runs on the link thread; the host's ticks and the start
// timer go on meanwhile without waiting, and the open report and the panel
// start-up run once, on the host thread, when the open is done. The start
// timer stays armed until then.
TEST_F(ModuleTest, TheFirstOpenDoesNotHoldTheHostThread) {
  WriteIni("[Connection]\r\nPort=COM1\r\n");
  sim::HoldNewThreads(true);  // the link thread is slow to start
  StartModule();
  RunFor(5000);
  EXPECT_EQ(sim::port().Count("CreateFileA"), 0);
  EXPECT_TRUE(sim::port().wire.empty());
  ASSERT_EQ(sim::Timers().size(), 1u);  // the start timer
  EXPECT_EQ(sim::Timers()[0].period, 2000u);

  sim::HoldNewThreads(false);
  sim::ReleaseThreads();
  RunFor(500);
  EXPECT_EQ(sim::ThreadsCreated(), 3);
  EXPECT_EQ(sim::port().Count("CreateFileA"), 1);
  EXPECT_EQ(CountOf(LogMessages(), "COM1 open okay"), 1);
  EXPECT_EQ(ResetTables(), 1);
  EXPECT_EQ(WirePackets().front(), Packet(0x6A, 0, 0, 0));
  // The start is complete: only the keep-alive timer is left.
  ASSERT_EQ(sim::Timers().size(), 1u);
  EXPECT_EQ(sim::Timers()[0].period, 4000u);
  RunFor(6000);
  EXPECT_EQ(CountOf(LogMessages(), "COM1 open okay"), 1);
  EXPECT_EQ(ResetTables(), 1);
  Stop();
}

// The service pass runs the input pass at most every 20 ms and the output
// pass at most every 25 ms; both measured from the last working pass.
class ServicePassTest : public ModuleTest {
 protected:
  // A module that runs without worker threads: port open, link running.
  void SetUpRunning(std::uint64_t startTick) {
    Fresh(startTick, 1);
    sim::host().Block();
    gState.stateViewA = sim::host().viewA.data();
    gState.stateViewB = sim::host().viewB.data();
    gState.comPort = 1;
    ASSERT_EQ(OpenComm(), 1);
    gState.commsHalted = 0;
    gState.serviceEnabled = 1;
  }
  // Puts 5 unread bytes into the ring.
  void QueueBytes() {
    const std::vector<std::uint8_t> packet = Packet(0x07, 1, 2, 3);  // not a lead code
    std::int32_t head = gState.nHead;
    for (std::uint8_t b : packet) {
      gState.rxRing[head] = b;
      head = (head + 1) % kRxRingSize;
    }
    gState.nHead = head;
  }
  struct Seen {
    bool input;
    bool output;
  };
  Seen TickAndSee(std::uint64_t tick) {
    QueueBytes();
    const std::int32_t tail = gState.nTail;
    const std::uint32_t queued = gState.txQueued;
    TickAt(tick);
    FlushTransmit();  // the writer thread's part
    return {gState.nTail != tail, gState.txQueued != queued};
  }
};

TEST_F(ServicePassTest, InputEvery20AndOutputEvery25Milliseconds) {
  for (std::uint64_t start : {std::uint64_t{5000}, std::uint64_t{0xFFFFFFFFu - 30}}) {
    SCOPED_TRACE(start);
    SetUpRunning(start);
    const std::uint64_t t0 = start + 20;
    Seen s = TickAndSee(t0);
    EXPECT_TRUE(s.input);
    EXPECT_TRUE(s.output);
    s = TickAndSee(t0 + 10);
    EXPECT_FALSE(s.input);
    EXPECT_FALSE(s.output);
    s = TickAndSee(t0 + 25);
    EXPECT_TRUE(s.input);
    EXPECT_TRUE(s.output);
    s = TickAndSee(t0 + 45);  // 20 ms after the last working pass
    EXPECT_TRUE(s.input);
    EXPECT_FALSE(s.output);
    s = TickAndSee(t0 + 70);
    EXPECT_TRUE(s.input);
    EXPECT_TRUE(s.output);
    EXPECT_EQ(gState.lastPassTick, static_cast<std::uint32_t>(t0 + 70));
  }
}

// Host ticks every 10 or 20 ms: every working pass comes 20 ms after the
// last one, yet the output pass still runs every 40 ms.
TEST_F(ServicePassTest, FastHostTicksStillRunTheOutputPass) {
  for (std::uint64_t period : {10u, 20u}) {
    SCOPED_TRACE(period);
    SetUpRunning(5000);
    std::vector<std::uint64_t> outputs;
    for (std::uint64_t t = 5020; t <= 5200; t += period) {
      if (TickAndSee(t).output) outputs.push_back(t - 5020);
    }
    EXPECT_THAT(outputs, ElementsAre(0, 40, 80, 120, 160));
  }
}

TEST_F(ServicePassTest, RefreshFlagRaisedOnEveryPassOnceTheDeadlineHasPassed) {
  SetUpRunning(5000);
  gState.refreshDeadline = 5100;
  TickAt(5100);
  EXPECT_EQ(gState.refreshPending, 0);
  TickAt(5101);
  EXPECT_EQ(gState.refreshPending, 1);
  gState.refreshPending = 0;
  TickAt(5105);  // cut short by the 20 ms limit, still raises the flag
  EXPECT_EQ(gState.refreshPending, 1);
}

TEST_F(ServicePassTest, ReentryGuardKeepsASecondPassOut) {
  SetUpRunning(5000);
  gState.inServicePass = 1;
  const Seen s = TickAndSee(5100);
  EXPECT_FALSE(s.input);
  EXPECT_FALSE(s.output);
}

// A restart request is served on the very next tick, whatever the time since
// the last pass, and that tick runs neither the input nor the output pass.
// The link thread then closes and reopens the port; until it is done the
// host's ticks send nothing; then the host thread sends the start packet
// (no reset table) and the output passes go on.
TEST_F(ModuleTest, RestartServedOnTheNextTick) {
  WriteIni("[Connection]\r\nPort=COM1\r\nDebug=2\r\n");
  StartModule();
  RunFor(200);
  const std::uint32_t lastPass = gState.lastPassTick;
  const std::size_t wireBefore = sim::port().wire.size();
  gState.restartRequested = 1;
  TickAt(sim::Now64() + 1);
  EXPECT_EQ(gState.restartRequested, 0);
  EXPECT_EQ(gState.lastPassTick, lastPass);
  const auto messages = LogMessages();
  EXPECT_THAT(messages, Contains("Performing Comms Restart ..."));
  EXPECT_THAT(messages, Contains("Restarting serial operations due to lack of reception ..."));
  // A second request while the restart runs is the same restart.
  gState.restartRequested = 1;
  RunFor(100);
  EXPECT_EQ(gState.restartRequested, 0);
  EXPECT_EQ(sim::port().wire.size(), wireBefore);
  RunFor(500);
  EXPECT_EQ(sim::port().Count("CreateFileA"), 2);
  EXPECT_EQ(sim::port().Count("CloseHandle(port)"), 1);
  const auto packets = WirePackets();
  ASSERT_GT(packets.size(), wireBefore / 5);
  EXPECT_EQ(packets[wireBefore / 5], Packet(0x6A, 0, 0, 0));
  EXPECT_EQ(ResetTables(), 1);  // the reset table went out at the first start only
  EXPECT_EQ(CountOf(LogMessages(), "Restarting serial operations due to lack of reception ..."), 1);
  EXPECT_EQ(gState.commsHalted, 0);
  EXPECT_EQ(sim::ThreadsCreated(), 5);     // link thread, then two pairs of workers
  EXPECT_EQ(sim::ThreadsTerminated(), 0);  // the old workers ended by themselves
  Stop();
}

// Silence from the panel after it has sent something: the watchdog asks for a
// restart after AutoRestartTime and the service pass restarts the link.
TEST_F(ModuleTest, SilenceLeadsToARestartOfTheLink) {
  WriteIni("[Connection]\r\nPort=COM1\r\nAutoRestartTime=3000\r\n");
  StartModule();
  RunFor(100);
  sim::port().Push(Packet(100, 10, 0, 0));
  RunFor(100);
  ASSERT_NE(gState.lastRxTick, 0u);
  RunFor(2800);
  EXPECT_EQ(sim::port().Count("CloseHandle(port)"), 0);
  RunFor(400);
  EXPECT_EQ(sim::port().Count("CloseHandle(port)"), 1);
  EXPECT_THAT(LogMessages(), Contains("Restarting serial operations due to lack of reception ..."));
  RunFor(400);
  EXPECT_EQ(sim::port().Count("CreateFileA"), 2);
  EXPECT_EQ(gState.commsHalted, 0);
  Stop();
}

TEST_F(ModuleTest, KeepAliveActsOnlyAfter3500Milliseconds) {
  gState.keepAliveLast = 10000;
  KeepAliveTimerProc(nullptr, 0, 0, 13499);
  EXPECT_TRUE(sim::Timers().empty());
  KeepAliveTimerProc(nullptr, 0, 0, 13500);
  EXPECT_EQ(gState.keepAliveLast, 13500u);
  ASSERT_EQ(sim::Timers().size(), 1u);
  const std::uintptr_t first = sim::Timers()[0].id;
  KeepAliveTimerProc(nullptr, 0, 0, 0);  // time 0: takes the tick count
  EXPECT_EQ(gState.keepAliveLast, sim::Now());
  ASSERT_EQ(sim::Timers().size(), 1u);  // the old timer was replaced
  EXPECT_NE(sim::Timers()[0].id, first);
}

TEST_F(ModuleTest, StopRunsItsStepsInOrder) {
  WriteIni("[Connection]\r\nPort=COM1\r\nSpeed=19200\r\n");
  StartModule();
  RunFor(100);
  const std::size_t wireBefore = sim::port().wire.size();
  const std::int32_t result = Stop();
  EXPECT_NE(result, 0);
  EXPECT_EQ(gState.serviceEnabled, 0);
  EXPECT_TRUE(sim::Timers().empty());
  EXPECT_EQ(gState.rxLockLive, 0);
  // The reset table went out before the port was closed.
  const std::vector<std::uint8_t> after(
      sim::port().wire.begin() + static_cast<std::ptrdiff_t>(wireBefore), sim::port().wire.end());
  EXPECT_EQ(after.size(), 14u * 5u);
  EXPECT_EQ(sim::port().calls.back(), "CloseHandle(port)");
  EXPECT_FALSE(sim::port().open);
  // The configuration was written back, and the log ends with its footer.
  EXPECT_NE(Ini().find("Speed=19200"), std::string::npos);
  EXPECT_EQ(LogMessages().back(), "HX52K64 panel driver: log closed");
  EXPECT_EQ(sim::ThreadsFinished(), 3);  // link thread, reader, writer
}

TEST_F(ModuleTest, StopWhileWaitingForTheHostLeavesNoTrace) {
  sim::host().Set(HX52K_READY_OFFSET, 1, 1);
  HX52KStart(static_cast<const HostBlock*>(sim::host().Block()));
  sim::Advance(2000);
  sim::DispatchMessages();
  EXPECT_EQ(Stop(), 0);
  EXPECT_TRUE(sim::Timers().empty());
  EXPECT_TRUE(sim::port().wire.empty());
  EXPECT_FALSE(sim::FileExists(IniPath()));
  EXPECT_FALSE(sim::FileExists(LogPath()));
}

TEST_F(ModuleTest, NoPortConfiguredStartsAllTheSame) {
  WriteIni("[Connection]\r\nPort=USB1\r\n");
  StartModule();
  EXPECT_EQ(gState.serviceEnabled, 1);
  EXPECT_EQ(gState.commsHalted, -1);
  EXPECT_EQ(sim::port().Count("CreateFileA"), 0);
  EXPECT_THAT(LogMessages(), Contains("Cannot open COM0: error 0"));
  RunFor(500);
  EXPECT_TRUE(sim::port().wire.empty());
  EXPECT_TRUE(sim::host().writes.empty());
  Stop();
  // A mistyped Port stays as written: the next start reports it again
  // instead of taking COM1.
  EXPECT_NE(Ini().find("Port=USB1\r\n"), std::string::npos);
}

// The whole module with its threads in virtual time: the same seed gives the
// same log and the same host writes, byte for byte.
TEST_F(ModuleTest, SameSeedSameRun) {
  auto run = [this](std::uint64_t seed) {
    Fresh(1000, seed);
    WriteIni("[Connection]\r\nPort=COM1\r\nDebug=77\r\nAutoRestartTime=2000\r\n");
    StartModule();
    for (int i = 0; i < 20; ++i) {
      sim::port().PushAt(sim::Now64() + 37u * static_cast<unsigned>(i),
                         Packet(100, 10, static_cast<std::uint8_t>(i & 1), 0));
    }
    RunFor(5000, 7);
    Stop();
    std::string writes;
    for (const auto& w : sim::host().writes) {
      writes += std::to_string(w.tick) + ":" + std::to_string(w.offset) + "=" + Hex(w.bytes) + ";";
    }
    return std::make_pair(Log(), writes);
  };
  const auto first = run(42);
  const auto second = run(42);
  EXPECT_EQ(first.first, second.first);
  EXPECT_EQ(first.second, second.second);
  EXPECT_THAT(first.first, ::testing::HasSubstr("Restarting serial operations"));
}

// A configured port that cannot be opened (a USB adapter pulled out, another
// program holding the port) is tried again while automatic restart is on:
// first AutoRestartTime after the failure, then at intervals that double up
// to 30 s. The attempts are quiet: the log says "Cannot open" once per error,
// and that the port is open when it comes back. The panel then gets the
// first start's sequence, which it never had.
TEST_F(ModuleTest, APortThatCouldNotBeOpenedIsTriedAgain) {
  WriteIni("[Connection]\r\nPort=COM1\r\nAutoRestartTime=3000\r\n");
  sim::port().exists = false;
  StartModule();
  ASSERT_EQ(gState.commsHalted, -1);
  const std::uint64_t t0 = sim::Now64();
  // Attempts after 3, 9, 21, 45, 75 and 105 s: intervals 3, 6, 12, 24, 30, 30.
  const std::uint64_t attempts[] = {3000, 9000, 21000, 45000, 75000, 105000};
  int expected = 1;
  for (std::uint64_t at : attempts) {
    RunFor(static_cast<std::uint32_t>(t0 + at - 300 - sim::Now64()));
    EXPECT_EQ(sim::port().Count("CreateFileA"), expected) << at;
    RunFor(600);
    EXPECT_EQ(sim::port().Count("CreateFileA"), ++expected) << at;
    if (at == 21000) sim::port().openError = plat::ErrorAccessDenied;  // held by another program
  }
  EXPECT_EQ(gState.commsHalted, -1);
  EXPECT_THAT(LogMessages(),
              ElementsAre(kLogBanner,
                          "Cannot open COM1: error 2 (The system cannot find the file specified.)",
                          "Cannot open COM1: error 5 (Access is denied.)"));
  EXPECT_TRUE(sim::port().wire.empty());

  sim::port().exists = true;
  RunFor(31000);  // the next attempt comes 30 s after the last
  EXPECT_EQ(sim::port().Count("CreateFileA"), expected + 1);
  EXPECT_EQ(gState.commsHalted, 0);
  EXPECT_EQ(LogMessages().back(), "COM1 open okay");
  const auto packets = WirePackets();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.front(), Packet(0x6A, 0, 0, 0));
  EXPECT_THAT(packets, Contains(Packet(0x69, 0x0A, 1, 1)));
  EXPECT_EQ(ResetTables(), 1);
  EXPECT_GT(packets.size(), 100u);  // the output passes reach the panel
  RunFor(60000);
  EXPECT_EQ(sim::port().Count("CreateFileA"), expected + 1);  // open: no more attempts
  Stop();
}

TEST_F(ModuleTest, ARestartWhoseOpenFailsIsTriedAgain) {
  WriteIni("[Connection]\r\nPort=COM1\r\nAutoRestartTime=3000\r\n");
  StartModule();
  sim::port().Push(Packet(100, 10, 0, 0));
  RunFor(200);
  ASSERT_NE(gState.lastRxTick, 0u);
  // The port is held by someone else when the silence restart opens it.
  sim::port().faults.push_back(
      {.op = sim::Op::CreateFileA, .nth = 2, .error = plat::ErrorAccessDenied});
  RunFor(3500);
  EXPECT_EQ(sim::port().Count("CreateFileA"), 2);
  EXPECT_EQ(gState.commsHalted, -1);
  EXPECT_EQ(LogMessages().back(), "Cannot open COM1: error 5 (Access is denied.)");
  RunFor(3200);
  EXPECT_EQ(sim::port().Count("CreateFileA"), 3);
  EXPECT_EQ(gState.commsHalted, 0);
  EXPECT_EQ(LogMessages().back(), "COM1 open okay");
  EXPECT_EQ(ResetTables(), 1);  // the panel had its first start: a restart's sequence
  Stop();
}

TEST_F(ModuleTest, WithoutAutomaticRestartAFailedOpenIsNotTriedAgain) {
  WriteIni("[Connection]\r\nPort=COM1\r\nAutoRestartTime=0\r\n");
  sim::port().exists = false;
  StartModule();
  sim::port().exists = true;
  RunFor(20000);
  EXPECT_EQ(sim::port().Count("CreateFileA"), 1);
  EXPECT_EQ(gState.commsHalted, -1);
  Stop();
}

// The reset table at stop leaves the panel at rest. With the line busier than
// it can carry (19200 baud, an output pass every 25 ms), the transmit buffer
// is full when the host stops the module: the table used to be dropped for
// want of room, or cut off when the port closed. The stop now lets what is
// queued drain first, and waits for the table to leave before it closes.
TEST_F(ModuleTest, StopLeavesThePanelAtRestOnABusyLine) {
  struct Peer : sim::LinePeer {
    std::vector<std::uint8_t> bytes;
    void OnByte(std::uint64_t, std::uint8_t b) override { bytes.push_back(b); }
    void OnWake(std::uint64_t) override {}
  };
  for (sim::WriteMode mode : {sim::WriteMode::Pending, sim::WriteMode::Immediate}) {
    SCOPED_TRACE(mode == sim::WriteMode::Pending ? "pending writes" : "immediate writes");
    Fresh(1000, 1);
    WriteIni("[Connection]\r\nPort=COM1\r\nSpeed=19200\r\n");
    Peer peer;
    sim::port().writeMode = mode;
    sim::line().peerBaud = 19200;
    sim::AttachLine(&peer);
    StartModule();
    RunFor(3000, 10);
    const std::uint64_t t0 = sim::Now64();
    Stop();
    EXPECT_LE(sim::Now64() - t0, 5000u);
    std::vector<std::uint8_t> table;
    for (const auto& record :
         {Packet(0x69, 0x0A, 1, 1), Packet(0x69, 0x0A, 2, 1), Packet(0x65, 1, 0, 0),
          Packet(0x65, 2, 0, 0), Packet(0x65, 3, 0, 0), Packet(0x65, 4, 0, 0),
          Packet(0x69, 9, 0x1F, 0), Packet(0x6A, 0, 0, 0), Packet(2, 0, 0, 0), Packet(3, 0, 0, 0),
          Packet(4, 4, 0x38, 0), Packet(7, 0, 0, 0), Packet(0x21, 0, 0xA0, 0),
          Packet(0x22, 1, 0xF4, 0)}) {
      table.insert(table.end(), record.begin(), record.end());
    }
    ASSERT_GE(peer.bytes.size(), table.size());
    EXPECT_EQ(Hex(std::vector<std::uint8_t>(
                  peer.bytes.end() - static_cast<std::ptrdiff_t>(table.size()), peer.bytes.end())),
              Hex(table));
    sim::AttachLine(nullptr);
  }
}

// A port whose device goes away right after an open, before the panel has
// sent anything, used to stay open and dead for good: with nothing received
// the silence watchdog is not armed, and reads that fail looked the same as
// reads that found nothing. Reads that keep failing for AutoRestartTime now
// ask for a restart, received or not.
TEST_F(ModuleTest, ReadsThatKeepFailingRestartTheLinkBeforeAnythingWasReceived) {
  WriteIni("[Connection]\r\nPort=COM1\r\nAutoRestartTime=3000\r\n");
  StartModule();
  RunFor(500);
  ASSERT_EQ(gState.lastRxTick, 0u);
  sim::port().faults.push_back({.op = sim::Op::ReadFile,
                                .nth = sim::CallCount(sim::Op::ReadFile) + 1,
                                .persistent = true,
                                .error = 22});
  RunFor(2800);
  EXPECT_EQ(sim::port().Count("CloseHandle(port)"), 0);
  RunFor(500);
  EXPECT_EQ(sim::port().Count("CloseHandle(port)"), 1);
  EXPECT_EQ(sim::port().Count("CreateFileA"), 2);
  EXPECT_THAT(LogMessages(), Contains("Restarting serial operations due to lack of reception ..."));
  Stop();
}

// Reads that find nothing are not failures: a silent panel does not restart
// the link before it has sent anything.
TEST_F(ModuleTest, ASilentPanelDoesNotRestartTheLinkBeforeItHasSentAnything) {
  WriteIni("[Connection]\r\nPort=COM1\r\nAutoRestartTime=3000\r\n");
  StartModule();
  RunFor(20000);
  EXPECT_EQ(sim::port().Count("CloseHandle(port)"), 0);
  EXPECT_EQ(sim::port().Count("CreateFileA"), 1);
  Stop();
}

// In every state of the link the host's calls into the module return at
// once: every tick of RunFor fails the test if virtual time moved during the
// call or the host thread made a blocking platform call (sleep, wait, open,
// close, purge, port configuration, thread termination). The table drives
// the link through its states; each case also checks that the state was
// reached.
TEST_F(ModuleTest, TheHostThreadNeverWaitsOnTheLink) {
  struct Case {
    const char* name;
    bool portAtStart;
    std::function<void()> play;
    std::function<void()> expect;
  };
  // The panel sends a packet every 20 ms, its gear bit going up and down.
  auto traffic = [this](std::uint32_t ms) {
    for (std::uint32_t t = 0; t < ms; t += 20) {
      const auto gear = static_cast<std::uint8_t>((t / 20) & 1);
      sim::port().PushAt(sim::Now64() + 5, Packet(100, 10, gear, 0));
      RunFor(20);
    }
  };
  const Case cases[] = {
      {"steady traffic", true, [&] { traffic(10000); },
       [] {
         EXPECT_GT(sim::host().writes.size(), 100u);
         EXPECT_EQ(sim::port().Count("CreateFileA"), 1);
       }},
      {"a panel that falls silent again and again", true,
       [&] {
         for (int i = 0; i < 4; ++i) {
           traffic(200);
           RunFor(7000);
         }
       },
       [this] {
         EXPECT_GE(
             CountOf(LogMessages(), "Restarting serial operations due to lack of reception ..."),
             4);
         EXPECT_GE(sim::port().Count("CloseHandle(port)"), 4);
       }},
      {"a missing port for a minute", false, [&] { RunFor(60000); },
       [] {
         EXPECT_EQ(sim::port().Count("CreateFileA"), 4);  // at 0, 6, 18 and 42 s
         EXPECT_EQ(gState.commsHalted, -1);
       }},
      {"a port that comes back", false,
       [&] {
         RunFor(10000);
         sim::port().exists = true;
         RunFor(15000);
         traffic(1000);
       },
       [this] {
         EXPECT_EQ(gState.commsHalted, 0);
         EXPECT_EQ(CountOf(LogMessages(), "COM1 open okay"), 1);
         EXPECT_FALSE(sim::host().writes.empty());
       }},
      {"a port that vanishes under traffic and comes back", true,
       [&] {
         traffic(2000);
         sim::VanishPort(plat::ErrorGenFailure);
         traffic(10000);
         sim::RestorePort();
         RunFor(30000);
         traffic(1000);
       },
       [this] {
         EXPECT_EQ(gState.commsHalted, 0);
         EXPECT_EQ(CountOf(LogMessages(), "COM1 open okay"), 2);
         EXPECT_GE(sim::port().Count("CreateFileA"), 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(1000, 3);
    hostBlocked_ = false;
    WriteIni("[Connection]\r\nPort=COM1\r\n");
    sim::port().exists = c.portAtStart;
    StartModule();
    c.play();
    c.expect();
    EXPECT_FALSE(hostBlocked_);
    Stop();
  }
}

// A stop in the middle of a restart waits for the link thread (at most
// 4.5 s), then stops as always: no thread left running, no handle open.
TEST_F(ModuleTest, AStopDuringARestartLeavesNothingBehind) {
  // The reader pauses 1 s between passes, so that the restart's close waits
  // that long for it.
  WriteIni("[Connection]\r\nPort=COM1\r\nAutoRestartTime=1000\r\nReadSleepTime=1000\r\n");
  StartModule();
  sim::port().Push(Packet(100, 10, 0, 0));
  RunFor(1500);
  const auto restarting = [this] {
    return CountOf(LogMessages(), "Restarting serial operations due to lack of reception ...");
  };
  for (int i = 0; i < 500 && restarting() == 0; ++i) RunFor(10);
  ASSERT_EQ(restarting(), 1);
  RunFor(50);
  ASSERT_EQ(CurrentLinkPhase(), LinkPhase::Busy);
  const std::uint64_t t0 = sim::Now64();
  EXPECT_NE(Stop(), 0);
  EXPECT_LE(sim::Now64() - t0, 4500u + 1500u);
  EXPECT_EQ(sim::ThreadsCreated(), sim::ThreadsFinished() + sim::ThreadsTerminated());
  EXPECT_THAT(sim::OpenHandles(), ::testing::IsEmpty());
  EXPECT_FALSE(sim::port().open);
  EXPECT_EQ(LogMessages().back(), "HX52K64 panel driver: log closed");
}
