// Opening, configuring, reporting and closing the port.
#include <gmock/gmock.h>

#include <algorithm>
#include <cstring>

#include "serial_support.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

namespace {

class PortTest : public SerialTest {
 protected:
  void Configure(const std::string& ini, int portNumber) {
    WriteIni(ini);
    LoadConfig();
    sim::port().number = portNumber;
  }
};

TEST_F(PortTest, OpenIsThisCallSequence) {
  Configure("[Connection]\r\nPort=COM3\r\n", 3);
  EXPECT_EQ(OpenComm(), 1);
  EXPECT_STREQ(gState.portPath, "\\\\.\\COM3");
  EXPECT_EQ(gState.openError, 0u);
  EXPECT_THAT(
      sim::port().calls,
      ElementsAre("CreateFileA(\"\\\\.\\COM3\", 0xC0000000, 0, 3, 0x40000000)",
                  "SetupComm(1024, 1024)", "GetCommState", "GetCommTimeouts",
                  "BuildCommDCBA(\"COM3: 384,n,8,1\")", "GetCommProperties(64)",
                  "SetCommState(baud=38400, flags=0x00001091, bits=8, parity=0, stop=0)",
                  "PurgeComm(0xA)", "EscapeCommFunction(SETDTR)", "EscapeCommFunction(SETRTS)",
                  "SetCommTimeouts(4294967295, 0, 0, 10, 1000)"));
  EXPECT_EQ(gState.txChunkSize, 512u);
  EXPECT_EQ(gState.rxLockLive, 1);
  // The link state is set by the lifecycle, not by the open.
  EXPECT_EQ(gState.commsHalted, -1);
}

// Only the flag bits of the mask survive; binary, DTR and RTS are enabled.
TEST_F(PortTest, DeviceFlagsKeepOnlyTheMaskedBits) {
  Configure("[Connection]\r\nPort=COM1\r\nSpeed=115200\r\n", 1);
  sim::port().buildDcbFlags = 0xFFFFFFFFu;
  OpenComm();
  EXPECT_EQ(sim::port().dcb.flags, 0xFFFF9091u);
  EXPECT_EQ(sim::port().dcb.baudRate, 115200u);
  EXPECT_EQ(sim::port().CallsStartingWith("BuildCommDCBA")[0],
            "BuildCommDCBA(\"COM1: 1152,n,8,1\")");
}

TEST_F(PortTest, ChunkSizeFollowsTheTransmitQueue) {
  struct Case {
    std::uint32_t queue;
    bool propertiesFail;
    std::uint32_t chunk;
  };
  const Case cases[] = {
      {0, false, 512},   {1024, false, 512}, {4096, false, 512},
      {600, false, 300}, {1, false, 1},      {1024, true, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queue);
    Fresh(1000, 1);
    Configure("[Connection]\r\nPort=COM1\r\n", 1);
    gState.txChunkSize = 77;
    sim::port().currentTxQueue = c.queue;
    if (c.propertiesFail) sim::port().faults.push_back({.op = sim::Op::GetCommProperties});
    OpenComm();
    EXPECT_EQ(gState.txChunkSize, c.chunk);
  }
}

// GetCommState failing skips the device settings, but the timeouts are set
// and the port counts as open; BuildCommDCBA failing stops SetCom at once.
// Either way the log says that the speed was not set.
TEST_F(PortTest, RefusedDeviceStateStillOpens) {
  struct Case {
    sim::Op failing;
    std::vector<std::string> absent;
    const char* line;
  };
  const Case cases[] = {
      {sim::Op::GetCommState,
       {"BuildCommDCBA", "SetCommState", "PurgeComm", "EscapeCommFunction"},
       "COM1: settings not readable, speed 38400 not set: GetCommState error 31 (A device "
       "attached to the system is not functioning.)"},
      {sim::Op::BuildCommDCBA,
       {"GetCommProperties", "SetCommState", "PurgeComm", "EscapeCommFunction"},
       "SetCom \"COM1: 384,n,8,1\" failed, speed 38400 not set: BuildCommDCB error 31 (A device "
       "attached to the system is not functioning.)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::OpName(c.failing));
    Fresh(1000, 1);
    Configure("[Connection]\r\nPort=COM1\r\nDebug=2\r\n", 1);
    gState.txChunkSize = 77;
    sim::port().faults.push_back({.op = c.failing});
    EXPECT_EQ(OpenComm(), 1);
    for (const std::string& call : c.absent) EXPECT_EQ(sim::port().Count(call), 0) << call;
    EXPECT_EQ(sim::port().Count("SetCommTimeouts"), 1);
    EXPECT_EQ(gState.txChunkSize, 77u);
    EXPECT_EQ(gState.rxLockLive, 1);
    EXPECT_THAT(LogMessages(), Contains(c.line));
    EXPECT_THAT(LogMessages(), Not(Contains(testing::EndsWith("\" ok"))));
  }
}

// A speed the port does not take is logged as a failure, never as "ok", and
// the port is set to 38400 instead, which is also what the stop writes back.
// When the port refuses 38400 as well, the speed was not at fault and the
// configured one stays.
TEST_F(PortTest, RefusedSpeedFallsBackTo38400) {
  const std::string refused12345 =
      "SetCom \"COM1: 123,n,8,1\" failed, speed 12345 not set: SetCommState error 87 (The "
      "parameter is incorrect.)";
  const std::string refused38400 =
      "SetCom \"COM1: 384,n,8,1\" failed, speed 38400 not set: SetCommState error 31 (A device "
      "attached to the system is not functioning.)";
  struct Case {
    const char* name;
    const char* speed;
    bool refuseAll;                     // SetCommState fails whatever the speed
    std::vector<std::string> setCalls;  // the bauds SetCommState was given
    std::vector<std::string> lines;     // the SetCom lines and the fallback, in order
    std::int32_t inUse;
  };
  const Case cases[] = {
      {"taken", "115200", false, {"115200"}, {"SetCom \"COM1: 1152,n,8,1\" ok"}, 115200},
      {"refused",
       "12345",
       false,
       {"12345", "38400"},
       {refused12345, "SetCom \"COM1: 384,n,8,1\" ok",
        "COM1 does not take Speed 12345: using 38400"},
       38400},
      {"refused, and 38400 too",
       "12345",
       true,
       {"12345", "38400"},
       {"SetCom \"COM1: 123,n,8,1\" failed, speed 12345 not set: SetCommState error 31 (A device "
        "attached to the system is not functioning.)",
        "SetCom \"COM1: 384,n,8,1\" failed, speed 38400 not set: SetCommState error 31 (A device "
        "attached to the system is not functioning.)"},
       12345},
      {"38400 refused", "38400", true, {"38400"}, {refused38400}, 38400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(1000, 1);
    sim::port().speeds = {38400, 115200};
    if (c.refuseAll)
      sim::port().faults.push_back({.op = sim::Op::SetCommState, .persistent = true});
    Configure(std::string("[Connection]\r\nPort=COM1\r\nDebug=2\r\nSpeed=") + c.speed + "\r\n", 1);
    EXPECT_EQ(OpenComm(), 1);
    std::vector<std::string> bauds;
    for (const std::string& call : sim::port().CallsStartingWith("SetCommState")) {
      bauds.push_back(call.substr(call.find('=') + 1, call.find(',') - call.find('=') - 1));
    }
    EXPECT_EQ(bauds, c.setCalls);
    std::vector<std::string> lines;
    for (const std::string& line : LogMessages()) {
      if (line.rfind("SetCom ", 0) == 0 || line.find("does not take") != std::string::npos) {
        lines.push_back(line);
      }
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(gState.baudRate, c.inUse);
    ReportOpen();
    EXPECT_THAT(LogMessages(), Contains("COM1 open okay"));
    SaveConfig();
    EXPECT_THAT(Ini(), testing::HasSubstr("Speed=" + std::to_string(c.inUse) + "\r\n"));
  }
}

TEST_F(PortTest, OpenReportForms) {
  struct Case {
    const char* ini;
    bool exists;
    std::string line;  // as it stands in the log, timestamp cut
  };
  const Case cases[] = {
      {"[Connection]\r\nPort=COM1\r\n", true, "  COM1 open okay\r\n"},
      {"[Connection]\r\nPort=COM1\r\nDebug=16\r\n", true, "        0: COM1 open okay\r\n"},
      {"[Connection]\r\nPort=COM1\r\n", false, "  Cannot open COM1: error 1234\r\n"},
      {"[Connection]\r\nPort=COM1\r\nDebug=8\r\n", false,
       "        0: Cannot open COM1: error 1234\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ini);
    Fresh(1000, 1);
    Configure(c.ini, 1);
    // Codes without a system text, so that the line is the bare form.
    sim::port().openError = 1234;
    sim::port().exists = c.exists;
    gState.logTimeBase = sim::Now();
    EXPECT_EQ(OpenComm(), c.exists ? 1 : 0);
    const std::string before = Log();
    ReportOpen();
    EXPECT_EQ(Log().substr(before.size()), c.line);
    EXPECT_EQ(gState.commsHalted, c.exists ? 0 : -1);
  }
}

// A failed open names the device the port stands for, where the system
// names one, and the system's message for the error.
TEST_F(PortTest, FailedOpenSaysWhatTheSystemSays) {
  struct Case {
    std::uint32_t error;
    const char* device;
    const char* line;
  };
  const Case cases[] = {
      {2, "/dev/ttyUSB0",
       "Cannot open COM1: error 2 (/dev/ttyUSB0: The system cannot find the file specified.)"},
      {5, "", "Cannot open COM1: error 5 (Access is denied.)"},
      {1234, "/dev/ttyS0", "Cannot open COM1: error 1234 (/dev/ttyS0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Fresh(1000, 1);
    Configure("[Connection]\r\nPort=COM1\r\n", 1);
    sim::port().exists = false;
    sim::port().openError = c.error;
    sim::port().device = c.device;
    EXPECT_EQ(OpenComm(), 0);
    ReportOpen();
    EXPECT_THAT(LogMessages(), Contains(c.line));
  }
}

// The replay text is read up to its buffer; a longer file says how much of
// it is used.
TEST_F(PortTest, ReplayFileOverTheBufferIsReported) {
  for (const std::uint32_t size : {kReplayBlockSize - 1, kReplayBlockSize + 10}) {
    SCOPED_TRACE(size);
    Fresh(1000, 1);
    sim::WriteFileText(sim::ModuleDir() + "/HX52K64.xxx", std::string(size, 'x'));
    Configure("[Connection]\r\nPort=COM1\r\nDebug=16\r\n", 1);
    OpenComm();
    ASSERT_NE(gState.replayText, nullptr);
    EXPECT_EQ(std::strlen(gState.replayText), kReplayBlockSize - 1);
    const std::string cut =
        "Replay file is " + std::to_string(size) + " bytes: only its first 15999999 are used";
    const std::vector<std::string> log = LogMessages();
    EXPECT_EQ(std::count(log.begin(), log.end(), cut), size >= kReplayBlockSize ? 1 : 0);
    CloseComm();
  }
}

TEST_F(PortTest, DebugOnTracesTheOpenAndLoadsTheReplayFile) {
  sim::WriteFileText(sim::ModuleDir() + "/HX52K64.xxx", "    10: RX[1] = 19\r\n");
  Configure("[Connection]\r\nPort=COM1\r\nDebug=16\r\n", 1);
  sim::port().exists = false;
  EXPECT_EQ(OpenComm(), 0);
  EXPECT_THAT(LogMessages(), Contains("CreateFile \"\\\\.\\COM1\": error=2"));
  EXPECT_THAT(LogMessages(), Contains("Reading Debug Comms (size of .XXX file = 20)"));
  ASSERT_NE(gState.replayText, nullptr);
  EXPECT_STREQ(gState.replayText, "    10: RX[1] = 19\r\n");
  EXPECT_STREQ(gState.modulePath, (sim::ModuleDir() + "/HX52K64.ini").c_str());
  EXPECT_EQ(gState.rxLockLive, 0);  // no lock on the failed path
  CloseComm();
  EXPECT_EQ(gState.replayText, nullptr);
}

TEST_F(PortTest, ReplayFileIgnoredWithDebugZeroOrWhenEmpty) {
  sim::WriteFileText(sim::ModuleDir() + "/HX52K64.xxx", "    10: RX[1] = 19\r\n");
  Configure("[Connection]\r\nPort=COM1\r\n", 1);
  OpenComm();
  EXPECT_EQ(gState.replayText, nullptr);
  EXPECT_THAT(LogMessages(), Not(Contains(testing::StartsWith("CreateFile"))));

  Fresh(1000, 1);
  sim::WriteFileText(sim::ModuleDir() + "/HX52K64.xxx", "");
  Configure("[Connection]\r\nPort=COM1\r\nDebug=4\r\n", 1);
  OpenComm();
  EXPECT_EQ(gState.replayText, nullptr);
}

// With both threads already gone, the close waits for nothing and restores
// the port before closing it.
TEST_F(PortTest, CloseRestoresThePortAndEndsWithTheHandle) {
  Configure("[Connection]\r\nPort=COM1\r\n", 1);
  sim::port().timeouts.readIntervalTimeout = 77;
  sim::port().dcb.baudRate = 1200;
  OpenComm();
  gState.commsHalted = 0;
  sim::port().calls.clear();
  const std::uint64_t t0 = sim::Now64();
  CloseComm();
  EXPECT_EQ(sim::Now64() - t0, 0u);
  EXPECT_THAT(sim::port().calls,
              ElementsAre("PurgeComm(0xA)", "SetCommTimeouts(77, 0, 0, 0, 0)",
                          "SetCommState(baud=1200, flags=0x00000000, bits=0, parity=0, stop=0)",
                          "CloseHandle(port)"));
  EXPECT_EQ(gState.commsHalted, 1);
  EXPECT_EQ(gState.portHandle, plat::InvalidHandle());
}

// The close waits for the threads on their handles; at a stop, one still
// running at the stop's deadline is terminated, and the log says so.
TEST_F(PortTest, CloseTerminatesAThreadStillRunningAtTheStopsDeadline) {
  Configure("[Connection]\r\nPort=COM1\r\n", 1);
  OpenComm();
  sim::HoldNewThreads(true);  // the threads never get to run, so never leave
  gState.readerThread = plat::CreateThread(ReaderMain, nullptr);
  gState.writerThread = plat::CreateThread(WriterMain, nullptr);
  const std::uint64_t t0 = sim::Now64();
  gState.stopping = true;
  gState.stopDeadline = sim::Now() + 1500;
  CloseComm();
  EXPECT_EQ(sim::ThreadsTerminated(), 2);
  EXPECT_EQ(sim::Now64() - t0, 1500u);
  EXPECT_EQ(gState.readerThread, nullptr);
  EXPECT_EQ(gState.writerThread, nullptr);
  EXPECT_THAT(LogMessages(),
              Contains("The writer thread had not ended at the stop's deadline: terminated"));
  EXPECT_THAT(LogMessages(),
              Contains("The reader thread had not ended at the stop's deadline: terminated"));
  EXPECT_FALSE(sim::port().open);
}

TEST_F(PortTest, CloseWithoutAnOpenPort) {
  Configure("[Connection]\r\nPort=COM1\r\n", 1);
  CloseComm();
  EXPECT_EQ(sim::port().Count("SetCommState"), 0);
  EXPECT_EQ(gState.commsHalted, 1);
}

}  // namespace
