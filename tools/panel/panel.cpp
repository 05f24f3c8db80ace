/*
 * Simulates the panel side of the link: bytes from the module pass through a Framer into a
 * Picture, and each request packet found there is answered from the SwitchBoard, while key presses
 * and script packets become outgoing packets. Every outgoing packet except the periodic QNH report
 * goes through Out, which appends it to out_ for TakeOutput or, under silence, only counts and
 * notes it. Mode buttons go down at once and are let go later by Tick, so the caller must keep
 * calling Tick with its clock for releases and reports to be sent.
 */
#include "panel.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace hxpanel {
namespace {

// The size 19 counts the entries; an entry left out would be zero-filled with null strings.
constexpr std::array<KeyHelp, 19> kKeys{{
    {"p", "power switch on/off (100/12 data2 bit 0)"},
    {"1-6", "first fail-switch group, bits 0-5 (100/10 data3)"},
    {"z x c v b n m ,", "second fail-switch group, bits 0-7 (100/16 data2)"},
    {"g", "gear switch (100/10 data2 bit 0)"},
    {"a", "alternate air (100/10 data2 bit 4)"},
    {"o", "magnetos: next position (100/5 data2 bits 0-4)"},
    {"l", "fuel selector: next position (100/5 data3 bits 0-3)"},
    {"k", "park brake (100/5 data3 bit 4)"},
    {"[ ]", "OBS1 knob down/up (100/1)"},
    {"{ }", "OBS2 knob down/up (100/3)"},
    {"- =", "heading-bug knob down/up, 1 degree (code 25)"},
    {"9 0", "QNH knob down/up, 1 hPa (code 26)"},
    {"j u", "lever down/up (102/1 data2)"},
    {"h y", "lever pair down/up (102/5 data2 and data3)"},
    {"w e r t f", "mode buttons, bits 0-4, pushed and let go (100/27)"},
    {"d", "mode master button, bit 5 (100/27)"},
    {"/ .", "rate wheel up/down held, press again to let go (100/27 bits 6/7)"},
    {"!", "report every switch group (100/1 ... 100/27)"},
    {"s q", "silence on/off (nothing is sent, not even answers); quit"},
}};

// A key's position in this string is the bit it toggles: 'z' is bit 0, ',' is bit 7.
constexpr const char kFail2Keys[] = "zxcvbnm,";
// 'w' is mode bit 0 through 'f' bit 4; bit 5 belongs to 'd' in Key.
constexpr const char kModeKeys[] = "wertf";

// n must be 0..7; for a larger n the cast to 8 bits leaves 0.
std::uint8_t Bit(int n) {
  return static_cast<std::uint8_t>(1u << n);
}

// Clamps to 0..255 instead of wrapping: 250 + 8 gives 255, 3 - 8 gives 0.
std::uint8_t Step(std::uint8_t v, int delta) {
  return static_cast<std::uint8_t>(std::clamp(static_cast<int>(v) + delta, 0, 255));
}

// Next position of a one-hot selector over bits [first, first + count).
std::uint8_t NextOneHot(std::uint8_t byte, int first, int count) {
  // cur stays -1 when no bit of the selector is set, so the first position is chosen below.
  int cur = -1;
  for (int i = 0; i < count; ++i) {
    if (byte & Bit(first + i)) {
      cur = i;
      break;
    }
  }
  std::uint8_t mask = 0;
  for (int i = 0; i < count; ++i) mask = static_cast<std::uint8_t>(mask | Bit(first + i));
  // Example over bits 0-4: byte 0x04 gives cur 2 and next 3, byte 0x10 wraps to position 0. Only
  // the lowest set bit counts, and bits outside the selector are kept.
  const int next = (cur + 1) % count;
  return static_cast<std::uint8_t>((byte & ~mask) | Bit(first + next));
}

}  // namespace

std::span<const KeyHelp> KeyTable() {
  return kKeys;
}

Panel::Panel(SwitchBoard board) : board_(std::move(board)) {}

// Keeps only the last eight lines, dropping the oldest first.
void Panel::Note(std::string line) {
  recent_.push_back(std::move(line));
  while (recent_.size() > 8) recent_.pop_front();
}

// Under silence a packet is counted and noted but never queued, so nothing held back is sent when
// silence ends.
void Panel::Out(const Packet& p, const std::string& why) {
  if (silence_) {
    ++suppressed_;
    Note("held " + HexBytes(p) + "  " + why + " (silence)");
    return;
  }
  out_.insert(out_.end(), p.begin(), p.end());
  ++txPackets_;
  Note("sent " + HexBytes(p) + "  " + why);
}

