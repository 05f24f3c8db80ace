// Counts heap allocations while switched on. Linked into a binary together
// with -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=aligned_alloc
// (see tests/CMakeLists.txt): the replaced operator new forwards to malloc
// from this file, so C++ and C allocations made by any object of the binary
// (module core, simulation, test code) pass through the counting wrappers.
// An allocation made while the simulation runs its own code
// (sim::InOwnCode) is the simulation's and counted apart; every other one
// counts as the module's.
#pragma once

#include <cstdint>

namespace alloc_counter {

// Resets the count and starts counting.
void Start();
// Stops counting; returns the number of allocations since Start, less the
// simulation's own.
std::uint64_t Stop();

// The simulation's own allocations since Start (its bookkeeping, the host's
// records, the peers it runs).
std::uint64_t PlatformCount();

}  // namespace alloc_counter
