// hx52k-panel: a virtual panel that plays the panel's side of the serial
// line, so the module can be run and debugged without the hardware.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hx52k_version.h"
#include "line_io.h"
#include "line_pace.h"
#include "panel.h"
#include "render.h"
#include "script.h"

namespace {

using namespace hxpanel;

// Set by the handler to the number of the last stop signal; the main loop ends when it is nonzero.
volatile std::sig_atomic_t gSignal = 0;
extern "C" void OnSignal(int sig) {
  gSignal = sig;
}

// Cap on bytes waiting to be written to the line; above it the oldest are dropped.
constexpr std::size_t kMaxPendingOut = 64 * 1024;

// Filled by ParseArgs and read by Run or Render. A later option overrides an earlier one, except
// --switch, which adds a preset. svgEvery 0 means the SVG is written only at exit, and an unset
// duration means no time limit.
struct Options {
  std::string device;
  unsigned speed = 38400;
  bool lineRate = false;
  std::string packetLog;
  std::string link;
  std::string script;
  std::string state;
  std::uint64_t stateEvery = 200;
  std::string svg;
  std::uint64_t svgEvery = 0;
  std::optional<std::uint64_t> duration;
  bool quiet = false;
  bool draw = false;
  std::string onQuit;
  std::string render;
  std::uint64_t reportEvery = kDefaultReportMs;
  std::vector<std::pair<std::uint8_t, std::pair<std::uint8_t, std::uint8_t>>> presets;
};

void Usage(std::ostream& o) {
  o << "Usage: hx52k-panel [options]\n"
       "Plays the cockpit panel's side of the serial line: shows what the module sends\n"
       "(needles, lamps, displays, dimmer, LED, start and reset packets, requests) and\n"
       "sends switch, knob and lever packets from the keyboard or a script. Request\n"
       "packets (0x64 group 0 0) are answered with the switch group's current state.\n"
       "\n"
       "The line:\n"
       "  (default)          create a pseudo-terminal; the first line on stdout is\n"
       "                     \"panel: /dev/pts/N\", the path the module should open\n"
       "  --device PATH      use a serial device instead (raw 8N1, no flow control)\n"
       "  --speed BAUD       speed of --device and of --line-rate, default 38400\n"
       "  --line-rate        read no faster than the line carries: baud / 10 bytes a\n"
       "                     second (8N1), so that a pseudo-terminal behaves like a\n"
       "                     serial line at --speed and what the module sends too fast\n"
       "                     waits on the way (after an idle spell the first "
    << LinePace::kBurstBytes
    << " bytes\n"
       "                     come at once)\n"
       "  --link PATH        make PATH a symlink to the pty slave (e.g. a Wine\n"
       "                     dosdevices/comN entry). PATH may be missing, or a symlink\n"
       "                     that leads nowhere or to a character device; it is put\n"
       "                     back as it was at exit. Anything else at PATH is refused\n"
       "\n"
       "Input to the module:\n"
       "  --script FILE      timed lines: \"TIME_MS B0 B1 B2 B3\" sends a packet (the check\n"
       "                     byte is added; decimal or 0x hex), \"TIME_MS silence on|off\",\n"
       "                     \"TIME_MS key C\" (acts as key C), \"TIME_MS quit\"; '#' starts a\n"
       "                     comment; times count from the start and never go back\n"
       "  --switch G=D2,D3   preset switch group 100/G to data2 D2, data3 D3 (repeatable),\n"
       "                     e.g. --switch 12=1,0 for the power switch on\n"
       "  --report-every MS  report the QNH knob (26 hi lo 0) every MS ms, default "
    << kDefaultReportMs
    << ",\n"
       "                     as a linked panel keeps reporting: the module restarts a\n"
       "                     link that is silent for AutoRestartTime; the QNH report\n"
       "                     changes nothing in the simulator. 0: never (a panel that\n"
       "                     speaks only when asked or touched). Silence holds it too\n"
       "\n"
       "Framing: a packet starts at a known code (needles 1-18, 20-25, 0x21, 0x22; 0x64,\n"
       "0x65, 0x67, 0x69, 0x6A) and must carry a good check byte; a bad one drops only\n"
       "that first byte and the scan goes on at the next. Any other byte is skipped,\n"
       "unless the five bytes from it check out: they count as a packet of unknown code.\n"
       "\n"
       "Output of the panel's picture:\n"
       "  --state FILE       key=value lines (see below), written every --state-every ms\n"
       "                     and at exit\n"
       "  --state-every MS   default 200\n"
       "  --svg FILE         an SVG drawing of the panel, written at exit\n"
       "  --svg-every MS     also write the SVG every MS milliseconds\n"
       "  --draw             draw the live picture even when stdout is not a terminal\n"
       "  --quiet            no drawing and no keyboard (for tests and scripts)\n"
       "  --duration MS      quit after MS milliseconds\n"
       "  --packet-log FILE  one line per packet from the module: the time it was read\n"
       "                     (ms since the start, to the microsecond) and its five bytes,\n"
       "                     \"badcheck\" behind one with a bad check byte; the first line\n"
       "                     gives the start on the system clock (# clock_unix_ms T)\n"
       "  --render FILE      open no line: draw the picture from FILE, a --packet-log of\n"
       "                     an earlier run, into --svg and --state (no line name or\n"
       "                     time in them, so one log always gives the same picture)\n"
       "  --on-quit FILE     on q (key or script) create FILE and go on listening, so\n"
       "                     that whoever started the panel can stop the module first\n"
       "                     and the panel shows its reset sequence; a second q quits\n"
       "  --version          the version\n"
       "  --help             this text\n"
       "\n"
       "Keys (when stdin is a terminal and --quiet is not given):\n";
  // Key names are padded to 18 columns so the descriptions line up with the fixed text above.
  for (const KeyHelp& k : KeyTable()) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "  %-18s %s\n", k.keys, k.what);
    o << buf;
  }
  o << "  Ctrl-C             quit as well\n"
       "\n"
       "State file keys: line, time_ms, silence, rxbytes, rxpackets (packets with a\n"
       "good check byte), badcheck, unknown (good check, code or sub-code not known),\n"
       "skipped (bytes that start no packet), badcheck.last, unknown.last, txpackets,\n"
       "answers, suppressed (held back by silence), reports (QNH reports sent),\n"
       "needle.N.raw and needle.N.angle\n"
       "(degrees; only where the scale is known: 4320 to a turn, 12960 for codes 6, 8, 25,\n"
       "4800 for 33, 6000 for 34), lamps.G (mask), display.D (two values) and\n"
       "display.D.lit (0 when the display-off mask blanks it), mask, dimmer.level,\n"
       "dimmer.bright, led (and led.data3 when it differs), starts (6A 00 00 00 packets), resets "
       "(reset records) and\n"
       "reset.1, reset.2, requests and requests.G, switch.G (data2,data3), hdgbug, qnh.\n"
       "Items never received are left out.\n"
       "\n"
       "Exit status: 0 on a normal end, 1 when the line cannot be opened, 2 for a\n"
       "bad option or script, a --state or --svg file that cannot be written, or a\n"
       "--link PATH that is not to be replaced. A state or picture file that cannot be\n"
       "written later in the run is warned about once, and the run goes on.\n";
}

