/*
 * Turns the check tool's command line into Options and a Parsed result. ParseOptions walks the
 * arguments once and returns at once for help, version or a bad value. For a run other than
 * --list, it then fills in the port and speed from the --ini file wherever the command line left
 * them out, and insists that some device was named. TakePort is the one path for a port from
 * either source: it sets comPort and device, and ComDevice maps a COM number to what is opened.
 * Hard errors come back as a Usage result carrying the message, while values that could be
 * recovered go to Parsed::notes and the run goes on.
 */
#include "options.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ground/config.h"
#include "hx52k_version.h"
#include "platform/platform.h"

namespace check {

namespace {

#if defined(_WIN32)
constexpr bool kWindows = true;
constexpr const char* kPortExample = "COM3";
#else
constexpr bool kWindows = false;
constexpr const char* kPortExample = "COM3 or --port /dev/ttyUSB0";
#endif

constexpr const char* kPortHint =
    "the port is COM1 to COM255 (any case); hx52k-check --list shows the ports of this machine";

// Accepts only text that strtod consumes whole, with a value from 0 to max. For example, "38400x"
// fails on end, "-1" fails the sign test, and NaN fails because !(v >= 0.0) holds for it. On
// failure *out is left unchanged.
bool ParseNumber(const std::string& text, double max, double* out) {
  // Without this check, strtod would consume nothing, leave end on the terminator and accept "" as
  // 0.
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !(v >= 0.0) || v > max) return false;
  *out = v;
  return true;
}

// Spots a bare number such as "3" given for a port, so that the message can suggest COM3.
bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether the text looks like something the user meant as the port.
bool LooksLikePort(const std::string& text) {
  // A stray argument counts as a port if ParsePortName finds a nonzero number in it, even one with
  // a problem, or, outside Windows, if it contains a '/'.
  return ParsePortName(text.c_str()).port != 0 ||
         (!kWindows && text.find('/') != std::string::npos);
}

// Takes the port named by `text` (from `where`: "--port" or "Port=... in
// FILE") through the module's own grammar. False with the reason in `error`.
bool TakePort(const std::string& text, const std::string& where, Options* o, Parsed* result) {
  // portText is set before any check, so it holds the given text even when the port is refused.
  o->portText = text;
  // A path is opened as it stands: comPort stays 0 and ComDevice is not consulted.
  if (!kWindows && text.find('/') != std::string::npos) {
    o->comPort = 0;
    o->device = text;
    return true;
  }
  const PortName name = ParsePortName(text.c_str());
  // A problem that still comes with a nonzero port is only noted, and the port is taken below. A
  // problem with port 0 ends the run as Usage.
  if (name.problem != nullptr) {
    char outcome[32];
    PortOutcome(name, outcome, sizeof outcome);
    std::string line = where + ": " + name.problem + "; " + outcome;
    if (name.port == 0) {
      if (AllDigits(text)) {
        line += " (for port " + text + " write COM" + text + ")";
      } else if (std::string(name.problem) == "not COMn") {
        line += kWindows ? " (on Windows the port is named COMn, e.g. COM3)"
                         : " (or name a device by its path, e.g. /dev/ttyUSB0)";
      }
      result->action = Action::Usage;
      result->text = "hx52k-check: " + line + "\n  " + kPortHint + "\n";
      return false;
    }
    result->notes += "hx52k-check: " + line + "\n";
  } else if (name.port == 0) {
    result->action = Action::Usage;
    result->text = "hx52k-check: " + where + ": COM0 means no port\n  " + kPortHint + "\n";
    return false;
  }
  o->comPort = name.port;
  // On Linux this reads Device from o->ini. ParseOptions calls TakePort only after making ini
  // absolute.
  o->device = ComDevice(name.port, o->ini);
  return true;
}

}  // namespace

std::string ComDevice(std::int32_t port, const std::string& ini) {
  if (kWindows) return "\\\\.\\COM" + std::to_string(port);
  if (!ini.empty()) {
    char device[1024] = {};
    if (plat::GetPrivateProfileStringA("Connection", "Device", "", device, sizeof device,
                                       ini.c_str()) != 0) {
      return device;
    }
  }
  return "/dev/ttyS" + std::to_string(port - 1);
}

