#include "output_fixture.h"

#include <cstdio>
#include <cstring>

#include "module/module_state.h"
#include "panel/outputs.h"
#include "serial/port.h"

void PrintTo(const Pkt& p, std::ostream* os) {
  char text[48];
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X (=%d)", p.code, p.d1, p.d2, p.d3,
                p.d1 * 256 + p.d2);
  *os << text;
}

void OutputTest::Reset() {
  Fresh(1000, 1);
  sim::host().Block();
  gState.stateViewA = sim::host().viewA.data();
  gState.stateViewB = sim::host().viewB.data();
  gState.comPort = 1;
  ASSERT_EQ(OpenComm(), 1);
  gState.commsHalted = 0;
  // A panel that is switched on and has answered since the open.
  gState.panelPower = 1;
  gState.panelPowerPrev = 1;
  gState.noRxSinceOpen = 0;
  gState.firstOutputPass = 0;
  ClearWire();
}

namespace {
void SetView(std::vector<std::uint8_t>& view, std::uint32_t offset, std::uint32_t width,
             std::uint64_t value) {
  for (std::uint32_t i = 0; i < width; ++i) {
    view[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}
std::uint64_t Bits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
}  // namespace

void SetA(std::uint32_t offset, std::uint32_t width, std::uint64_t value) {
  SetView(sim::host().viewA, offset, width, value);
}
void SetB(std::uint32_t offset, std::uint32_t width, std::uint64_t value) {
  SetView(sim::host().viewB, offset, width, value);
}
void SetDoubleA(std::uint32_t offset, double value) {
  SetA(offset, 8, Bits(value));
}
void SetDoubleB(std::uint32_t offset, double value) {
  SetB(offset, 8, Bits(value));
}
void SetTextA(std::uint32_t offset, const char* text) {
  for (std::uint32_t i = 0; text[i] != '\0'; ++i) {
    sim::host().viewA[offset + i] = static_cast<std::uint8_t>(text[i]);
  }
}

std::vector<Pkt> Sent() {
  std::vector<Pkt> out;
  const auto& wire = sim::port().wire;
  EXPECT_EQ(wire.size() % 5, 0u);
  for (std::size_t i = 0; i + 5 <= wire.size(); i += 5) {
    const Pkt p{wire[i], wire[i + 1], wire[i + 2], wire[i + 3]};
    EXPECT_EQ(wire[i + 4], p.code ^ p.d1 ^ p.d2 ^ p.d3) << "check byte of packet " << i / 5;
    out.push_back(p);
  }
  return out;
}

std::vector<Pkt> PassAt(std::uint32_t tick) {
  gState.nowTick = tick;
  ClearWire();
  SetOutputs();
  return Sent();
}

std::vector<Pkt> Only(const std::vector<Pkt>& packets, int code, int d1) {
  std::vector<Pkt> out;
  for (const Pkt& p : packets) {
    if (p.code == code && (d1 < 0 || p.d1 == d1)) out.push_back(p);
  }
  return out;
}

int ValueOf(const std::vector<Pkt>& packets, int code) {
  const std::vector<Pkt> found = Only(packets, code);
  if (found.empty()) return -1;
  if (found.size() > 1) return -2;
  return found[0].d1 * 256 + found[0].d2;
}
