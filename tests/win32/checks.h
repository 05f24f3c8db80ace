// Check reporting for the Windows test programs run under Wine: one line per
// check ("PASS name" or "FAIL name: detail"), "info:" lines that record how
// the system behaved, a closing "N passed, M failed" line, and a watchdog
// that ends a hung run with a failure. Each program is a single translation
// unit, so the counters live here.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <optional>
#include <string>

#if defined(__GNUC__) || defined(__clang__)
#define TEST_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TEST_PRINTF_FORMAT(fmt, args)
#endif

namespace checks {

inline int gPassed = 0;
inline int gFailed = 0;

TEST_PRINTF_FORMAT(1, 2) inline std::string Format(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// Counts and prints one check; returns `ok`, so a caller can stop early.
inline bool Check(bool ok, const char* name, const std::string& detail = {}) {
  if (ok) {
    ++gPassed;
  } else {
    ++gFailed;
  }
  std::printf("%s %s%s%s\n", ok ? "PASS" : "FAIL", name, detail.empty() ? "" : ": ",
              detail.c_str());
  return ok;
}

inline void Info(const std::string& text) {
  std::printf("info: %s\n", text.c_str());
}

// A file's whole content, read through a handle of its own that shares
// reading and writing; nothing when the file cannot be opened.
inline std::optional<std::string> ReadWholeFile(const std::string& path) {
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char chunk[4096];
  DWORD n = 0;
  while (::ReadFile(h, chunk, sizeof(chunk), &n, nullptr) && n > 0) text.append(chunk, n);
  ::CloseHandle(h);
  return text;
}

// Ends the program with a failed check if it is still running after the
// number of milliseconds passed as its argument.
inline DWORD WINAPI Watchdog(LPVOID limit) {
  ::Sleep(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(limit)));
  std::printf("FAIL the checks finished within the watchdog's limit\n");
  std::printf("%d passed, %d failed\n", gPassed, gFailed + 1);
  std::fflush(stdout);
  ::ExitProcess(3);
}

// Makes the output unbuffered, so that a run ended from outside keeps every
// line it printed, and starts the watchdog, so that a hung check (a deadlock,
// a read that never returns) cannot stall CI.
inline void BeginChecks(DWORD watchdogLimitMs) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  HANDLE watchdog =
      ::CreateThread(nullptr, 0, &Watchdog,
                     reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(watchdogLimitMs)), 0, nullptr);
  if (watchdog != nullptr) ::CloseHandle(watchdog);
}

// Prints the closing line; returns the program's exit status.
inline int EndChecks() {
  std::printf("%d passed, %d failed\n", gPassed, gFailed);
  return gFailed == 0 ? 0 : 1;
}

}  // namespace checks
