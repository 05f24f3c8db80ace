// Script lines: what they turn into, and the errors they are refused with.
#include "script.h"

#include <gtest/gtest.h>

namespace hxpanel {
namespace {

using Kind = ScriptStep::Kind;

// A refused script becomes a test failure naming its line and message. An empty vector comes back,
// so the caller's size check fails instead of std::get throwing.
std::vector<ScriptStep> Parsed(const std::string& text) {
  ParsedScript r = ParseScript(text);
  if (auto* e = std::get_if<ScriptError>(&r)) {
    ADD_FAILURE() << "line " << e->line << ": " << e->message;
    return {};
  }
  return std::get<std::vector<ScriptStep>>(r);
}

TEST(Script, EveryKindOfLine) {
  const auto steps = Parsed(
      "# power on, then a fail switch\n"
      "\n"
      "100 100 12 1 0\n"
      "  250\t0x64 0x0A 0x00 0x3F   # hex, tabs and a comment\n"
      "250 silence on\n"
      "900 silence off\r\n"
      "1000 key p\n"
      "4294967295 quit\n");
  ASSERT_EQ(steps.size(), 6u);

  EXPECT_EQ(steps[0].kind, Kind::kPacket);
  EXPECT_EQ(steps[0].atMs, 100u);
  EXPECT_EQ(steps[0].line, 3);
  // The check byte comes out as the XOR of the four data bytes, and the zero d3 leaves it
  // unchanged.
  EXPECT_EQ(steps[0].packet, (Packet{100, 12, 1, 0, 100 ^ 12 ^ 1}));

  EXPECT_EQ(steps[1].atMs, 250u);
  EXPECT_EQ(steps[1].packet, (Packet{0x64, 0x0A, 0x00, 0x3F, 0x64 ^ 0x0A ^ 0x3F}));

  EXPECT_EQ(steps[2].kind, Kind::kSilence);
  EXPECT_TRUE(steps[2].on);
  EXPECT_EQ(steps[3].kind, Kind::kSilence);
  EXPECT_FALSE(steps[3].on);
  EXPECT_EQ(steps[3].line, 6);

  EXPECT_EQ(steps[4].kind, Kind::kKey);
  EXPECT_EQ(steps[4].key, 'p');

  EXPECT_EQ(steps[5].kind, Kind::kQuit);
  // 4294967295 is the largest 32-bit time and is still accepted, while TimeTooLarge shows that one
  // more is refused.
  EXPECT_EQ(steps[5].atMs, 4294967295u);
  EXPECT_EQ(steps[5].line, 8);
}

TEST(Script, EmptyAndCommentOnlyScripts) {
  EXPECT_TRUE(Parsed("").empty());
  EXPECT_TRUE(Parsed("# nothing\n   \n#\n").empty());
  EXPECT_EQ(Parsed("0 quit").size(), 1u);  // no newline at the end
}

struct BadLine {
  const char* name;
  std::string text;
  int line;
  std::string message;  // part of the message
};

class ScriptErrors : public ::testing::TestWithParam<BadLine> {};

TEST_P(ScriptErrors, RefusedWithLineNumber) {
  const BadLine& c = GetParam();
  ParsedScript r = ParseScript(c.text);
  ASSERT_TRUE(std::holds_alternative<ScriptError>(r));
  const ScriptError& e = std::get<ScriptError>(r);
  EXPECT_EQ(e.line, c.line);
  // Messages are matched by substring, so a row names only a telling part of its message.
  EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
}

// Byte positions in the messages count from 0 among the four data bytes after the time, so 256 in
// ByteTooLarge is byte 2. TimeBackwards refuses only a smaller time, since EveryKindOfLine accepts
// two steps at 250.
INSTANTIATE_TEST_SUITE_P(
    Lines, ScriptErrors,
    ::testing::Values(BadLine{"NoTime", "silence on\n", 1, "expected a time"},
                      BadLine{"NegativeTime", "# c\n-5 1 2 3 4\n", 2, "expected a time"},
                      BadLine{"TimeTooLarge", "4294967296 quit\n", 1, "expected a time"},
                      BadLine{"ThreeBytes", "0 1 2 3\n", 1, "four bytes"},
                      BadLine{"FiveBytes", "0 1 2 3 4 5\n", 1, "four bytes"},
                      BadLine{"TimeOnly", "\n\n10\n", 3, "four bytes"},
                      BadLine{"ByteTooLarge", "0 1 2 3 4\n0 100 12 256 0\n", 2, "byte 2 '256'"},
                      BadLine{"HexTooLarge", "0 0x100 0 0 0\n", 1, "byte 0 '0x100'"},
                      BadLine{"NotANumber", "0 100 twelve 1 0\n", 1, "byte 1 'twelve'"},
                      BadLine{"BareHexPrefix", "0 0x 0 0 0\n", 1, "byte 0"},
                      BadLine{"SilenceWhat", "0 silence maybe\n", 1, "silence on"},
                      BadLine{"SilenceNothing", "0 silence\n", 1, "silence on"},
                      BadLine{"QuitWithTail", "0 quit now\n", 1, "quit"},
                      BadLine{"KeyTooLong", "0 key pp\n", 1, "one character"},
                      BadLine{"TimeBackwards", "500 silence on\n400 silence off\n", 2, "earlier"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace hxpanel
