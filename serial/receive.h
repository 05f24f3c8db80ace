// The receive path: reader thread, receive ring, silence watchdog, replay.
#pragma once

#include <cstdint>

// The reader thread's routine.
std::uint32_t ReaderMain(void* unused);
// One reader pass: reads what the port has into the ring.
void ReceivePass();
// Reads at most maxBytes into buffer; runs the watchdog when nothing came.
std::uint32_t ReadComm(std::uint8_t* buffer, std::uint32_t maxBytes);
// The replay step: delivers the next recorded receive block into buffer.
// Returns the number of bytes delivered.
std::uint32_t ReplayStep(std::uint8_t* buffer, std::uint32_t maxBytes);
constexpr std::uint32_t kPulseSilence = 1500;     // ms of silence before DTR/RTS pulses
constexpr std::uint32_t kWarningSilence = 30000;  // ms between silence warnings
