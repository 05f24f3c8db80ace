// Test and benchmark support without a test framework: the module wired to
// the simulation for the output side, direct writes into one host view, and
// the host picture of a normal pass.
#pragma once

#include <cstdint>
#include <vector>

// A fresh simulated world and module state, as at load; the host views
// wired, the port open and the link running, so that every packet reaches
// the simulated wire at once. Returns false when the port did not open.
bool WireModuleForOutputs();

// Little-endian writes into one view only, so that a read through the
// other view shows as a wrong value.
void SetA(std::uint32_t offset, std::uint32_t width, std::uint64_t value);
void SetB(std::uint32_t offset, std::uint32_t width, std::uint64_t value);
void SetDoubleA(std::uint32_t offset, double value);
void SetDoubleB(std::uint32_t offset, double value);
void SetTextA(std::uint32_t offset, const char* text);

// A panel switched on, no fail switch, needles live, and host values chosen
// so that every packet of a pass at tick carries a value of its own. A pass
// at tick sends no timed group; deadlines lie at most 400 ms ahead.
void LoadNormalScene(std::uint32_t tick);

// Makes the simulated port record nothing and primes the simulation's own
// bookkeeping (its first port write of a world adds a counter entry), so
// that a measurement afterwards sees only the module's work.
void QuietSimulatedPort();

// A stream of count valid input packets (check bytes right) that cycles
// through every input code and sub-code the decoders know: knobs, switch
// groups, the mode group and rate wheel, levers, selectors, radio digits.
// Every packet's data depends on its place and on variant, so two variants
// differ in most packets and decoding one after the other changes the host.
std::vector<std::uint8_t> MixedInputStream(std::uint32_t variant, int count);
