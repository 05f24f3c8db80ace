// Parts of the POSIX backend that its library entry and its own tests use
// besides the platform layer itself. Nothing of the core includes this.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace plat::posix {

// The library that holds this backend (libhx52k.so, or the program itself when
// the backend is linked into one): its handle, as GetModuleHandleA would give
// it, and its absolute path as loaded. Both are fixed at the first call, which
// the library entry makes while the library loads, so a later change of the
// working folder does not change them.
ModuleHandle SelfModule();
const std::string& SelfPath();

// The companion INI file of a module path: the path up to its last "."
// followed by ".ini", the same rule the module uses for its settings.
std::string IniPathOf(const std::string& modulePath);

// The device that "\\.\COMn" opens: [Connection] Device in the INI file at
// iniPath when it is set and non-empty, otherwise /dev/ttyS(n-1). Empty for
// port 0, which names no device.
std::string ComDevicePath(const std::string& iniPath, unsigned port);

// Called by the library entry when the library is being unloaded: asks every
// thread started by CreateThread that still runs to end, and waits up to
// about two seconds for them, so that no thread runs the library's code after
// it is gone.
void EndRemainingThreads();

}  // namespace plat::posix
