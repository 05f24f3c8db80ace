/*
 * Turns script text into timed steps, one line at a time. Each line loses everything from '#', is
 * split by Words, and has its first word read by Number as the time. The second word then picks a
 * silence, quit or key step; any other word makes a four-byte packet step. The first bad line
 * stops parsing and returns a ScriptError with that line's number from 1 in place of any steps.
 */
#include "script.h"

#include <charconv>

namespace hxpanel {
namespace {

// Splits on spaces, tabs and CR, so CRLF lines parse like LF lines; runs of separators give no
// empty words, e.g. "  a\tb\r" gives "a" and "b". The words are views into the caller's text.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Decimal or 0x hexadecimal, whole word, at most `max`.
bool Number(std::string_view w, std::uint64_t max, std::uint64_t& v) {
  int base = 10;
  // Needs more than two characters, so a bare "0x" is read in base 10 and fails, because parsing
  // stops at 'x'.
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    base = 16;
    w.remove_prefix(2);
  }
  if (w.empty()) return false;
  auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v, base);
  // Fails on overflow, on trailing characters such as "12z" and on values above max; with an
  // unsigned v a leading '-' is refused.
  return ec == std::errc{} && end == w.data() + w.size() && v <= max;
}

}  // namespace

ParsedScript ParseScript(std::string_view text) {
  std::vector<ScriptStep> steps;
  int lineNo = 0;
  std::uint64_t lastTime = 0;
  while (!text.empty()) {
    ++lineNo;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A final line with no newline is still parsed, and a trailing newline leaves the text empty,
    // so no extra line is counted.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    const std::vector<std::string_view> w = Words(line);
    if (w.empty()) continue;

    auto fail = [lineNo](std::string msg) { return ScriptError{lineNo, std::move(msg)}; };
    ScriptStep step;
    step.line = lineNo;
    if (!Number(w[0], UINT32_MAX, step.atMs)) {
      return fail("expected a time in milliseconds, got '" + std::string(w[0]) + "'");
    }
    // Equal times pass, so "4000 silence off" may be followed by "4000 100 16 1 0".
    if (step.atMs < lastTime) {
      return fail("time " + std::to_string(step.atMs) + " is earlier than the line before (" +
                  std::to_string(lastTime) + ")");
    }
    lastTime = step.atMs;

    if (w.size() >= 2 && w[1] == "silence") {
      if (w.size() != 3 || (w[2] != "on" && w[2] != "off")) {
        return fail("expected 'silence on' or 'silence off'");
      }
      step.kind = ScriptStep::Kind::kSilence;
      step.on = w[2] == "on";
    } else if (w.size() >= 2 && w[1] == "quit") {
      if (w.size() != 2) return fail("'quit' takes nothing after it");
      step.kind = ScriptStep::Kind::kQuit;
    } else if (w.size() >= 2 && w[1] == "key") {
      if (w.size() != 3 || w[2].size() != 1) return fail("expected 'key' and one character");
      step.kind = ScriptStep::Kind::kKey;
      step.key = w[2][0];
    } else {
      // Every other second word falls here, so it must start five words: "300 100 16 0x20 0" gives
      // bytes 100, 16, 0x20, 0.
      if (w.size() != 5) {
        return fail("expected a time and four bytes (or silence on|off, key C, quit), got " +
                    std::to_string(w.size()) + " words");
      }
      std::uint8_t b[4];
      for (int i = 0; i < 4; ++i) {
        std::uint64_t v = 0;
        if (!Number(w[static_cast<std::size_t>(i) + 1], 255, v)) {
          return fail("byte " + std::to_string(i) + " '" +
                      std::string(w[static_cast<std::size_t>(i) + 1]) +
                      "' is not a number from 0 to 255");
        }
        b[i] = static_cast<std::uint8_t>(v);
      }
      step.kind = ScriptStep::Kind::kPacket;
      step.packet = MakePacket(b[0], b[1], b[2], b[3]);
    }
    steps.push_back(step);
  }
  return steps;
}

}  // namespace hxpanel
