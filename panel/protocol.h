// The panel's protocol: the codes of its 5-byte packets in both directions,
// named once. A packet is code, data1, data2, data3 and a check byte (XOR of
// the four); a 16-bit value travels with data1 as its high byte.
#pragma once

#include <cstdint>

// Packets from the panel: the code (first byte) says which decoder takes it.
enum class InCode : std::uint8_t {
  HeadingBug = 25,    // the heading-bug knob
  Qnh = 26,           // the QNH knob
  Switches = 100,     // switch and selector groups; data1 is the SwitchGroup
  Levers = 102,       // levers and axes; data1 1 to 5
  Selector103 = 103,  // a four-position selector and a lever; data1 1
  Selector104 = 104,  // a three-bit selector; data1 1
  Radio = 106,        // radio digit words and switches; data1 1 to 5 and 8
};

// The groups of InCode::Switches (data1). The output pass asks the panel to
// report a group with OutCode::Request and the group's number.
enum class SwitchGroup : std::uint8_t {
  Obs1 = 1,
  Obs2 = 3,
  MagnetosFuelPark = 5,
  WindUpper = 7,
  SimButtons = 9,
  GearFailures1 = 10,
  Power = 12,
  WindLower = 14,
  Failures2 = 16,
  ModeButtons = 27,
};

// Packets to the panel. The needles and scales carry their own code (1 to 18
// and 20 to 25) and a 16-bit value; these are the others.
enum class OutCode : std::uint8_t {
  PairedNeedle21 = 0x21,  // animated needle, value high, value low, 0
  PairedNeedle22 = 0x22,  // the second animated needle
  Request = 0x64,         // SwitchGroup, 0, 0: report that group
  Indicators = 0x65,      // group 1 to 4, mask of lit lamps, 0
  Dimmer = 0x67,          // 1, level 0 to 3 or 99, brightness
  Display = 0x69,         // display 1, 2, 4 to 8, two digit values; see below
  Led = 0x6A,             // 0, brightness, brightness; 0, 0, 0 is the start packet
};

// data1 values of OutCode::Display that are no display.
constexpr std::uint8_t kDisplayOffMask = 9;     // mask of displays switched off, 0
constexpr std::uint8_t kAdfLayoutSetting = 10;  // 1 or 2, the ADF digit layout

constexpr std::uint8_t Code(InCode c) {
  return static_cast<std::uint8_t>(c);
}
constexpr std::uint8_t Code(OutCode c) {
  return static_cast<std::uint8_t>(c);
}
constexpr std::uint8_t Code(SwitchGroup g) {
  return static_cast<std::uint8_t>(g);
}
