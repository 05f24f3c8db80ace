// hx52k-check: brings up a panel without the simulator.
//
// It talks to the panel through the module's own code: the port is opened
// and set up by the module's OpenComm path, packets go out through its send
// routine and writer thread, bytes come in through its reader pass and are
// framed and decoded by GetInputs with its decoders. The host state the
// decoders write goes to a private area; the tool notes each write with the
// packet that made it and names the input by it (inputs.cpp). The decoders'
// trace text (the transcript's "Read " lines) gives the packets in order,
// and shows them as the module's log does under --bits.
//
// The verdict: the tool asks the panel for switch groups during and after
// each test and while it shows the inputs; a port whose reads fail, I/O the
// driver never ends, or a panel that leaves a request unanswered ends the
// run with the step it was at. Whatever ends the run, the needles the tool
// moved go back to rest and the module's reset sequence runs.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "ground/log.h"
#include "ground/module_state.h"
#include "hx52k_version.h"
#include "inputs.h"
#include "options.h"
#include "panel/framing.h"
#include "panel/packet.h"
#include "panel/protocol.h"
#include "panel/startup.h"
#include "ports.h"
#include "serial/port.h"
#include "serial/receive.h"
#include "serial/transmit.h"
#include "steps.h"

namespace {

using check::Options;

// How long the panel has to answer a request before it counts as stopped.
constexpr std::uint32_t kAnswerWaitMs = 5000;
// How often the panel is asked while the output test runs, and while its
// inputs are shown (it speaks then only when asked or when moved).
constexpr std::uint32_t kAskDuringTestMs = 2000;
constexpr std::uint32_t kAskDuringInputsMs = 1000;
// An unanswered request is said after this long while the inputs are shown.
constexpr std::uint32_t kSilenceNoticeMs = 2000;
// Reads that fail this long mean the port is gone.
constexpr std::uint32_t kReadFailMs = 1000;
// How long the start waits for a first answer.
constexpr std::uint32_t kFirstAnswerMs = 3000;

// The groups asked during the run: their answers change nothing on the
// panel's side (the power group's answer would send the LED brightness and
// the display mask, in the middle of a display test).
constexpr SwitchGroup kAskedGroups[] = {SwitchGroup::Obs1, SwitchGroup::Obs2,
                                        SwitchGroup::GearFailures1};

// --------------------------------------------------------- host state ---

// The decoders write the panel's inputs into the host state; here it is a
// private area that nothing else reads.
constexpr std::uint32_t kStateSize = 0x10000;
std::vector<std::uint8_t> gViewA(kStateSize), gViewB(kStateSize);

// Host writes noted while GetInputs runs: per packet (gState.packetPtr points
// to the packet being decoded), and those of the pass's start (no packet).
bool gNoting = false;
std::vector<check::DecodedPacket> gNoted;
std::vector<check::HostWrite> gPassWrites;

int ReadState(std::uint32_t offset, std::uint32_t size, void* buffer) {
  if (offset > kStateSize || size > kStateSize - offset) return 0;
  std::memcpy(buffer, gViewA.data() + offset, size);
  return 1;
}

int WriteState(std::uint32_t offset, std::uint32_t size, void* buffer) {
  if (offset > kStateSize || size > kStateSize - offset) return 0;
  std::memcpy(gViewA.data() + offset, buffer, size);
  std::memcpy(gViewB.data() + offset, buffer, size);
  if (gNoting && size <= 4) {
    check::HostWrite w{offset, size, 0};
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    for (std::uint32_t i = 0; i < size; ++i) w.value |= std::uint32_t{bytes[i]} << (8 * i);
    const std::uint8_t* p = gState.packetPtr;
    if (p == nullptr) {
      gPassWrites.push_back(w);
    } else {
      const std::array<std::uint8_t, 4> packet{p[0], p[1], p[2], p[3]};
      if (gNoted.empty() || gNoted.back().bytes != packet) gNoted.push_back({packet, {}});
      gNoted.back().writes.push_back(w);
    }
  }
  return 1;
}

// --------------------------------------------------------------- stop ---

// Set by Ctrl-C (1), or at the end of the input that --interactive reads.
std::atomic<int> gStop{0};
constexpr int kInputEnded = 2;

extern "C" void OnInterrupt(int) {
  gStop = 1;
}

std::string Duration(std::uint64_t ms) {
  const std::uint64_t s = (ms + 999) / 1000;
  if (s < 60) return std::to_string(s) + " s";
  return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
}

// ---------------------------------------------------------- transcript ---

// The transcript the module's trace lines go to: the --log file, or a
// temporary file that is removed whatever way the run ends.
class Transcript {
 public:
  ~Transcript() {
    Close();
    if (created_ && !keep_) std::remove(path_.c_str());
  }
  // Creates the file as the module's log; false with the reason said.
  bool Create(const std::string& log) {
    std::error_code error;
    keep_ = !log.empty();
    if (keep_) {
      const std::filesystem::path full = std::filesystem::absolute(log, error);
      path_ = error ? log : full.string();
    } else {
      const std::filesystem::path dir = std::filesystem::temp_directory_path(error);
      path_ = ((error ? std::filesystem::path(".") : dir) /
               ("hx52k-check-" + std::to_string(plat::GetTickCount()) + ".log"))
                  .string();
    }
    gState.logFile = plat::CreateFileA(path_.c_str(), plat::GenericWrite, plat::FileShareRead,
                                       plat::CreateAlways, plat::FileAttributeNormal);
    if (gState.logFile == plat::InvalidHandle()) {
      gState.logFile = nullptr;
      const std::uint32_t code = plat::GetLastError();
      char reason[256];
      SystemMessage(code, reason, sizeof reason);
      std::fprintf(stderr, "hx52k-check: cannot create the transcript %s: error %u%s%s%s\n",
                   path_.c_str(), static_cast<unsigned>(code), reason[0] != '\0' ? " (" : "",
                   reason, reason[0] != '\0' ? ")" : "");
      return false;
    }
    created_ = true;
    return true;
  }
  void Close() {
    if (gState.logFile == nullptr) return;
    plat::CloseHandle(gState.logFile);
    gState.logFile = nullptr;
  }
  const std::string& path() const { return path_; }
  bool kept() const { return keep_; }

