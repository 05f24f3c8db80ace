// The receive path: reader thread, receive ring, silence watchdog, replay.
#pragma once

#include <cstdint>

// The reader thread's routine.
std::uint32_t ReaderMain(void* unused);
// One reader pass: reads what the port has into the ring.
void ReceivePass();
// Reads at most maxBytes into buffer; runs the watchdog when nothing came.
std::uint32_t ReadComm(std::uint8_t* buffer, std::uint32_t maxBytes);
// The replay step at the reader's tick `now`: delivers the next recorded
// receive block into buffer. Returns the number of bytes delivered.
std::uint32_t ReplayStep(std::uint8_t* buffer, std::uint32_t maxBytes, std::uint32_t now);
// At an open, while no reader runs: frees the read records whose reads have
// ended and picks the one the reads use.
void PrepareReadRecords();
// At the stop, once no reader runs: closes the read records' events, but
// not those of reads the system has not ended. True when none is left.
bool ReleaseReadRecords();

constexpr std::uint32_t kPulseSilence = 1500;     // ms of silence before DTR/RTS pulses
constexpr std::uint32_t kWarningSilence = 30000;  // ms between silence warnings
constexpr std::uint32_t kReplayStepGap = 100;     // replay steps come more than this apart
// How long a cancelled read may take to end before it is given up.
constexpr std::uint32_t kCancelledReadWait = 500;
