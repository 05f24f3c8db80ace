// Runs the real hx52k-panel against its pseudo-terminal, playing the
// module's side from the test: bytes in, state file out, answers back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "test_util.h"

extern char** environ;

namespace hxpanel {
namespace {

namespace fs = std::filesystem;
using test::Cat;
using test::Pk;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Limits against hangs only; a healthy run takes a fraction of them.
constexpr auto kTimeout = std::chrono::seconds(15);

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "hx52k-panel-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  fs::path Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
    return path_ / name;
  }

 private:
  fs::path path_;
};

// The program under test, with its stdout on a pipe.
class PanelProcess {
 public:
  ~PanelProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  void Start(const std::vector<std::string>& args, const fs::path& errFile) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> all{HX_PANEL_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, HX_PANEL_EXE, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    out_ = fds[0];
    ASSERT_EQ(rc, 0) << "cannot start " << HX_PANEL_EXE;
  }

  // The first line on stdout, without its newline.
  std::string FirstLine() {
    std::string line;
    const auto end = Clock::now() + kTimeout;
    while (Clock::now() < end) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  // Exit status after the signal (or by itself when sig is 0); -1 when it
  // had to be killed or ended abnormally.
  int Wait(int sig) {
    if (sig) kill(pid_, sig);
    const auto end = Clock::now() + kTimeout;
    int status = 0;
    while (Clock::now() < end) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The module's end of the line.
class ModuleEnd {
 public:
  explicit ModuleEnd(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios t{};
    if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~ModuleEnd() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Write(const Bytes& b) const { ASSERT_EQ(write(fd_, b.data(), b.size()), ssize_t(b.size())); }
  // Whatever is waiting now.
  Bytes ReadNow() const {
    Bytes out;
    std::uint8_t buf[256];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    return out;
  }
  // Reads until `want` bytes have come or the time-out.
  Bytes Read(std::size_t want) const {
    Bytes out;
    const auto end = Clock::now() + kTimeout;
    while (out.size() < want && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        Bytes more = ReadNow();
        out.insert(out.end(), more.begin(), more.end());
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
};

using State = std::map<std::string, std::string>;

// Polls the state file until `ready` holds for it.
State WaitForState(const fs::path& file, const std::function<bool(const State&)>& ready) {
  const auto end = Clock::now() + kTimeout;
  State s;
  while (Clock::now() < end) {
    s = test::ParseState(ReadFile(file));
    if (ready(s)) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "state file never got ready:\n" << ReadFile(file);
  return s;
}

bool Has(const State& s, const std::string& k, const std::string& v) {
  auto it = s.find(k);
  return it != s.end() && it->second == v;
}

// The packets in a byte string, five at a time.
std::multiset<Bytes> Packets(const Bytes& b) {
  std::multiset<Bytes> out;
  for (std::size_t i = 0; i + 5 <= b.size(); i += 5)
    out.insert(Bytes(b.begin() + long(i), b.begin() + long(i) + 5));
  return out;
}

TEST(EndToEnd, PictureFromTheLineAndAnswersToRequests) {
  TempDir dir;
  const fs::path state = dir / "state.txt", svg = dir / "panel.svg", link = dir / "com5";
  const fs::path script =
      dir.Write("s.txt", "# a fail switch from the script\n300 100 16 0x20 0\n");
  PanelProcess panel;
  // No QNH reports: the test reads exactly what the panel answers.
  panel.Start({"--quiet", "--script", script, "--state", state, "--state-every", "20", "--svg", svg,
               "--link", link, "--switch", "12=1,0", "--duration", "60000", "--report-every", "0"},
              dir / "err.txt");
  const std::string first = panel.FirstLine();
  ASSERT_EQ(first.rfind("panel: /dev/", 0), 0u) << first;
  const std::string pts = first.substr(7);
  EXPECT_EQ(fs::read_symlink(link), pts);
  ModuleEnd module(pts);
  ASSERT_TRUE(module.ok());

  module.Write(Cat({
      Pk(0x6A, 0, 0, 0),
      Pk(0x69, 0x0A, 1, 1),
      Pk(0x69, 0x0A, 2, 1),  // start, reset records
      Pk(4, 0x04, 0x38, 0),
      Pk(6, 0x19, 0x50, 0),
      Pk(23, 0x01, 0x00, 0),  // needles
      Pk(0x65, 4, 0x80, 0),
      Pk(0x69, 8, 12, 34),
      Pk(0x69, 1, 74, 2),  // lamps, displays
      Pk(0x69, 9, 0x01, 0),
      Pk(0x67, 1, 3, 255),
      Pk(0x6A, 0, 48, 48),             // mask, dimmer, LED
      {0x65, 0x80, 0x00, 0x00, 0x00},  // bad check; its data bytes start no packet
      Pk(0x65, 9, 1, 0),               // unknown lamp group
      Pk(0x64, 12, 0, 0),
      Pk(0x64, 10, 0, 0),  // requests
  }));
  // Two answers and the scripted packet.
  const Bytes got = module.Read(15);
  EXPECT_EQ(Packets(got),
            (std::multiset<Bytes>{Pk(100, 12, 1, 0), Pk(100, 10, 0, 0), Pk(100, 16, 0x20, 0)}));
  WaitForState(state, [](const State& s) { return Has(s, "txpackets", "3"); });

  ASSERT_EQ(panel.Wait(SIGTERM), 0);
  const State s = test::ParseState(ReadFile(state));
  const State want = {{"line", pts},
                      {"silence", "0"},
                      {"rxpackets", "15"},
                      {"badcheck", "1"},
                      {"unknown", "1"},
                      {"starts", "1"},
                      {"resets", "2"},
                      {"needle.4.raw", "1080"},
                      {"needle.4.angle", "90.0"},
                      {"needle.6.angle", "540.0"},
                      {"needle.23.raw", "256"},
                      {"lamps.4", "0x80"},
                      {"display.8", "12,34"},
                      {"display.8.lit", "1"},
                      {"display.1", "74,2"},
                      {"display.1.lit", "0"},
                      {"mask", "0x01"},
                      {"dimmer.level", "3"},
                      {"dimmer.bright", "255"},
                      {"led", "48"},
                      {"requests", "2"},
                      {"requests.12", "1"},
                      {"requests.10", "1"},
                      {"answers", "2"},
                      {"txpackets", "3"},
                      {"switch.12", "0x01,0x00"},
                      {"switch.16", "0x20,0x00"}};
  for (const auto& [k, v] : want) EXPECT_TRUE(Has(s, k, v)) << k << " wanted " << v;
  EXPECT_EQ(s.count("needle.23.angle"), 0u);
  const std::string drawing = ReadFile(svg);
  EXPECT_EQ(drawing.rfind("<svg", 0), 0u);
  EXPECT_NE(drawing.find("</svg>"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "the link stays behind";
}

TEST(EndToEnd, SilenceSendsNothingUntilItEnds) {
  TempDir dir;
  const fs::path state = dir / "state.txt";
  // Silence from the start; a scripted packet falls inside it and one after it.
  const fs::path script =
      dir.Write("s.txt", "0 silence on\n200 100 10 0 1\n4000 silence off\n4000 100 16 1 0\n");
  PanelProcess panel;
  panel.Start({"--quiet", "--script", script, "--state", state, "--state-every", "20", "--duration",
               "60000", "--report-every", "0"},
              dir / "err.txt");
  const std::string first = panel.FirstLine();
  ASSERT_EQ(first.rfind("panel: ", 0), 0u) << first;
  ModuleEnd module(first.substr(7));
  ASSERT_TRUE(module.ok());

  module.Write(Pk(0x64, 12, 0, 0));
  const State during = WaitForState(state, [](const State& s) {
    return Has(s, "requests.12", "1") && Has(s, "suppressed", "2");
  });
  // The snapshot follows every write of that pass: nothing went out.
  EXPECT_TRUE(Has(during, "silence", "1"));
  EXPECT_TRUE(Has(during, "answers", "0"));
  EXPECT_TRUE(module.ReadNow().empty());

  WaitForState(state, [](const State& s) { return Has(s, "silence", "0"); });
  module.Write(Pk(0x64, 12, 0, 0));
  // The answer and the scripted packet after the silence; what was held
  // during it is never sent.
  const Bytes got = module.Read(10);
  EXPECT_EQ(Packets(got), (std::multiset<Bytes>{Pk(100, 12, 0, 0), Pk(100, 16, 1, 0)}));
  ASSERT_EQ(panel.Wait(SIGINT), 0);
  const State s = test::ParseState(ReadFile(state));
  EXPECT_TRUE(Has(s, "answers", "1"));
  EXPECT_TRUE(Has(s, "suppressed", "2"));
  EXPECT_TRUE(Has(s, "switch.10", "0x00,0x01"));
  EXPECT_TRUE(module.ReadNow().empty());
}

// Left alone, the program reports its QNH knob twice a second, as a linked
// panel keeps reporting (the module restarts a link that stays silent);
// --report-every sets the beat, and 0 leaves a panel that says nothing
// unless asked.
TEST(EndToEnd, AnIdlePanelKeepsReporting) {
  struct Case {
    std::vector<std::string> extra;
    std::size_t atLeast, atMost;  // reports read in 1.3 s
  };
  for (const Case& c : {Case{{}, 2, 3}, Case{{"--report-every", "200"}, 5, 7},
                        Case{{"--report-every", "0"}, 0, 0}}) {
    TempDir dir;
    std::vector<std::string> args{"--quiet", "--duration", "60000"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    PanelProcess panel;
    panel.Start(args, dir / "err.txt");
    const std::string first = panel.FirstLine();
    ASSERT_EQ(first.rfind("panel: /dev/", 0), 0u) << first;
    ModuleEnd module(first.substr(7));
    ASSERT_TRUE(module.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    const Bytes got = module.ReadNow();
    ASSERT_EQ(got.size() % 5, 0u);
    const std::size_t n = got.size() / 5;
    EXPECT_GE(n, c.atLeast) << c.extra.size();
    EXPECT_LE(n, c.atMost) << c.extra.size();
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(Bytes(got.begin() + long(5 * i), got.begin() + long(5 * i + 5)),
                Pk(26, 0x1A, 0x94, 0));
    }
    EXPECT_EQ(panel.Wait(SIGTERM), 0);
  }
}

// --device takes any terminal line: here a pty pair made by the test, whose
// master plays the module.
TEST(EndToEnd, DeviceLineAtAGivenSpeed) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  // Held open so that the master never sees a hang-up between the runs.
  const int hold = open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(hold, 0);
  TempDir dir;
  const fs::path state = dir / "state.txt";
  PanelProcess panel;
  panel.Start(
      {"--quiet", "--device", slave, "--speed", "9600", "--switch", "10=0x01,0x21", "--state",
       state, "--state-every", "20", "--duration", "60000", "--report-every", "0"},
      dir / "err.txt");
  EXPECT_EQ(panel.FirstLine(), "panel: " + slave);
  // Settings show on the slave once the panel has set the line up.
  WaitForState(state, [](const State& s) { return s.count("time_ms") > 0; });
  termios t{};
  ASSERT_EQ(tcgetattr(hold, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), speed_t{B9600});
  EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t{CS8});
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);

  const Bytes request = Pk(0x64, 10, 0, 0);
  ASSERT_EQ(write(master, request.data(), request.size()), 5);
  Bytes got;
  const auto end = Clock::now() + kTimeout;
  while (got.size() < 5 && Clock::now() < end) {
    std::uint8_t buf[64];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, Pk(100, 10, 0x01, 0x21));
  EXPECT_EQ(panel.Wait(SIGTERM), 0);
  close(hold);
  close(master);
}

// --line-rate: a block written into the pseudo-terminal at once is read no
// faster than a 38400-baud line carries it (3.84 bytes a ms, after a burst of
// one packet), whatever the machine's speed; the packet log has every packet
// in order, at the time it was read.
TEST(EndToEnd, LineRateReadsNoFasterThanTheLine) {
  TempDir dir;
  const fs::path state = dir / "state.txt", log = dir / "packets.log";
  PanelProcess panel;
  panel.Start({"--quiet", "--line-rate", "--state", state, "--state-every", "20", "--packet-log",
               log, "--duration", "60000"},
              dir / "err.txt");
  const std::string first = panel.FirstLine();
  ASSERT_EQ(first.rfind("panel: /dev/", 0), 0u) << first;
  ModuleEnd module(first.substr(7));
  ASSERT_TRUE(module.ok());
  constexpr int kPackets = 768;  // 3840 bytes: one second of the line
  Bytes block;
  for (int i = 0; i < kPackets; ++i) {
    const Bytes p = Pk(4, i >> 8, i & 0xFF, 0);
    block.insert(block.end(), p.begin(), p.end());
  }
  module.Write(block);
  const double perMs = 38400 / 10 / 1000.0;
  const auto behind = [&](const State& s) {
    const double at = std::stod(s.at("time_ms"));
    const double got = std::stod(s.at("rxbytes"));
    EXPECT_LE(got, (at + 1) * perMs + 5) << "read ahead of the line at " << at << " ms";
  };
  const State done = WaitForState(state, [&](const State& s) {
    if (s.count("rxbytes") == 0) return false;
    behind(s);
    return s.at("rxbytes") == "3840";
  });
  EXPECT_TRUE(Has(done, "rxpackets", std::to_string(kPackets)));
  ASSERT_EQ(panel.Wait(SIGTERM), 0);

  std::istringstream lines(ReadFile(log));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line.rfind("# hx52k-panel packet log", 0), 0u) << line;
  ASSERT_TRUE(std::getline(lines, line));
  ASSERT_EQ(line.rfind("# clock_unix_ms ", 0), 0u) << line;
  const double startMs = std::stod(line.substr(16));
  const double nowMs =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR(startMs, nowMs, 60000.0);
  double last = 0;
  int n = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    double at = 0;
    std::string b0, b1, b2;
    f >> at >> b0 >> b1 >> b2;
    EXPECT_EQ(b0 + " " + b1 + " " + b2, HexBytes(Pk(4, n >> 8, n & 0xFF, 0)).substr(0, 8)) << line;
    EXPECT_GE(at, last);
    // Packet n's last byte has left a line that began sending at 0 at
    // 5 (n + 1) bytes, less the burst.
    EXPECT_GE(at, (5.0 * (n + 1) - 5) / perMs) << line;
    last = at;
    ++n;
  }
  EXPECT_EQ(n, kPackets);
}

TEST(EndToEnd, ScriptQuitAndDurationEndTheRun) {
  struct Case {
    std::string script;
    std::vector<std::string> extra;
  };
  for (const Case& c : {Case{"100 quit\n", {}}, Case{"", {"--duration", "100"}}}) {
    TempDir dir;
    const fs::path state = dir / "state.txt";
    std::vector<std::string> args{"--quiet", "--state", state, "--script",
                                  dir.Write("s.txt", c.script)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    PanelProcess panel;
    panel.Start(args, dir / "err.txt");
    EXPECT_EQ(panel.Wait(0), 0) << c.script;
    EXPECT_TRUE(Has(test::ParseState(ReadFile(state)), "rxpackets", "0")) << c.script;
  }
}

// With --on-quit the first quit leaves the file and the panel goes on taking
// the module's packets; only the second quit ends the run.
TEST(EndToEnd, OnQuitAnnouncesAndKeepsListening) {
  TempDir dir;
  const fs::path state = dir / "state.txt", flag = dir / "quit";
  PanelProcess panel;
  panel.Start({"--quiet", "--state", state, "--state-every", "20", "--on-quit", flag, "--script",
               dir.Write("s.txt", "100 quit\n"), "--duration", "60000"},
              dir / "err.txt");
  const std::string first = panel.FirstLine();
  ASSERT_EQ(first.rfind("panel: /dev/", 0), 0u) << first;
  ModuleEnd module(first.substr(7));
  ASSERT_TRUE(module.ok());
  WaitForState(state, [&](const State&) { return fs::exists(flag); });
  module.Write(Cat({Pk(0x6A, 0, 0, 0), Pk(0x69, 0x0A, 1, 1)}));
  WaitForState(state, [](const State& s) { return Has(s, "rxpackets", "2"); });
  EXPECT_EQ(ReadFile(flag), "quit\n");
  ASSERT_EQ(panel.Wait(SIGTERM), 0);
}

TEST(EndToEnd, BadScriptAndOptionsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  TempDir dir;
  const fs::path bad = dir.Write("bad.txt", "0 100 12 1 0\n10 100 12 300 0\n");
  const fs::path file = dir.Write("mine.txt", "keep\n");
  const fs::path badLog = dir.Write("bad.log", "# packets\n1.0 04 04 38 00 38\n2.0 04 04 38\n");
  const fs::path fileLink = dir / "to-file";
  fs::create_symlink(file, fileLink);
  for (const Case& c :
       {Case{{"--script", bad}, bad.string() + ":2: byte 2 '300'"},
        Case{{"--svg", "/hx-no-such-folder/x.svg"},
             "cannot write the picture file /hx-no-such-folder/x.svg: No such file "
             "or directory"},
        Case{{"--state", (dir / "").string()}, "state file"},
        Case{{"--link", file}, "is not replaced: it exists and is not a symbolic link"},
        Case{
            {"--link", fileLink},
            "is not replaced: it points to " + file.string() + ", which is not a character device"},
        Case{{"--link", dir / "no-folder" / "com5"},
             "is not replaced: its folder " + (dir / "no-folder").string() +
                 " does not exist (the panel makes no folder)"},
        Case{{"--link", dir / "prefix" / "dosdevices" / "com5"},
             "does not exist (the panel makes no folder); a Wine prefix gets it when it is "
             "created: WINEPREFIX=" +
                 (dir / "prefix").string() + " wineboot --init"},
        Case{{"--script", (dir / "none.txt").string()}, "cannot read script"},
        Case{{"--bogus"}, "unknown option '--bogus'"},
        Case{{"--duration"}, "--duration needs a value"},
        Case{{"--speed", "12345"}, "unsupported speed"},
        Case{{"--packet-log", "/hx-no-such-folder/p.log"},
             "cannot write the packet log /hx-no-such-folder/p.log"},
        Case{{"--switch", "2=1,0"}, "--switch expects"},
        Case{{"--render", badLog, "--svg", dir / "x.svg"},
             badLog.string() + ":3: not a packet line"},
        Case{{"--render", badLog}, "--render needs --svg or --state"},
        Case{{"--render", dir / "none.log", "--svg", dir / "x.svg"},
             "cannot read the packet log"}}) {
    std::vector<std::string> args{"--quiet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PanelProcess panel;
    panel.Start(args, dir / "err.txt");
    EXPECT_EQ(panel.Wait(0), 2) << c.message;
    EXPECT_NE(ReadFile(dir / "err.txt").find(c.message), std::string::npos)
        << ReadFile(dir / "err.txt");
  }
  EXPECT_EQ(ReadFile(file), "keep\n");
  EXPECT_EQ(fs::read_symlink(fileLink), file);
  EXPECT_FALSE(fs::exists(dir / "no-folder")) << "a folder was made";
  EXPECT_FALSE(fs::exists(dir / "prefix")) << "a folder was made";
}

// --render draws a packet log of an earlier run without opening a line: the
// picture of those packets, with no line name and no time, so that one log
// always gives the same bytes.
TEST(EndToEnd, RenderDrawsAPacketLog) {
  TempDir dir;
  const fs::path log = dir.Write("p.log",
                                 "# hx52k-panel packet log: time_ms b0 b1 b2 b3 b4 [badcheck]\n"
                                 "# clock_unix_ms 1.0\n"
                                 "10.5 04 04 38 00 38\n"
                                 "11.0 65 03 22 00 44\n"
                                 "11.0 69 08 0C 22 4F\n"
                                 "12.0 65 03 22 00 00 badcheck\n");
  std::string first;
  for (const char* name : {"a", "b"}) {
    const fs::path svg = dir / (std::string(name) + ".svg"),
                   state = dir / (std::string(name) + ".st");
    PanelProcess panel;
    panel.Start({"--render", log, "--svg", svg, "--state", state}, dir / "err.txt");
    ASSERT_EQ(panel.Wait(0), 0) << ReadFile(dir / "err.txt");
    const State s = test::ParseState(ReadFile(state));
    for (const auto& [k, v] : State{{"line", ""},
                                    {"time_ms", "0"},
                                    {"rxpackets", "3"},
                                    {"badcheck", "1"},
                                    {"needle.4.raw", "1080"},
                                    {"lamps.3", "0x22"},
                                    {"display.8", "12,34"},
                                    {"txpackets", "0"}}) {
      EXPECT_TRUE(Has(s, k, v)) << k << " wanted " << v;
    }
    const std::string drawing = ReadFile(svg);
    EXPECT_NE(drawing.find(">HX52K virtual panel</text>"), std::string::npos);
    if (first.empty()) {
      first = drawing;
    } else {
      EXPECT_EQ(drawing, first);
    }
  }
}

// --link takes a path that holds nothing, a dangling link or a link to a
// character device, and puts back at exit what was there.
TEST(EndToEnd, LinkIsPutBackAtExit) {
  for (const char* before : {"", "/hx-no-such-device", "/dev/null"}) {
    SCOPED_TRACE(before);
    TempDir dir;
    const fs::path link = dir / "com7";
    if (*before != '\0') fs::create_symlink(before, link);
    PanelProcess panel;
    panel.Start({"--quiet", "--link", link, "--duration", "60000"}, dir / "err.txt");
    const std::string first = panel.FirstLine();
    ASSERT_EQ(first.rfind("panel: /dev/", 0), 0u) << first << ReadFile(dir / "err.txt");
    EXPECT_EQ(fs::read_symlink(link), first.substr(7));
    ASSERT_EQ(panel.Wait(SIGTERM), 0);
    if (*before == '\0') {
      EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    } else {
      EXPECT_EQ(fs::read_symlink(link), before);
    }
  }
}

// A state file that can no longer be written is warned about once; the run
// goes on.
TEST(EndToEnd, StateFileLostDuringTheRunIsWarnedAboutOnce) {
  TempDir dir;
  fs::create_directory(dir / "out");
  const fs::path state = dir / "out" / "state.txt";
  PanelProcess panel;
  panel.Start({"--quiet", "--state", state, "--state-every", "20", "--duration", "60000"},
              dir / "err.txt");
  ASSERT_EQ(panel.FirstLine().rfind("panel: ", 0), 0u);
  WaitForState(state, [](const State& s) { return s.count("time_ms") > 0; });
  fs::rename(dir / "out", dir / "gone");  // in one step, whatever the panel is writing
  const auto end = Clock::now() + kTimeout;
  while (ReadFile(dir / "err.txt").empty() && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several more failed writes
  ASSERT_EQ(panel.Wait(SIGTERM), 0);
  const std::string err = ReadFile(dir / "err.txt");
  const std::string warning = "cannot write the state file " + state.string();
  ASSERT_NE(err.find(warning), std::string::npos) << err;
  EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos) << err;
}

}  // namespace
}  // namespace hxpanel
