// The POSIX backend's threads, timers, events, locks, time, files, module
// look-ups and debugger output.
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
// Used both as a wait timeout and as an upper bound on tick differences; only a hang comes near
// it, while ordinary scheduling delay on a busy machine stays far below.
constexpr std::uint32_t kBoundMs = 10000;  // catches a hang only

// ---------------------------------------------------------------- timers ---

struct TimerCall {
  std::thread::id thread;
  void* window;
  std::uint32_t message;
  std::uintptr_t id;
  std::uint32_t time;
};
// Each timer test clears this first, and any other thread that touches it is joined before the
// test reads it, so it needs no lock.
std::vector<TimerCall> gTimerCalls;  // guarded by the tests' own sequencing

// Stores its arguments as received, so the test can check which thread ran the procedure and what
// window, message, id and time the dispatch passed.
void RecordTimer(void* window, std::uint32_t message, std::uintptr_t id, std::uint32_t time) {
  gTimerCalls.push_back({std::this_thread::get_id(), window, message, id, time});
}

// Runs f on another thread and waits for it.
template <typename F>
void OnOtherThread(F f) {
  // Joined before returning, so everything the lambda did, including any dispatch, has finished
  // before the caller checks gTimerCalls.
  std::thread t(f);
  t.join();
}

TEST(Timers, RunOnlyOnTheArmingThreadWhenDue) {
  gTimerCalls.clear();
  // A null window with id 0 lets the backend choose the id; a zero result would mean the timer was
  // refused.
  const std::uintptr_t id = plat::SetTimer(nullptr, 0, 30, &RecordTimer);
  ASSERT_NE(id, 0u);
  // Read after arming, so the time the procedure receives is compared with a point at or after
  // arming; unsigned subtraction survives wraparound, e.g. 0x20 - 0xFFFFFFF0 is 0x30, which is 48.
  const std::uint32_t armedAt = plat::GetTickCount();
  // Twice the period passes with no dispatch on this thread, so the procedure may run only inside
  // DispatchTimerMessages.
  plat::Sleep(60);
  // Another thread's dispatch does not run this thread's timer, nor can it
  // kill it.
  OnOtherThread([id] {
    plat::DispatchTimerMessages();
    EXPECT_EQ(plat::KillTimer(nullptr, id), 0);
  });
  // Still empty: neither the sleep nor the other thread's dispatch ran this thread's timer.
  EXPECT_TRUE(gTimerCalls.empty());

  plat::DispatchTimerMessages();
  // Sixty milliseconds is two periods, yet there is exactly one call, so periods that passed
  // without a dispatch do not pile up.
  ASSERT_EQ(gTimerCalls.size(), 1u);
  const TimerCall& call = gTimerCalls[0];
  EXPECT_EQ(call.thread, std::this_thread::get_id());
  EXPECT_EQ(call.window, nullptr);
  EXPECT_EQ(call.message, 0x0113u);
  EXPECT_EQ(call.id, id);
  EXPECT_GE(call.time - armedAt, 30u);
  EXPECT_LE(call.time - armedAt, kBoundMs);

  // Fired once per due period: an immediate second dispatch runs nothing.
  plat::DispatchTimerMessages();
  EXPECT_EQ(gTimerCalls.size(), 1u);

  // A nonzero result means the timer existed and is now gone; the sleep and dispatch after it show
  // that a killed timer never fires.
  ASSERT_NE(plat::KillTimer(nullptr, id), 0);
  plat::Sleep(60);
  plat::DispatchTimerMessages();
  EXPECT_EQ(gTimerCalls.size(), 1u);
  EXPECT_EQ(plat::KillTimer(nullptr, id), 0);  // already gone
}

// The module's pattern: a procedure that kills its own timer and arms a new
// one while the dispatch runs.
std::uintptr_t gRearmed = 0;
int gRearmCalls = 0;
// Runs inside the dispatch and changes the timer set there: it kills the timer being run and arms
// a new one with itself as the procedure, so the dispatch must cope with its list changing
// mid-walk.
void Rearm(void*, std::uint32_t, std::uintptr_t id, std::uint32_t) {
  ++gRearmCalls;
  plat::KillTimer(nullptr, id);
  gRearmed = plat::SetTimer(nullptr, 0, 20, &Rearm);
}

