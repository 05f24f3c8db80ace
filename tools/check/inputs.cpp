#include "inputs.h"

#include <cstdarg>
#include <cstdio>

#include "panel/host_offsets.h"
#include "panel/protocol.h"

namespace check {

namespace {

// How a host value reads.
enum class Kind {
  OnOff,      // a switch: 0 off, anything else on
  Number,     // a position or a count
  Signed,     // a signed 16-bit value
  Degrees,    // whole degrees
  Turn,       // a fraction of a turn, 65536 to the turn
  Knots,      // knots
  Axis,       // an axis word, 0 to 255
  Hex,        // a word of several switches
  Digits,     // two BCD digit pairs
  Momentary,  // a button: every press is shown
  Same,       // a second place of an input already named: not shown
};

// A host offset the decoders of one packet write, and what it is on the
// panel. code 0 matches any packet (and the start of an input pass); sub 0
// any data1 (the knobs carry their value there).
struct Named {
  std::uint8_t code;
  std::uint8_t sub;
  std::uint32_t offset;
  const char* name;
  Kind kind;
  const char* on = "on";
  const char* off = "off";
};

constexpr std::uint8_t kKnob = Code(InCode::HeadingBug);
constexpr std::uint8_t kSwitches = Code(InCode::Switches);
constexpr std::uint8_t kLevers = Code(InCode::Levers);
constexpr std::uint8_t kRadio = Code(InCode::Radio);
constexpr std::uint8_t kPower = Code(SwitchGroup::Power);
constexpr std::uint8_t kMode = Code(SwitchGroup::ModeButtons);

constexpr Named kNames[] = {
    {kKnob, 0, host::kHeadingBug, "heading-bug knob", Kind::Turn},
    {kSwitches, Code(SwitchGroup::Obs1), 0x0C4E, "OBS 1 knob", Kind::Degrees},
    {kSwitches, Code(SwitchGroup::Obs2), 0x0C5E, "OBS 2 knob", Kind::Degrees},
    // 100/3 puts the radio digit word 4 back first: not an input of its own.
    {kSwitches, Code(SwitchGroup::Obs2), host::kRadioDigits4, "", Kind::Same},
    {kSwitches, Code(SwitchGroup::MagnetosFuelPark), 0x0892, "magnetos", Kind::Number},
    {kSwitches, Code(SwitchGroup::MagnetosFuelPark), 0x0AF8, "fuel selector", Kind::Number},
    {kSwitches, Code(SwitchGroup::MagnetosFuelPark), 0x0BC8, "park brake", Kind::OnOff, "set",
     "released"},
    {kSwitches, 0, 0x0F74, "wind direction selector", Kind::Turn},
    {kSwitches, 0, 0x0F72, "wind speed selector", Kind::Knots},
    {kSwitches, Code(SwitchGroup::GearFailures1), 0x08B2, "gear switch", Kind::OnOff},
    {kSwitches, Code(SwitchGroup::GearFailures1), 0x0BE8, "alternate air", Kind::OnOff},
    // The fail switches in the order of their bits.
    {kSwitches, Code(SwitchGroup::GearFailures1), 0x0B65, "fail switch 1.1", Kind::OnOff},
    {kSwitches, Code(SwitchGroup::GearFailures1), 0x0B67, "fail switch 1.2", Kind::OnOff},
    {kSwitches, Code(SwitchGroup::GearFailures1), 0x0B66, "fail switch 1.3", Kind::OnOff},
    {kSwitches, Code(SwitchGroup::GearFailures1), 0x0B72, "fail switch 1.4", Kind::OnOff},
    {kSwitches, Code(SwitchGroup::GearFailures1), 0x0B6D, "fail switch 1.5", Kind::OnOff},
    {kSwitches, Code(SwitchGroup::GearFailures1), 0x0B6E, "fail switch 1.6", Kind::OnOff},
    {kSwitches, Code(SwitchGroup::Failures2), 0x0B68, "fail switch 2.1", Kind::OnOff},
    {kSwitches, Code(SwitchGroup::Failures2), 0x0B70, "fail switch 2.2", Kind::OnOff},
    {kSwitches, Code(SwitchGroup::Failures2), 0x0B64, "fail switch 2.3", Kind::OnOff},
    {kSwitches, Code(SwitchGroup::Failures2), 0x0B6F, "fail switch 2.4", Kind::OnOff},
    {kSwitches, Code(SwitchGroup::Failures2), 0x0B6C, "fail switch 2.5", Kind::OnOff},
    {kSwitches, Code(SwitchGroup::Failures2), 0x0B6A, "fail switch 2.6", Kind::OnOff},
    {kSwitches, Code(SwitchGroup::Failures2), 0x0B71, "fail switch 2.7", Kind::OnOff},
    {kSwitches, Code(SwitchGroup::Failures2), 0x0B73, "fail switch 2.8", Kind::OnOff},
    // The power group: data2 bits 0 to 5, data3 bit 0 and bits 1 to 7.
    {kSwitches, kPower, 0x3102, "power switch", Kind::OnOff},
    {kSwitches, kPower, 0x3101, "", Kind::Same},
    {kSwitches, kPower, 0x3103, "", Kind::Same},
    {kSwitches, kPower, 0x3104, "power group switch 2", Kind::OnOff},
    {kSwitches, kPower, 0x0D0C, "power group switches 3 and 4", Kind::Hex},
    {kSwitches, kPower, 0x029C, "power group switch 5", Kind::OnOff},
    {kSwitches, kPower, 0x0C00, "power group button 6", Kind::Momentary},
    {kSwitches, kPower, 0x0F78, "power group switch 7", Kind::OnOff},
    {kSwitches, kPower, 0x0F76, "power group selector", Kind::Number},
    // The mode buttons latch; the rate wheel steps a rate.
    {kSwitches, kMode, host::kModeLatch0, "mode button 1", Kind::OnOff, "latched", "released"},
    {kSwitches, kMode, host::kModeLatch1, "mode button 2", Kind::OnOff, "latched", "released"},
    {kSwitches, kMode, host::kModeLatch2, "mode button 3", Kind::OnOff, "latched", "released"},
    {kSwitches, kMode, host::kModeLatch3, "mode button 4", Kind::OnOff, "latched", "released"},
    {kSwitches, kMode, 0x0800, "", Kind::Same},
    {kSwitches, kMode, host::kModeLatch4, "mode button 5", Kind::OnOff, "latched", "released"},
    {kSwitches, kMode, host::kModeMaster, "mode master button", Kind::OnOff, "latched", "released"},
    {0, 0, 0x07F2, "rate wheel", Kind::Signed},
    {0, 0, 0x07D4, "rate wheel target", Kind::Number},
    // Levers and axes.
    {kLevers, 1, 0x3BB2, "lever 1", Kind::Axis},
    {kLevers, 2, 0x3BB0, "lever 2a", Kind::Axis},
    {kLevers, 2, 0x3BAE, "lever 2b", Kind::Axis},
    {kLevers, 3, 0x3BAA, "lever 3a", Kind::Axis},
    {kLevers, 3, 0x3BA8, "lever 3b", Kind::Axis},
    {kLevers, 3, 0x05E8, "lever 3a (host mode, centre spring)", Kind::Number},
    {kLevers, 3, 0x05EA, "lever 3a (host mode)", Kind::Axis},
    {kLevers, 3, 0x05EC, "lever 3b (host mode)", Kind::Axis},
    {kLevers, 3, 0x05E6, "lever 3b (host mode, second routing)", Kind::Axis},
    {kLevers, 4, 0x3BAC, "lever 4", Kind::Axis},
    {kLevers, 5, 0x3BB4, "lever 5a", Kind::Axis},
    {kLevers, 5, 0x3BBC, "lever 5b", Kind::Axis},
    {Code(InCode::Selector103), 1, host::kSelector103, "dimmer selector", Kind::Number},
    {Code(InCode::Selector103), 1, host::kLever103, "dimmer lever", Kind::Signed},
    {Code(InCode::Selector104), 1, 0x3126, "selector 104", Kind::Number},
    // Radio digits (two BCD pairs each) and switches.
    {kRadio, 1, host::kRadioDigits1, "radio digits 1", Kind::Digits},
    {kRadio, 2, host::kRadioDigits2, "radio digits 2", Kind::Digits},
    {kRadio, 4, host::kRadioDigits4, "radio digits 4", Kind::Digits},
    {kRadio, 8, host::kRadioDigits8, "radio digits 8", Kind::Digits},
    {kRadio, 5, host::kAdfDigits, "ADF digits", Kind::Digits},
    {kRadio, 5, host::kAdfDigitsLow, "ADF last digits", Kind::Digits},
    {kRadio, 3, 0x3105, "radio switch 1", Kind::OnOff},
    {kRadio, 3, 0x3106, "radio switch 2", Kind::OnOff},
    {kRadio, 3, 0x3107, "radio switch 3", Kind::OnOff},
};

const Named* Find(const std::array<std::uint8_t, 4>& p, std::uint32_t offset) {
  for (const Named& n : kNames) {
    if (n.offset != offset) continue;
    if (n.code != 0 && n.code != p[0]) continue;
    if (n.sub != 0 && n.sub != p[1]) continue;
    return &n;
  }
  return nullptr;
}

#if defined(__GNUC__) || defined(__clang__)
__attribute__((format(printf, 1, 2)))
#endif
std::string
Text(const char* format, ...) {
  char text[96];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

std::string Value(const Named& n, const HostWrite& w) {
  const auto v = static_cast<long long>(w.value);
  switch (n.kind) {
    case Kind::OnOff:
      return std::string(w.value != 0 ? n.on : n.off) + Text(" (%lld)", v);
    case Kind::Signed:
      return Text("%d", static_cast<int>(static_cast<std::int16_t>(w.value & 0xFFFF)));
    case Kind::Degrees:
      return Text("%lld deg", v);
    case Kind::Turn:
      return Text("%lld deg (%lld)", static_cast<long long>((w.value & 0xFFFF) * 360u / 65536u), v);
    case Kind::Knots:
      return Text("%lld kt", v);
    case Kind::Axis:
      return Text("%lld of 255", v);
    case Kind::Hex:
      return Text("0x%04llX", v);
    case Kind::Digits:
      return Text("%02llX %02llX", (v >> 8) & 0xFF, v & 0xFF);
    case Kind::Momentary:
      return Text("pressed (%lld)", v);
    case Kind::Number:
    case Kind::Same:
      break;
  }
  return Text("%lld", v);
}

}  // namespace

void InputNames::Show(const std::string& name, const std::string& value,
                      std::vector<std::string>* lines) {
  auto it = shown_.find(name);
  if (it != shown_.end() && it->second == value) return;
  shown_[name] = value;
  lines->push_back(name + ": " + value);
}

std::vector<std::string> InputNames::Describe(const DecodedPacket& packet, const KeptInputs& kept) {
  std::vector<std::string> lines;
  const auto& p = packet.bytes;
  const bool switches = p[0] == kSwitches;
  // The simulator buttons each send their own control: the k-th write is the
  // k-th button pressed.
  if (switches && p[1] == Code(SwitchGroup::SimButtons)) {
    std::size_t k = 0;
    for (int bit = 0; bit < 6; ++bit) {
      if (((p[2] >> bit) & 1) == 0 || k >= packet.writes.size()) continue;
      lines.push_back(Text("simulator button %d: pressed (control 0x%08llX)", bit + 1,
                           static_cast<long long>(packet.writes[k++].value)));
    }
    Show("ADF test button", kept.adfTest != 0 ? "pressed" : "released", &lines);
    return lines;
  }
  for (const HostWrite& w : packet.writes) {
    const Named* n = Find(p, w.offset);
    if (n == nullptr) {
      // Every place the decoders write is named above; one that is not is
      // shown as it is rather than left out.
      Show(Text("host offset 0x%04X", static_cast<unsigned>(w.offset)),
           Text("%u", static_cast<unsigned>(w.value)), &lines);
      continue;
    }
    if (n->kind == Kind::Same) continue;
    if (n->kind == Kind::Momentary) {
      lines.push_back(std::string(n->name) + ": " + Value(*n, w));
      continue;
    }
    Show(n->name, Value(*n, w), &lines);
  }
  // Inputs that have no place in the host's state: what the module keeps.
  if (p[0] == Code(InCode::Qnh)) {
    char qnh[48];
    std::snprintf(qnh, sizeof qnh, "%.1f hPa", kept.qnh);
    Show("QNH knob", qnh, &lines);
  } else if (p[0] == kRadio && p[1] == 3) {
    Show("radio selector", Text("%d", kept.radioSelect), &lines);
  } else if (switches && p[1] == kMode && kept.hostMode) {
    Show("mode selection (host mode)", Text("%d", kept.modeSelect), &lines);
  }
  return lines;
}

}  // namespace check
