// What the panel shows: every needle, lamp, display and setting as the
// module last sent it, plus counts of what arrived.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol.h"

namespace hxpanel {

// Units of one full needle turn for a needle code, 0 when the scale is not
// known; `turns` is how many turns the scale spans.
struct Scale {
  std::uint32_t perTurn = 0;
  std::uint32_t turns = 1;
};
Scale NeedleScale(std::uint8_t code);

// Needle angle in degrees for a raw value, reduced to the scale's span.
// Only meaningful when the scale is known.
double NeedleAngle(std::uint8_t code, std::uint16_t raw);

struct Needle {
  bool seen = false;
  std::uint16_t raw = 0;
};

struct Display {
  bool seen = false;
  std::uint8_t d2 = 0;
  std::uint8_t d3 = 0;
};

// Displays blanked by a display-off mask bit. Bit 0x10 has no display of
// its own in the mask that the module builds; it is set only in the
// "everything off" values, so it is taken for displays 6 and 7.
std::vector<int> DisplaysOfMaskBit(int bit);

// Display numbers that exist on the panel.
inline constexpr std::array<int, 7> kDisplays{1, 2, 4, 5, 6, 7, 8};

class Picture {
 public:
  // Applies one framed event; returns a request group when the event is a
  // request packet (the caller answers it).
  std::optional<std::uint8_t> Apply(const Framer::Event& ev);

  void AddRxBytes(std::size_t n) { rxBytes_ += n; }

  const Needle& needle(std::uint8_t c) const { return needles_[c]; }
  std::optional<std::uint8_t> lamps(int group) const { return lamps_[static_cast<size_t>(group)]; }
  const Display& display(int d) const { return displays_[static_cast<size_t>(d)]; }
  std::optional<std::uint8_t> mask() const { return mask_; }
  bool DisplayLit(int d) const;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> dimmer() const { return dimmer_; }
  std::optional<std::pair<std::uint8_t, std::uint8_t>> led() const { return led_; }
  std::optional<std::uint8_t> resetRecord(int n) const {
    return resetRecords_[static_cast<size_t>(n)];
  }
  const std::map<std::uint8_t, std::uint64_t>& requests() const { return requests_; }

  std::uint64_t rxBytes() const { return rxBytes_; }
  std::uint64_t rxPackets() const { return rxPackets_; }
  std::uint64_t badCheck() const { return badCheck_; }
  std::uint64_t unknown() const { return unknown_; }
  std::uint64_t skipped() const { return skipped_; }
  std::uint64_t starts() const { return starts_; }
  std::uint64_t resets() const { return resets_; }
  std::uint64_t requestsTotal() const;
  const std::optional<Packet>& lastUnknown() const { return lastUnknown_; }
  const std::optional<Packet>& lastBadCheck() const { return lastBadCheck_; }

 private:
  bool ApplyPacket(const Packet& p, std::optional<std::uint8_t>& request);

  std::array<Needle, 0x23> needles_{};
  std::array<std::optional<std::uint8_t>, 5> lamps_{};
  std::array<Display, 9> displays_{};
  std::optional<std::uint8_t> mask_;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> dimmer_;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> led_;
  std::array<std::optional<std::uint8_t>, 3> resetRecords_{};
  std::map<std::uint8_t, std::uint64_t> requests_;
  std::uint64_t rxBytes_ = 0, rxPackets_ = 0, badCheck_ = 0, unknown_ = 0, skipped_ = 0;
  std::uint64_t starts_ = 0, resets_ = 0;
  std::optional<Packet> lastUnknown_, lastBadCheck_;
};

}  // namespace hxpanel