std::string HelpText() {
  std::string text =
      "Usage: hx52k-check --port PORT [options]\n"
      "       hx52k-check --list\n"
      "Brings up the cockpit panel without the simulator: opens the port as the\n"
      "HX52K64 module does, starts the panel, tells whether it answers, tests its\n"
      "outputs and shows every input it sends, named, with the value the module\n"
      "writes to the simulator; leaves it at rest at the end.\n"
      "\n"
      "  --port PORT      the panel's port: COM1 to COM255, in any case, as the module's\n"
      "                   Port key";
  // Only builds other than Windows describe the Linux mapping and the device-path form.
  text += kWindows ? "\n"
                   : " (on Linux Device of --ini, else /dev/ttyS(n-1)), or a\n"
                     "                   device path such as /dev/ttyUSB0\n";
  text +=
      "  --list           list the serial ports of this machine and what the system says\n"
      "                   of each, without opening any\n"
      "  --speed BAUD     line speed (default: Speed from --ini, else 38400)\n"
      "  --ini FILE       take Port and Speed from the module's INI file (a missing Port\n"
      "                   is COM1, as for the module)\n"
      "  --test SET       output test: lamps, needles, displays, dimmer or all\n"
      "  --step-ms MS     how long each output step is shown (default 200)\n"
      "  --interactive    wait for Enter between output steps\n"
      "  --seconds N      how long to show the panel's inputs (default 10; 0: until Ctrl-C)\n"
      "  --bits           show every packet from the panel as the module's log does, with\n"
      "                   the bits that changed, instead of the named inputs\n"
      "  --log FILE       keep a transcript: every packet both ways, in the module's log\n"
      "                   format, to attach to a question\n"
      "  --version        the version\n"
      "  --help           this text\n"
      "\n"
      "The tool asks the panel for its switch groups during and after each test and\n"
      "while it shows the inputs; a panel that stops answering (or a port that fails)\n"
      "ends the run. At the end, on an error and on Ctrl-C every needle the tool moved\n"
      "goes back to zero or its parked position and the module's reset sequence runs.\n"
      "\n"
      "Exit status:\n"
      "  0  the panel answered throughout, every step ran\n"
      "  1  the port could not be opened (the message says why)\n"
      "  2  a wrong option or value (the message says which)\n"
      "  3  the port opened, but the panel never answered\n"
      "  4  the panel stopped answering, or the port failed, during the run\n"
      "  5  the --log transcript could not be created\n"
      "  6  Ctrl-C (or, with --interactive, the end of the input) before the output\n"
      "     test had ended\n";
#if !defined(_WIN32)
  text +=
      "\n"
      "Environment: HX52K_CHECK_DEV names the folder --list takes for /dev (for tests).\n";
#endif
  return text;
}