 private:
  std::string path_;
  bool keep_ = false;
  bool created_ = false;
};

// ------------------------------------------------------------ session ---

struct Counts {
  unsigned long packets = 0;
  unsigned long badCheck = 0;
  unsigned long unknown = 0;
};

class Session {
 public:
  explicit Session(const Options& o) : o_(o) {}

  // Opens the transcript and the port the module's way; the exit status of
  // a failure, said, or kExitAnswered.
  int Open();
  // What the run does and how long it takes, before it starts.
  void SayPlan();
  // Starts the panel as the module does and asks for its switch groups;
  // true when a packet came back within the time.
  bool StartAndListen();
  void RunSteps();
  void WatchInputs(double seconds);
  // Asks once more at the end; false (said) when no answer comes.
  bool FinalCheck();
  // Every needle moved back to rest, the module's reset sequence, the port
  // closed.
  void Finish();

  bool answered() const { return answered_; }
  bool failed() const { return !failure_.empty(); }
  bool interrupted() const { return interrupted_; }
  const Counts& counts() const { return counts_; }

 private:
  // One reader pass and the decoding of what it brought; shows the inputs.
  // Returns the packets decoded.
  unsigned long Poll();
  // Polls for ms, asking the panel every askEvery ms; false when the run
  // must end (said).
  bool PollFor(std::uint32_t ms, std::uint32_t askEvery);
  void Show(const std::string& line, const std::array<std::uint8_t, 4>& packet,
            const check::DecodedPacket& noted);
  void ShowBits(const std::string& line);
  void Say(const std::string& text);
  // Asks the panel for the switch groups of kAskedGroups.
  void Ask();
  // Asks and waits for an answer; false when the run must end (said).
  bool AskAndWait(const std::string& when);
  // What has gone wrong with the port or the panel, or "".
  std::string Trouble(std::uint32_t now) const;
  // Ends the run: says where and why.
  void Fail(const std::string& where, const std::string& why);
  std::string StepText(std::size_t step) const;