TEST(Timers, ProcedureMayKillAndArmTimers) {
  gRearmCalls = 0;
  const std::uintptr_t first = plat::SetTimer(nullptr, 0, 20, &Rearm);
  ASSERT_NE(first, 0u);
  // Forty milliseconds is two 20 ms periods of the first timer.
  plat::Sleep(40);
  plat::DispatchTimerMessages();
  // Exactly one call: the timer armed during this dispatch is not due yet and is not run in the
  // same pass.
  EXPECT_EQ(gRearmCalls, 1);
  ASSERT_NE(gRearmed, 0u);
  // The new timer gets a new id rather than the one just killed.
  EXPECT_NE(gRearmed, first);
  const std::uintptr_t second = gRearmed;
  plat::Sleep(40);
  plat::DispatchTimerMessages();
  EXPECT_EQ(gRearmCalls, 2);
  EXPECT_NE(gRearmed, second);
  // Kills the last timer armed, so none is left due for a later test's dispatch.
  EXPECT_NE(plat::KillTimer(nullptr, gRearmed), 0);
}

TEST(Timers, RefusesWindowsAndMissingProcedures) {
  int window = 0;
  // Only timers with no window and with a procedure are taken; each refusal returns id 0.
  EXPECT_EQ(plat::SetTimer(&window, 0, 100, &RecordTimer), 0u);
  EXPECT_EQ(plat::SetTimer(nullptr, 0, 100, nullptr), 0u);
}

// -------------------------------------------------------- events, threads ---

TEST(Events, WaitTimesOutUnlessSet) {
  plat::Handle event = plat::CreateEventA();
  ASSERT_NE(event, nullptr);
  const auto start = Clock::now();
  // An event that is never set times out, and not before the full 50 ms have passed; a zero
  // timeout polls it once.
  EXPECT_EQ(plat::WaitForSingleObject(event, 50), plat::WaitTimeout);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(plat::WaitForSingleObject(event, 0), plat::WaitTimeout);
  EXPECT_NE(plat::CloseHandle(event), 0);
  // Closing the invalid handle fails and returns 0.
  EXPECT_EQ(plat::CloseHandle(plat::InvalidHandle()), 0);
}

// 1 means the worker has reached its blocking call, 2 means it got past it; atomic because the
// test thread polls them while the worker writes.
std::atomic<int> gStage{0};
std::atomic<int> gUnwound{0};

// Its destructor runs only if the thread's stack is unwound, so gUnwound shows that termination
// unwinds frames rather than just stopping the thread.
struct UnwindMarker {
  ~UnwindMarker() { gUnwound = 1; }
};

std::uint32_t SleepForever(void* arg) {
  const UnwindMarker marker;
  gStage = 1;
  // The argument points to the sleep length; the test passes 600000 ms, far beyond kBoundMs, so
  // only termination can end the thread in time.
  plat::Sleep(*static_cast<std::uint32_t*>(arg));
  gStage = 2;  // never reached when terminated
  return 0;
}

std::uint32_t WaitForever(void* event) {
  gStage = 1;
  // The event is never set, so only TerminateThread ends this wait.
  plat::WaitForSingleObject(static_cast<plat::Handle>(event), 0xFFFFFFFFu);
  gStage = 2;
  return 0;
}

TEST(Threads, RunAndEnd) {
  std::atomic<int> ran{0};
  plat::Handle t = plat::CreateThread(
      [](void* arg) -> std::uint32_t {
        // Stores 7 through the argument, so the test can see that the body ran.
        static_cast<std::atomic<int>*>(arg)->store(7);
        return 0;
      },
      &ran);
  ASSERT_NE(t, nullptr);
  // A thread handle becomes signalled once its thread has ended.
  EXPECT_EQ(plat::WaitForSingleObject(t, kBoundMs), plat::WaitObject0);
  EXPECT_EQ(ran.load(), 7);
  // Terminating a thread that has ended does nothing.
  EXPECT_NE(plat::TerminateThread(t, 0), 0);
  EXPECT_NE(plat::CloseHandle(t), 0);
}

TEST(Threads, TerminateEndsASleepingThreadInsideItsSleep) {
  gStage = 0;
  gUnwound = 0;
  std::uint32_t forever = 600000;
  plat::Handle t = plat::CreateThread(&SleepForever, &forever);
  ASSERT_NE(t, nullptr);
  while (gStage == 0) plat::Sleep(1);
  // Terminated only after gStage reads 1, so the thread is inside its Sleep and not still
  // starting.
  ASSERT_NE(plat::TerminateThread(t, 0), 0);
  EXPECT_EQ(plat::WaitForSingleObject(t, kBoundMs), plat::WaitObject0);
  EXPECT_EQ(gStage.load(), 1);    // the code after the sleep never ran
  EXPECT_EQ(gUnwound.load(), 1);  // its frames were unwound
  plat::CloseHandle(t);
}

