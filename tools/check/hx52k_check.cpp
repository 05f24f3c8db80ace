// hx52k-check: brings up a panel without the simulator.
//
// It talks to the panel through the module's own code: the port is opened
// and set up by the module's OpenComm path, packets go out through its send
// routine and writer thread, bytes come in through its reader pass and are
// framed and decoded by GetInputs with its decoders, whose trace text (the
// log's "Read " lines) names what each packet says. The host state the
// decoders write goes to a private area. The tool starts the panel as the
// module does, tells whether it answers, runs the output test steps, shows
// every input live, and leaves the panel at rest with the module's reset
// sequence, also on Ctrl-C.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "ground/log.h"
#include "ground/module_state.h"
#include "hx52k_version.h"
#include "panel/framing.h"
#include "panel/packet.h"
#include "panel/protocol.h"
#include "panel/startup.h"
#include "serial/port.h"
#include "serial/receive.h"
#include "serial/transmit.h"
#include "steps.h"

namespace {

// ------------------------------------------------------------- options ---

struct Options {
  std::string port;  // COMn (Windows) or a device path (Linux)
  std::uint32_t speed = 0;
  std::string ini;
  bool test = false;
  check::TestSet tests = check::TestSet::All;
  double seconds = 10.0;  // of the input view; 0 = until Ctrl-C
  std::uint32_t stepMs = 200;
  bool interactive = false;
  std::string log;
};

#if defined(_WIN32)
constexpr const char* kPortExample = "COM3";
#else
constexpr const char* kPortExample = "/dev/ttyUSB0";
#endif

void PrintHelp() {
  std::printf(
      "Usage: hx52k-check --port PORT [options]\n"
      "Brings up the cockpit panel without the simulator: opens the port as the\n"
      "HX52K64 module does, starts the panel, tells whether it answers, tests its\n"
      "outputs and shows every input it sends, decoded; leaves it at rest at the end.\n"
      "\n"
      "  --port PORT      the panel's port: %s (on Windows COMn, on Linux a device path)\n"
      "  --speed BAUD     line speed (default: Speed from --ini, else 38400)\n"
      "  --ini FILE       take Speed (and, on Windows, Port) from the module's INI file\n"
      "  --test SET       output test: lamps, needles, displays, dimmer or all\n"
      "  --step-ms MS     how long each output step is shown (default 200)\n"
      "  --interactive    wait for Enter between output steps\n"
      "  --seconds N      how long to show the panel's inputs (default 10; 0: until Ctrl-C)\n"
      "  --log FILE       keep a transcript: every packet both ways, in the module's log\n"
      "                   format, to attach to a question\n"
      "  --version        the version\n"
      "  --help           this text\n"
      "\n"
      "Exit status: 0 the panel answered; 1 the port could not be opened; 2 a bad\n"
      "option; 3 the port opened but the panel never answered.\n",
      kPortExample);
}

bool ParseNumber(const char* text, double max, double* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (*end != '\0' || !(v >= 0.0) || v > max) return false;
  *out = v;
  return true;
}

// 0 = run, 1 = done (help or version shown), 2 = bad option (said).
int ParseOptions(int argc, char** argv, Options* o) {
  bool speedGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    double n = 0;
    auto need = [&](const char* what) {
      if (v == nullptr) std::fprintf(stderr, "hx52k-check: %s needs %s\n", a.c_str(), what);
      return v != nullptr;
    };
    if (a == "--help" || a == "-h") {
      PrintHelp();
      return 1;
    } else if (a == "--version") {
      std::printf("hx52k-check %s\n", HX52K_VERSION);
      return 1;
    } else if (a == "--interactive") {
      o->interactive = true;
      continue;
    } else if (a == "--port" || a == "--ini" || a == "--log") {
      if (!need("a value")) return 2;
      (a == "--port" ? o->port : a == "--ini" ? o->ini : o->log) = v;
    } else if (a == "--test") {
      if (!need("lamps, needles, displays, dimmer or all")) return 2;
      if (!check::ParseTestSet(v, &o->tests)) {
        std::fprintf(stderr,
                     "hx52k-check: --test takes lamps, needles, displays, dimmer or all, "
                     "not '%s'\n",
                     v);
        return 2;
      }
      o->test = true;
    } else if (a == "--speed") {
      if (!need("a speed") || !ParseNumber(v, 4000000, &n) || n < 300) {
        std::fprintf(stderr, "hx52k-check: --speed takes a speed in baud (300 and up)\n");
        return 2;
      }
      o->speed = static_cast<std::uint32_t>(n);
      speedGiven = true;
    } else if (a == "--seconds") {
      if (!need("a number") || !ParseNumber(v, 86400, &n)) {
        std::fprintf(stderr, "hx52k-check: --seconds takes 0 to 86400\n");
        return 2;
      }
      o->seconds = n;
    } else if (a == "--step-ms") {
      if (!need("a number") || !ParseNumber(v, 60000, &n) || n < 1) {
        std::fprintf(stderr, "hx52k-check: --step-ms takes 1 to 60000\n");
        return 2;
      }
      o->stepMs = static_cast<std::uint32_t>(n);
    } else {
      std::fprintf(stderr, "hx52k-check: unknown option '%s' (see --help)\n", a.c_str());
      return 2;
    }
    ++i;
  }
  if (!o->ini.empty()) {
    // The profile functions look for a bare file name in the system's
    // folder: the file is named by its full path.
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(o->ini, error);
    if (!error) o->ini = full.string();
    if (!std::filesystem::exists(o->ini, error)) {
      std::fprintf(stderr, "hx52k-check: no settings file %s\n", o->ini.c_str());
      return 2;
    }
    char text[128] = {};
    double n = 0;
    if (!speedGiven && plat::GetPrivateProfileStringA("Connection", "Speed", "", text, sizeof text,
                                                      o->ini.c_str()) != 0) {
      if (!ParseNumber(text, 4000000, &n) || n < 300) {
        std::fprintf(stderr, "hx52k-check: Speed=%s in %s is no speed; using 38400\n", text,
                     o->ini.c_str());
      } else {
        o->speed = static_cast<std::uint32_t>(n);
      }
    }
#if defined(_WIN32)
    if (o->port.empty() && plat::GetPrivateProfileStringA("Connection", "Port", "", text,
                                                          sizeof text, o->ini.c_str()) != 0) {
      o->port = text;
    }
#endif
  }
  if (o->port.empty()) {
    std::fprintf(stderr, "hx52k-check: name the panel's port with --port (e.g. --port %s)\n",
                 kPortExample);
    return 2;
  }
  if (o->speed == 0) o->speed = 38400;
  return 0;
}

