// The module's entry points: the four exports the host calls (declared in
// the public header, include/hx52k.h) and the process-attach routine the
// platform's library entry calls.
#pragma once

#include <cstdint>

#include "hx52k.h"
#include "platform/platform.h"

// Called by the platform's library entry for process attach and detach.
int ProcessAttach(plat::ModuleHandle module, std::uint32_t reason);

// The stop returns within kStopBound ms whatever the port's driver does.
// Its waits keep to one deadline, kStopWaitLimit after it began: the link
// thread's job under way gets until kStopQuiesceLimit, the panel's reset
// until kStopDrainLimit, the close of the serial side the rest; the last
// pause and the log's close fit in what is left.
constexpr std::uint32_t kStopBound = 4500;
constexpr std::uint32_t kStopWaitLimit = 4300;
constexpr std::uint32_t kStopQuiesceLimit = 1500;
constexpr std::uint32_t kStopDrainLimit = 2500;
constexpr std::uint32_t kStopLogRoom = 50;
