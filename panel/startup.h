// The panel's start-up and reset sequences.
#pragma once

#include <cstdint>

// At every start (restart 0) and restart (1): start-up host writes, start
// packet, reset table at a first start, keep-alive timer.
void StartPanel(std::int32_t restart);
// Sends the reset table and parks the two animated needles.
void ResetPanel();
// Sends the start packet, with its completion flag (startPacketDone).
void SendStartPacket();

// Host offsets written at every start.
constexpr std::uint32_t kStartWrites[3][2] = {{0x0358, 2}, {0x035C, 2}, {0x3109, 1}};