// --------------------------------------------------------- host state ---

// The decoders write the panel's inputs into the host state; here it is a
// private area that nothing else reads.
constexpr std::uint32_t kStateSize = 0x10000;
std::vector<std::uint8_t> gViewA(kStateSize), gViewB(kStateSize);

int ReadState(std::uint32_t offset, std::uint32_t size, void* buffer) {
  if (offset > kStateSize || size > kStateSize - offset) return 0;
  std::memcpy(buffer, gViewA.data() + offset, size);
  return 1;
}

int WriteState(std::uint32_t offset, std::uint32_t size, void* buffer) {
  if (offset > kStateSize || size > kStateSize - offset) return 0;
  std::memcpy(gViewA.data() + offset, buffer, size);
  std::memcpy(gViewB.data() + offset, buffer, size);
  return 1;
}

// --------------------------------------------------------------- stop ---

std::atomic<int> gStop{0};

extern "C" void OnInterrupt(int) {
  gStop = 1;
}

// ------------------------------------------------------------ session ---

struct Counts {
  unsigned long packets = 0;
  unsigned long badCheck = 0;
  unsigned long unknown = 0;
};

class Session {
 public:
  explicit Session(const Options& o) : o_(o) {}

  // Opens the port the module's way. False with the reason said.
  bool Open();
  // Starts the panel as the module does and asks for its switch groups;
  // true when a packet came back within the time.
  bool StartAndListen();
  void RunSteps();
  void WatchInputs(double seconds);
  // The module's reset sequence, then the port closed.
  void Finish();
  const Counts& counts() const { return counts_; }

