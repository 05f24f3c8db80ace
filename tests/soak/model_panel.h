// A model of the cockpit panel at the far end of the simulated line: it
// frames the module's packets, keeps what it has been sent, answers the
// module's group requests and sends its own switch and lever packets at
// seeded random times.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace soak {

using Packet = std::array<std::uint8_t, 5>;

Packet MakePacket(std::uint8_t code, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3);
bool CheckOk(const Packet& p);

// Frames a byte stream by the packet rules: a packet starts at a lead code
// and its fifth byte is the XOR of the first four; a byte that is not a lead
// code is skipped, and a failed check drops the lead byte only.
class Framer {
 public:
  enum class Event { Valid, BadCheck, Skipped };
  using Lead = bool (*)(std::uint8_t);
  explicit Framer(Lead lead) : lead_(lead) {}
  // Feeds one byte; calls out for each packet, bad check and skipped byte.
  void Feed(std::uint8_t byte, const std::function<void(Event, const Packet&)>& out);
  void Clear() { n_ = 0; }
  // Bytes held for a packet not yet complete.
  int pending() const { return n_; }

 private:
  Lead lead_;
  std::uint8_t buf_[8] = {};
  int n_ = 0;
};

// The codes that start a packet from the module to the panel.
bool OutputLead(std::uint8_t code);

// The packets of one normal output pass that are sent whatever the host
// state and the panel's switches say: indicator groups 1 and 2, the fast
// needles, the attitude group, codes 9 and 12; and the 250 ms group: its
// needles but code 21 (sent only for small values), the display-off mask
// and indicator group 3.
bool FastKey(int key);
bool SlowKey(int key);
// Key of a module packet: the code, or code * 256 + data1 for 0x64 to 0x69.
int KeyOf(const Packet& p);

class ModelPanel {
 public:
  struct Options {
    std::uint64_t seed = 1;
    std::uint32_t minGapMs = 20;  // spontaneous packets: gap between two
    std::uint32_t maxGapMs = 800;
    std::uint32_t answerDelayUs = 800;  // time to answer a request, at most
    bool spontaneous = true;
    bool failSwitches = true;  // now and then move a fail switch
    bool powerOff = true;      // now and then switch the power off
  };
  // What the panel sends goes to send (the line, through any faults); id is
  // the panel's number of the packet.
  using Send = std::function<void(const Packet&, std::uint64_t id, std::uint64_t atNs)>;

  ModelPanel(const Options& options, Send send);

  // A byte from the module, at its arrival time.
  void Receive(std::uint64_t atNs, std::uint8_t byte);
  // The panel's own clock (asked for with the wake function given to Start).
  void Wake(std::uint64_t atNs);
  // Begins the panel's own sending; wake(ns) asks for a Wake at that time.
  void Start(std::uint64_t atNs, std::function<void(std::uint64_t)> wake);
  // While silent the panel sends nothing, not even answers.
  void SetSilent(bool silent) { silent_ = silent; }
  // Presses the simulator button that asks for the display refresh.
  void PressRefresh(std::uint64_t atNs);

  // ---- what the panel has been sent ----
  struct Seen {
    std::uint64_t packets = 0;    // valid packets
    std::uint64_t badChecks = 0;  // failed check bytes
    std::uint64_t skipped = 0;    // bytes that were not a lead code
    std::uint64_t startPackets = 0;
    std::uint64_t resetRecords = 0;  // the reset table's 0x69 0x0A records
    std::uint64_t requests = 0;
    std::uint64_t answers = 0;
    std::uint64_t fullPasses = 0;          // complete normal passes with the 250 ms group
    std::uint64_t lastFullPassNs = 0;      // when the last one was complete
    std::uint64_t firstWatchedPassNs = 0;  // the first one complete since WatchPassesFrom; 0 = none
  };
  const Seen& seen() const { return seen_; }
  // Keeps when the first full pass complete at or after ns is.
  void WatchPassesFrom(std::uint64_t ns) {
    watchFromNs_ = ns;
    seen_.firstWatchedPassNs = 0;
  }
  std::uint16_t Needle(std::uint8_t code) const { return needles_[code]; }
  // The last valid packets received, oldest first (at most 32).
  const std::vector<Packet>& recent() const { return recent_; }
  std::uint8_t Lamps(std::uint8_t group) const { return lamps_[group & 7]; }
  int framerPending() const { return framer_.pending(); }
  // Called for every framed event (after the line), for the checks.
  std::function<void(std::uint64_t atNs, Framer::Event, const Packet&)> onFramed;

 private:
  void OnPacket(std::uint64_t atNs, const Packet& p);
  void SendNow(std::uint64_t atNs, const Packet& p);
  void Spontaneous(std::uint64_t atNs);
  std::uint64_t NextGapNs();
  Packet GroupPacket(std::uint8_t group) const;

  Options options_;
  Send send_;
  std::function<void(std::uint64_t)> wake_;
  std::mt19937_64 rng_;
  Framer framer_{OutputLead};
  Seen seen_;
  std::uint64_t watchFromNs_ = UINT64_MAX;
  bool silent_ = false;
  std::uint64_t nextId_ = 0;
  std::uint64_t nextSpontaneousNs_ = 0;
  struct Answer {
    std::uint64_t atNs;
    std::uint8_t group;
  };
  std::vector<Answer> answers_;
  // Switch groups (data2, data3) by sub-code of code 100.
  std::array<std::array<std::uint8_t, 2>, 32> groups_{};
  std::array<std::uint16_t, 64> needles_{};
  std::array<std::uint8_t, 8> lamps_{};
  std::array<std::array<std::uint8_t, 2>, 16> displays_{};
  std::uint8_t dimmer_[2] = {};
  // Keys seen in the pass now arriving (a pass begins with indicator group 1).
  std::vector<Packet> recent_;
  std::vector<int> passKeys_;
  bool passCounted_ = false;
  bool refreshPress_ = false;
};

}  // namespace soak
