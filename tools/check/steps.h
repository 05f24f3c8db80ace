// The output test of the panel check tool: every lamp, needle, display,
// dimmer and LED level, as a list of steps built from the module's own
// protocol names. Each step is a short description and the packets that
// show it; the tool holds each step for a while (or until a key).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace check {

using Packet = std::array<std::uint8_t, 4>;  // code, d1, d2, d3 (check byte added on send)

struct Step {
  std::string what;
  std::vector<Packet> packets;
  const char* group = "";  // the test it belongs to: lamps, needles, displays or dimmer
};

enum class TestSet { Lamps, Needles, Displays, Dimmer, All };

// The steps of a test set, in order.
std::vector<Step> BuildSteps(TestSet set);

// Parses "lamps", "needles", "displays", "dimmer" or "all".
bool ParseTestSet(const std::string& text, TestSet* set);

// Whether an output code moves a needle: 1 to 25 but 19, and the paired
// needles 0x21 and 0x22.
bool IsNeedleCode(std::uint8_t code);
// Whether the module's reset sequence puts the needle of this code at rest
// (codes 2, 3, 4 and 7, and the paired needles at their parked positions);
// the others are sent to 0 at the end.
bool ResetSequenceParks(std::uint8_t code);

}  // namespace check
