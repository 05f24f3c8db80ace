#include "steps.h"

#include <cstdarg>
#include <cstdio>

#include "panel/animation.h"
#include "panel/protocol.h"

namespace check {

namespace {

Packet P(std::uint8_t code, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3) {
  return {code, d1, d2, d3};
}

// A needle value packet: code, value high byte, value low byte, 0.
Packet Needle(std::uint8_t code, std::int32_t value) {
  const auto v = static_cast<std::uint16_t>(value);
  return P(code, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF), 0);
}

#if defined(__GNUC__) || defined(__clang__)
__attribute__((format(printf, 1, 2)))
#endif
std::string
Format(const char* format, ...) {
  char text[96];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

constexpr std::uint8_t kIndicators = Code(OutCode::Indicators);
constexpr std::uint8_t kDisplay = Code(OutCode::Display);
constexpr std::uint8_t kDimmer = Code(OutCode::Dimmer);
constexpr std::uint8_t kLed = Code(OutCode::Led);

// Each indicator group bit by bit, then all of the group, then dark.
void Lamps(std::vector<Step>* steps) {
  for (std::uint8_t group = 1; group <= 4; ++group) {
    for (int bit = 0; bit < 8; ++bit) {
      steps->push_back({Format("lamps: group %d, bit %d", group, bit),
                        {P(kIndicators, group, static_cast<std::uint8_t>(1u << bit), 0)}});
    }
    steps->push_back({Format("lamps: group %d, all", group), {P(kIndicators, group, 0xFF, 0)}});
    steps->push_back({Format("lamps: group %d, off", group), {P(kIndicators, group, 0x00, 0)}});
  }
}

// Turns of the needle codes: 4320 counts a turn, three turns for the scales
// of codes 6, 8 and 25.
constexpr std::int32_t kTurn = 4320;
std::int32_t Range(std::uint8_t code) {
  return code == 6 || code == 8 || code == 25 ? 3 * kTurn : kTurn;
}

// Every needle code over its range and back, in eight steps each way; the
// paired needles from their parked positions to the far end and back.
void Needles(std::vector<Step>* steps) {
  constexpr int kSteps = 8;
  for (std::uint8_t code = 1; code <= 25; ++code) {
    if (code == 19) continue;  // no needle has code 19
    const std::int32_t top = Range(code) - 1;
    for (int i = 0; i <= 2 * kSteps; ++i) {
      const int k = i <= kSteps ? i : 2 * kSteps - i;
      const std::int32_t value = top * k / kSteps;
      steps->push_back({Format("needle %d: %d", code, value), {Needle(code, value)}});
    }
  }
  const std::uint8_t n21 = Code(OutCode::PairedNeedle21);
  const std::uint8_t n22 = Code(OutCode::PairedNeedle22);
  for (int i = 0; i <= 2 * kSteps; ++i) {
    const int k = i <= kSteps ? i : 2 * kSteps - i;
    // From park (k = 0) to the mirror of park and back, through the same
    // encoders the module's animation uses.
    const std::int32_t v21 = kPark21 + (-2 * kPark21) * k / kSteps;
    const std::int32_t v22 = kPark22 + (-2 * kPark22) * k / kSteps;
    steps->push_back({Format("paired needles: %d, %d", v21, v22),
                      {Needle(n21, EncodeNeedle21(v21)), Needle(n22, EncodeNeedle22(v22))}});
  }
}

// The display-off mask cleared, then every display through every digit (both
// of its values showing the digit twice), then the displays off again.
void Displays(std::vector<Step>* steps) {
  steps->push_back({"displays: all on", {P(kDisplay, kDisplayOffMask, 0x00, 0)}});
  static constexpr std::uint8_t kDisplays[] = {1, 2, 4, 5, 6, 7, 8};
  for (std::uint8_t d : kDisplays) {
    for (int digit = 0; digit <= 9; ++digit) {
      const auto v = static_cast<std::uint8_t>(11 * digit);
      steps->push_back({Format("display %d: digit %d", d, digit), {P(kDisplay, d, v, v)}});
    }
  }
  steps->push_back({"displays: all off", {P(kDisplay, kDisplayOffMask, 0x1F, 0)}});
}

// The dimmer's levels at full brightness, its brightness over the range,
// and the LED brightness (never 0, 0, which is the start packet).
void Dimmer(std::vector<Step>* steps) {
  for (std::uint8_t level = 0; level <= 3; ++level) {
    steps->push_back({Format("dimmer: level %d", level), {P(kDimmer, 1, level, 255)}});
  }
  for (int b = 0; b <= 255; b += 51) {
    steps->push_back(
        {Format("dimmer: brightness %d", b), {P(kDimmer, 1, 99, static_cast<std::uint8_t>(b))}});
  }
  for (int b = 16; b <= 256; b += 60) {
    const auto v = static_cast<std::uint8_t>(b > 255 ? 255 : b);
    steps->push_back({Format("LED brightness: %d", v), {P(kLed, 0, v, v)}});
  }
}

}  // namespace

std::vector<Step> BuildSteps(TestSet set) {
  struct Group {
    TestSet set;
    const char* name;
    void (*build)(std::vector<Step>*);
  };
  static constexpr Group kGroups[] = {{TestSet::Lamps, "lamps", Lamps},
                                      {TestSet::Needles, "needles", Needles},
                                      {TestSet::Displays, "displays", Displays},
                                      {TestSet::Dimmer, "dimmer", Dimmer}};
  std::vector<Step> steps;
  for (const Group& g : kGroups) {
    if (set != g.set && set != TestSet::All) continue;
    const std::size_t first = steps.size();
    g.build(&steps);
    for (std::size_t i = first; i < steps.size(); ++i) steps[i].group = g.name;
  }
  return steps;
}

bool IsNeedleCode(std::uint8_t code) {
  return (code >= 1 && code <= 25 && code != 19) || code == Code(OutCode::PairedNeedle21) ||
         code == Code(OutCode::PairedNeedle22);
}

bool ResetSequenceParks(std::uint8_t code) {
  return code == 2 || code == 3 || code == 4 || code == 7 ||
         code == Code(OutCode::PairedNeedle21) || code == Code(OutCode::PairedNeedle22);
}

bool ParseTestSet(const std::string& text, TestSet* set) {
  struct Name {
    const char* text;
    TestSet set;
  };
  static constexpr Name kNames[] = {{"lamps", TestSet::Lamps},
                                    {"needles", TestSet::Needles},
                                    {"displays", TestSet::Displays},
                                    {"dimmer", TestSet::Dimmer},
                                    {"all", TestSet::All}};
  for (const Name& n : kNames) {
    if (text == n.text) {
      *set = n.set;
      return true;
    }
  }
  return false;
}

}  // namespace check
