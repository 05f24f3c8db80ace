// The module's entry points: the four exports the host calls (declared in
// the public header, include/hx52k.h) and the process-attach routine the
// platform's library entry calls.
#pragma once

#include <cstdint>

#include "hx52k.h"
#include "platform/platform.h"

// Called by the platform's library entry for process attach and detach.
int ProcessAttach(plat::ModuleHandle module, std::uint32_t reason);
