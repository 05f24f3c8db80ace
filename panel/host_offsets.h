// Host state offsets that more than one file of the panel code uses, named
// once. An offset that one rule alone uses stays a number beside that rule.
#pragma once

#include <cstdint>

namespace host {

// The heading-bug word: input code 25 writes it, needle code 25 shows it.
constexpr std::uint32_t kHeadingBug = 0x07CC;

// Radio digit words (BCD), written by the radio decoder (code 106, by its
// sub-code) and shown by the digit displays.
constexpr std::uint32_t kRadioDigits1 = 0x034E;  // 106/1, display 1
constexpr std::uint32_t kRadioDigits2 = 0x0350;  // 106/2, display 2
constexpr std::uint32_t kRadioDigits4 = 0x0352;  // 106/4, display 4; kept in word0352Copy
constexpr std::uint32_t kRadioDigits8 = 0x0354;  // 106/8, display 8
constexpr std::uint32_t kAdfDigits = 0x034C;     // 106/5, display 5
constexpr std::uint32_t kAdfDigitsLow = 0x0356;  // 106/5, display 5's last digit

// The mode button group's latch words (code 100/27, by button bit); the
// output pass reloads the latches from them.
constexpr std::uint32_t kModeLatch0 = 0x07D0;  // bit 0, enables the rate wheel
constexpr std::uint32_t kModeLatch1 = 0x07C8;  // bit 1
constexpr std::uint32_t kModeLatch2 = 0x07C4;  // bit 2
constexpr std::uint32_t kModeLatch3 = 0x07FC;  // bit 3
constexpr std::uint32_t kModeLatch4 = 0x0804;  // bit 4
constexpr std::uint32_t kModeMaster = 0x07BC;  // bit 5, the master latch

// Selector and lever of input code 103; the output pass takes the dimmer
// from them.
constexpr std::uint32_t kSelector103 = 0x0BDC;
constexpr std::uint32_t kLever103 = 0x0BC0;

// Read by the needles and by the lamps or displays of the output pass.
constexpr std::uint32_t kEnableBits = 0x3300;      // bit set: code 4, displays
constexpr std::uint32_t kNeedle9Value = 0x0896;    // code 9; a lamp of group 3
constexpr std::uint32_t kNeedle24Value = 0x08BA;   // code 24; a lamp of group 3
constexpr std::uint32_t kAttitudeByte14 = 0x0C49;  // code 14; the dimmer

}  // namespace host