TEST(Threads, TerminateEndsAThreadWaitingForAnEvent) {
  gStage = 0;
  plat::Handle event = plat::CreateEventA();
  plat::Handle t = plat::CreateThread(&WaitForever, event);
  ASSERT_NE(t, nullptr);
  while (gStage == 0) plat::Sleep(1);
  ASSERT_NE(plat::TerminateThread(t, 0), 0);
  EXPECT_EQ(plat::WaitForSingleObject(t, kBoundMs), plat::WaitObject0);
  EXPECT_EQ(gStage.load(), 1);
  plat::CloseHandle(t);
  plat::CloseHandle(event);
}

TEST(Locks, CriticalSectionIsRecursive) {
  plat::CriticalSection cs;
  plat::InitializeCriticalSection(&cs);
  plat::EnterCriticalSection(&cs);
  plat::EnterCriticalSection(&cs);  // the holder enters again
  std::atomic<int> entered{0};
  std::thread other([&] {
    plat::EnterCriticalSection(&cs);
    entered = 1;
    plat::LeaveCriticalSection(&cs);
  });
  // Gives the other thread time to block on the section; entered staying 0 shows it is waiting.
  plat::Sleep(50);
  EXPECT_EQ(entered.load(), 0);
  plat::LeaveCriticalSection(&cs);
  plat::Sleep(50);
  EXPECT_EQ(entered.load(), 0);  // still held once
  plat::LeaveCriticalSection(&cs);
  // Joined before checking entered, so its store of 1 is visible.
  other.join();
  EXPECT_EQ(entered.load(), 1);
  plat::DeleteCriticalSection(&cs);
}

TEST(Time, TickFollowsSleep) {
  const std::uint32_t before = plat::GetTickCount();
  plat::Sleep(30);
  const std::uint32_t after = plat::GetTickCount();
  // Unsigned difference, so a wrap of the tick count between the two reads still gives the elapsed
  // time.
  EXPECT_GE(after - before, 30u);
  EXPECT_LE(after - before, kBoundMs);
}

// ------------------------------------------------------------------ files ---

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, giving each test a fresh directory that TearDown
    // removes with all its files.
    char dir[] = "/tmp/hx_posix_files.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(Files, CreateWriteReadAndTruncate) {
  const std::string path = dir_ + "/a.log";
  // The longer text goes first, so the second pass shows that CreateAlways empties an existing
  // file.
  for (const std::string text : {"first text, the longer one", "second"}) {
    plat::Handle f = plat::CreateFileA(path.c_str(), plat::GenericWrite, plat::FileShareRead,
                                       plat::CreateAlways, plat::FileAttributeNormal);
    ASSERT_NE(f, plat::InvalidHandle());
    std::uint32_t written = 0;
    ASSERT_NE(
        plat::WriteFile(f, text.data(), static_cast<std::uint32_t>(text.size()), &written, nullptr),
        0);
    EXPECT_EQ(written, text.size());
    ASSERT_NE(plat::CloseHandle(f), 0);

    f = plat::CreateFileA(path.c_str(), plat::GenericRead, plat::FileShareRead, plat::OpenExisting,
                          plat::FileAttributeNormal);
    ASSERT_NE(f, plat::InvalidHandle());
    // Larger than either text and zeroed; n, not the NUL, bounds the string that is compared.
    char buffer[100] = {};
    std::uint32_t n = 0;
    ASSERT_NE(plat::ReadFile(f, buffer, sizeof buffer, &n, nullptr), 0);
    EXPECT_EQ(std::string(buffer, n), text);  // CreateAlways left nothing of the longer text
    plat::CloseHandle(f);
  }
  EXPECT_EQ(plat::CreateFileA((dir_ + "/missing").c_str(), plat::GenericRead, 0, plat::OpenExisting,
                              plat::FileAttributeNormal),
            plat::InvalidHandle());
  EXPECT_EQ(plat::GetLastError(), plat::ErrorFileNotFound);
}

