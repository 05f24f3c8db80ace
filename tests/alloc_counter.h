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
// Stops counting; returns the number of allocations since Start.
std::uint64_t Stop();

}  // namespace alloc_counter
