// The host runner on Windows (see host_platform.h): LoadLibraryA, the
// console's control handler, and the message dispatch that runs the module's
// thread timers.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "host_platform.h"

namespace host {

const char* const kDefaultModule = "HX52K64.dll";
const char* const kDefaultLibrary = "PLEXOR5.dll";

namespace {

std::string LastErrorText() {
  char text[512] = {};
  const DWORD code = ::GetLastError();
  ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return "error " + std::to_string(code) + (s.empty() ? "" : ": " + s);
}

volatile LONG gStopRequested = 0;

BOOL WINAPI ConsoleHandler(DWORD /*event*/) {
  ::InterlockedExchange(&gStopRequested, 1);
  return TRUE;
}

}  // namespace

Library LoadLibraryAt(const std::string& path, std::string* error) {
  HMODULE lib = ::LoadLibraryA(path.c_str());
  if (lib == nullptr) *error = LastErrorText();
  return lib;
}

void* Symbol(Library lib, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name));
}

void Unload(Library lib) {
  ::FreeLibrary(static_cast<HMODULE>(lib));
}

// The module finds the library by its module name among the loaded ones.
bool LibraryFoundByName() {
  return ::GetModuleHandleA("PLEXOR5.DLL") != nullptr;
}

void InstallStopHandlers() {
  ::SetConsoleCtrlHandler(&ConsoleHandler, TRUE);
}

bool StopRequested() {
  return ::InterlockedCompareExchange(&gStopRequested, 0, 0) != 0;
}

// The module's timers are thread timers: they run from this thread's
// message dispatch, each dispatch a call into the module.
void PumpMessages(CallTimes* times, std::chrono::steady_clock::time_point start) {
  MSG msg;
  while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    if (times != nullptr) {
      times->Time(start, [&] { ::DispatchMessageA(&msg); });
    } else {
      ::DispatchMessageA(&msg);
    }
  }
}

// Waits up to ms, waking early when a message arrives.
void WaitMs(std::uint32_t ms) {
  ::MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT);
}

}  // namespace host