 private:
  // One reader pass and the decoding of what it brought; prints the new
  // "Read " lines of the transcript. Returns the packets decoded.
  unsigned long Poll();
  void PollFor(std::uint32_t ms);
  void Describe(const std::string& line);
  void Say(const std::string& text);

  const Options& o_;
  std::string transcript_;
  bool keepTranscript_ = false;
  std::uint64_t readAt_ = 0;  // transcript bytes already read
  Counts counts_;
  std::uint32_t lastRx_ = 0;
  std::uint32_t silenceSaid_ = 0;
  std::uint8_t groups_[256][2] = {};  // last data2, data3 of each switch group
  bool seen_[256] = {};
};

void Session::Say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  if (gState.logFile != nullptr) TraceLine(text.c_str(), 1);
}

bool Session::Open() {
  ResetModuleState();
  gState.logTimeBase = plat::GetTickCount();
  gState.stateViewA = gViewA.data();
  gState.stateViewB = gViewB.data();
  gState.exReadStateData = ReadState;
  gState.exWriteStateData = WriteState;
  gState.baudRate = static_cast<std::int32_t>(o_.speed);
  // Received and sent packets are traced; the tool shows the received ones.
  gState.debugFlags = kDebugRead | kDebugWrite;

  // Without --log the transcript is a temporary file, removed at the end.
  keepTranscript_ = !o_.log.empty();
  if (keepTranscript_) {
    transcript_ = o_.log;
  } else {
    std::error_code error;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(error);
    transcript_ = ((error ? std::filesystem::path(".") : dir) /
                   ("hx52k-check-" + std::to_string(plat::GetTickCount()) + ".log"))
                      .string();
  }
  gState.logFile = plat::CreateFileA(transcript_.c_str(), plat::GenericWrite, plat::FileShareRead,
                                     plat::CreateAlways, plat::FileAttributeNormal);
  if (gState.logFile == plat::InvalidHandle()) {
    gState.logFile = nullptr;
    std::fprintf(stderr, "hx52k-check: cannot create the transcript %s\n", transcript_.c_str());
    return false;
  }
  Say("hx52k-check " HX52K_VERSION ": port " + o_.port + " at " + std::to_string(o_.speed) +
      " baud");

  const std::string& port = o_.port;
  const bool comName =
      (port.size() > 3 && (port.compare(0, 3, "COM") == 0 || port.compare(0, 3, "com") == 0));
#if defined(_WIN32)
  if (!comName) {
    std::fprintf(stderr, "hx52k-check: on Windows the port is COMn, not '%s'\n", port.c_str());
    return false;
  }
  gState.comPort = std::atoi(port.c_str() + 3);
  std::snprintf(gState.portPath, sizeof gState.portPath, "\\\\.\\COM%d", gState.comPort);
#else
  if (comName) {
    std::fprintf(stderr,
                 "hx52k-check: on Linux name the device, e.g. /dev/ttyUSB0 or /dev/ttyS%d\n",
                 std::atoi(port.c_str() + 3) - 1);
    return false;
  }
  gState.comPort = 1;  // only the mode string and the reports use it
  std::snprintf(gState.portPath, sizeof gState.portPath, "%s", port.c_str());
#endif
  if (OpenPortPath() == 0) {
    std::fprintf(stderr, "hx52k-check: cannot open %s: error %u%s%s\n", port.c_str(),
                 static_cast<unsigned>(gState.openError), gState.openDetail[0] != '\0' ? " " : "",
                 gState.openDetail);
    switch (gState.openError) {
      case plat::ErrorFileNotFound:
        std::fprintf(stderr,
                     "  There is no such port: check the adapter is plugged in and which port "
                     "it got (Device Manager on Windows, ls /dev/serial/by-id on Linux).\n");
        break;
      case plat::ErrorAccessDenied:
        std::fprintf(stderr,
                     "  Another program holds the port (a simulator with the module, a terminal "
                     "program): close it and try again. On Linux, it may be a permission: add "
                     "your user to the group of the device (usually dialout).\n");
        break;
      default:
        break;
    }
    return false;
  }
  ReportOpen();  // the link runs from here
  gState.writerThread = plat::CreateThread(WriterMain, nullptr);
  return true;
}

