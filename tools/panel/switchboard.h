// The panel's switches, knobs and levers: the current state of every input
// group and the packets that report it to the module.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "protocol.h"

namespace hxpanel {

// Sub-codes of the code-100 switch groups.
bool IsSwitchGroup(std::uint8_t group);
inline constexpr std::uint8_t kSwitchGroups[] = {1, 3, 5, 7, 9, 10, 12, 14, 16, 27};

class SwitchBoard {
 public:
  SwitchBoard();

  // Current data2/data3 of a switch group; {0, 0} for one never set.
  std::pair<std::uint8_t, std::uint8_t> Group(std::uint8_t group) const;
  // Sets a group and returns the packet that reports it.
  Packet SetGroup(std::uint8_t group, std::uint8_t d2, std::uint8_t d3);
  Packet GroupPacket(std::uint8_t group) const;

  // The answer to a request for a group, when the group exists.
  std::optional<Packet> Answer(std::uint8_t group) const;

  // Takes note of a packet that goes to the module by other means (a
  // script), so that later answers and key actions start from it.
  void Observe(const Packet& p);

  // Knobs and levers that are not switch groups.
  std::uint16_t headingBug() const { return headingBug_; }
  std::uint16_t qnh() const { return qnh_; }
  Packet SetHeadingBug(std::uint16_t w);
  Packet SetQnh(std::uint16_t w);
  // Last data2/data3 sent with code 102 and the given sub-code.
  std::pair<std::uint8_t, std::uint8_t> Lever(std::uint8_t sub) const;
  Packet SetLever(std::uint8_t sub, std::uint8_t d2, std::uint8_t d3);

  const std::map<std::uint8_t, std::pair<std::uint8_t, std::uint8_t>>& groups() const {
    return groups_;
  }

 private:
  std::map<std::uint8_t, std::pair<std::uint8_t, std::uint8_t>> groups_;
  std::map<std::uint8_t, std::pair<std::uint8_t, std::uint8_t>> levers_;
  std::uint16_t headingBug_ = 0;
  std::uint16_t qnh_;
};

// Heading-bug knob units per full turn of the bug (1/36 degree steps).
inline constexpr std::uint16_t kHeadingBugTurn = 12960;
// QNH knob units per hPa, and the knob value for 1013 hPa.
inline constexpr std::uint16_t kQnhPerHpa = 108;
inline constexpr std::uint16_t kQnhStandard = (1013 - 950) * kQnhPerHpa;
inline constexpr std::uint16_t kQnhMax = (1100 - 950) * kQnhPerHpa;

}  // namespace hxpanel
