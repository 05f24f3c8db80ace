// Fixture of the input decoder tests: a module whose link runs on the
// simulated host and port, without worker threads, that decodes the bytes a
// test puts into the receive ring.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

// A host value put into both views before a packet is decoded.
struct HostPreset {
  std::uint32_t offset;
  std::uint32_t width;
  std::uint64_t value;
};

// One packet decoded from a fresh module: host values and module state
// arranged first, then the host writes (in order) and the decoder's trace
// text expected. Cases are written with designated initializers; presets
// and arrange may be left out.
struct DecodeCase {
  const char* name;
  std::vector<HostPreset> presets = {};  // host values before the packet
  void (*arrange)() = nullptr;           // module state before the packet, or null
  std::vector<std::uint8_t> packet;
  const char* writes;  // as TakeWrites shows them, "" for none
  const char* text;    // the decoder's part of the trace line
};

class DecoderTest : public ModuleTest {
 protected:
  void SetUp() override { Start(1000); }
  // A fresh module with a running link, the simulated clock at startTick.
  void Start(std::uint64_t startTick);

  // Appends bytes to the ring at nHead.
  void Feed(const std::vector<std::uint8_t>& bytes);
  // Places the ring's empty read and write indices at index.
  void EmptyRingAt(std::int32_t index);
  // One input pass at virtual time now (nowTick follows the simulated clock).
  void Pass();
  // Feeds one packet and runs one input pass; returns the decoder text of its
  // trace line (what follows the "Read " packet text), or "<no line>".
  std::string Decode(const std::vector<std::uint8_t>& packet);
  void Preset(const std::vector<HostPreset>& presets);
  // Runs each case on a fresh module and checks its writes and text.
  void RunCases(const std::vector<DecodeCase>& cases);

  // Host writes since the last call, as "07CC/2:00 80 | 0B65/1:01".
  std::string TakeWrites();
  // Trace messages since the last call, timestamps cut.
  std::vector<std::string> TakeTrace();
  // Packets written to the port since the last call, as "6A 00 07 07 6A | ...".
  std::string TakeSent();

 private:
  std::size_t writesSeen_ = 0;
  std::size_t traceSeen_ = 0;
  std::size_t wireSeen_ = 0;
};

// Length of "Read  Packet [XX XX XX XX], ddd,ddd,ddd,ddd".
constexpr std::size_t kReadTextLength = 43;
