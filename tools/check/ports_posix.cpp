#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ports.h"

namespace check {

namespace {

namespace fs = std::filesystem;

// The first line of a small sysfs file, or "".
std::string FirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// What sysfs says of a tty: its driver, and for a built-in port whether the
// system knows any hardware behind it. Empty when sysfs has nothing.
struct TtyInfo {
  std::string driver;
  bool noHardware = false;
};

TtyInfo Describe(const std::string& name) {
  TtyInfo info;
  const fs::path tty = fs::path("/sys/class/tty") / name;
  std::error_code error;
  // Newer kernels put a serial core's port and controller between the tty
  // and the device: the driver that tells something is the first other one
  // up the tree.
  fs::path device = fs::canonical(tty / "device", error);
  for (int up = 0; !error && up < 4 && device.has_parent_path(); ++up) {
    std::error_code none;
    const std::string driver = fs::read_symlink(device / "driver", none).filename().string();
    if (!none && driver != "port" && driver != "ctrl") {
      info.driver = driver;
      break;
    }
    device = device.parent_path();
  }
  // A built-in port the system found no UART for reports type 0.
  if (name.rfind("ttyS", 0) == 0 && FirstLine(tty / "type") == "0") info.noHardware = true;
  return info;
}

bool SerialName(const std::string& name) {
  for (const char* prefix : {"ttyUSB", "ttyACM", "ttyS", "ttyAMA", "ttyXRUSB", "rfcomm"}) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Sorts ttyS2 before ttyS10.
bool NaturalLess(const std::string& a, const std::string& b) {
  const auto split = [](const std::string& s) {
    std::size_t i = s.size();
    while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
    return std::make_pair(s.substr(0, i), i < s.size() ? std::stoul(s.substr(i)) : 0ul);
  };
  return split(a) < split(b);
}

}  // namespace

std::string ListPorts() {
  // HX52K_CHECK_DEV stands for /dev (the tests list a folder of their own);
  // sysfs is asked only of the real /dev.
  const char* override = std::getenv("HX52K_CHECK_DEV");
  const bool real = override == nullptr || *override == '\0';
  const fs::path root = real ? fs::path("/dev") : fs::path(override);
  std::string out = "Serial ports of this machine (none was opened):\n";
  int found = 0;
  std::error_code error;

  std::vector<fs::path> links;
  for (const auto& entry : fs::directory_iterator(root / "serial" / "by-id", error)) {
    links.push_back(entry.path());
  }
  std::sort(links.begin(), links.end());
  for (const fs::path& link : links) {
    std::error_code e;
    const fs::path target = fs::canonical(link, e);
    out += "  " + link.string() + "\n      -> " +
           (e ? std::string("leads nowhere (") + e.message() + ")" : target.string()) + "\n";
    ++found;
  }

  std::vector<std::string> ttys;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const std::string name = entry.path().filename().string();
    if (SerialName(name)) ttys.push_back(name);
  }
  std::sort(ttys.begin(), ttys.end(), NaturalLess);
  int idle = 0;
  for (const std::string& name : ttys) {
    const TtyInfo info = real ? Describe(name) : TtyInfo{};
    if (info.noHardware) {
      ++idle;
      continue;
    }
    out += "  " + (root / name).string();
    if (!info.driver.empty()) out += "  (driver " + info.driver + ")";
    out += "\n";
    ++found;
  }
  if (idle != 0) {
    out += "  (" + std::to_string(idle) + " more " + (root / "ttyS*").string() +
           " without hardware known to the system left out)\n";
  }
  if (found == 0) {
    out += "  none found: no " + (root / "serial" / "by-id").string() + " entry and no " +
           (root / "ttyUSB*").string() +
           ", ttyACM* or ttyS* port with hardware.\n"
           "  Plug the panel's adapter in and list again.\n";
  } else {
    out +=
        "Name the panel's port with --port: a /dev/serial/by-id path stays the same\n"
        "whichever USB socket the adapter is in.\n";
  }
  return out;
}

}  // namespace check
