// The keep-alive timer: a thread timer armed by the panel start-up, re-armed
// by its own procedure; at most one is armed at a time.
#pragma once

#include <cstdint>

// Arms the keep-alive timer (4000 ms), killing the one still armed.
void ArmKeepAliveTimer();
// Its procedure: acts only when the time it is given is 3500 ms or more after
// the last time it acted (0: takes the tick count), and then re-arms.
void KeepAliveTimerProc(void* window, std::uint32_t message, std::uintptr_t id, std::uint32_t time);

constexpr std::uint32_t kKeepAlivePeriod = 4000;
