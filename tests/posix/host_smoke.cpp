// Smoke run of the host runner with the module against a pseudo-terminal
// peer: the far end of the module's serial line.
//
//   hx52k_host_smoke --ini FILE --log FILE --record FILE --port N
//                    (--device-key | --com-link PATH) [--signal-after-start INT|TERM|HUP]
//                    [--byte-order-mark] -- COMMAND [ARGS...]
//
// Creates a pseudo-terminal pair, writes the module's INI file (Port=COMn and,
// with --device-key, Device=<the terminal>, as the POSIX backend reads it; with
// --com-link a symbolic link PATH to the terminal, as Wine maps COM ports;
// with --byte-order-mark the file starts with a UTF-8 byte-order mark, as
// Notepad saves it),
// runs COMMAND in a process group of its own (hx52k-host with the module,
// stopping by --duration, or, with --signal-after-start, by SIGINT, SIGTERM or
// SIGHUP sent to that group one second after the start packet arrived, as a
// terminal's Ctrl-C, or its closing, reaches its foreground group), listens
// on the far end
// meanwhile, and then checks:
//   - the runner ended cleanly;
//   - the first bytes on the line are the panel start packet 6A 00 00 00 6A;
//   - the record begins with the start of its clock on the system clock;
//   - the first three state writes are the start-up writes 0x0358 (2 bytes),
//     0x035C (2 bytes) and 0x3109 (1 byte), each of value 1;
//   - the stop wrote the settings back into the INI file, and kept the keys
//     the module does not write, in the file's one [Connection] section;
//   - the log reports the port open, and its last line is the footer.
// Prints one line per check and "N passed, M failed"; exits non-zero on any
// failure.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int gPassed = 0;
int gFailed = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
  (ok ? gPassed : gFailed) += 1;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string Hex(const std::vector<std::uint8_t>& bytes, std::size_t max) {
  std::string s;
  for (std::size_t i = 0; i < bytes.size() && i < max; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02X", bytes[i]);
    if (!s.empty()) s += ' ';
    s += pair;
  }
  return s.empty() ? "(nothing)" : s;
}

struct Args {
  std::string ini;
  std::string log;
  std::string record;
  std::string comLink;
  bool deviceKey = false;
  bool byteOrderMark = false;
  int stopSignal = 0;  // 0: the runner stops by itself (--duration)
  int port = 0;
  std::vector<char*> command;
};

