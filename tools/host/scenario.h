// Scenario files of the host runner: host-state changes over time.
//
// One change per line: "time_ms offset width value", separated by blanks or
// tabs. time_ms is decimal (milliseconds since the runner started); offset
// is decimal or 0x-hex; width is 1, 2, 4 or 8. For widths 1, 2 and 4 the
// value is an integer, decimal (a leading '-' stores its two's complement)
// or 0x-hex, and must fit the width; for width 8 it is a decimal number
// stored as a little-endian double (e.g. 0.5, -12, 1e3). '#' starts a comment
// that runs to the end of the line; blank lines are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct ScenarioStep {
  std::uint32_t timeMs = 0;
  std::uint32_t offset = 0;
  std::uint32_t width = 0;
  std::uint8_t bytes[8] = {};  // the value, little-endian, width bytes used
  int line = 0;                // line number in the file, from 1
};

// Parses a whole scenario text. The steps come back ordered by time (lines
// with the same time keep their order). On a bad line the result is false and
// error names the line: "line N: what is wrong".
bool ParseScenario(const std::string& text, std::uint32_t stateSize,
                   std::vector<ScenarioStep>* steps, std::string* error);

}  // namespace host