// Base 0 lets "0x20" read as 32 and "010" as 8; "08" fails because '8' is not octal. A leading '-'
// is refused because strtoull would accept it and wrap "-1" round to the largest value. Overflow
// sets errno and is refused too.
bool ParseU64(const char* s, std::uint64_t& v) {
  if (!s || !*s) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long x = std::strtoull(s, &end, 0);
  if (errno != 0 || *end != '\0' || s[0] == '-') return false;
  v = x;
  return true;
}

// For example, "12=1,0" gives group 12 with data2 1 and data3 0. The comma must follow the '='.
// Each value is checked against 255 before the cast so none is cut down, and the group must pass
// IsSwitchGroup. Presets are applied in the order given.
bool ParsePreset(const std::string& s, Options& o) {
  const std::size_t eq = s.find('='), comma = s.find(',');
  if (eq == std::string::npos || comma == std::string::npos || comma < eq) return false;
  std::uint64_t g = 0, d2 = 0, d3 = 0;
  if (!ParseU64(s.substr(0, eq).c_str(), g) ||
      !ParseU64(s.substr(eq + 1, comma - eq - 1).c_str(), d2) ||
      !ParseU64(s.substr(comma + 1).c_str(), d3)) {
    return false;
  }
  if (g > 255 || d2 > 255 || d3 > 255 || !IsSwitchGroup(static_cast<std::uint8_t>(g))) {
    return false;
  }
  o.presets.push_back({static_cast<std::uint8_t>(g),
                       {static_cast<std::uint8_t>(d2), static_cast<std::uint8_t>(d3)}});
  return true;
}

