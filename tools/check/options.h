// The check tool's command line: options, the port named the module's way,
// the help text and the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "steps.h"

namespace check {

// Exit status of the tool, one meaning each (the help text lists them).
enum Exit : int {
  kExitAnswered = 0,       // the panel answered throughout; every step ran
  kExitNoPort = 1,         // the port could not be opened
  kExitUsage = 2,          // a wrong option or value, said with the reason
  kExitNeverAnswered = 3,  // the port opened, the panel never answered
  kExitStopped = 4,        // the panel stopped answering, or the port failed, mid-run
  kExitTranscript = 5,     // the --log transcript could not be created
  kExitInterrupted = 6,    // Ctrl-C before the output test had ended
};

struct Options {
  std::string portText;      // the port as given (--port, or Port of --ini)
  std::int32_t comPort = 0;  // its COM number, 0 for a device path
  std::string device;        // what is opened: \\.\COMn on Windows, a device path on Linux
  std::uint32_t speed = 0;
  std::string ini;
  bool test = false;
  TestSet tests = TestSet::All;
  double seconds = 10.0;  // of the input view; 0 = until Ctrl-C
  std::uint32_t stepMs = 200;
  bool interactive = false;
  bool bits = false;  // packets as the module's log shows them, with their bits
  bool list = false;
  std::string log;
};

enum class Action { Run, List, Shown, Usage };

struct Parsed {
  Action action = Action::Run;
  std::string text;   // help or version (Shown), or the reason (Usage)
  std::string notes;  // what was taken otherwise than written (warnings)
};

// Reads the command line (without the program name). A Usage result says
// what is wrong and what to write instead.
Parsed ParseOptions(const std::vector<std::string>& args, Options* o);

// The device that the port number opens: on Windows \\.\COMn; on Linux the
// Device key of the settings file, as the module reads it, else
// /dev/ttyS(n-1).
std::string ComDevice(std::int32_t port, const std::string& ini);

std::string HelpText();

}  // namespace check
