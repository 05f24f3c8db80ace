// Scenario files of the host runner.
#include "scenario.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// State area size handed to ParseScenario; a step must end within it, so 0xFFF8 with width 8 ends
// exactly at 0x10000 and passes, while 0xFFFF with width 2 is refused.
constexpr std::uint32_t kSize = 0x10000;

// Copies the first width bytes of the step so the stored value compares as a vector.
std::vector<std::uint8_t> Bytes(const host::ScenarioStep& s) {
  return std::vector<std::uint8_t>(s.bytes, s.bytes + s.width);
}

TEST(Scenario, ParsesValuesOfEveryWidth) {
  struct Case {
    const char* line;
    std::uint32_t time, offset, width;
    std::vector<std::uint8_t> bytes;
  };
  // Doubles are expected in the host's own memory layout, taken with memcpy, while the integer
  // cases below fix little-endian order.
  std::vector<std::uint8_t> half(8);
  const double h = 0.5;
  std::memcpy(half.data(), &h, 8);
  std::vector<std::uint8_t> negative(8);
  const double n = -12.25;
  std::memcpy(negative.data(), &n, 8);
  // Offsets take decimal or 0x form, blanks and tabs separate fields, and a # ends the line;
  // negative integers become two's complement within the width, so -1 in 2 bytes gives FF FF and
  // -128 in 1 byte gives 80.
  const std::vector<Case> cases = {
      {"0 0x3364 1 0", 0, 0x3364, 1, {0x00}},
      {"1500 0x0BC8 2 0x1234", 1500, 0x0BC8, 2, {0x34, 0x12}},
      {"  20\t3016 1 255  # comment", 20, 3016, 1, {0xFF}},
      {"5 0x10 2 -1", 5, 0x10, 2, {0xFF, 0xFF}},
      {"5 0x10 1 -128", 5, 0x10, 1, {0x80}},
      {"7 0x20 4 0xDEADBEEF", 7, 0x20, 4, {0xEF, 0xBE, 0xAD, 0xDE}},
      {"9 0x30 4 4294967295", 9, 0x30, 4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"10 0xFFF8 8 0.5", 10, 0xFFF8, 8, half},
      {"11 0x0B18 8 -12.25", 11, 0x0B18, 8, negative},
  };
  for (const Case& c : cases) {
    std::vector<host::ScenarioStep> steps;
    std::string error;
    // Each text is a single line, so exactly one step numbered 1 must come out.
    ASSERT_TRUE(host::ParseScenario(c.line, kSize, &steps, &error)) << c.line << ": " << error;
    ASSERT_EQ(steps.size(), 1u) << c.line;
    EXPECT_EQ(steps[0].timeMs, c.time) << c.line;
    EXPECT_EQ(steps[0].offset, c.offset) << c.line;
    EXPECT_EQ(steps[0].width, c.width) << c.line;
    EXPECT_EQ(Bytes(steps[0]), c.bytes) << c.line;
    EXPECT_EQ(steps[0].line, 1) << c.line;
  }
}

TEST(Scenario, BadLinesAreReportedWithTheirNumber) {
  struct Case {
    const char* text;
    const char* error;  // the start of the message
  };
  // Line numbers count every physical line, blank and comment lines included; a 1-byte value must
  // lie in -128..255, widths 2 and 4 reject out-of-range or fractional values, and width 8 rejects
  // nan and hex floats.
  const Case cases[] = {
      {"0 0x3364 1 0\n\n# only a comment\n100 0x3364 1", "line 4: expected"},
      {"0 0x3364 3 0", "line 1: width must be 1, 2, 4 or 8"},
      {"x 0x3364 1 0", "line 1: bad time"},
      {"0 0xG 1 0", "line 1: bad offset"},
      {"0 0xFFFF 2 0", "line 1: offset"},
      {"0 0x10000 1 0", "line 1: offset"},
      {"0 0 1 256", "line 1: value"},
      {"0 0 1 -129", "line 1: value"},
      {"0 0 2 0x10000", "line 1: value"},
      {"0 0 4 1.5", "line 1: value"},
      {"# header\n0 0 8 abc", "line 2: bad number"},
      {"0 0 8 nan", "line 1: bad number"},
      {"0 0 8 0x1p3", "line 1: bad number"},
      {"0 0 1 1 extra", "line 1: expected"},
  };
  for (const Case& c : cases) {
    std::vector<host::ScenarioStep> steps;
    std::string error;
    EXPECT_FALSE(host::ParseScenario(c.text, kSize, &steps, &error)) << c.text;
    // rfind with position 0 is a starts-with test on the message.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
    // A failed parse leaves no partial steps behind.
    EXPECT_TRUE(steps.empty());
  }
}

TEST(Scenario, StepsAreOrderedByTimeKeepingFileOrderForTies) {
  std::vector<host::ScenarioStep> steps;
  std::string error;
  ASSERT_TRUE(host::ParseScenario("300 1 1 3\r\n100 1 1 1\r\n300 1 1 4\r\n100 2 1 2\r\n", kSize,
                                  &steps, &error))
      << error;
  ASSERT_EQ(steps.size(), 4u);
  const int lines[] = {2, 4, 1, 3};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(steps[static_cast<std::size_t>(i)].line, lines[i]);
  // The first and last bytes show each value travelled with its own line.
  EXPECT_EQ(steps[0].bytes[0], 1);
  EXPECT_EQ(steps[3].bytes[0], 4);
}

}  // namespace
