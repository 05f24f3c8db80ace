/*
 * Gives the panel's needle codes, indicator group bits and display numbers readable labels, and
 * builds check names from the same numbers. Each label lookup returns an empty string for anything
 * it does not know, never null. The check names are built from the numbers alone, so they exist
 * even where no label does.
 */
#include "labels.h"

#include <array>

#include "protocol.h"

namespace hxpanel {
namespace {

// Pairs a needle code with its label for the linear search in NeedleLabel.
struct NeedleName {
  std::uint8_t code;
  const char* label;
};

// Read from the module's output pass: the host value each code follows, its
// scale, the fail switch that stops it and the knob that goes with it (see
// tools/panel/README.md, "What the labels say").
constexpr NeedleName kNeedles[] = {
    {1, "airspeed"},
    {2, "turn rate"},
    {3, "slip ball"},
    {4, "ADF bearing"},
    {5, "altimeter 1000 ft/turn"},
    {6, "altimeter 10000 ft/turn"},
    {7, "vertical speed"},
    {8, "heading dial"},
    {9, "tachometer"},
    {10, "OBS 2 TO/FROM flag"},
    {11, "OBS 2 course needle"},
    {12, "manifold pressure"},
    {13, "OBS 1 glide-slope flag"},
    {14, "OBS 1 glide slope"},
    {15, "OBS 1 course needle"},
    {16, "OBS 1 TO/FROM flag"},
    {17, "fuel pressure/flow"},
    {18, "fuel, right tank"},
    {20, "fuel, left tank"},
    {21, "oil temperature"},
    {22, "voltmeter"},
    {23, "suction"},
    {24, "oil pressure"},
    {25, "heading bug"},
    {code::kNeedle21, "attitude: pitch"},
    {code::kNeedle22, "attitude: bank"},
};

// Fills bits with no meaning, so LampLabel returns non-empty text for every in-range group and
// bit.
constexpr const char* kUnused = "not used";

// Indicator groups 1 to 4, bits 0 to 7.
constexpr std::array<std::array<const char*, 8>, 4> kLamps{{
    {"gear down: nose", "gear down: right", "gear down: left", kUnused, kUnused, kUnused, kUnused,
     kUnused},
    {"marker: inner", "marker: outer", "marker: middle", kUnused, kUnused, kUnused, kUnused,
     kUnused},
    {"low engine speed", "low oil pressure", "low suction", "power group switch 2",
     "battery discharging", "power group switch 5", kUnused, kUnused},
    {"power-on test only", "mode 5", "mode 4", "mode 3", "mode 5 signal", "mode 2", "mode 1",
     "mode master"},
}};

// Pairs a display number with its label; display 3 has no entry.
struct DisplayName {
  int display;
  const char* label;
};
constexpr DisplayName kDisplayNames[] = {
    {1, "COM frequency"}, {2, "NAV 1 frequency"}, {4, "NAV 2 frequency"},  {5, "ADF frequency"},
    {6, "DME distance"},  {7, "DME speed"},       {8, "transponder code"},
};

}  // namespace

// Linear scan, first match wins; a code not in the table, such as 19, gives "".
const char* NeedleLabel(std::uint8_t code) {
  for (const NeedleName& n : kNeedles) {
    if (n.code == code) return n.label;
  }
  return "";
}

// Groups count from 1 and bits from 0; anything out of range gives "" before any indexing.
const char* LampLabel(int group, int bit) {
  if (group < 1 || group > 4 || bit < 0 || bit > 7) return "";
  return kLamps[static_cast<std::size_t>(group - 1)][static_cast<std::size_t>(bit)];
}

const char* LampGroupLabel(int group) {
  static constexpr const char* kGroups[] = {"gear lamps", "marker lamps", "warning lamps",
                                            "mode lamps"};
  if (group < 1 || group > 4) return "";
  return kGroups[group - 1];
}

const char* DisplayLabel(int display) {
  for (const DisplayName& d : kDisplayNames) {
    if (d.display == display) return d.label;
  }
  return "";
}

// Both attitude codes share one check name; any other code gives its number, for example code 7
// gives "needle 7".
std::string NeedleCheckName(std::uint8_t code) {
  if (code == code::kNeedle21 || code == code::kNeedle22) return "paired needles";
  return "needle " + std::to_string(code);
}

// Group 3, bit 2 gives "lamps: group 3, bit 2".
std::string LampCheckName(int group, int bit) {
  return LampGroupCheckName(group) + ", bit " + std::to_string(bit);
}

std::string LampGroupCheckName(int group) {
  return "lamps: group " + std::to_string(group);
}

std::string DisplayCheckName(int display) {
  return "display " + std::to_string(display);
}

}  // namespace hxpanel
