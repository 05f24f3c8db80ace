// Counts heap allocations while switched on. Linked into a binary together
// with -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=aligned_alloc
// (see tests/CMakeLists.txt): the replaced operator new forwards to malloc
// from this file, so C++ and C allocations made by any object of the binary
// (module core, simulation, test code) pass through the counting wrappers.
#pragma once

#include <cstdint>

namespace alloc_counter {

// Resets the count and starts counting.
void Start();
// Stops counting; returns the number of allocations since Start, less those
// made inside a PlatformScope.
std::uint64_t Stop();

// While one lives on a thread, that thread's allocations are the platform's
// (the simulation's own bookkeeping, the host's), not the module's: they are
// counted apart. Scopes nest. platform_wraps.cpp opens one around every
// platform call of the module core when a binary is linked with its wraps.
class PlatformScope {
 public:
  PlatformScope();
  ~PlatformScope();
  PlatformScope(const PlatformScope&) = delete;
  PlatformScope& operator=(const PlatformScope&) = delete;
};
// Allocations inside platform scopes since Start.
std::uint64_t PlatformCount();

// The module's code called back from inside a platform call (a timer
// procedure run by the message dispatch): while one lives, the thread's
// allocations are the module's again, whatever scopes are open around it.
class ModuleScope {
 public:
  ModuleScope();
  ~ModuleScope();
  ModuleScope(const ModuleScope&) = delete;
  ModuleScope& operator=(const ModuleScope&) = delete;

 private:
  int saved_;
};

}  // namespace alloc_counter
