// What the host runner needs of the system it runs on, one file per system:
// host_win32.cpp (Windows, mingw) and host_posix.cpp (Linux); the build
// compiles the one for its target.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "call_times.h"

namespace host {

// The module and the stand-in host library the runner loads by default:
// HX52K64.dll and PLEXOR5.dll on Windows, ./libhx52k.so and ./libPLEXOR5.so
// on Linux.
extern const char* const kDefaultModule;
extern const char* const kDefaultLibrary;

// A loaded library (an HMODULE on Windows, a dlopen handle on Linux).
using Library = void*;

// Loads the library at path; null with the system's reason in error when it
// cannot. On Linux a bare file name means the file in the current folder.
Library LoadLibraryAt(const std::string& path, std::string* error);
// The address of an exported function; null when the library has none.
void* Symbol(Library lib, const char* name);
void Unload(Library lib);

// Whether the module, looking for the host library by its name among the
// libraries loaded in the process (PLEXOR5.DLL, or libPLEXOR5.so on Linux),
// would find it.
bool LibraryFoundByName();

// Catches the ways a user stops the runner (the console's control events,
// such as Ctrl-C, on Windows; SIGINT, SIGTERM and SIGHUP on Linux), so that
// the module is stopped cleanly; StopRequested tells whether one came.
void InstallStopHandlers();
bool StopRequested();

// Dispatches the messages waiting for this thread. The module's timers are
// thread timers: on Windows they run from here, each dispatch a call into the
// module (timed when times is given); on Linux the module runs them inside
// HX52KChainFF and there is nothing to dispatch.
void PumpMessages(CallTimes* times, std::chrono::steady_clock::time_point start);

// Waits up to ms, ending early when a message (Windows) or a signal (Linux)
// arrives.
void WaitMs(std::uint32_t ms);

}  // namespace host
