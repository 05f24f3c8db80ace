/*
 * Keeps the last known data of the switch groups and levers in maps, and the heading-bug and QNH
 * knob words in fields. Set calls change this state and return the packet that reports it. Observe
 * takes the same state from packets sent another way. Answer replies to a request only for groups
 * listed in kSwitchGroups.
 */
#include "switchboard.h"

#include <algorithm>

namespace hxpanel {

bool IsSwitchGroup(std::uint8_t group) {
  return std::find(std::begin(kSwitchGroups), std::end(kSwitchGroups), group) !=
         std::end(kSwitchGroups);
}

SwitchBoard::SwitchBoard() : qnh_(kQnhStandard) {
  // Every listed group starts at {0, 0}, so groups() lists them all before any is set.
  for (std::uint8_t g : kSwitchGroups) groups_[g] = {0, 0};
}

std::pair<std::uint8_t, std::uint8_t> SwitchBoard::Group(std::uint8_t group) const {
  auto it = groups_.find(group);
  // A lookup with find, so asking for an unknown group adds nothing.
  return it == groups_.end() ? std::pair<std::uint8_t, std::uint8_t>{0, 0} : it->second;
}

Packet SwitchBoard::SetGroup(std::uint8_t group, std::uint8_t d2, std::uint8_t d3) {
  // Any sub-code is stored, even one that Answer will not reply for.
  groups_[group] = {d2, d3};
  return GroupPacket(group);
}

Packet SwitchBoard::GroupPacket(std::uint8_t group) const {
  auto [d2, d3] = Group(group);
  return MakePacket(incode::kSwitches, group, d2, d3);
}

std::optional<Packet> SwitchBoard::Answer(std::uint8_t group) const {
  if (!IsSwitchGroup(group)) return std::nullopt;
  return GroupPacket(group);
}

void SwitchBoard::Observe(const Packet& p) {
  switch (p[0]) {
    case incode::kSwitches:
      groups_[p[1]] = {p[2], p[3]};
      break;
    case incode::kHeadingBug:
      // High byte first; the fourth byte is ignored, e.g. 0x1A, 0x94 gives 6804, which is
      // kQnhStandard.
      headingBug_ = static_cast<std::uint16_t>(p[1] << 8 | p[2]);
      break;
    case incode::kQnh:
      qnh_ = static_cast<std::uint16_t>(p[1] << 8 | p[2]);
      break;
    case incode::kLevers:
      levers_[p[1]] = {p[2], p[3]};
      break;
    // Packets with other codes leave the state unchanged.
    default:
      break;
  }
}

Packet SwitchBoard::SetHeadingBug(std::uint16_t w) {
  headingBug_ = w;
  return MakePacket(incode::kHeadingBug, static_cast<std::uint8_t>(w >> 8),
                    static_cast<std::uint8_t>(w & 0xFF), 0);
}

Packet SwitchBoard::SetQnh(std::uint16_t w) {
  qnh_ = w;
  return MakePacket(incode::kQnh, static_cast<std::uint8_t>(w >> 8),
                    static_cast<std::uint8_t>(w & 0xFF), 0);
}

std::pair<std::uint8_t, std::uint8_t> SwitchBoard::Lever(std::uint8_t sub) const {
  auto it = levers_.find(sub);
  return it == levers_.end() ? std::pair<std::uint8_t, std::uint8_t>{0, 0} : it->second;
}

Packet SwitchBoard::SetLever(std::uint8_t sub, std::uint8_t d2, std::uint8_t d3) {
  levers_[sub] = {d2, d3};
  return MakePacket(incode::kLevers, sub, d2, d3);
}

}  // namespace hxpanel