// The size of an open file, as the replay load asks for it.
TEST_F(Files, SizeOfAnOpenFile) {
  const std::string path = dir_ + "/b.xxx";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("0123456789", out);
  std::fclose(out);
  plat::Handle f = plat::CreateFileA(path.c_str(), plat::GenericRead, plat::FileShareRead,
                                     plat::OpenExisting, plat::FileAttributeNormal);
  ASSERT_NE(f, plat::InvalidHandle());
  std::uint64_t size = 0;
  EXPECT_NE(plat::GetFileSizeEx(f, &size), 0);
  EXPECT_EQ(size, 10u);
  plat::CloseHandle(f);
}

// A settings file that cannot be written fails the write with the code
// Windows gives, and the system's message says why.
TEST_F(Files, ProfileWriteFailuresSayWhy) {
  const std::string readOnly = dir_ + "/ro.ini";
  std::FILE* out = std::fopen(readOnly.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("[Connection]\nPort=COM1\n", out);
  std::fclose(out);
  // Owner read only, so opening the file for writing is refused with permission denied.
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read);
  struct Case {
    std::string path;
    std::uint32_t error;
    const char* message;
  };
  const Case cases[] = {
      {readOnly, plat::ErrorAccessDenied, "Permission denied"},
      {dir_ + "/gone/x.ini", plat::ErrorPathNotFound, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(plat::WritePrivateProfileStringA("Connection", "Port", "COM2", c.path.c_str()), 0);
    const std::uint32_t error = plat::GetLastError();
    EXPECT_EQ(error, c.error);
    char text[128];
    plat::FormatMessageA(error, text, sizeof text);
    EXPECT_STREQ(text, c.message);
  }
  char value[16];
  // The file still holds its old value, so the failed write left it untouched.
  plat::GetPrivateProfileStringA("Connection", "Port", "", value, sizeof value, readOnly.c_str());
  EXPECT_STREQ(value, "COM1");
}

// ---------------------------------------------------------------- modules ---

using HostFn = int (*)(std::uint32_t, std::uint32_t, void*);

TEST(Modules, FindsTheLoadedHostLibraryByItsWindowsName) {
  // The name resolves to nothing before the library is loaded, so the look-up finds only libraries
  // already loaded.
  EXPECT_EQ(plat::GetModuleHandleA("PLEXOR5.DLL"), nullptr);  // not loaded yet
  // RTLD_LOCAL keeps its symbols out of the global scope, so the exports below are reached only
  // through the handle.
  void* loaded = dlopen(HX_STANDIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << dlerror();
  plat::ModuleHandle found = plat::GetModuleHandleA("PLEXOR5.DLL");
  ASSERT_EQ(found, loaded);

  plat::ProcAddress write = plat::GetProcAddress(found, "ExWriteStateData");
  plat::ProcAddress read = plat::GetProcAddress(found, "ExReadStateData");
  ASSERT_NE(write, nullptr);
  ASSERT_NE(read, nullptr);
  std::uint8_t value = 0x5A;
  // Writes one byte and reads it back through the two exports; each returns 1 for the one byte
  // moved.
  EXPECT_EQ(reinterpret_cast<HostFn>(write)(0x3364, 1, &value), 1);
  std::uint8_t back = 0;
  EXPECT_EQ(reinterpret_cast<HostFn>(read)(0x3364, 1, &back), 1);
  EXPECT_EQ(back, 0x5A);
  EXPECT_EQ(plat::GetProcAddress(found, "NoSuchFunction"), nullptr);

  char path[4096];
  const std::uint32_t n = plat::GetModuleFileNameA(found, path, sizeof path);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(path[0], '/');
  // equivalent compares the files themselves, so a path spelled differently but naming the same
  // library passes.
  EXPECT_TRUE(std::filesystem::equivalent(path, HX_STANDIN_LIBRARY));
  // A buffer too small gets the path cut and terminated; the result is its size.
  char small[8];
  // Eight bytes hold 7 characters and the NUL, and the result is 8, the buffer size, not the
  // path's length.
  EXPECT_EQ(plat::GetModuleFileNameA(found, small, sizeof small), sizeof small);
  EXPECT_EQ(std::string(small), std::string(path, 7));
  dlclose(loaded);
}

TEST(DebugOutput, GoesToStandardErrorWhenAsked) {
  // The third argument 1 overwrites any value already set, so the backend sees "1" however the
  // test was started.
  ASSERT_EQ(setenv("HX52K_DEBUG_OUTPUT", "1", 1), 0);
  ::testing::internal::CaptureStderr();
  plat::OutputDebugStringA("      12: a trace line\r\n");
  // The text arrives unchanged, with its leading spaces and its CR LF.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "      12: a trace line\r\n");
}

}  // namespace