// Bytes are counted before framing, so rxBytes also includes a tail of fewer than five bytes still
// waiting in the framer. Only a request packet yields a group; the board's answer, if there is
// one, goes through Out, so silence holds answers back too.
void Panel::Receive(std::span<const std::uint8_t> bytes) {
  picture_.AddRxBytes(bytes.size());
  framer_.Feed(bytes, [this](const Framer::Event& ev) {
    if (onFramed && ev.kind != Framer::Kind::kSkipped) onFramed(ev);
    if (auto group = picture_.Apply(ev)) {
      if (auto answer = board_.Answer(*group)) {
        // answers_ counts only answers actually queued; held ones are counted in suppressed_ by
        // Out.
        if (!silence_) ++answers_;
        Out(*answer, "answer to request " + std::to_string(*group));
      }
    }
  });
}

// The board is told of the packet before Out, so it learns of it even when silence holds the
// packet back.
void Panel::Send(const Packet& p, const std::string& why) {
  board_.Observe(p);
  Out(p, why);
}

void Panel::SetSilence(bool on) {
  silence_ = on;
  Note(on ? "silence on" : "silence off");
}

// Swapping hands over the queued bytes and leaves out_ empty for the next packets.
std::vector<std::uint8_t> Panel::TakeOutput() {
  std::vector<std::uint8_t> v;
  v.swap(out_);
  return v;
}

// Group 27 carries every held button plus any held rate-wheel bit; the release is scheduled
// kButtonReleaseMs later for Tick to send.
void Panel::PushButton(std::uint8_t bit, std::uint64_t nowMs) {
  held_ = static_cast<std::uint8_t>(held_ | bit);
  Out(board_.SetGroup(27, static_cast<std::uint8_t>(held_ | wheel_), 0), "mode button down");
  releases_.push_back(Release{nowMs + kButtonReleaseMs, bit});
}

void Panel::Tick(std::uint64_t nowMs) {
  // The report keeps its beat through a silence but sends nothing in it; it
  // is not noted, so that the recent list keeps what the user did.
  if (reportEvery_ != 0 && nowMs >= nextReport_) {
    // The next report is timed from now, not from the missed deadline, so a late tick shifts the
    // beat instead of sending a burst: with 500 ms reports due at 500, a tick at 730 sends one and
    // sets the next to 1230.
    nextReport_ = nowMs + reportEvery_;
    if (!silence_) {
      // The report resends the current QNH value unchanged.
      const Packet p = board_.SetQnh(board_.qnh());
      out_.insert(out_.end(), p.begin(), p.end());
      ++txPackets_;
      ++reports_;
    }
  }
  auto due = [nowMs](const Release& r) { return r.at <= nowMs; };
  // Without a due release no packet is sent.
  if (std::none_of(releases_.begin(), releases_.end(), due)) return;
  // All releases due by now are cleared together and announced by one packet, even when several
  // buttons let go at once.
  for (const Release& r : releases_) {
    if (due(r)) held_ = static_cast<std::uint8_t>(held_ & ~r.bit);
  }
  releases_.erase(std::remove_if(releases_.begin(), releases_.end(), due), releases_.end());
  Out(board_.SetGroup(27, static_cast<std::uint8_t>(held_ | wheel_), 0), "mode button up");
}

