// Shared fixtures of the module tests: a fresh simulated world and module
// state per test, and helpers to start and drive the whole module.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ground/module_state.h"
#include "module/exports.h"
#include "platform/sim/sim.h"

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(1000, 1); }

  // A new world at the given tick and seed, and the module as just loaded.
  void Fresh(std::uint64_t startTick, std::uint64_t seed);

  std::string IniPath() const { return sim::ModuleDir() + "/HX52K64.ini"; }
  std::string LogPath() const { return sim::ModuleDir() + "/HX52K64.log"; }
  void WriteIni(const std::string& text) { sim::WriteFileText(IniPath(), text); }
  std::string Ini() const { return sim::ReadFileText(IniPath()); }
  std::string Log() const { return sim::ReadFileText(LogPath()); }
  // Lines of the log without their timestamps ("% 9d: " or "  ").
  std::vector<std::string> LogMessages() const;

  // HX52KStart, then the start timer until the module runs.
  void StartModule();
  // Calls HX52KChainFF every period ms (dispatching timers first) until the
  // virtual clock has moved by duration ms.
  void RunFor(std::uint32_t duration, std::uint32_t period = 10);
  // One host tick at the given absolute virtual time.
  void TickAt(std::uint64_t tick);
  // Stops the module and returns HX52KStop's result.
  std::int32_t Stop() { return HX52KStop(); }
  // Runs a call on the host thread and fails the test (once) if the call
  // waited: virtual time moved, or it made a blocking platform call.
  void HostCall(const std::function<void()>& call);

  std::uint64_t startAt_ = 0;
  bool hostBlocked_ = false;
};

// For fixtures without worker threads: runs the writer's passes until all
// that the module has queued is on the simulated wire (the line's budget is
// set aside: the fixture's clock does not move).
void FlushTransmit();
// Bytes of the packets written to the port, split into 5-byte packets.
std::vector<std::vector<std::uint8_t>> WirePackets();
// A packet with its check byte.
std::vector<std::uint8_t> Packet(std::uint8_t code, std::uint8_t d1, std::uint8_t d2,
                                 std::uint8_t d3);
std::string Hex(const std::vector<std::uint8_t>& bytes);