bool ParseArgs(int argc, char** argv, Args* a) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      for (int j = i + 1; j < argc; ++j) a->command.push_back(argv[j]);
      break;
    }
    if (arg == "--device-key") {
      a->deviceKey = true;
      continue;
    }
    if (arg == "--byte-order-mark") {
      a->byteOrderMark = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (arg == "--signal-after-start") {
      const std::string name = v;
      if (name == "INT") {
        a->stopSignal = SIGINT;
      } else if (name == "TERM") {
        a->stopSignal = SIGTERM;
      } else if (name == "HUP") {
        a->stopSignal = SIGHUP;
      } else {
        return false;
      }
    } else if (arg == "--ini") {
      a->ini = v;
    } else if (arg == "--log") {
      a->log = v;
    } else if (arg == "--record") {
      a->record = v;
    } else if (arg == "--com-link") {
      a->comLink = v;
    } else if (arg == "--port") {
      a->port = std::atoi(v);
    } else {
      return false;
    }
  }
  return !a->ini.empty() && !a->log.empty() && !a->record.empty() && a->port > 0 &&
         (a->deviceKey != !a->comLink.empty()) && !a->command.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, &args)) {
    std::fprintf(stderr,
                 "usage: hx52k_host_smoke --ini FILE --log FILE --record FILE --port N "
                 "(--device-key | --com-link PATH) [--signal-after-start INT|TERM|HUP] "
                 "[--byte-order-mark] -- COMMAND [ARGS...]\n");
    return 2;
  }

  // The far end of the line.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("posix_openpt");
    return 2;
  }
  const std::string slave = ptsname(master);
  // Holding the terminal open keeps the line up between the module's opens
  // (after a last close the far end reads only errors); raw, so that no byte
  // is changed on its way.
  const int slaveHold = open(slave.c_str(), O_RDWR | O_NOCTTY);
  termios raw{};
  if (slaveHold < 0 || tcgetattr(slaveHold, &raw) != 0) {
    std::perror("terminal");
    return 2;
  }
  cfmakeraw(&raw);
  tcsetattr(slaveHold, TCSANOW, &raw);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

  {
    std::ofstream ini(args.ini, std::ios::binary | std::ios::trunc);
    if (args.byteOrderMark) ini << "\xEF\xBB\xBF";
    ini << "; written by the smoke run\r\n[Connection]\r\nPort=COM" << args.port << "\r\n";
    if (args.deviceKey) ini << "Device=" << slave << "\r\n";
    ini << "AutoRestartTime=0\r\n";
  }
  if (!args.comLink.empty()) {
    unlink(args.comLink.c_str());
    if (symlink(slave.c_str(), args.comLink.c_str()) != 0) {
      std::perror("symlink");
      return 2;
    }
  }

  args.command.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  // Set on both sides, so that the group exists before either signals it.
  setpgid(child, child);
  if (child == 0) {
    setpgid(0, 0);
    close(master);
    close(slaveHold);
    execvp(args.command[0], args.command.data());
    std::perror("exec");
    _exit(127);
  }

  // Listen until the runner ends; a generous bound catches a hang.
  std::vector<std::uint8_t> wire;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  int status = 0;
  bool ended = false;
  bool timedOut = false;
  bool signalled = false;
  auto startSeen = std::chrono::steady_clock::time_point{};
  while (!ended) {
    pollfd pfd{master, POLLIN, 0};
    poll(&pfd, 1, 50);
    std::uint8_t chunk[512];
    ssize_t n;
    while ((n = read(master, chunk, sizeof chunk)) > 0) wire.insert(wire.end(), chunk, chunk + n);
    if (args.stopSignal != 0 && !signalled && wire.size() >= 5) {
      const auto now = std::chrono::steady_clock::now();
      if (startSeen == std::chrono::steady_clock::time_point{}) startSeen = now;
      if (now - startSeen >= std::chrono::seconds(1)) {
        kill(-child, args.stopSignal);
        signalled = true;
      }
    }
    if (waitpid(child, &status, WNOHANG) == child) ended = true;
    if (!ended && std::chrono::steady_clock::now() > limit) {
      timedOut = true;
      kill(-child, SIGKILL);
      waitpid(child, &status, 0);
      ended = true;
    }
  }
  std::uint8_t chunk[512];
  ssize_t n;
  while ((n = read(master, chunk, sizeof chunk)) > 0) wire.insert(wire.end(), chunk, chunk + n);

  Check(!timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0,
        timedOut ? "the runner ended (it hung and was killed)"
                 : "the runner ended cleanly (status " + std::to_string(status) + ")");
  if (args.stopSignal != 0) {
    const char* name = args.stopSignal == SIGINT    ? "SIGINT"
                       : args.stopSignal == SIGTERM ? "SIGTERM"
                                                    : "SIGHUP";
    Check(signalled, std::string("the runner was sent ") + name + " after the start");
  }

  const std::vector<std::uint8_t> startPacket = {0x6A, 0x00, 0x00, 0x00, 0x6A};
  Check(wire.size() >= 5 && std::equal(startPacket.begin(), startPacket.end(), wire.begin()),
        "the line begins with the start packet 6A 00 00 00 6A (got " + Hex(wire, 10) + ", " +
            std::to_string(wire.size()) + " bytes in all)");

  // The record's first line ties its clock to the system clock (within the
  // minutes this run has taken; under Wine the system clock is the host's).
  const std::vector<std::string> record = Lines(ReadText(args.record));
  double clockStart = 0;
  const bool clockLine =
      !record.empty() && std::sscanf(record[0].c_str(), "# clock_unix_ms %lf", &clockStart) == 1;
  const double nowMs =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  Check(clockLine && clockStart <= nowMs && nowMs - clockStart < 600000.0,
        "the record begins with the start of its clock on the system clock (" +
            (record.empty() ? std::string("empty record") : record[0]) + ")");

  // Record lines: "time_ms 0xOFFSET size bytes"; '#' lines are comments.
  std::vector<std::string> writes;
  for (const std::string& line : record) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string time;
    std::string rest;
    in >> time;
    std::getline(in, rest);
    writes.push_back(rest.empty() ? rest : rest.substr(1));
  }
  const std::vector<std::string> expected = {"0x0358 2 01 00", "0x035C 2 01 00", "0x3109 1 01"};
  bool startWrites = writes.size() >= 3;
  for (std::size_t i = 0; startWrites && i < 3; ++i) startWrites = writes[i] == expected[i];
  Check(startWrites,
        "the first three state writes are 0x0358=1 (2 bytes), 0x035C=1 (2 bytes), "
        "0x3109=1 (1 byte); " +
            std::to_string(writes.size()) + " writes recorded" +
            (writes.empty() ? "" : ", the first: " + writes[0]));

  const std::string ini = ReadText(args.ini);
  const std::string portLine = "Port=COM" + std::to_string(args.port);
  bool savedBack = true;
  for (const char* key : {"Speed=38400", "LEDdaytime=48", "LEDnighttime=16", "ADF100Hz=Y"}) {
    savedBack = savedBack && ini.find(key) != std::string::npos;
  }
  savedBack = savedBack && ini.find(portLine) != std::string::npos;
  const bool kept = ini.find("AutoRestartTime=0") != std::string::npos &&
                    (!args.deviceKey || ini.find("Device=" + slave) != std::string::npos);
  std::size_t sections = 0;
  for (std::size_t at = ini.find("[Connection]"); at != std::string::npos;
       at = ini.find("[Connection]", at + 1)) {
    ++sections;
  }
  Check(savedBack && kept && sections == 1,
        "the stop wrote Speed, Port, LEDdaytime, LEDnighttime and ADF100Hz back into the INI file "
        "and kept the other keys, in its one [Connection] section");

  const std::string logText = ReadText(args.log);
  const std::vector<std::string> log = Lines(logText);
  const std::string openLine = "COM" + std::to_string(args.port) + " open okay";
  Check(logText.find(openLine) != std::string::npos, "the log reports \"" + openLine + "\"");
  const std::string footer = "HX52K64 panel driver: log closed";
  const bool lastLineOk =
      !log.empty() && log.back().size() >= footer.size() &&
      log.back().compare(log.back().size() - footer.size(), footer.size(), footer) == 0 &&
      logText.size() >= 2 && logText.compare(logText.size() - 2, 2, "\r\n") == 0;
  Check(lastLineOk, "the log's last line is the footer \"" + footer + "\" (last line: \"" +
                        (log.empty() ? std::string() : log.back()) + "\")");

  if (!args.comLink.empty()) unlink(args.comLink.c_str());
  close(slaveHold);
  close(master);
  std::printf("%d passed, %d failed\n", gPassed, gFailed);
  return gFailed == 0 ? 0 : 1;
}
