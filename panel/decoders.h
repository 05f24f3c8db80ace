// Decoders of the panel's input packets. Each runs inside GetInputs for one
// accepted packet (copy at packetPtr) and appends its trace text. One table
// names the input codes and their decoders: it drives both the framing's
// lead-code check and the dispatch.
#pragma once

#include <array>
#include <cstdint>

#include "panel/packet.h"
#include "panel/protocol.h"

// Start of every GetInputs pass: the rate-wheel step and the host mode flag.
void StartOfInputPass();

// word = data1 * 256 + data2 of the packet.
using InputDecoder = void (*)(std::uint16_t word, DecodeTrace* trace);

// Heading-bug and QNH knobs; switch and selector groups (the mode button
// group, sub-code 27, among them).
void DecodeHeadingBug(std::uint16_t word, DecodeTrace* trace);
void DecodeQnh(std::uint16_t word, DecodeTrace* trace);
void DecodeSwitches(std::uint16_t word, DecodeTrace* trace);
// Mode button group and rate wheel (InCode::Switches, SwitchGroup::ModeButtons).
void DecodeModeGroup(DecodeTrace* trace);
// Levers, selectors and radio digits.
void DecodeLevers(std::uint16_t word, DecodeTrace* trace);
void DecodeSelector103(std::uint16_t word, DecodeTrace* trace);
void DecodeSelector104(std::uint16_t word, DecodeTrace* trace);
void DecodeRadio(std::uint16_t word, DecodeTrace* trace);

struct InputCode {
  InCode code;
  InputDecoder decode;
};
inline constexpr InputCode kInputCodes[] = {
    {InCode::HeadingBug, DecodeHeadingBug},
    {InCode::Qnh, DecodeQnh},
    {InCode::Switches, DecodeSwitches},
    {InCode::Levers, DecodeLevers},
    {InCode::Selector103, DecodeSelector103},
    {InCode::Selector104, DecodeSelector104},
    {InCode::Radio, DecodeRadio},
};

// The same table indexed by code, built from it at compile time.
constexpr std::array<InputDecoder, 256> IndexByCode() {
  std::array<InputDecoder, 256> index{};
  for (const InputCode& c : kInputCodes) index[Code(c.code)] = c.decode;
  return index;
}
inline constexpr std::array<InputDecoder, 256> kDecoderByCode = IndexByCode();

// True for the codes that may start a received packet.
constexpr bool IsLeadCode(std::uint8_t code) {
  return kDecoderByCode[code] != nullptr;
}

// Dispatches one accepted packet by its code.
void DecodePacket(std::uint8_t code, std::uint16_t word, DecodeTrace* trace);
