// Timed scripts of panel input: "time_ms b0 b1 b2 b3" sends a packet (the
// check byte is added), "time_ms silence on|off", "time_ms key C" and
// "time_ms quit" act on the panel. '#' starts a comment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol.h"

namespace hxpanel {

struct ScriptStep {
  enum class Kind { kPacket, kSilence, kKey, kQuit };
  std::uint64_t atMs = 0;
  Kind kind = Kind::kPacket;
  Packet packet{};  // kPacket
  bool on = false;  // kSilence
  char key = 0;     // kKey
  int line = 0;     // line number in the script, from 1
};

struct ScriptError {
  int line = 0;
  std::string message;
};

// Steps in file order; times never go backwards.
using ParsedScript = std::variant<std::vector<ScriptStep>, ScriptError>;
ParsedScript ParseScript(std::string_view text);

}  // namespace hxpanel
