// Fixture of the output tests: the module as loaded, host views wired to the
// simulation, the port open and the link running, so that every packet the
// output side sends reaches the simulated wire at once. Time is virtual:
// each pass sets nowTick directly.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "scene.h"
#include "test_support.h"

// A sent packet without its check byte (the fixture checks that separately).
struct Pkt {
  std::uint8_t code, d1, d2, d3;
  bool operator==(const Pkt&) const = default;
};
void PrintTo(const Pkt& p, std::ostream* os);
// code, d1, d2, d3.
constexpr Pkt P(int code, int d1, int d2, int d3) {
  return {static_cast<std::uint8_t>(code), static_cast<std::uint8_t>(d1),
          static_cast<std::uint8_t>(d2), static_cast<std::uint8_t>(d3)};
}
// A needle packet: code, value high byte, value low byte, 0.
constexpr Pkt N(int code, int value) {
  return P(code, (value >> 8) & 0xFF, value & 0xFF, 0);
}

class OutputTest : public ModuleTest {
 protected:
  void SetUp() override { Reset(); }
  // A fresh world and module state, wired as described (for table cases).
  void Reset();
};

// Packets on the wire since the last ClearWire; every check byte must hold.
std::vector<Pkt> Sent();
inline void ClearWire() {
  if (gState.writerRunning == 0) FlushTransmit();
  sim::port().wire.clear();
}
// One output pass at the given tick; returns what it sent.
std::vector<Pkt> PassAt(std::uint32_t tick);
// Sent packets whose code is code (and, when d1 >= 0, whose d1 is d1).
std::vector<Pkt> Only(const std::vector<Pkt>& packets, int code, int d1 = -1);
// The 16-bit value of the one packet with this code; -1 when there is
// none, -2 when there are several.
int ValueOf(const std::vector<Pkt>& packets, int code);