  const Options& o_;
  Transcript transcript_;
  std::uint64_t readAt_ = 0;  // transcript bytes already read
  Counts counts_;
  check::InputNames names_;
  std::uint8_t groups_[256][2] = {};  // --bits: last data2, data3 of each switch group
  bool seen_[256] = {};

  bool answered_ = false;       // a packet came from the panel
  std::uint32_t askedAt_ = 0;   // tick of the oldest unanswered request; 0 = none
  std::uint32_t lastAsk_ = 0;   // tick of the last request
  std::size_t askedStep_ = 0;   // the step shown when it was asked
  std::uint32_t noticeAt_ = 0;  // tick of the last silence notice
  std::string failure_;
  bool interrupted_ = false;

  std::vector<check::Step> steps_;
  std::size_t step_ = 0;          // the step shown (1-based); 0 = none
  std::set<std::uint8_t> moved_;  // needle codes the test sent
};

void Session::Say(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
  if (gState.logFile != nullptr) TraceLine(text.c_str(), 1);
}

int Session::Open() {
  ResetModuleState();
  gState.logTimeBase = plat::GetTickCount();
  gState.stateViewA = gViewA.data();
  gState.stateViewB = gViewB.data();
  gState.exReadStateData = ReadState;
  gState.exWriteStateData = WriteState;
  gState.baudRate = static_cast<std::int32_t>(o_.speed);
  // Received and sent packets are traced; the tool shows the received ones.
  gState.debugFlags = kDebugRead | kDebugWrite;
  if (!transcript_.Create(o_.log)) return check::kExitTranscript;

  const bool named = o_.comPort != 0 && o_.device != "\\\\.\\COM" + std::to_string(o_.comPort);
  Say("hx52k-check " HX52K_VERSION ": port " + o_.portText + (named ? " (" + o_.device + ")" : "") +
      " at " + std::to_string(o_.speed) + " baud");
  // On a device path the number only names the port in the reports.
  gState.comPort = o_.comPort != 0 ? o_.comPort : 1;
  std::snprintf(gState.portPath, sizeof gState.portPath, "%s", o_.device.c_str());
  if (OpenPortPath() == 0) {
    std::fprintf(stderr, "hx52k-check: cannot open %s: error %u%s\n", o_.portText.c_str(),
                 static_cast<unsigned>(gState.openError), gState.openDetail);
    switch (gState.openError) {
      case plat::ErrorFileNotFound:
#if defined(_WIN32)
        std::fprintf(stderr,
                     "  There is no such port: check that the adapter is plugged in and which COM "
                     "port it got (hx52k-check --list, or Device Manager, Ports).\n");
#else
        std::fprintf(stderr,
                     "  There is no such port: check that the adapter is plugged in and its "
                     "device (hx52k-check --list).\n");
#endif
        break;
      case plat::ErrorAccessDenied:
#if defined(_WIN32)
        std::fprintf(stderr,
                     "  Another program holds the port (a simulator with the module, a terminal "
                     "program): close it and try again.\n");
#else
        std::fprintf(stderr,
                     "  Another program holds the port (a simulator with the module, a terminal "
                     "program): close it and try again. Or it is a permission: add your user "
                     "to the group of the device (usually dialout).\n");
#endif
        break;
      default:
        break;
    }
    return check::kExitNoPort;
  }
  ReportOpen();  // the link runs from here
  gState.writerThread = plat::CreateThread(WriterMain, nullptr);
  return check::kExitAnswered;
}

void Session::SayPlan() {
  std::uint64_t ms = kFirstAnswerMs;
  std::string plan = "This run: the panel's start (up to 3 s)";
  if (o_.test) {
    steps_ = check::BuildSteps(o_.tests);
    if (o_.interactive) {
      plan += ", the output test (" + std::to_string(steps_.size()) + " steps, one per Enter)";
    } else {
      const std::uint64_t testMs = std::uint64_t{o_.stepMs} * steps_.size();
      ms += testMs;
      plan += ", the output test (" + std::to_string(steps_.size()) + " steps of " +
              std::to_string(o_.stepMs) + " ms, about " + Duration(testMs) + ")";
    }
  }
  if (o_.seconds > 0) {
    const auto inputMs = static_cast<std::uint64_t>(o_.seconds * 1000);
    ms += inputMs;
    plan += ", the inputs for " + Duration(inputMs);
  } else {
    plan += ", the inputs until Ctrl-C";
  }
  if (o_.seconds > 0 && !o_.interactive) plan += ": about " + Duration(ms) + " in all";
  Say(plan + ". Ctrl-C ends it early and leaves the panel at rest.");
}

std::string Session::StepText(std::size_t step) const {
  if (step == 0 || step > steps_.size()) return "before the output test";
  return "at step " + std::to_string(step) + "/" + std::to_string(steps_.size()) + " (" +
         steps_[step - 1].what + ")";
}

void Session::Ask() {
  for (SwitchGroup g : kAskedGroups) SendBytes(Code(OutCode::Request), Code(g), 0, 0);
  KickWriter();
  const std::uint32_t now = plat::GetTickCount();
  lastAsk_ = now;
  if (askedAt_ == 0) {
    askedAt_ = now != 0 ? now : 1;
    askedStep_ = step_;
  }
}

std::string Session::Trouble(std::uint32_t now) const {
  if (gState.readFailSince != 0 && now - gState.readFailSince >= kReadFailMs) {
    return "reads from the port fail: the port is gone (an adapter pulled, the panel's end "
           "closed) or broken";
  }
  if (gState.readsGivenUp) return "a read from the port did not end: the port's driver is stuck";
  if (gState.writesGivenUp) return "a write to the port did not end: the port's driver is stuck";
  if (answered_ && askedAt_ != 0 && now - askedAt_ >= kAnswerWaitMs) {
    return "no answer to a request within " + Duration(kAnswerWaitMs) +
           " (writes to the port may fail, or the panel has gone silent)";
  }
  return "";
}

void Session::Fail(const std::string& where, const std::string& why) {
  failure_ = why;
  Say("The panel stopped answering " + where + ": " + why + ".");
}

unsigned long Session::Poll() {
  ReceivePass();
  // The module's silence watchdog stays off: the tool watches the panel's
  // answers itself, and the watchdog's modem-line pulses would purge what
  // has come in.
  gState.lastRxTick = 0;
  unsigned long decoded = 0;
  if (gState.nHead != gState.nTail) {
    gNoted.clear();
    gPassWrites.clear();
    gNoting = true;
    gState.packetPtr = nullptr;
    GetInputs();
    gState.packetPtr = nullptr;
    gNoting = false;
    if (!gPassWrites.empty()) {
      for (const std::string& line :
           names_.Describe({{0, 0, 0, 0}, gPassWrites}, check::KeptInputs{})) {
        if (!o_.bits) Say("  " + line);
      }
    }
    // The decoders' lines are in the transcript now: read what is new. The
    // file is opened afresh each time, as a C library may not read on past
    // an end of file it has once met.
    std::ifstream reader(transcript_.path(), std::ios::binary);
    reader.seekg(static_cast<std::streamoff>(readAt_));
    std::string line;
    std::size_t next = 0;  // the first noted packet not yet shown
    while (std::getline(reader, line) && !reader.eof()) {
      readAt_ += line.size() + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t at = line.find("Read  Packet [");
      if (at == std::string::npos) continue;
      ++decoded;
      unsigned b[4] = {};
      std::array<std::uint8_t, 4> packet{};
      if (std::sscanf(line.c_str() + at, "Read  Packet [%2x %2x %2x %2x]", &b[0], &b[1], &b[2],
                      &b[3]) == 4) {
        for (int i = 0; i < 4; ++i)
          packet[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b[i]);
      }
      // The noted writes come in the order of the packets; a packet that
      // wrote nothing has none.
      check::DecodedPacket noted{packet, {}};
      if (next < gNoted.size() && gNoted[next].bytes == packet) noted = gNoted[next++];
      Show(line.substr(at), packet, noted);
    }
  }
  if (decoded != 0) {
    answered_ = true;
    askedAt_ = 0;
  }
  return decoded;
}

// The module's trace text, with what changed in a switch group, or the
// code's values where the module's decoder says nothing (--bits).
void Session::ShowBits(const std::string& line) {
  std::string text = "  " + line;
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

void Session::Show(const std::string& line, const std::array<std::uint8_t, 4>& packet,
                   const check::DecodedPacket& noted) {
  ++counts_.packets;
  const bool badCheck = line.find("Check failed") != std::string::npos;
  const bool unknown = line.find("Unknown code!") != std::string::npos;
  if (badCheck) ++counts_.badCheck;
  if (unknown) ++counts_.unknown;
  if (o_.bits) {
    ShowBits(line);
    return;
  }
  char bytes[24];
  std::snprintf(bytes, sizeof bytes, "[%02X %02X %02X %02X]", packet[0], packet[1], packet[2],
                packet[3]);
  if (badCheck) {
    Say(std::string("  a packet with a bad check byte: ") + bytes);
    return;
  }
  if (unknown) {
    Say(std::string("  a packet of an unknown code: ") + bytes);
    return;
  }
  check::KeptInputs kept;
  kept.qnh = static_cast<double>(gState.qnhValue);
  kept.adfTest = gState.adfTestFlag;
  kept.radioSelect = gState.radioSelect;
  kept.modeSelect = gState.modeSelect;
  kept.hostMode = gState.hostModeFlag != 0;
  for (const std::string& named : names_.Describe(noted, kept)) Say("  " + named);
}

bool Session::PollFor(std::uint32_t ms, std::uint32_t askEvery) {
  const std::uint32_t start = plat::GetTickCount();
  for (;;) {
    Poll();
    const std::uint32_t now = plat::GetTickCount();
    const std::string trouble = Trouble(now);
    if (!trouble.empty()) {
      const bool silent =
          gState.readFailSince == 0 && !gState.readsGivenUp && !gState.writesGivenUp;
      Fail(StepText(silent ? askedStep_ : step_), trouble);
      return false;
    }
    if (gStop != 0 || now - start >= ms) return true;
    if (answered_ && askedAt_ == 0 && now - lastAsk_ >= askEvery) Ask();
    plat::Sleep(10);
  }
}

bool Session::AskAndWait(const std::string& when) {
  Ask();
  for (;;) {
    Poll();
    if (askedAt_ == 0 || gStop != 0) return true;
    const std::uint32_t now = plat::GetTickCount();
    const std::string trouble = Trouble(now);
    if (!trouble.empty()) {
      Fail(when, trouble);
      return false;
    }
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
  lastAsk_ = plat::GetTickCount();
  const std::uint32_t start = plat::GetTickCount();
  while (gStop == 0 && counts_.packets == 0 && plat::GetTickCount() - start < kFirstAnswerMs) {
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
      "  panel's, and that this is its port: hx52k-check --list shows the others.\n",
      o_.speed);
  return false;
}

void Session::RunSteps() {
  if (o_.interactive) {
    Say("Output test: " + std::to_string(steps_.size()) + " steps, one per Enter.");
  } else {
    Say("Output test: " + std::to_string(steps_.size()) + " steps of " + std::to_string(o_.stepMs) +
        " ms, about " + Duration(std::uint64_t{o_.stepMs} * steps_.size()) + ".");
  }
  for (std::size_t i = 0; i < steps_.size() && gStop == 0; ++i) {
    const check::Step& step = steps_[i];
    step_ = i + 1;
    for (const check::Packet& p : step.packets) {
      if (check::IsNeedleCode(p[0])) moved_.insert(p[0]);
      SendBytes(p[0], p[1], p[2], p[3]);
    }
    KickWriter();
    Say("step " + std::to_string(i + 1) + "/" + std::to_string(steps_.size()) + ": " + step.what);
    if (o_.interactive) {
      std::printf("  (Enter for the next step) ");
      std::fflush(stdout);
      std::string ignored;
      if (!std::getline(std::cin, ignored)) gStop = kInputEnded;
      if (!PollFor(50, kAskDuringTestMs)) return;
      if (answered_ && askedAt_ == 0) Ask();
    } else if (!PollFor(o_.stepMs, kAskDuringTestMs)) {
      return;
    }
    // At the end of each test the panel must answer.
    const bool groupEnd = i + 1 == steps_.size() || steps_[i + 1].group != step.group;
    if (groupEnd && answered_ && gStop == 0 &&
        !AskAndWait("at the end of the " + std::string(step.group) + " test, " + StepText(step_))) {
      return;
    }
  }
  if (gStop != 0) {
    interrupted_ = true;
    Say(std::string(gStop == kInputEnded ? "The input ended " : "Stopped by Ctrl-C ") +
        StepText(step_) + ": the rest of the output test did not run.");
  }
}

void Session::WatchInputs(double seconds) {
  step_ = 0;
  if (seconds > 0) {
    Say("Showing the panel's inputs for " + Duration(static_cast<std::uint64_t>(seconds * 1000)) +
        ": move its switches, knobs and levers.");
  } else {
    Say("Showing the panel's inputs until Ctrl-C: move its switches, knobs and levers.");
  }
  const std::uint32_t start = plat::GetTickCount();
  const auto limit = static_cast<std::uint32_t>(seconds * 1000);
  while (gStop == 0 && (seconds <= 0 || plat::GetTickCount() - start < limit)) {
    Poll();
    const std::uint32_t now = plat::GetTickCount();
    const std::string trouble = Trouble(now);
    if (!trouble.empty()) {
      Fail("while its inputs were shown, " + Duration(now - start) + " in", trouble);
      return;
    }
    // The panel is asked here, so it is expected to speak: a silence is said.
    if (answered_ && askedAt_ != 0 && now - askedAt_ >= kSilenceNoticeMs &&
        now - noticeAt_ >= 1000) {
      noticeAt_ = now;
      Say("  ... no answer from the panel for " + Duration(now - askedAt_));
    }
    if (answered_ && askedAt_ == 0 && now - lastAsk_ >= kAskDuringInputsMs) Ask();
    plat::Sleep(10);
  }
}

bool Session::FinalCheck() {
  step_ = 0;
  return AskAndWait("at the end of the run");
}

void Session::Finish() {
  std::vector<std::uint8_t> zero;
  for (std::uint8_t code : moved_) {
    if (!check::ResetSequenceParks(code)) zero.push_back(code);
  }
  Say(zero.empty() ? std::string("Leaving the panel at rest (the module's reset sequence).")
                   : "Leaving the panel at rest: " + std::to_string(zero.size()) +
                         (zero.size() == 1 ? " needle" : " needles") +
                         " the test moved to 0, then the module's reset sequence (which parks "
                         "the others).");
  const std::uint32_t drained = plat::GetTickCount() + 1000;
  if (!WaitForTransmit(drained)) PurgeTxAndWait(drained);
  for (std::uint8_t code : zero) SendBytes(code, 0, 0, 0);
  ResetPanel();
  KickWriter();
  WaitForTransmit(plat::GetTickCount() + 2000);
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
  if (transcript_.kept()) Say("Transcript: " + transcript_.path());
  transcript_.Close();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const check::Parsed parsed = check::ParseOptions({argv + 1, argv + argc}, &options);
  switch (parsed.action) {
    case check::Action::Shown:
      std::fputs(parsed.text.c_str(), stdout);
      return check::kExitAnswered;
    case check::Action::Usage:
      std::fputs(parsed.text.c_str(), stderr);
      return check::kExitUsage;
    case check::Action::List:
      std::fputs(check::ListPorts().c_str(), stdout);
      return check::kExitAnswered;
    case check::Action::Run:
      break;
  }
  std::fputs(parsed.notes.c_str(), stderr);
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);

  Session session(options);
  if (const int opened = session.Open(); opened != check::kExitAnswered) return opened;
  session.SayPlan();
  session.StartAndListen();
  if (options.test && gStop == 0) session.RunSteps();
  if (!session.failed() && gStop == 0) session.WatchInputs(options.seconds);
  if (!session.failed() && gStop == 0 && session.answered()) session.FinalCheck();
  session.Finish();
  if (session.failed()) return check::kExitStopped;
  if (!session.answered()) return check::kExitNeverAnswered;
  if (session.interrupted()) return check::kExitInterrupted;
  return check::kExitAnswered;
}
