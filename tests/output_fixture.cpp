/*
 * Test helpers for the output pass: PassAt sets the virtual tick, clears the simulated wire, runs
 * SetOutputs and decodes the wire into packets through Sent, which Only and ValueOf then filter.
 * Each packet takes five bytes, the fifth being the XOR of the other four.
 */
#include "output_fixture.h"

#include <cstdio>

#include "ground/module_state.h"
#include "panel/outputs.h"

void PrintTo(const Pkt& p, std::ostream* os) {
  char text[48];
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X (=%d)", p.code, p.d1, p.d2, p.d3,
                p.d1 * 256 + p.d2);
  *os << text;
}

void OutputTest::Reset() {
  ASSERT_TRUE(WireModuleForOutputs());
  ClearWire();
}

std::vector<Pkt> Sent() {
  // With no writer running, queued bytes reach the wire only through this flush.
  if (gState.writerRunning == 0) FlushTransmit();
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
  // d1 is the high byte, so d1 0x02 and d2 0x1C give 540.
  return found[0].d1 * 256 + found[0].d2;
}
