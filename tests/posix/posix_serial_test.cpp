// The POSIX backend's serial port, on a pseudo-terminal pair made here: the
// test holds the far end (the master), the backend opens the terminal.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

// Generous bound for anything that must happen "soon": catches a hang only.
constexpr auto kBound = std::chrono::seconds(20);

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

class PtyPort : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = ptsname(master_);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    port_ = Open();
    ASSERT_NE(port_, plat::InvalidHandle()) << "error " << plat::GetLastError();
    // The line as the module sets it: raw 8N1.
    plat::Dcb dcb;
    ASSERT_NE(plat::BuildCommDCBA("COM1: 384,n,8,1", &dcb), 0);
    ASSERT_NE(plat::SetCommState(port_, &dcb), 0) << "error " << plat::GetLastError();
  }

  void TearDown() override {
    if (port_ != plat::InvalidHandle()) plat::CloseHandle(port_);
    if (master_ >= 0) close(master_);
  }

  plat::Handle Open() {
    return plat::CreateFileA(slave_.c_str(), plat::GenericRead | plat::GenericWrite, 0,
                             plat::OpenExisting, plat::FileFlagOverlapped);
  }

  // Reads from the far end until n bytes came or the bound passed.
  std::vector<std::uint8_t> ReadFarEnd(std::size_t n) {
    std::vector<std::uint8_t> got;
    const auto until = Clock::now() + kBound;
    while (got.size() < n && Clock::now() < until) {
      pollfd pfd{master_, POLLIN, 0};
      poll(&pfd, 1, 20);
      std::uint8_t chunk[4096];
      const ssize_t r = read(master_, chunk, sizeof chunk);
      if (r > 0) got.insert(got.end(), chunk, chunk + r);
    }
    return got;
  }

  // Reads from the far end until nothing more arrives for 200 ms.
  void DrainFarEnd() {
    auto quietSince = Clock::now();
    const auto until = Clock::now() + kBound;
    while (Clock::now() - quietSince < std::chrono::milliseconds(200) && Clock::now() < until) {
      pollfd pfd{master_, POLLIN, 0};
      poll(&pfd, 1, 20);
      std::uint8_t chunk[8192];
      if (read(master_, chunk, sizeof chunk) > 0) quietSince = Clock::now();
    }
  }

  void WriteFarEnd(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Starts a write too large for the terminal's buffers, so that it pends.
  void StartPendingWrite(const std::vector<std::uint8_t>& block, plat::Overlapped* ov) {
    std::uint32_t written = 99;
    ASSERT_EQ(plat::WriteFile(port_, block.data(), static_cast<std::uint32_t>(block.size()),
                              &written, ov),
              0);
    ASSERT_EQ(plat::GetLastError(), plat::ErrorIoPending);
    EXPECT_EQ(written, 0u);
  }

  int master_ = -1;
  std::string slave_;
  plat::Handle port_ = plat::InvalidHandle();
};

TEST_F(PtyPort, BytesTravelBothWaysAndReadsReturnAtOnce) {
  plat::Handle event = plat::CreateEventA();
  plat::Overlapped ov;
  ov.event = event;
  std::uint8_t buffer[64];
  std::uint32_t n = 99;
  // Nothing has arrived: the read succeeds at once with no bytes.
  ASSERT_NE(plat::ReadFile(port_, buffer, sizeof buffer, &n, &ov), 0);
  EXPECT_EQ(n, 0u);

  const std::vector<std::uint8_t> out = {0x6A, 0x00, 0x00, 0x00, 0x6A};
  std::uint32_t written = 0;
  ASSERT_NE(plat::WriteFile(port_, out.data(), 5, &written, &ov), 0);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(ReadFarEnd(5), out);

  const std::vector<std::uint8_t> in = {0x64, 0x0A, 0x01, 0x02, 0x6D, 0xFF, 0x00};
  WriteFarEnd(in);
  std::vector<std::uint8_t> got;
  const auto until = Clock::now() + kBound;
  while (got.size() < in.size() && Clock::now() < until) {
    ASSERT_NE(plat::ReadFile(port_, buffer, sizeof buffer, &n, &ov), 0);
    got.insert(got.end(), buffer, buffer + n);
    if (n != 0) {
      // The record and the event tell the same as the call.
      std::uint32_t transferred = 0;
      EXPECT_NE(plat::GetOverlappedResult(port_, &ov, &transferred, 0), 0);
      EXPECT_EQ(transferred, n);
      EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WaitObject0);
    }
    plat::Sleep(5);
  }
  EXPECT_EQ(got, in);
  plat::CloseHandle(event);
}