// Returns 0 to go on, or the exit status.
int ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it again as an option.
    auto value = [&](const char*& v) {
      if (i + 1 >= argc) {
        std::cerr << "hx52k-panel: " << a << " needs a value\n";
        return false;
      }
      v = argv[++i];
      return true;
    };
    auto number = [&](std::uint64_t& n) {
      const char* v = nullptr;
      if (!value(v)) return false;
      if (!ParseU64(v, n)) {
        std::cerr << "hx52k-panel: " << a << ": '" << v << "' is not a number\n";
        return false;
      }
      return true;
    };
    const char* v = nullptr;
    std::uint64_t n = 0;
    // -1 tells main to stop with status 0 once the text has been printed.
    if (a == "--help" || a == "-h") {
      Usage(std::cout);
      return -1;
    } else if (a == "--version") {
      std::cout << "hx52k-panel " << HX52K_VERSION << "\n";
      return -1;
    } else if (a == "--device") {
      if (!value(v)) return 2;
      o.device = v;
    } else if (a == "--speed") {
      if (!number(n)) return 2;
      // The limit is checked before the cast to unsigned. Otherwise 4294976896 (2^32 + 9600) would
      // be cut down to 9600 and taken as a supported speed.
      if (n > 4000000 || !SpeedConstant(static_cast<unsigned>(n))) {
        std::cerr << "hx52k-panel: unsupported speed " << n << "\n";
        return 2;
      }
      o.speed = static_cast<unsigned>(n);
    } else if (a == "--line-rate") {
      o.lineRate = true;
    } else if (a == "--packet-log") {
      if (!value(v)) return 2;
      o.packetLog = v;
    } else if (a == "--link") {
      if (!value(v)) return 2;
      o.link = v;
    } else if (a == "--script") {
      if (!value(v)) return 2;
      o.script = v;
    } else if (a == "--state") {
      if (!value(v)) return 2;
      o.state = v;
    } else if (a == "--state-every") {
      if (!number(o.stateEvery)) return 2;
      // Raised to 1, so the state file is due at most once per millisecond, as nextState is set to
      // now + 1.
      if (o.stateEvery == 0) o.stateEvery = 1;
    } else if (a == "--svg") {
      if (!value(v)) return 2;
      o.svg = v;
    } else if (a == "--svg-every") {
      // 0 means no periodic SVG; the one at exit is still written.
      if (!number(o.svgEvery)) return 2;
    } else if (a == "--duration") {
      if (!number(n)) return 2;
      o.duration = n;
    } else if (a == "--render") {
      if (!value(v)) return 2;
      o.render = v;
    } else if (a == "--report-every") {
      // Passed as is to Panel::SetReportEvery, where 0 stands for never.
      if (!number(o.reportEvery)) return 2;
    } else if (a == "--on-quit") {
      if (!value(v)) return 2;
      o.onQuit = v;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--draw") {
      o.draw = true;
    } else if (a == "--switch") {
      if (!value(v)) return 2;
      if (!ParsePreset(v, o)) {
        std::cerr << "hx52k-panel: --switch expects G=D2,D3 with G one of the switch groups "
                     "1 3 5 7 9 10 12 14 16 27 and bytes 0..255, got '"
                  << v << "'\n";
        return 2;
      }
    } else {
      std::cerr << "hx52k-panel: unknown option '" << a << "' (see --help)\n";
      return 2;
    }
  }
  return 0;
}

// Writes a file whole: readers see the old or the new content, never a part.
// On failure, why (when given) says what the system said.
bool WriteFileAtomic(const std::string& path, const std::string& text, std::string* why = nullptr) {
  // The temporary file lies beside the target, so the rename stays on the same file system and
  // swaps the content in one step.
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  std::size_t done = 0;
  // Loops over short writes and retries on EINTR. A write of 0 counts as failure so the loop
  // cannot spin.
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // errno is taken now, before close can change it.
  int error = ok ? 0 : errno;
  // A close error counts only when the writes went well, so the first error is the one reported.
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    if (fd >= 0) unlink(tmp.c_str());
    // If the writes set no errno, EIO is given as the reason.
    if (why != nullptr) *why = std::strerror(error != 0 ? error : EIO);
  }
  return ok;
}

// A state or picture file: written on and on; the first failure is warned
// about, later ones only counted, so that a run is not flooded.
struct OutputFile {
  const char* what;  // "state file", "picture file"
  std::string path;
  bool warned = false;
};

// Returns quietly on success, and also once the file has warned. warned is never cleared, so a
// file warns at most once per run.
void Save(OutputFile& file, const std::string& text, std::vector<std::string>& warnings) {
  std::string why;
  if (WriteFileAtomic(file.path, text, &why) || file.warned) return;
  file.warned = true;
  warnings.push_back("hx52k-panel: cannot write the " + std::string(file.what) + " " + file.path +
                     ": " + why + " (going on; it is tried again)");
}

// Whether a state or picture file can be written where asked: the file is
// written beside its path and renamed onto it, so the folder must take a new
// file and the path must not be a folder. Nothing is left behind.
bool CanWrite(const std::string& path, std::string& why) {
  struct stat st {};
  // A path that does not exist yet is fine; only an existing folder is refused here.
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    why = "it is a folder";
    return false;
  }
  // Creating and removing the real temporary name checks both the folder's write right and that
  // the name can be made.
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  close(fd);
  unlink(tmp.c_str());
  return true;
}

