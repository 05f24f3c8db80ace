// Small helpers shared by the panel tests.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "protocol.h"

namespace hxpanel::test {

// A packet's five bytes with its check byte.
inline std::vector<std::uint8_t> Pk(int c, int d1, int d2, int d3) {
  const Packet p = MakePacket(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d1),
                              static_cast<std::uint8_t>(d2), static_cast<std::uint8_t>(d3));
  return {p.begin(), p.end()};
}

inline std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// key=value lines into a map; '#' lines are skipped.
inline std::map<std::string, std::string> ParseState(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

}  // namespace hxpanel::test
