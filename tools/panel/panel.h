// The virtual panel: takes the module's bytes into the picture, answers
// requests, turns key presses into input packets and honours silence.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "picture.h"
#include "protocol.h"
#include "switchboard.h"

namespace hxpanel {

struct KeyHelp {
  const char* keys;
  const char* what;
};
// Every key the panel knows, for --help and the screen.
std::span<const KeyHelp> KeyTable();

// How long a pushed mode button stays down before its release is sent.
inline constexpr std::uint64_t kButtonReleaseMs = 200;

// How often the panel reports its QNH knob by itself. The module takes a
// panel that is silent for 1.5 s for a bad link (it pulses the modem lines)
// and restarts the link after AutoRestartTime, and it asks for switch
// groups only until the panel first answers (and in the display refresh),
// so a linked panel keeps reporting of its own accord. The QNH knob is the
// one input the module writes nowhere in the simulator's state: reporting it
// keeps the link alive and changes nothing.
inline constexpr std::uint64_t kDefaultReportMs = 500;

class Panel {
 public:
  enum class KeyResult { kUnknown, kDone, kQuit };

  explicit Panel(SwitchBoard board = SwitchBoard{});

  // Bytes from the module.
  void Receive(std::span<const std::uint8_t> bytes);
  // A key press; nowMs is the panel's clock (for button releases).
  KeyResult Key(char key, std::uint64_t nowMs);
  // Sends what falls due by nowMs: button releases and the QNH report.
  void Tick(std::uint64_t nowMs);
  // The period of the QNH report; 0 = none (a panel that speaks only when
  // asked or touched), as a Panel starts.
  // Set before the run starts: the first report comes ms after time 0.
  void SetReportEvery(std::uint64_t ms) {
    reportEvery_ = ms;
    nextReport_ = ms;
  }
  // A packet to the module from a script (noted in the switch board).
  void Send(const Packet& p, const std::string& why = "script");

  void SetSilence(bool on);
  bool silence() const { return silence_; }

  // Bytes waiting for the line; the caller writes them out.
  std::vector<std::uint8_t> TakeOutput();
  // Told of every packet and bad check byte framed from the module's bytes.
  std::function<void(const Framer::Event&)> onFramed;

  const Picture& picture() const { return picture_; }
  const SwitchBoard& board() const { return board_; }
  std::uint64_t txPackets() const { return txPackets_; }
  std::uint64_t answers() const { return answers_; }
  std::uint64_t suppressed() const { return suppressed_; }
  std::uint64_t reports() const { return reports_; }
  // The last few things sent or held back, newest last.
  const std::deque<std::string>& recent() const { return recent_; }
  std::uint8_t wheel() const { return wheel_; }

 private:
  void Out(const Packet& p, const std::string& why);
  void PushButton(std::uint8_t bit, std::uint64_t nowMs);
  void Note(std::string line);

  Picture picture_;
  Framer framer_;
  SwitchBoard board_;
  bool silence_ = false;
  std::vector<std::uint8_t> out_;
  std::uint64_t txPackets_ = 0, answers_ = 0, suppressed_ = 0, reports_ = 0;
  std::uint64_t reportEvery_ = 0;  // the program sets kDefaultReportMs
  std::uint64_t nextReport_ = 0;
  std::deque<std::string> recent_;
  // Mode buttons held down and when they are let go.
  struct Release {
    std::uint64_t at;
    std::uint8_t bit;
  };
  std::vector<Release> releases_;
  std::uint8_t held_ = 0;   // mode buttons 0..5 currently down
  std::uint8_t wheel_ = 0;  // 0x40 wheel up held, 0x80 wheel down held
};

}  // namespace hxpanel
