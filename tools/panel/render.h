// The panel's picture as text: the machine-readable state file, the live
// terminal screen and an SVG drawing.
#pragma once

#include <cstdint>
#include <string>

#include "panel.h"

namespace hxpanel {

struct ViewInfo {
  std::string line;  // pty slave or device path
  std::uint64_t elapsedMs = 0;
  bool keyboard = false;  // keys are read from the terminal
};

// key=value lines, one per item; items never received are left out.
std::string StateText(const Panel& panel, const ViewInfo& info);

// The terminal picture: lines without escapes, at most `width` columns.
std::string ScreenText(const Panel& panel, const ViewInfo& info, int width);

std::string SvgText(const Panel& panel, const ViewInfo& info);

// "1080 = 90.0 deg" style text of a needle, or "-" when never received.
std::string NeedleText(const Panel& panel, std::uint8_t code);

// Digit text of a display: its two values, or blanks when off.
std::string DisplayText(const Panel& panel, int display);

}  // namespace hxpanel
