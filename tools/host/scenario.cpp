/*
 * Turns scenario text into steps sorted by time. Each line loses everything from '#' on, and is
 * skipped if nothing remains. Otherwise it must split into exactly four fields: time, offset,
 * width and value. Width is parsed before offset because the offset is checked against stateSize
 * with its width. The value becomes eight little-endian bytes. Any bad line clears the output and
 * names the line, so a caller never receives part of a file.
 */
#include "scenario.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace host {
namespace {

// An unsigned number, decimal or (with hex allowed) 0x-hex, filling the whole
// field and not above max.
bool ParseUnsigned(const std::string& field, bool hexAllowed, std::uint64_t max,
                   std::uint64_t* out) {
  // Leading zeros are allowed. "0x" alone falls to decimal and fails on the 'x', and with hex not
  // allowed "0x10" fails the same way.
  std::size_t i = 0;
  int base = 10;
  if (hexAllowed && field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X')) {
    base = 16;
    i = 2;
  }
  // An empty field, or a lone prefix, is not a number.
  if (i >= field.size()) return false;
  std::uint64_t value = 0;
  for (; i < field.size(); ++i) {
    const char c = field[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    const auto d = static_cast<std::uint64_t>(digit);
    // Rejects before multiplying. With max 255, value 25 and digit 6, (255 - 6) / 10 = 24 and 25 >
    // 24, which refuses 256.
    if (value > (max - d) / static_cast<std::uint64_t>(base)) return false;
    value = value * static_cast<std::uint64_t>(base) + d;
  }
  *out = value;
  return true;
}

bool ParseInteger(const std::string& field, std::uint32_t width, std::uint64_t* bits) {
  // Called only for widths 1, 2 and 4, where the shift stays below 64; width 2 gives a max of
  // 0xFFFF.
  const std::uint64_t max = (std::uint64_t{1} << (8 * width)) - 1;
  if (!field.empty() && field[0] == '-') {
    // Down to the smallest signed value of the width, stored as two's complement.
    std::uint64_t magnitude = 0;
    // A negative value must be decimal, with a magnitude up to 2^(8w-1). For width 1, -128 gives
    // 0x80 and -1 gives 0xFF; -129 fails.
    if (!ParseUnsigned(field.substr(1), false, (max >> 1) + 1, &magnitude)) return false;
    *bits = (~magnitude + 1) & max;
    return true;
  }
  // A positive value may use the whole unsigned range of the width, for example up to 255 for
  // width 1.
  return ParseUnsigned(field, true, max, bits);
}

bool ParseDouble(const std::string& field, double* out) {
  if (field.empty()) return false;
  // Decimal only: no hex floats, no inf or nan.
  for (char c : field) {
    // The filter also stops strtod from skipping leading blanks. An out-of-range exponent such as
    // 1e400 is caught below by ERANGE.
    if (std::strchr("0123456789+-.eE", c) == nullptr) return false;
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(field.c_str(), &end);
  if (end != field.c_str() + field.size() || errno == ERANGE || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseScenario(const std::string& text, std::uint32_t stateSize,
                   std::vector<ScenarioStep>* steps, std::string* error) {
  steps->clear();
  std::istringstream in(text);
  std::string line;
  int number = 0;
  // Clears steps on every failure, so no partial result is left behind.
  auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(number) + ": " + what;
    steps->clear();
    return false;
  };
  while (std::getline(in, line)) {
    ++number;
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string word;
    while (fields >> word) f.push_back(word);
    if (f.empty()) continue;
    if (f.size() != 4) {
      return fail("expected \"time_ms offset width value\", found " + std::to_string(f.size()) +
                  " field(s)");
    }
    ScenarioStep step;
    step.line = number;
    std::uint64_t v = 0;
    if (!ParseUnsigned(f[0], false, 0xFFFFFFFFu, &v)) return fail("bad time \"" + f[0] + "\"");
    step.timeMs = static_cast<std::uint32_t>(v);
    if (!ParseUnsigned(f[2], false, 8, &v) || (v != 1 && v != 2 && v != 4 && v != 8)) {
      return fail("width must be 1, 2, 4 or 8, not \"" + f[2] + "\"");
    }
    step.width = static_cast<std::uint32_t>(v);
    if (!ParseUnsigned(f[1], true, 0xFFFFFFFFu, &v)) return fail("bad offset \"" + f[1] + "\"");
    // v is at most 2^32-1, so adding 8 cannot overflow 64 bits. The area's last byte may be
    // written: with a stateSize of 0x1000, offset 0xFFC at width 4 passes.
    if (v + step.width > stateSize) {
      return fail("offset \"" + f[1] + "\" with width " + f[2] + " lies outside the state area");
    }
    step.offset = static_cast<std::uint32_t>(v);
    std::uint64_t bits = 0;
    if (step.width == 8) {
      double d = 0.0;
      if (!ParseDouble(f[3], &d)) return fail("bad number \"" + f[3] + "\" for width 8");
      // The double's bit pattern is taken as it is in memory, then split into bytes below like an
      // integer.
      std::memcpy(&bits, &d, sizeof bits);
    } else if (!ParseInteger(f[3], step.width, &bits)) {
      return fail("value \"" + f[3] + "\" is not an integer that fits width " + f[2]);
    }
    // All eight bytes are filled from the low byte up, but only width of them are meant to be
    // used. For -1 at width 2 the bytes are FF FF 00 00 00 00 00 00.
    for (std::uint32_t i = 0; i < 8; ++i) {
      step.bytes[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
    steps->push_back(step);
  }
  // A stable sort keeps lines with equal times in file order, which is the order the run loop
  // applies them.
  std::stable_sort(steps->begin(), steps->end(), [](const ScenarioStep& a, const ScenarioStep& b) {
    return a.timeMs < b.timeMs;
  });
  return true;
}

}  // namespace host