// The link --link may put the line behind: a missing path, or a symbolic
// link that leads nowhere or to a character device (a serial device, the
// terminal of an earlier run). Anything else at the path is the user's and
// stays. previous receives the target of a link that was there.
bool LinkReplaceable(const std::string& link, std::string& previous, std::string& why) {
  // lstat looks at the link itself rather than what it points to.
  previous.clear();
  struct stat st {};
  if (lstat(link.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      // The link goes into a folder that is there: the panel makes none, so
      // that a mistyped path or a Wine prefix not yet made shows at once.
      const std::size_t slash = link.find_last_of('/');
      // For example, "p/dosdevices/com1" gives "p/dosdevices", a bare "com1" gives ".", and
      // "/com1" gives "/".
      const std::string folder =
          slash == std::string::npos ? "." : (slash == 0 ? "/" : link.substr(0, slash));
      struct stat dir {};
      if (stat(folder.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode)) return true;
      why = "its folder " + folder + " does not exist (the panel makes no folder)";
      const std::string wine = "/dosdevices";
      // The folder must be longer than "/dosdevices" so the suggested prefix is never empty;
      // "p/dosdevices" suggests WINEPREFIX=p.
      if (folder.size() > wine.size() &&
          folder.compare(folder.size() - wine.size(), wine.size(), wine) == 0) {
        why += "; a Wine prefix gets it when it is created: WINEPREFIX=" +
               folder.substr(0, folder.size() - wine.size()) + " wineboot --init";
      }
      return false;
    }
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISLNK(st.st_mode)) {
    why = "it exists and is not a symbolic link";
    return false;
  }
  // readlink does not end the name with a zero byte, so its length comes from n.
  char target[4096];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) {
    why = n < 0 ? std::strerror(errno) : "empty link";
    return false;
  }
  previous.assign(target, static_cast<std::size_t>(n));
  // stat follows the link. A link that leads nowhere fails stat and may be replaced, and so may
  // one to a character device. A link to a regular file or folder is refused.
  if (stat(link.c_str(), &st) != 0 || S_ISCHR(st.st_mode)) return true;
  why = "it points to " + previous + ", which is not a character device";
  return false;
}

// Makes link point to target in one step (a new link renamed over the old
// one), so that nobody finds the path missing in between.
bool PointLink(const std::string& link, const std::string& target) {
  // The process id in the temporary name keeps two panels from clashing. Any leftover with the
  // same name is removed first, because symlink will not overwrite a file.
  const std::string tmp = link + ".hx52k-panel." + std::to_string(getpid());
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0) return false;
  if (std::rename(tmp.c_str(), link.c_str()) != 0) {
    const int e = errno;
    unlink(tmp.c_str());
    // errno is restored after unlink so the caller reports why the rename failed.
    errno = e;
    return false;
  }
  return true;
}

// Puts stdin into non-canonical mode without echo, with reads that return at once, so single keys
// arrive as they are typed. It also switches stdout to the terminal's alternate screen with the
// cursor hidden. Restore undoes both, and the destructor calls it, so an early return from Run
// gives the terminal back.
class Terminal {
 public:
  ~Terminal() { Restore(); }
  void StartKeyboard() {
    // When stdin is not a terminal tcgetattr fails, keyboard_ stays false, and stdin is never
    // polled.
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios t = saved_;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) keyboard_ = true;
  }
  void StartScreen() {
    std::fputs("\x1b[?1049h\x1b[?25l", stdout);
    std::fflush(stdout);
    screen_ = true;
  }
  void Restore() {
    if (screen_) {
      std::fputs("\x1b[?25h\x1b[?1049l", stdout);
      std::fflush(stdout);
      screen_ = false;
    }
    if (keyboard_) {
      tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
      keyboard_ = false;
    }
  }
  bool keyboard() const { return keyboard_; }

 private:
  termios saved_{};
  bool keyboard_ = false;
  bool screen_ = false;
};

winsize TerminalSize() {
  winsize ws{};
  // With no usable size, 100 columns is the width for ScreenText and a height of 0 means rows are
  // not limited.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    ws.ws_col = 100;
    ws.ws_row = 0;  // not a terminal: no height limit
  }
  return ws;
}

