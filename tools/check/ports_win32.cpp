#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <initguid.h>
// After initguid.h, so that the class GUID is defined here:
#include <devguid.h>
#include <setupapi.h>

#include <cstdio>
#include <map>
#include <string>

#include "ground/config.h"
#include "ports.h"

namespace check {

namespace {

// What the system says of one port.
struct Port {
  std::string target;    // the device map's target (QueryDosDevice)
  std::string device;    // the registry's serial map: the driver's device name
  std::string friendly;  // the friendly name of the ports class
};

// The port number of a "COMn" text, or 0.
int ComNumber(const char* text) {
  const PortName name = ParsePortName(text);
  return name.problem == nullptr ? name.port : 0;
}

// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM: one value per port the drivers have
// made, named by the driver's device and holding the port's name.
void ReadSerialMap(std::map<int, Port>* ports) {
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  for (DWORD i = 0;; ++i) {
    char name[256];
    BYTE data[256];
    DWORD nameSize = sizeof name;
    DWORD dataSize = sizeof data - 1;
    DWORD type = 0;
    const LONG r = ::RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    data[dataSize] = 0;
    const int n = ComNumber(reinterpret_cast<const char*>(data));
    if (n != 0) (*ports)[n].device = name;
  }
  ::RegCloseKey(key);
}

// The friendly names of the present devices of the ports class, by the
// PortName their device key holds.
void ReadFriendlyNames(std::map<int, Port>* ports) {
  HDEVINFO set = ::SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &info) != FALSE; ++i) {
    HKEY key = ::SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    char portName[64] = {};
    DWORD size = sizeof portName - 1;
    DWORD type = 0;
    const LONG r = ::RegQueryValueExA(key, "PortName", nullptr, &type,
                                      reinterpret_cast<BYTE*>(portName), &size);
    ::RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    const int n = ComNumber(portName);
    if (n == 0) continue;
    char friendly[256] = {};
    if (::SetupDiGetDeviceRegistryPropertyA(set, &info, SPDRP_FRIENDLYNAME, nullptr,
                                            reinterpret_cast<BYTE*>(friendly), sizeof friendly - 1,
                                            nullptr) != FALSE) {
      (*ports)[n].friendly = friendly;
    }
  }
  ::SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

std::string ListPorts() {
  std::map<int, Port> ports;
  // The device map names every COM port there is, whether a program holds
  // it or not; asking it opens nothing.
  for (int n = 1; n <= kMaxComPort; ++n) {
    const std::string name = "COM" + std::to_string(n);
    char target[1024] = {};
    if (::QueryDosDeviceA(name.c_str(), target, sizeof target) != 0) ports[n].target = target;
  }
  ReadSerialMap(&ports);
  ReadFriendlyNames(&ports);

  std::string out = "Serial ports of this machine (none was opened):\n";
  for (const auto& [n, port] : ports) {
    char line[64];
    std::snprintf(line, sizeof line, "  COM%-4d", n);
    out += line;
    std::string said;
    if (!port.friendly.empty()) said = port.friendly;
    if (!port.device.empty()) said += (said.empty() ? "" : ", ") + port.device;
    if (!port.target.empty() && port.target != port.device) {
      said += (said.empty() ? "" : ", ") + port.target;
    }
    if (port.target.empty()) said += " (not in the device map)";
    out += said + "\n";
  }
  if (ports.empty()) {
    out +=
        "  none found. Plug the panel's adapter in and list again; Device Manager shows it\n"
        "  under Ports (COM & LPT).\n";
  } else {
    out += "Name the panel's port with --port, e.g. hx52k-check --port COM" +
           std::to_string(ports.rbegin()->first) + "\n";
  }
  return out;
}

}  // namespace check