unsigned long Session::Poll() {
  ReceivePass();
  unsigned long decoded = 0;
  if (gState.nHead != gState.nTail) {
    lastRx_ = plat::GetTickCount();
    GetInputs();
    // The decoders' lines are in the transcript now: read what is new. The
    // file is opened afresh each time, as a C library may not read on past
    // an end of file it has once met.
    std::ifstream reader(transcript_, std::ios::binary);
    reader.seekg(static_cast<std::streamoff>(readAt_));
    std::string line;
    while (std::getline(reader, line) && !reader.eof()) {
      readAt_ += line.size() + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t at = line.find("Read  Packet [");
      if (at == std::string::npos) continue;
      ++decoded;
      Describe(line.substr(at));
    }
  }
  const std::uint32_t now = plat::GetTickCount();
  if (lastRx_ != 0 && now - lastRx_ >= 2000 && now - silenceSaid_ >= 2000) {
    silenceSaid_ = now;
    Say("  ... no packet from the panel for " + std::to_string((now - lastRx_) / 1000) + " s");
  }
  return decoded;
}

// Prints a decoded packet: the module's trace text, with what changed in a
// switch group, or the code's name where the module's decoder says nothing.
void Session::Describe(const std::string& line) {
  ++counts_.packets;
  std::string text = "  " + line;
  if (line.find("Check failed") != std::string::npos) ++counts_.badCheck;
  if (line.find("Unknown code!") != std::string::npos) ++counts_.unknown;
  unsigned b[4] = {};
  if (std::sscanf(line.c_str(), "Read  Packet [%2x %2x %2x %2x]", &b[0], &b[1], &b[2], &b[3]) ==
      4) {
    const auto code = static_cast<std::uint8_t>(b[0]);
    const auto group = static_cast<std::uint8_t>(b[1]);
    if (code == Code(InCode::Switches) && group == Code(SwitchGroup::ModeButtons)) {
      char bits[16];
      std::snprintf(bits, sizeof bits, "%02X", b[2]);
      text += std::string("  [mode buttons pressed: ") + bits + "]";
    } else if (code == Code(InCode::Switches)) {
      for (int k = 0; k < 2; ++k) {
        const auto now = static_cast<std::uint8_t>(b[2 + k]);
        // The first packet of a group shows the bits that are on.
        const std::uint8_t changed = seen_[group] ? (now ^ groups_[group][k]) : now;
        for (int bit = 0; bit < 8; ++bit) {
          if ((changed >> bit) & 1) {
            text += "  [data" + std::to_string(2 + k) + " bit " + std::to_string(bit) +
                    ((now >> bit) & 1 ? " on]" : " off]");
          }
        }
        groups_[group][k] = now;
      }
      seen_[group] = true;
    } else if (code == Code(InCode::Levers)) {
      text += "  [lever " + std::to_string(group) + ": " + std::to_string(b[2]) + ", " +
              std::to_string(b[3]) + "]";
    } else if (code == Code(InCode::Selector103) || code == Code(InCode::Selector104)) {
      text += "  [selector " + std::to_string(code) + ": " + std::to_string(b[2]) + ", " +
              std::to_string(b[3]) + "]";
    } else if (code == Code(InCode::Radio)) {
      text += "  [radio " + std::to_string(group) + ": " + std::to_string(b[2]) + ", " +
              std::to_string(b[3]) + "]";
    }
  }
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

void Session::PollFor(std::uint32_t ms) {
  const std::uint32_t start = plat::GetTickCount();
  while (gStop == 0 && plat::GetTickCount() - start < ms) {
    Poll();
    plat::Sleep(10);
  }
}

bool Session::StartAndListen() {
  Say("Starting the panel (start packet, reset table) and asking for its switch groups ...");
  StartPanel(0);
  for (SwitchGroup g :
       {SwitchGroup::Obs1, SwitchGroup::Obs2, SwitchGroup::GearFailures1, SwitchGroup::Power}) {
    SendBytes(Code(OutCode::Request), Code(g), 0, 0);
  }
  KickWriter();
  const std::uint32_t start = plat::GetTickCount();
  while (gStop == 0 && counts_.packets == 0 && plat::GetTickCount() - start < 3000) {
    Poll();
    plat::Sleep(10);
  }
  if (counts_.packets != 0) {
    Say("The panel answers.");
    return true;
  }
  Say("The panel does not answer within 3 s.");
  std::printf(
      "  Check that it is powered and cabled to this port, that the speed (%u baud) is the\n"
      "  panel's, and that this is its port: try the other ports of the machine.\n",
      o_.speed);
  return false;
}

void Session::RunSteps() {
  const std::vector<check::Step> steps = check::BuildSteps(o_.tests);
  Say("Output test: " + std::to_string(steps.size()) + " steps");
  for (std::size_t i = 0; i < steps.size() && gStop == 0; ++i) {
    const check::Step& step = steps[i];
    for (const check::Packet& p : step.packets) SendBytes(p[0], p[1], p[2], p[3]);
    KickWriter();
    Say("step " + std::to_string(i + 1) + "/" + std::to_string(steps.size()) + ": " + step.what);
    if (o_.interactive) {
      std::printf("  (Enter for the next step) ");
      std::fflush(stdout);
      std::string ignored;
      if (!std::getline(std::cin, ignored)) gStop = 1;
      Poll();
    } else {
      PollFor(o_.stepMs);
    }
  }
}

void Session::WatchInputs(double seconds) {
  if (seconds > 0) {
    Say("Showing the panel's inputs for " + std::to_string(static_cast<int>(seconds)) +
        " s: move its switches, knobs and levers.");
  } else {
    Say("Showing the panel's inputs until Ctrl-C: move its switches, knobs and levers.");
  }
  const std::uint32_t start = plat::GetTickCount();
  while (gStop == 0 && (seconds <= 0 || plat::GetTickCount() - start <
                                            static_cast<std::uint32_t>(seconds * 1000))) {
    Poll();
    plat::Sleep(10);
  }
}

void Session::Finish() {
  Say("Leaving the panel at rest (reset sequence).");
  const std::uint32_t drained = plat::GetTickCount() + 1000;
  if (!WaitForTransmit(drained)) PurgeTxAndWait(drained);
  ResetPanel();
  KickWriter();
  WaitForTransmit(plat::GetTickCount() + 2000);
  Poll();
  CloseComm();
  if (gState.rxLockLive != 0) {
    gState.rxLockLive = 0;
    plat::DeleteCriticalSection(&gState.rxLock);
  }
  char summary[160];
  std::snprintf(summary, sizeof summary,
                "%lu packets from the panel, %lu with a bad check byte, %lu of an unknown code",
                counts_.packets, counts_.badCheck, counts_.unknown);
  Say(summary);
  plat::CloseHandle(gState.logFile);
  gState.logFile = nullptr;
  if (!keepTranscript_) std::remove(transcript_.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int parsed = ParseOptions(argc, argv, &options);
  if (parsed == 1) return 0;
  if (parsed != 0) return 2;
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);

  Session session(options);
  if (!session.Open()) return 1;
  const bool answered = session.StartAndListen();
  if (options.test && gStop == 0) session.RunSteps();
  if (gStop == 0) session.WatchInputs(options.seconds);
  session.Finish();
  return answered || session.counts().packets != 0 ? 0 : 3;
}
