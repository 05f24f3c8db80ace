// hx52k-check --list: the serial ports of this machine and what the system
// says of each, found without opening any of them. One file per platform:
// ports_win32.cpp (the device map, the registry's serial map and the
// friendly names of the ports class), ports_posix.cpp (/dev/serial/by-id and
// the serial ttys, with what sysfs says of them).
#pragma once

#include <string>

namespace check {

// The listing, ready to print.
std::string ListPorts();

}  // namespace check
