// What each needle, lamp and display shows on the panel, as the module's
// output pass drives it, and the name the check tool's output test gives it
// ("needle 9", "lamps: group 3, bit 0", "display 5"), so that the picture
// tells a builder which instrument a step of that test moves.
#pragma once

#include <cstdint>
#include <string>

namespace hxpanel {

// The instrument a needle code moves ("airspeed"); empty for a code that no
// needle has.
const char* NeedleLabel(std::uint8_t code);
// The lamp of an indicator group's bit ("gear down: nose"), or "not used"
// for a bit the module lights only in its lamp tests.
const char* LampLabel(int group, int bit);
// What an indicator group's lamps are for ("gear lamps").
const char* LampGroupLabel(int group);
// What a digit display shows ("ADF frequency").
const char* DisplayLabel(int display);

// The check tool's names: "needle 9", "paired needles" (for 0x21 and 0x22),
// "lamps: group 3, bit 0", "lamps: group 3", "display 5".
std::string NeedleCheckName(std::uint8_t code);
std::string LampCheckName(int group, int bit);
std::string LampGroupCheckName(int group);
std::string DisplayCheckName(int display);

}  // namespace hxpanel
