// Decoders of the panel's input packets. Each runs inside GetInputs for one
// accepted packet (copy at packetPtr) and appends its trace text.
#pragma once

#include <cstdint>

#include "panel/packet.h"

// Start of every GetInputs pass: the rate-wheel step and the host mode flag.
void StartOfInputPass();
// Dispatches one accepted packet by its code; word = data1 * 256 + data2.
void DecodePacket(std::uint8_t code, std::uint16_t word, DecodeTrace* trace);

// Heading-bug and QNH knobs, switch and selector groups (code 100 but 27).
void DecodeHeadingBug(std::uint16_t word, DecodeTrace* trace);
void DecodeQnh(std::uint16_t word, DecodeTrace* trace);
void DecodeSwitchGroup(DecodeTrace* trace);
// Mode button group and rate wheel (code 100, sub-code 27).
void DecodeModeGroup(DecodeTrace* trace);
// Levers, selectors and radio digits (codes 102, 103, 104, 106).
void DecodeLevers(DecodeTrace* trace);
void DecodeSelector103(DecodeTrace* trace);
void DecodeSelector104(DecodeTrace* trace);
void DecodeRadio(DecodeTrace* trace);