Parsed ParseOptions(const std::vector<std::string>& args, Options* o) {
  Parsed result;
  bool speedGiven = false;
  std::string port;
  bool portGiven = false;
  // Returns a copy of result marked Usage; any notes gathered so far stay with it.
  auto usage = [&result](const std::string& text) {
    result.action = Action::Usage;
    result.text = "hx52k-check: " + text + "\n";
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The next argument is read ahead for every option, but it is consumed only by the ++i below.
    const bool hasValue = i + 1 < args.size();
    const std::string v = hasValue ? args[i + 1] : std::string();
    double n = 0;
    // Help and version end the parse where they stand, so any arguments after them are never
    // checked.
    if (a == "--help" || a == "-h") {
      result.action = Action::Shown;
      result.text = HelpText();
      return result;
    }
    if (a == "--version") {
      result.action = Action::Shown;
      result.text = std::string("hx52k-check ") + HX52K_VERSION + "\n";
      return result;
    }
    if (a == "--interactive" || a == "--bits" || a == "--list") {
      (a == "--interactive" ? o->interactive : a == "--bits" ? o->bits : o->list) = true;
      continue;
    }
    const bool takesValue = a == "--port" || a == "--ini" || a == "--log" || a == "--test" ||
                            a == "--speed" || a == "--seconds" || a == "--step-ms";
    if (!takesValue) {
      // A bare word such as COM3 or /dev/ttyUSB0 gets a hint to write --port before it, rather
      // than the unknown-option message.
      if (a.rfind("-", 0) != 0 && LooksLikePort(a)) {
        return usage("'" + a + "' is no option: to check the panel on " + a +
                     ", write hx52k-check --port " + a);
      }
      return usage("unknown option '" + a + "' (see --help)");
    }
    // This covers an option that takes a value but is the last argument.
    if (!hasValue) return usage(a + " needs a value (see --help)");
    ++i;
    if (a == "--port") {
      // The port is only stored here; a later --port replaces it. It is taken after the INI block
      // so that it overrides Port= and sees ini already made absolute.
      port = v;
      portGiven = true;
    } else if (a == "--ini") {
      o->ini = v;
    } else if (a == "--log") {
      o->log = v;
    } else if (a == "--test") {
      if (!ParseTestSet(v, &o->tests)) {
        return usage("--test takes lamps, needles, displays, dimmer or all, not '" + v + "'");
      }
      o->test = true;
    } else if (a == "--speed") {
      // The speed runs from 300 to 4000000 baud. A fraction is truncated by the cast, so 9600.5
      // gives 9600.
      if (!ParseNumber(v, 4000000, &n) || n < 300) {
        return usage("--speed takes a speed in baud (300 and up), not '" + v + "'");
      }
      o->speed = static_cast<std::uint32_t>(n);
      speedGiven = true;
    } else if (a == "--seconds") {
      // Fractions are kept, so 0.5 shows the inputs for half a second.
      if (!ParseNumber(v, 86400, &n)) return usage("--seconds takes 0 to 86400, not '" + v + "'");
      o->seconds = n;
    } else {
      if (!ParseNumber(v, 60000, &n) || n < 1) {
        return usage("--step-ms takes 1 to 60000, not '" + v + "'");
      }
      o->stepMs = static_cast<std::uint32_t>(n);
    }
  }
  // --list needs no port, so the INI and port checks are skipped.
  if (o->list) {
    result.action = Action::List;
    return result;
  }
  if (!o->ini.empty()) {
    // The profile functions look for a bare file name in the system's
    // folder: the file is named by its full path.
    std::error_code error;
    // If absolute() fails, ini keeps the text as given.
    const std::filesystem::path full = std::filesystem::absolute(o->ini, error);
    if (!error) o->ini = full.string();
    // The overload that takes error_code returns false for a file that is missing or cannot be
    // reached, rather than throwing.
    if (!std::filesystem::is_regular_file(o->ini, error)) {
      return usage("no settings file " + o->ini);
    }
    char text[128] = {};
    double n = 0;
    // The file's Speed is read only when --speed was not given. A bad value leaves speed at 0,
    // which becomes 38400 at the end, as the note says.
    if (!speedGiven && plat::GetPrivateProfileStringA("Connection", "Speed", "", text, sizeof text,
                                                      o->ini.c_str()) != 0) {
      if (!ParseNumber(text, 4000000, &n) || n < 300) {
        result.notes += "hx52k-check: Speed=" + std::string(text) + " in " + o->ini +
                        " is no speed; using 38400\n";
      } else {
        o->speed = static_cast<std::uint32_t>(n);
      }
    }
    if (!portGiven) {
      // Read as the module reads it: a missing key is COM1, an empty one no
      // port.
      if (plat::GetPrivateProfileStringA("Connection", "Port", "COM1", text, 58, o->ini.c_str()) ==
          0) {
        return usage("Port= is empty in " + o->ini +
                     ": the module opens no port; name the panel's port with --port " +
                     kPortExample);
      }
      if (!TakePort(text, "Port=\"" + std::string(text) + "\" in " + o->ini, o, &result)) {
        return result;
      }
    }
  }
  // When both are given, --port wins and the file's Port is never read, because portGiven skipped
  // it above.
  if (portGiven && !TakePort(port, "--port \"" + port + "\"", o, &result)) return result;
  // The device is still empty only when neither --port nor --ini named a port.
  if (o->device.empty()) {
    return usage(std::string("name the panel's port with --port (e.g. --port ") + kPortExample +
                 "), or take the module's settings with --ini HX52K64.ini; hx52k-check --list "
                 "shows the ports of this machine");
  }
  // A speed of 0 means neither --speed nor a valid Speed= set one.
  if (o->speed == 0) o->speed = 38400;
  return result;
}

}  // namespace check