TEST_F(PtyPort, PortIsExclusiveUntilClosed) {
  EXPECT_EQ(Open(), plat::InvalidHandle());
  EXPECT_EQ(plat::GetLastError(), plat::ErrorAccessDenied);
  ASSERT_NE(plat::CloseHandle(port_), 0);
  port_ = Open();
  EXPECT_NE(port_, plat::InvalidHandle());
}

TEST_F(PtyPort, PendingWritesCompleteInOrderFromTheCallersBuffers) {
  const std::vector<std::uint8_t> big = Pattern(256 * 1024, 3);
  const std::vector<std::uint8_t> small = {0xA1, 0xA2, 0xA3};
  plat::Overlapped ovBig;
  plat::Overlapped ovSmall;
  StartPendingWrite(big, &ovBig);
  // Queued behind the first write, although the terminal may have room.
  StartPendingWrite(small, &ovSmall);
  std::uint32_t transferred = 0;
  EXPECT_EQ(plat::GetOverlappedResult(port_, &ovBig, &transferred, 0), 0);
  EXPECT_EQ(plat::GetLastError(), plat::ErrorIoIncomplete);
  std::uint32_t errors = 0;
  plat::ComStat stat;
  ASSERT_NE(plat::ClearCommError(port_, &errors, &stat), 0);
  EXPECT_GE(stat.outQueue, 3u);

  // The far end drains the line while the writes are collected.
  std::vector<std::uint8_t> got;
  bool smallDone = false;
  const auto until = Clock::now() + kBound;
  while ((!smallDone || got.size() < big.size() + small.size()) && Clock::now() < until) {
    std::uint8_t chunk[8192];
    const ssize_t r = read(master_, chunk, sizeof chunk);
    if (r > 0) got.insert(got.end(), chunk, chunk + r);
    if (!smallDone) smallDone = plat::GetOverlappedResult(port_, &ovSmall, &transferred, 0) != 0;
    if (r <= 0) plat::Sleep(1);
  }
  ASSERT_TRUE(smallDone);
  EXPECT_EQ(transferred, small.size());
  ASSERT_NE(plat::GetOverlappedResult(port_, &ovBig, &transferred, 0), 0);
  EXPECT_EQ(transferred, big.size());
  std::vector<std::uint8_t> expected = big;
  expected.insert(expected.end(), small.begin(), small.end());
  EXPECT_EQ(got, expected);
}

TEST_F(PtyPort, WaitingForAPendingWriteEndsWhenTheFarEndReads) {
  const std::vector<std::uint8_t> big = Pattern(200 * 1024, 11);
  plat::Overlapped ov;
  StartPendingWrite(big, &ov);
  std::vector<std::uint8_t> got;
  std::thread farEnd([&] {
    const auto until = Clock::now() + kBound;
    while (got.size() < big.size() && Clock::now() < until) {
      pollfd pfd{master_, POLLIN, 0};
      poll(&pfd, 1, 20);
      std::uint8_t chunk[8192];
      const ssize_t r = read(master_, chunk, sizeof chunk);
      if (r > 0) got.insert(got.end(), chunk, chunk + r);
    }
  });
  std::uint32_t transferred = 0;
  EXPECT_NE(plat::GetOverlappedResult(port_, &ov, &transferred, 1), 0);
  EXPECT_EQ(transferred, big.size());
  farEnd.join();
  EXPECT_EQ(got, big);
}

