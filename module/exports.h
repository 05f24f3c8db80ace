// The module's entry points: the four exports the host calls and the
// process-attach routine the platform's library entry calls.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// What the host hands to HX52KStart: two views of its state area.
struct HostBlock {
  std::uint8_t* stateViewA;
  std::uint8_t* stateViewB;
};

extern "C" {
// Begins the deferred start-up; returns the id of the armed start timer (0 if
// the timer could not be created).
std::uintptr_t HX52KStart(const HostBlock* block);
// The host's periodic tick, exported under two names (HX52KChainYY is an alias
// in the export table).
void HX52KChainFF();
// Runs the stop sequence; returns the result of closing the log file.
std::int32_t HX52KStop();
}

// Called by the platform's library entry for process attach and detach.
int ProcessAttach(plat::ModuleHandle module, std::uint32_t reason);
