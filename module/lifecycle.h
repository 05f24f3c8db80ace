// Deferred start-up, the service pass and the serial restart.
#pragma once

#include <cstdint>

void StartTimerProc(void* window, std::uint32_t message, std::uintptr_t id, std::uint32_t time);
// One service pass: the body of HX52KChainFF while the service is enabled.
void ServicePass();
// Closes the serial side and opens it again (after a restart request).
void RestartComms();
// Arms the start timer (2000 ms); its id goes to startTimer. Returns the id.
std::uintptr_t ArmStartTimer();

constexpr std::uint32_t kStartTimerPeriod = 2000;