// Redraws in place: home, each line cleared to its end, the rest cleared.
void Draw(const Panel& panel, const ViewInfo& info) {
  // ScreenText is split on '\n'. Each row is written with "\r\n" between rows and cleared to its
  // end, and rows beyond the terminal's height are cut off.
  const winsize ws = TerminalSize();
  const std::string text = ScreenText(panel, info, ws.ws_col);
  std::string out = "\x1b[H";
  std::size_t start = 0;
  int row = 0;
  while (start < text.size() && (ws.ws_row == 0 || row < ws.ws_row)) {
    const std::size_t nl = text.find('\n', start);
    if (row > 0) out += "\r\n";
    out.append(text, start, nl - start);
    out += "\x1b[K";
    start = nl + 1;
    ++row;
  }
  // Clears whatever the previous, longer picture left below the last row.
  out += "\x1b[J";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Everything that can be refused is checked first: the output files, the link and the script.
// These end with status 2 before the line is opened or anything is changed. After that the line is
// opened, the link made, and the loop runs until quit, a signal or --duration. The clean-up below
// it writes the final files and puts the link back.
int Run(const Options& opt) {
  OutputFile stateFile{"state file", opt.state};
  OutputFile svgFile{"picture file", opt.svg};
  OutputFile logFile{"packet log", opt.packetLog};
  // The packet log is checked like the state and picture files, even though it is later written
  // with stdio.
  for (const OutputFile* f : {&stateFile, &svgFile, &logFile}) {
    std::string why;
    if (!f->path.empty() && !CanWrite(f->path, why)) {
      std::cerr << "hx52k-panel: cannot write the " << f->what << " " << f->path << ": " << why
                << "\n";
      return 2;
    }
  }
  std::string previousLink;
  if (!opt.link.empty()) {
    std::string why;
    if (!LinkReplaceable(opt.link, previousLink, why)) {
      std::cerr << "hx52k-panel: --link " << opt.link << " is not replaced: " << why << "\n";
      return 2;
    }
  }
  std::vector<ScriptStep> steps;
  if (!opt.script.empty()) {
    // The whole script is read and parsed before the run, so an error is reported with its line
    // number and nothing is sent.
    std::ifstream f(opt.script, std::ios::binary);
    if (!f) {
      std::cerr << "hx52k-panel: cannot read script " << opt.script << "\n";
      return 2;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    ParsedScript parsed = ParseScript(ss.str());
    if (auto* err = std::get_if<ScriptError>(&parsed)) {
      std::cerr << "hx52k-panel: " << opt.script << ":" << err->line << ": " << err->message
                << "\n";
      return 2;
    }
    steps = std::get<std::vector<ScriptStep>>(std::move(parsed));
  }

  // From here on a stop signal ends the run through its clean-up, which puts
  // a replaced link back.
  struct sigaction sa {};
  // sa_flags stays 0, so poll returns EINTR on a signal and the loop condition sees gSignal.
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // With SIGPIPE ignored, writing to a closed pipe or line gives an error instead of killing the
  // process, which would skip the clean-up.
  std::signal(SIGPIPE, SIG_IGN);

  Line line;
  std::string error;
  // With no --device a pty is created. Failing to open the line is status 1.
  if (!(opt.device.empty() ? line.OpenPty(error) : line.OpenDevice(opt.device, opt.speed, error))) {
    std::cerr << "hx52k-panel: " << error << "\n";
    return 1;
  }
  bool linkMade = false;
  if (!opt.link.empty()) {
    // The link is made only once the line exists, and it points at the pty slave or the device
    // path.
    if (!PointLink(opt.link, line.path())) {
      std::cerr << "hx52k-panel: cannot make the link " << opt.link << ": " << std::strerror(errno)
                << "\n";
      return 1;
    }
    linkMade = true;
  }
  // Flushed at once so a parent reading stdout through a pipe gets the path before anything else
  // happens.
  std::printf("panel: %s\n", line.path().c_str());
  std::fflush(stdout);

  SwitchBoard board;
  // Presets go into the switch board before the Panel is built on it.
  for (const auto& [g, v] : opt.presets) board.SetGroup(g, v.first, v.second);
  Panel panel(board);
  panel.SetReportEvery(opt.reportEvery);

  Terminal term;
  if (!opt.quiet && isatty(STDIN_FILENO)) term.StartKeyboard();
  // The picture is drawn unless --quiet, either when stdout is a terminal or when --draw asks for
  // it.
  const bool drawing = !opt.quiet && (opt.draw || isatty(STDOUT_FILENO));
  if (drawing) term.StartScreen();

  // Warnings of the run: at once where nothing is drawn, else after the
  // screen is given back.
  std::vector<std::string> warnings;
  // While drawing, text on stderr would be mixed into the picture. Warnings wait until the final
  // printout after Restore.
  auto warn = [&] {
    if (drawing) return;
    for (const std::string& w : warnings) std::cerr << w << "\n";
    warnings.clear();
  };

  ViewInfo info;
  info.line = line.path();
  info.keyboard = term.keyboard();

  // The steady clock times the run. The system clock is read only once, for the packet log's first
  // lines.
  const auto t0 = std::chrono::steady_clock::now();
  const auto wall0 = std::chrono::system_clock::now();
  auto elapsedNs = [t0] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
            .count());
  };
  auto elapsed = [&elapsedNs] { return elapsedNs() / 1'000'000; };

  // The packet log ties the panel's clock to the system's in its first
  // lines, so that its times can be set beside another program's.
  std::FILE* packetLog = nullptr;
  bool packetLogWarned = false;
  bool packetLogDirty = false;
  // errno is read here, at the failure that led to the call, and only the first failure is
  // reported.
  auto packetLogFailed = [&] {
    if (packetLogWarned) return;
    packetLogWarned = true;
    warnings.push_back("hx52k-panel: cannot write the packet log " + opt.packetLog + ": " +
                       std::strerror(errno != 0 ? errno : EIO) + " (going on without it)");
  };
  if (!opt.packetLog.empty()) {
    packetLog = std::fopen(opt.packetLog.c_str(), "w");
    if (packetLog == nullptr) {
      packetLogFailed();
    } else {
      const double wallMs =
          std::chrono::duration<double, std::milli>(wall0.time_since_epoch()).count();
      std::fprintf(packetLog,
                   "# hx52k-panel packet log: time_ms b0 b1 b2 b3 b4 [badcheck]\n"
                   "# clock_unix_ms %.3f\n",
                   wallMs);
      // Marked dirty so the header is flushed in the first loop pass.
      packetLogDirty = true;
    }
  }
  std::uint64_t rxNs = 0;  // when the bytes being framed were read
  panel.onFramed = [&](const Framer::Event& ev) {
    if (packetLog == nullptr) return;
    // rxNs is in nanoseconds, so dividing by 1e6 and printing three decimals gives ms to the
    // microsecond.
    std::fprintf(packetLog, "%.3f %s%s\n", static_cast<double>(rxNs) / 1e6,
                 HexBytes(ev.bytes).c_str(), ev.kind == Framer::Kind::kBadCheck ? " badcheck" : "");
    packetLogDirty = true;
  };
  // Flushes only after something was written. After an error the log is closed and later packets
  // are not logged.
  auto flushPacketLog = [&] {
    if (packetLog == nullptr || !packetLogDirty) return;
    packetLogDirty = false;
    if (std::fflush(packetLog) != 0 || std::ferror(packetLog) != 0) {
      packetLogFailed();
      std::fclose(packetLog);
      packetLog = nullptr;
    }
  };
  std::optional<LinePace> pace;
  // Reads are paced only with --line-rate; otherwise any amount may be read at any time.
  if (opt.lineRate) pace.emplace(opt.speed);
  std::size_t nextStep = 0;
  // The state and the picture are due in the first pass. The periodic SVG comes first after one
  // full --svg-every.
  std::uint64_t nextState = 0, nextSvg = opt.svgEvery, nextDraw = 0;
  std::vector<std::uint8_t> pending;
  std::uint64_t dropped = 0;
  bool quit = false;

  // New output goes behind bytes still waiting, so the order on the line is kept. On the
  // non-blocking line the loop stops at the first write that fails or writes nothing.
  auto flush = [&] {
    std::vector<std::uint8_t> more = panel.TakeOutput();
    pending.insert(pending.end(), more.begin(), more.end());
    while (!pending.empty()) {
      const ssize_t n = write(line.fd(), pending.data(), pending.size());
      if (n <= 0) break;
      pending.erase(pending.begin(), pending.begin() + n);
    }
    // Nobody reads the line: keep the newest bytes only, on packet bounds.
    if (pending.size() > kMaxPendingOut) {
      // The cut is rounded up to whole five-byte packets. With 65540 bytes pending, the excess 4
      // becomes (4 + 4) / 5 * 5 = 5 bytes cut, leaving 65535.
      const std::size_t cut = (pending.size() - kMaxPendingOut + 4) / 5 * 5;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(cut));
      dropped += cut;
    }
  };

  // With --on-quit the first q only announces the wish to quit.
  bool quitAnnounced = false;
  // The first quit with --on-quit is cancelled and turned into the file. If that file cannot be
  // written, the quit stands. With quitAnnounced set, a later quit passes through unchanged.
  auto announceQuit = [&] {
    if (!quit || opt.onQuit.empty() || quitAnnounced) return;
    quitAnnounced = true;
    quit = false;
    if (!WriteFileAtomic(opt.onQuit, "quit\n")) quit = true;
  };

  while (!quit && gSignal == 0) {
    std::uint64_t now = elapsed();
    info.elapsedMs = now;
    // Checked before anything else, so --duration 0 ends before any script step runs.
    if (opt.duration && now >= *opt.duration) break;

    // Runs every step that is due in this pass, in order. It stops after a quit, so steps at the
    // same time stay for a later pass if announceQuit cancels that quit.
    for (; nextStep < steps.size() && steps[nextStep].atMs <= now && !quit; ++nextStep) {
      const ScriptStep& s = steps[nextStep];
      switch (s.kind) {
        case ScriptStep::Kind::kPacket:
          panel.Send(s.packet, "script line " + std::to_string(s.line));
          break;
        case ScriptStep::Kind::kSilence:
          panel.SetSilence(s.on);
          break;
        case ScriptStep::Kind::kKey:
          if (panel.Key(s.key, now) == Panel::KeyResult::kQuit) quit = true;
          break;
        case ScriptStep::Kind::kQuit:
          quit = true;
          break;
      }
    }
    // Must come before the break below, or the first q would end the run instead of being
    // announced.
    announceQuit();
    // Tick runs before flush, so output from the steps and from Tick goes out in the same pass.
    panel.Tick(now);
    flush();
    if (quit) break;

    if (!opt.state.empty() && now >= nextState) {
      Save(stateFile, StateText(panel, info), warnings);
      nextState = now + opt.stateEvery;
    }
    // The periodic SVG needs a nonzero --svg-every; the one at exit does not.
    if (!opt.svg.empty() && opt.svgEvery && now >= nextSvg) {
      Save(svgFile, SvgText(panel, info), warnings);
      nextSvg = now + opt.svgEvery;
    }
    warn();
    if (drawing && now >= nextDraw) {
      Draw(panel, info);
      // The screen is redrawn at most every 100 ms.
      nextDraw = now + 100;
    }

    // poll waits at most 50 ms, or less when a script step, the state file, a redraw or the end of
    // --duration is due sooner.
    std::uint64_t wake = now + 50;
    if (nextStep < steps.size()) wake = std::min(wake, steps[nextStep].atMs);
    if (!opt.state.empty()) wake = std::min(wake, nextState);
    if (drawing) wake = std::min(wake, nextDraw);
    if (opt.duration) wake = std::min(wake, *opt.duration);
    // A time already reached gives timeout 0, so poll only checks and returns.
    int timeout = static_cast<int>(wake > now ? wake - now : 0);
    // At the line's rate: nothing is read until the line has carried a byte.
    std::size_t allowed = SIZE_MAX;
    if (pace) {
      const std::uint64_t ns = elapsedNs();
      allowed = pace->Allowed(ns);
      if (allowed == 0) {
        // Rounded up to whole ms so poll does not wake before the byte is due. At 38400 baud a
        // byte is 260416 ns, which gives 1 ms.
        timeout = std::min(timeout, static_cast<int>((pace->WaitNs(ns) + 999'999) / 1'000'000));
      }
    }

    // Without POLLIN, unpaced bytes stay queued in the line. POLLOUT is asked for only while bytes
    // are pending.
    const short lineEvents =
        static_cast<short>((allowed > 0 ? POLLIN : 0) | (pending.empty() ? 0 : POLLOUT));
    pollfd fds[2] = {{line.fd(), lineEvents, 0}, {STDIN_FILENO, POLLIN, 0}};
    // stdin is polled only when the keyboard was set up.
    const nfds_t nfds = term.keyboard() ? 2 : 1;
    if (poll(fds, nfds, timeout) < 0) {
      if (errno == EINTR) continue;
      std::cerr << "hx52k-panel: poll: " << std::strerror(errno) << "\n";
      break;
    }
    if (fds[0].revents & POLLIN) {
      std::uint8_t buf[4096];
      // Reading no more than allowed keeps the pace. A read shorter than asked means the line is
      // empty, so the pace treats it as idle.
      const std::size_t want = std::min(sizeof buf, allowed);
      const ssize_t n = read(line.fd(), buf, want);
      rxNs = elapsedNs();
      if (n > 0) panel.Receive({buf, static_cast<std::size_t>(n)});
      const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
      // For example, with 3 allowed and 3 read, the credit carries on. With 1 of 3 read, the line
      // counts as idle and the next read is capped at the burst. A failed read counts as 0 bytes
      // and idle.
      if (pace) pace->Took(got, got < want, rxNs);
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // A device that went away: wait instead of spinning.
      usleep(20000);
    } else if (pace && allowed > 0) {
      // Reading was allowed and poll ended with nothing to read.
      pace->Took(0, true, elapsedNs());  // nothing came: the line is idle
    }
    // Flushed every pass so log lines reach the file shortly after their packets.
    flushPacketLog();
    if (nfds == 2 && (fds[1].revents & POLLIN)) {
      char keys[64];
      const ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
      for (ssize_t i = 0; i < n; ++i) {
        // An up-arrow "\x1b[A" steps from Esc to '[' and then to 'A', the first byte in
        // 0x40..0x7E. continue then moves past 'A', so the whole sequence is skipped.
        if (keys[i] == '\x1b') {
          // Skip an escape sequence (arrow and function keys).
          ++i;
          if (i < n && (keys[i] == '[' || keys[i] == 'O')) {
            ++i;
            while (i < n && !(keys[i] >= 0x40 && keys[i] <= 0x7E)) ++i;
          }
          continue;
        }
        if (panel.Key(keys[i], elapsed()) == Panel::KeyResult::kQuit) quit = true;
        // Checked after each key, so a q with --on-quit is announced before the next key in the
        // same read.
        announceQuit();
      }
    }
  }

  info.elapsedMs = elapsed();
  // A last flush sends what the panel still has queued; what the line will not take stays unsent.
  flush();
  flushPacketLog();
  if (packetLog != nullptr && std::fclose(packetLog) != 0) packetLogFailed();
  // The screen and keyboard are given back before the final files and warnings, so the messages
  // land on the normal screen.
  term.Restore();
  if (!opt.state.empty()) Save(stateFile, StateText(panel, info), warnings);
  if (!opt.svg.empty()) Save(svgFile, SvgText(panel, info), warnings);
  for (const std::string& w : warnings) std::cerr << w << "\n";
  if (linkMade) {
    // Put back what was there, but only while the link still points at this
    // panel's line: someone else may have taken it meanwhile.
    char target[4096];
    const ssize_t n = readlink(opt.link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == line.path()) {
      // An empty previousLink means nothing was at the path before, since LinkReplaceable fills it
      // only from an existing link.
      if (previousLink.empty()) {
        unlink(opt.link.c_str());
      } else if (!PointLink(opt.link, previousLink)) {
        std::cerr << "hx52k-panel: cannot put the link " << opt.link << " back to " << previousLink
                  << ": " << std::strerror(errno) << "\n";
      }
    }
  }
  if (dropped) std::cerr << "hx52k-panel: " << dropped << " bytes dropped, nobody read them\n";
  // Close also restores a device's saved settings.
  line.Close();
  return 0;
}

// --render: the packets of a packet log into a fresh panel, then its
// picture. Lines are "TIME_MS B0 B1 B2 B3 B4 [badcheck]" in hex, '#' lines
// are comments.
int Render(const Options& opt) {
  // Without an output the render would have nothing to produce.
  if (opt.svg.empty() && opt.state.empty()) {
    std::cerr << "hx52k-panel: --render needs --svg or --state\n";
    return 2;
  }
  std::ifstream f(opt.render, std::ios::binary);
  if (!f) {
    std::cerr << "hx52k-panel: cannot read the packet log " << opt.render << "\n";
    return 2;
  }
  // A default Panel with no presets, so the picture depends only on the log.
  Panel panel;
  std::string text;
  for (int n = 1; std::getline(f, text); ++n) {
    // Drops a '\r', so logs with CRLF line ends read the same.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text[0] == '#') continue;
    std::istringstream in(text);
    std::string at, tail;
    std::vector<std::uint8_t> bytes;
    in >> at;
    for (std::string b; bytes.size() < 5 && in >> b;) {
      std::uint64_t v = 0;
      // Each byte must be exactly two hex digits. Adding "0x" makes ParseU64 read them as hex, so
      // "1f" gives 31.
      if (b.size() != 2 || !ParseU64(("0x" + b).c_str(), v)) break;
      bytes.push_back(static_cast<std::uint8_t>(v));
    }
    in >> tail;
    // A line marked badcheck is fed in like any other, and its five bytes go to Receive. Any other
    // trailing word is refused.
    if (bytes.size() != 5 || !(tail.empty() || tail == "badcheck")) {
      std::cerr << "hx52k-panel: " << opt.render << ":" << n
                << ": not a packet line (TIME_MS and five hex bytes)\n";
      return 2;
    }
    panel.Receive(bytes);
  }
  const ViewInfo info;
  for (const auto& [path, text2] :
       {std::pair{opt.svg, SvgText(panel, info)}, std::pair{opt.state, StateText(panel, info)}}) {
    std::string why;
    if (!path.empty() && !WriteFileAtomic(path, text2, &why)) {
      std::cerr << "hx52k-panel: cannot write " << path << ": " << why << "\n";
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  const int rc = ParseArgs(argc, argv, opt);
  // A negative result is --help or --version, which has already printed and ends with status 0.
  if (rc < 0) return 0;
  if (rc > 0) return rc;
  // --render never opens a line, so Run's checks, link and signals play no part in it.
  if (!opt.render.empty()) return Render(opt);
  return Run(opt);
}