// A pending write ended early: by a transmit purge, a cancel, or a write
// timeout (which completes it successfully with the bytes sent so far).
struct EndCase {
  const char* name;
  int how;  // 0 purge, 1 cancel, 2 timeout
};

class PendingWriteEnd : public PtyPort, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PendingWriteEnd, EndsWithTheBytesSentSoFar) {
  const int how = GetParam().how;
  if (how == 2) {
    plat::CommTimeouts t;
    t.writeTotalTimeoutConstant = 150;
    ASSERT_NE(plat::SetCommTimeouts(port_, &t), 0);
  }
  const std::vector<std::uint8_t> big = Pattern(256 * 1024, 5);
  plat::Overlapped ov;
  StartPendingWrite(big, &ov);
  std::uint32_t transferred = 0;
  if (how == 0) {
    ASSERT_NE(plat::PurgeComm(port_, plat::PurgeTxAbort | plat::PurgeTxClear), 0);
  } else if (how == 1) {
    ASSERT_NE(plat::CancelIoEx(port_, &ov), 0);
    // Nothing left to cancel.
    EXPECT_EQ(plat::CancelIoEx(port_, &ov), 0);
  }
  const int ok = plat::GetOverlappedResult(port_, &ov, &transferred, 1);
  if (how == 2) {
    EXPECT_NE(ok, 0);
  } else {
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(plat::GetLastError(), plat::ErrorOperationAborted);
  }
  EXPECT_GT(transferred, 0u);
  EXPECT_LT(transferred, big.size());

  // The queue is free again: a new write goes out behind what was sent.
  DrainFarEnd();
  const std::vector<std::uint8_t> next = {1, 2, 3, 4, 5};
  std::uint32_t written = 0;
  ASSERT_NE(plat::WriteFile(port_, next.data(), 5, &written, &ov), 0);
  EXPECT_EQ(written, 5u);
  const std::vector<std::uint8_t> tail = ReadFarEnd(5);
  ASSERT_GE(tail.size(), 5u);
  EXPECT_EQ(std::vector<std::uint8_t>(tail.end() - 5, tail.end()), next);
}

