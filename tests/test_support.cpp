/*
 * Gives the module tests a fresh simulated world per test, a way to drive the module as the host
 * would, and helpers for reading what reached the simulated wire. Fresh resets the simulation and
 * the module state and then attaches the module, so every test starts from a just-loaded module.
 * StartModule, RunFor and TickAt all reach the module through HostCall, which checks that a host
 * call neither moves virtual time nor makes a blocking call. WirePackets, Packet and Hex turn wire
 * bytes into comparable packets and text.
 */
#include "test_support.h"

#include <cstdio>
#include <sstream>

#include "serial/transmit.h"

// The simulation is reset before the module state, and the attach comes last, so the module loads
// into the new world with the given start tick and seed.
void ModuleTest::Fresh(std::uint64_t startTick, std::uint64_t seed) {
  sim::Options options;
  options.startTick = startTick;
  options.seed = seed;
  sim::Reset(options);
  ResetModuleState();
  ProcessAttach(sim::ModuleHandle(), plat::ReasonProcessAttach);
  startAt_ = startTick;
}

std::vector<std::string> ModuleTest::LogMessages() const {
  std::vector<std::string> out;
  std::istringstream in(Log());
  std::string line;
  // A timestamped line has a right-aligned 9-wide number followed by ": ", so the message starts
  // at index 11, e.g. "     1234: Exit OK 5" gives "Exit OK 5". A line starting with two spaces
  // loses them, and any other line is kept whole.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 11 && line[9] == ':' && line[10] == ' ') {
      out.push_back(line.substr(11));
    } else if (line.rfind("  ", 0) == 0) {
      out.push_back(line.substr(2));
    } else {
      out.push_back(line);
    }
  }
  return out;
}

void ModuleTest::StartModule() {
  HX52KStart(static_cast<const HostBlock*>(sim::host().Block()));
  // Up to ten 2000 ms steps, each dispatching timers on the host thread, so the start timer can
  // fire and set serviceEnabled.
  for (int i = 0; i < 10 && gState.serviceEnabled == 0; ++i) {
    sim::Advance(2000);
    HostCall([] { sim::DispatchMessages(); });
  }
  // The link thread opens the port; the open report and the panel start-up
  // follow at a host tick.
  for (int i = 0; i < 100 && gState.serviceEnabled != 0 && gState.firstStartServed == 0; ++i) {
    TickAt(sim::Now64() + 10);
  }
}

void ModuleTest::TickAt(std::uint64_t tick) {
  sim::AdvanceTo(tick);
  HostCall([] {
    sim::DispatchMessages();
    HX52KChainFF();
  });
}

void ModuleTest::HostCall(const std::function<void()>& call) {
  sim::ClearHostBlockingCalls();
  const std::uint64_t before = sim::Now64();
  call();
  const std::uint64_t after = sim::Now64();
  const std::vector<std::string> blocking = sim::HostBlockingCalls();
  // The host's thread never waits: virtual time stands still during its
  // calls into the module, and it makes no blocking call.
  if ((after != before || !blocking.empty()) && !hostBlocked_) {
    hostBlocked_ = true;
    std::string names;
    for (const std::string& b : blocking) names += " " + b;
    ADD_FAILURE() << "a host call at " << before << " ms waited " << (after - before)
                  << " ms; blocking calls:" << names;
  }
}

// Only whole periods are ticked: with a duration of 25 and a period of 10 there are two ticks and
// the clock moves 20 ms, not 25.
void ModuleTest::RunFor(std::uint32_t duration, std::uint32_t period) {
  const std::uint64_t end = sim::Now64() + duration;
  while (sim::Now64() + period <= end) TickAt(sim::Now64() + period);
}

void FlushTransmit() {
  for (int i = 0; i < 100 && gState.txFreed != gState.txQueued; ++i) {
    // Clearing the line's lead before each pass lets the writer hand out everything queued, since
    // the fixture's clock never moves to free the line. Passes stop once freed equals queued, or
    // after 100 passes.
    gState.txLineAheadUs = 0;
    WriteOver();
  }
  // The line is as clear as it would be after all that time.
  gState.txLineAheadUs = 0;
  gState.txLineClearTick = sim::Now();
}

std::vector<std::vector<std::uint8_t>> WirePackets() {
  std::vector<std::vector<std::uint8_t>> out;
  const auto& wire = sim::port().wire;
  // Bytes after the last whole 5-byte packet are left out.
  for (std::size_t i = 0; i + 5 <= wire.size(); i += 5) {
    out.emplace_back(wire.begin() + static_cast<std::ptrdiff_t>(i),
                     wire.begin() + static_cast<std::ptrdiff_t>(i + 5));
  }
  return out;
}

std::vector<std::uint8_t> Packet(std::uint8_t code, std::uint8_t d1, std::uint8_t d2,
                                 std::uint8_t d3) {
  // The check byte is the XOR of the code and the three data bytes.
  return {code, d1, d2, d3, static_cast<std::uint8_t>(code ^ d1 ^ d2 ^ d3)};
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  // Room for a separating space, two hex digits and the terminating NUL.
  char text[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(text, sizeof text, "%s%02X", out.empty() ? "" : " ", b);
    out += text;
  }
  return out;
}
