// Deferred start-up, the service pass, the serial restart and the keep-alive timer.
#pragma once

#include <cstdint>

void StartTimerProc(void* window, std::uint32_t message, std::uintptr_t id, std::uint32_t time);
void KeepAliveTimerProc(void* window, std::uint32_t message, std::uintptr_t id, std::uint32_t time);
// One service pass: the body of HX52KChainFF while the service is enabled.
void ServicePass();
// Closes the serial side and opens it again (after a restart request).
void RestartComms();
// Arms the start timer (2000 ms); its id goes to startTimer. Returns the id.
std::uintptr_t ArmStartTimer();
// Arms the keep-alive timer (4000 ms), killing the one still armed.
void ArmKeepAliveTimer();

constexpr std::uint32_t kStartTimerPeriod = 2000;
constexpr std::uint32_t kKeepAlivePeriod = 4000;