Panel::KeyResult Panel::Key(char key, std::uint64_t nowMs) {
  // Reads the group's current pair from the board, flips one bit in data2 or data3 and sends the
  // packet that SetGroup returns for the changed pair.
  auto toggle = [this](std::uint8_t group, bool data3, std::uint8_t bit, const char* what) {
    auto [d2, d3] = board_.Group(group);
    if (data3) {
      d3 = static_cast<std::uint8_t>(d3 ^ bit);
    } else {
      d2 = static_cast<std::uint8_t>(d2 ^ bit);
    }
    Out(board_.SetGroup(group, d2, d3), what);
  };
  auto obs = [this](std::uint8_t group, int delta) {
    auto [d2, d3] = board_.Group(group);
    // The knob position counts backwards against the course.
    const int a = ((d2 & 0x7F) - delta + 128) % 128;
    Out(board_.SetGroup(group, static_cast<std::uint8_t>((d2 & 0x80) | a), d3),
        group == 1 ? "OBS1 knob" : "OBS2 knob");
  };

  // '1' toggles bit 0 of group 10 data3, '6' bit 5.
  if (key >= '1' && key <= '6') {
    toggle(10, true, Bit(key - '1'), "fail switch");
    return KeyResult::kDone;
  }
  // The null character is excluded because strchr would find the string's terminator and yield
  // position 8.
  if (const char* f = key ? std::strchr(kFail2Keys, key) : nullptr) {
    toggle(16, false, Bit(static_cast<int>(f - kFail2Keys)), "fail switch");
    return KeyResult::kDone;
  }
  if (const char* m = key ? std::strchr(kModeKeys, key) : nullptr) {
    PushButton(Bit(static_cast<int>(m - kModeKeys)), nowMs);
    return KeyResult::kDone;
  }
  switch (key) {
    case 'q':
      return KeyResult::kQuit;
    case 's':
      SetSilence(!silence_);
      return KeyResult::kDone;
    case 'p':
      toggle(12, false, 0x01, "power switch");
      return KeyResult::kDone;
    case 'g':
      toggle(10, false, 0x01, "gear switch");
      return KeyResult::kDone;
    case 'a':
      toggle(10, false, 0x10, "alternate air");
      return KeyResult::kDone;
    case 'k':
      toggle(5, true, 0x10, "park brake");
      return KeyResult::kDone;
    // Magnetos cycle through bits 0-4 of data2, leaving data3 as read.
    case 'o': {
      auto [d2, d3] = board_.Group(5);
      Out(board_.SetGroup(5, NextOneHot(d2, 0, 5), d3), "magnetos");
      return KeyResult::kDone;
    }
    // The fuel selector uses bits 0-3 of data3, so the park brake bit 4 in the same byte is kept.
    case 'l': {
      auto [d2, d3] = board_.Group(5);
      Out(board_.SetGroup(5, d2, NextOneHot(d3, 0, 4)), "fuel selector");
      return KeyResult::kDone;
    }
    case '[':
    case ']':
      obs(1, key == ']' ? 1 : -1);
      return KeyResult::kDone;
    case '{':
    case '}':
      obs(3, key == '}' ? 1 : -1);
      return KeyResult::kDone;
    case '-':
    case '=': {
      // The knob counts 1/36 degree steps backwards: bug up is a smaller value.
      const int step = key == '=' ? -36 : 36;
      const int w = (board_.headingBug() + step + kHeadingBugTurn) % kHeadingBugTurn;
      Out(board_.SetHeadingBug(static_cast<std::uint16_t>(w)), "heading-bug knob");
      return KeyResult::kDone;
    }
    case '9':
    case '0': {
      // QNH is clamped to 0..kQnhMax rather than wrapped.
      const int step = key == '0' ? kQnhPerHpa : -kQnhPerHpa;
      const int w = std::clamp(board_.qnh() + step, 0, static_cast<int>(kQnhMax));
      Out(board_.SetQnh(static_cast<std::uint16_t>(w)), "QNH knob");
      return KeyResult::kDone;
    }
    case 'j':
    case 'u': {
      auto [d2, d3] = board_.Lever(1);
      Out(board_.SetLever(1, Step(d2, key == 'u' ? 8 : -8), d3), "lever");
      return KeyResult::kDone;
    }
    case 'h':
    case 'y': {
      auto [d2, d3] = board_.Lever(5);
      // Both values move by the same step, each clamped on its own, so a pair that starts apart
      // stays apart until one reaches a limit.
      const int delta = key == 'y' ? 8 : -8;
      Out(board_.SetLever(5, Step(d2, delta), Step(d3, delta)), "lever pair");
      return KeyResult::kDone;
    }
    case 'd':
      PushButton(0x20, nowMs);
      return KeyResult::kDone;
    case '/':
    case '.': {
      // wheel_ holds at most one of the two bits: the same key again lets go, the other key
      // switches direction directly.
      const std::uint8_t bit = key == '/' ? 0x40 : 0x80;
      wheel_ = wheel_ == bit ? 0 : bit;
      Out(board_.SetGroup(27, static_cast<std::uint8_t>(held_ | wheel_), 0),
          wheel_ ? "rate wheel held" : "rate wheel let go");
      return KeyResult::kDone;
    }
    case '!':
      // One packet per switch group, each through Out, so silence holds them all back.
      for (std::uint8_t g : kSwitchGroups) Out(board_.GroupPacket(g), "report");
      return KeyResult::kDone;
    default:
      // Unknown keys send nothing; the caller decides what to do with them.
      return KeyResult::kUnknown;
  }
}

}  // namespace hxpanel