INSTANTIATE_TEST_SUITE_P(Ways, PendingWriteEnd,
                         ::testing::Values(EndCase{"Purge", 0}, EndCase{"Cancel", 1},
                                           EndCase{"Timeout", 2}),
                         [](const ::testing::TestParamInfo<EndCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(PtyPort, ReceiveQueueCountAndPurge) {
  WriteFarEnd({1, 2, 3, 4, 5, 6, 7});
  plat::ComStat stat;
  std::uint32_t errors = 0;
  const auto until = Clock::now() + kBound;
  do {
    ASSERT_NE(plat::ClearCommError(port_, &errors, &stat), 0);
  } while (stat.inQueue < 7 && Clock::now() < until);
  EXPECT_EQ(stat.inQueue, 7u);
  EXPECT_EQ(errors, 0u);
  ASSERT_NE(plat::PurgeComm(port_, plat::PurgeRxAbort | plat::PurgeRxClear), 0);
  ASSERT_NE(plat::ClearCommError(port_, &errors, &stat), 0);
  EXPECT_EQ(stat.inQueue, 0u);
  std::uint8_t buffer[16];
  std::uint32_t n = 99;
  plat::Overlapped ov;
  ASSERT_NE(plat::ReadFile(port_, buffer, sizeof buffer, &n, &ov), 0);
  EXPECT_EQ(n, 0u);
}

TEST_F(PtyPort, ModemLinesAreAcceptedAndReported) {
  // A pseudo-terminal has no modem lines: the calls succeed and the state
  // is what GetCommState reports.
  struct Step {
    std::uint32_t function;
    std::uint32_t dtrControl;  // expected afterwards
    std::uint32_t rtsControl;
  };
  const Step steps[] = {
      {plat::ClrDtr, 0, 1}, {plat::ClrRts, 0, 0}, {plat::SetDtr, 1, 0}, {plat::SetRts, 1, 1}};
  for (const Step& s : steps) {
    ASSERT_NE(plat::EscapeCommFunction(port_, s.function), 0) << s.function;
    plat::Dcb dcb;
    ASSERT_NE(plat::GetCommState(port_, &dcb), 0);
    EXPECT_EQ((dcb.flags & plat::DcbDtrControlMask) >> 4, s.dtrControl) << s.function;
    EXPECT_EQ((dcb.flags & plat::DcbRtsControlMask) >> 12, s.rtsControl) << s.function;
  }
  EXPECT_EQ(plat::EscapeCommFunction(port_, 99), 0);
}

TEST_F(PtyPort, LineSettingsRoundTripThroughTheTerminal) {
  struct Case {
    std::uint32_t baud;
    std::uint8_t byteSize, parity, stopBits;
    bool accepted;
    std::uint32_t reportedBaud;
  };
  // A pseudo-terminal keeps 8 data bits without parity whatever it is asked
  // (the kernel's pty driver forces them), so there 7 bits or parity are
  // refused rather than reported as set.
  const Case cases[] = {
      {38400, 8, 0, 0, true, 38400}, {115200, 8, 0, 0, true, 115200},
      {38000, 8, 0, 0, true, 38400},  // within 3 %: the nearest standard speed
      {9600, 8, 0, 2, true, 9600},    // 2 stop bits
      {9600, 7, 0, 0, false, 0},      // the terminal keeps 8 bits
      {1200, 8, 2, 0, false, 0},      // the terminal keeps no parity
      {14400, 8, 0, 0, false, 0},     // no standard speed near
      {256000, 8, 0, 0, false, 0},    // 230400 is 10 % away
      {0, 8, 0, 0, false, 0},        {38400, 9, 0, 0, false, 0},  // no 9-bit characters
      {38400, 8, 0, 1, false, 0},                                 // 1.5 stop bits
  };
  for (const Case& c : cases) {
    plat::Dcb before;
    ASSERT_NE(plat::GetCommState(port_, &before), 0);
    plat::Dcb dcb;
    dcb.baudRate = c.baud;
    dcb.flags = plat::DcbBinary | 0x0010 | 0x1000;
    dcb.byteSize = c.byteSize;
    dcb.parity = c.parity;
    dcb.stopBits = c.stopBits;
    const int ok = plat::SetCommState(port_, &dcb);
    EXPECT_EQ(ok != 0, c.accepted) << c.baud << " " << int{c.byteSize};
    plat::Dcb after;
    ASSERT_NE(plat::GetCommState(port_, &after), 0);
    if (c.accepted) {
      EXPECT_EQ(after.baudRate, c.reportedBaud);
      EXPECT_EQ(after.byteSize, c.byteSize);
      EXPECT_EQ(after.parity, c.parity);
      EXPECT_EQ(after.stopBits, c.stopBits);
    } else {
      // A refused state leaves the line as it was.
      EXPECT_EQ(after.baudRate, before.baudRate);
      EXPECT_EQ(after.byteSize, before.byteSize);
      EXPECT_EQ(after.parity, before.parity);
      EXPECT_EQ(after.stopBits, before.stopBits);
    }
  }
}

// A speed no standard one is close to is refused, and the reason says so.
TEST_F(PtyPort, RefusedSpeedSaysWhy) {
  plat::Dcb dcb;
  ASSERT_NE(plat::GetCommState(port_, &dcb), 0);
  dcb.baudRate = 12345;
  EXPECT_EQ(plat::SetCommState(port_, &dcb), 0);
  const std::uint32_t error = plat::GetLastError();
  EXPECT_EQ(error, 87u);
  char text[128];
  plat::FormatMessageA(error, text, sizeof text);
  EXPECT_STREQ(text, "no standard line speed within 3 % of 12345");
  // A later error of another code does not take the reason with it.
  plat::FormatMessageA(plat::ErrorAccessDenied, text, sizeof text);
  EXPECT_STREQ(text, "Permission denied");
}

TEST_F(PtyPort, TimeoutsAndQueueSizesAreKept) {
  plat::CommTimeouts set;
  set.readIntervalTimeout = 0xFFFFFFFFu;
  set.writeTotalTimeoutMultiplier = 10;
  set.writeTotalTimeoutConstant = 1000;
  ASSERT_NE(plat::SetCommTimeouts(port_, &set), 0);
  plat::CommTimeouts got;
  ASSERT_NE(plat::GetCommTimeouts(port_, &got), 0);
  EXPECT_EQ(got.readIntervalTimeout, set.readIntervalTimeout);
  EXPECT_EQ(got.readTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(got.writeTotalTimeoutMultiplier, 10u);
  EXPECT_EQ(got.writeTotalTimeoutConstant, 1000u);

  plat::CommProp prop;
  ASSERT_NE(plat::GetCommProperties(port_, &prop), 0);
  EXPECT_EQ(prop.currentTxQueue, 0u);  // not known before SetupComm
  ASSERT_NE(plat::SetupComm(port_, 1024, 2048), 0);
  ASSERT_NE(plat::GetCommProperties(port_, &prop), 0);
  EXPECT_EQ(prop.currentTxQueue, 2048u);
  EXPECT_EQ(prop.currentRxQueue, 1024u);
}

// Every comm call refuses a handle that is not a port with ErrorInvalidHandle,
// before it looks at its record, and a call that needs a record refuses a
// port without one with ErrorInvalidParameter.
TEST_F(PtyPort, CommCallsRefuseOtherHandlesAndMissingRecords) {
  constexpr std::uint32_t kErrorInvalidParameter = 87;
  struct Case {
    const char* name;
    bool needsRecord;
    int (*call)(plat::Handle h, bool withRecord);
  };
  const Case cases[] = {
      {"SetupComm", false, [](plat::Handle h, bool) { return plat::SetupComm(h, 64, 64); }},
      {"GetCommState", true,
       [](plat::Handle h, bool r) {
         plat::Dcb d;
         return plat::GetCommState(h, r ? &d : nullptr);
       }},
      {"SetCommState", true,
       [](plat::Handle h, bool r) {
         plat::Dcb d;
         if (plat::BuildCommDCBA("COM1: 384,n,8,1", &d) == 0) return -1;
         return plat::SetCommState(h, r ? &d : nullptr);
       }},
      {"GetCommProperties", true,
       [](plat::Handle h, bool r) {
         plat::CommProp prop;
         return plat::GetCommProperties(h, r ? &prop : nullptr);
       }},
      {"GetCommTimeouts", true,
       [](plat::Handle h, bool r) {
         plat::CommTimeouts t;
         return plat::GetCommTimeouts(h, r ? &t : nullptr);
       }},
      {"SetCommTimeouts", true,
       [](plat::Handle h, bool r) {
         const plat::CommTimeouts t;
         return plat::SetCommTimeouts(h, r ? &t : nullptr);
       }},
      {"PurgeComm", false,
       [](plat::Handle h, bool) { return plat::PurgeComm(h, plat::PurgeRxClear); }},
      {"EscapeCommFunction", false,
       [](plat::Handle h, bool) { return plat::EscapeCommFunction(h, plat::SetDtr); }},
      {"ClearCommError", false,
       [](plat::Handle h, bool) { return plat::ClearCommError(h, nullptr, nullptr); }},
  };
  // Leaves another error behind, so that a check of the error a call sets
  // cannot pass on one left from an earlier call.
  auto primeLastError = [] {
    plat::CreateFileA("/nonexistent-hx52k-dir/file", plat::GenericRead, 0, plat::OpenExisting, 0);
    return plat::GetLastError();
  };
  ASSERT_EQ(primeLastError(), plat::ErrorFileNotFound);
  const plat::Handle event = plat::CreateEventA();
  ASSERT_NE(event, nullptr);
  for (const Case& c : cases) {
    for (const plat::Handle other : {plat::InvalidHandle(), event}) {
      primeLastError();
      EXPECT_EQ(c.call(other, false), 0) << c.name;
      EXPECT_EQ(plat::GetLastError(), plat::ErrorInvalidHandle) << c.name;
    }
    EXPECT_EQ(c.call(port_, true), 1) << c.name << ": error " << plat::GetLastError();
    if (c.needsRecord) {
      primeLastError();
      EXPECT_EQ(c.call(port_, false), 0) << c.name;
      EXPECT_EQ(plat::GetLastError(), kErrorInvalidParameter) << c.name;
    }
  }
  plat::CloseHandle(event);
}

// ------------------------------------------------------------ mode strings ---

TEST(BuildCommDcb, ParsesModeStrings) {
  struct Case {
    const char* mode;
    bool ok;
    std::uint32_t baud;
    std::uint8_t byteSize, parity, stopBits;
    std::uint32_t flow;  // DcbOutX | DcbInX expected, or DcbOutxCtsFlow
  };
  const Case cases[] = {
      {"COM1: 384,n,8,1", true, 38400, 8, 0, 0, 0},
      {"COM3: 1152,n,8,1", true, 115200, 8, 0, 0, 0},
      {"COM12:96,e,7,2", true, 9600, 7, 2, 2, 0},  // 96 stands for 9600
      {"com2: 19, o, 8, 1.5", true, 19200, 8, 1, 1, 0},
      {"9600,n,8,1", true, 9600, 8, 0, 0, 0},  // a full speed, no port name
      {"COM1: 576,m,8,1,x", true, 57600, 8, 3, 0, plat::DcbOutX | plat::DcbInX},
      {"COM1: 384,s,8,1,p", true, 38400, 8, 4, 0, plat::DcbOutxCtsFlow},
      {"COM1: abc,n,8,1", false, 0, 0, 0, 0, 0},
      {"COM1: 384,q,8,1", false, 0, 0, 0, 0, 0},
      {"COM1: 384,n,9,1", false, 0, 0, 0, 0, 0},
      {"COM1: 384,n,8,3", false, 0, 0, 0, 0, 0},
      {"COM1: 384,n,8", false, 0, 0, 0, 0, 0},
      {"COM1: 384,n,8,1,z", false, 0, 0, 0, 0, 0},
      {"", false, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    plat::Dcb dcb;
    dcb.xonChar = 0x11;  // a field the string does not name stays
    const int ok = plat::BuildCommDCBA(c.mode, &dcb);
    ASSERT_EQ(ok != 0, c.ok) << c.mode;
    if (!c.ok) continue;
    EXPECT_EQ(dcb.baudRate, c.baud) << c.mode;
    EXPECT_EQ(dcb.byteSize, c.byteSize) << c.mode;
    EXPECT_EQ(dcb.parity, c.parity) << c.mode;
    EXPECT_EQ(dcb.stopBits, c.stopBits) << c.mode;
    EXPECT_EQ(dcb.xonChar, 0x11) << c.mode;
    EXPECT_NE(dcb.flags & plat::DcbBinary, 0u) << c.mode;
    EXPECT_EQ(dcb.flags & (plat::DcbOutX | plat::DcbInX | plat::DcbOutxCtsFlow), c.flow) << c.mode;
    // Without hardware handshake, DTR and RTS are simply enabled.
    if ((c.flow & plat::DcbOutxCtsFlow) == 0) {
      EXPECT_EQ(dcb.flags & (plat::DcbDtrControlMask | plat::DcbRtsControlMask), 0x1010u) << c.mode;
    }
  }
}

// --------------------------------------------------------- device mapping ---

class DeviceMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/hx_posix_ini.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
};

TEST_F(DeviceMapping, DeviceKeyOrDefaultTerminal) {
  struct Case {
    const char* ini;  // null = no INI file
    unsigned port;
    const char* device;
  };
  const Case cases[] = {
      {nullptr, 1, "/dev/ttyS0"},
      {nullptr, 4, "/dev/ttyS3"},
      {"[Connection]\r\nPort=COM2\r\n", 2, "/dev/ttyS1"},
      {"[Connection]\r\nDevice=/dev/ttyUSB0\r\n", 1, "/dev/ttyUSB0"},
      {"[connection]\ndevice = /tmp/pty link\n", 3, "/tmp/pty link"},
      {"[Connection]\nDevice=\n", 2, "/dev/ttyS1"},        // empty: the default
      {"[User]\nDevice=/dev/ttyUSB9\n", 1, "/dev/ttyS0"},  // wrong section
      {"[Connection]\nDevice=/dev/ttyACM0\n", 0, ""},      // COM0 names no device
  };
  for (const Case& c : cases) {
    const std::string module = dir_ + "/libhx52k.so";
    const std::string ini = plat::posix::IniPathOf(module);
    EXPECT_EQ(ini, dir_ + "/libhx52k.ini");
    std::remove(ini.c_str());
    if (c.ini != nullptr) {
      std::FILE* f = std::fopen(ini.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fputs(c.ini, f);
      std::fclose(f);
    }
    EXPECT_EQ(plat::posix::ComDevicePath(ini, c.port), c.device) << (c.ini ? c.ini : "(none)");
  }
}

// A device that does not open says why: the system's message, or this
// backend's own reason where the system has no error for it.
TEST(DeviceNames, FailedOpensSayWhy) {
  struct Case {
    const char* path;
    std::uint32_t error;
    const char* message;
  };
  const Case cases[] = {
      {"\\\\.\\hx_no_such_device", plat::ErrorFileNotFound, "No such file or directory"},
      {"\\\\.\\null", plat::ErrorFileNotFound, "not a serial device (not a terminal)"},
      {"\\\\.\\shm", plat::ErrorAccessDenied, "Is a directory"},
      {"\\\\.\\COM256", plat::ErrorFileNotFound, "no device for this name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(plat::CreateFileA(c.path, plat::GenericRead | plat::GenericWrite, 0,
                                plat::OpenExisting, plat::FileFlagOverlapped),
              plat::InvalidHandle());
    const std::uint32_t error = plat::GetLastError();
    EXPECT_EQ(error, c.error);
    char text[128];
    EXPECT_GT(plat::FormatMessageA(error, text, sizeof text), 0u);
    EXPECT_STREQ(text, c.message);
  }
}

TEST(DeviceNames, QueryDosDeviceNamesTheDevice) {
  char target[64];
  EXPECT_EQ(plat::QueryDosDeviceA("null", target, sizeof target), 9u);
  EXPECT_STREQ(target, "/dev/null");
  EXPECT_EQ(plat::QueryDosDeviceA("COM0", target, sizeof target), 0u);
  EXPECT_EQ(plat::QueryDosDeviceA("COM256", target, sizeof target), 0u);
  EXPECT_EQ(plat::QueryDosDeviceA("null", target, 9), 0u);  // no room for the NUL
}

TEST(DeviceNames, UnknownDevicesAreNotFound) {
  for (const char* path : {"\\\\.\\COM0", "\\\\.\\COM256", "\\\\.\\", "\\\\.\\hx_no_such_device"}) {
    EXPECT_EQ(plat::CreateFileA(path, plat::GenericRead | plat::GenericWrite, 0, plat::OpenExisting,
                                plat::FileFlagOverlapped),
              plat::InvalidHandle())
        << path;
    EXPECT_EQ(plat::GetLastError(), plat::ErrorFileNotFound) << path;
  }
}

}  // namespace
