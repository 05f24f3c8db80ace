/*
 * Turns packets from the module into the panel's picture and gives needle values their dial
 * angles. Apply counts every framed event and passes whole packets to ApplyPacket, which stores
 * each value by code and sub-code and hands a request group back for the caller to answer.
 * DisplayLit combines a stored display with the off mask.
 */
#include "picture.h"

#include <cmath>
#include <numeric>

#include "switchboard.h"

namespace hxpanel {

// Needles 6, 8 and 25 span three turns of 4320 units; the paired needles have their own turn
// sizes.
Scale NeedleScale(std::uint8_t c) {
  switch (c) {
    case 6:
    case 8:
    case 25:
      return {4320, 3};
    case code::kNeedle21:
      return {4800, 1};
    case code::kNeedle22:
      return {6000, 1};
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
    case 9:
    case 10:
    case 11:
    case 13:
    case 14:
    case 15:
    case 16:
      return {4320, 1};
    default:
      // 12, 17, 18 and 20 to 24: values without a stated turn.
      return {0, 1};
  }
}

// Reduces raw to the scale's whole span, then converts to degrees of one turn, so a multi-turn
// needle can exceed 360: code 6 with raw 5000 gives 416.7, code 1 with raw 5000 keeps 680 and
// gives 56.7.
double NeedleAngle(std::uint8_t c, std::uint16_t raw) {
  const Scale s = NeedleScale(c);
  if (s.perTurn == 0) return 0.0;
  const std::uint32_t span = s.perTurn * s.turns;
  return static_cast<double>(raw % span) * 360.0 / static_cast<double>(s.perTurn);
}

// Bits 5 to 7 blank no display.
std::vector<int> DisplaysOfMaskBit(int bit) {
  switch (bit) {
    case 0:
      return {1};
    case 1:
      return {2, 4};
    case 2:
      return {5};
    case 3:
      return {8};
    case 4:
      return {6, 7};
    default:
      return {};
  }
}

bool Picture::DisplayLit(int d) const {
  if (!displays_[static_cast<size_t>(d)].seen) return false;
  // Until a mask arrives every seen display is lit; with mask 0x02, displays 2 and 4 are off.
  if (!mask_) return true;
  for (int bit = 0; bit < 8; ++bit) {
    if ((*mask_ & (1u << bit)) == 0) continue;
    for (int off : DisplaysOfMaskBit(bit)) {
      if (off == d) return false;
    }
  }
  return true;
}

std::uint64_t Picture::requestsTotal() const {
  return std::accumulate(requests_.begin(), requests_.end(), std::uint64_t{0},
                         [](std::uint64_t a, const auto& kv) { return a + kv.second; });
}

std::optional<std::uint8_t> Picture::Apply(const Framer::Event& ev) {
  std::optional<std::uint8_t> request;
  switch (ev.kind) {
    case Framer::Kind::kSkipped:
      ++skipped_;
      break;
    case Framer::Kind::kBadCheck:
      ++badCheck_;
      lastBadCheck_ = ev.bytes;
      break;
    case Framer::Kind::kPacket:
      ++rxPackets_;
      if (!ApplyPacket(ev.bytes, request)) {
        ++unknown_;
        lastUnknown_ = ev.bytes;
      }
      break;
  }
  return request;
}

// Returns false for a code or sub-code that the panel does not know.
bool Picture::ApplyPacket(const Packet& p, std::optional<std::uint8_t>& request) {
  const std::uint8_t c = p[0], d1 = p[1], d2 = p[2], d3 = p[3];
  if (IsNeedleCode(c) || c == code::kNeedle21 || c == code::kNeedle22) {
    // The raw value is data1 high and data2 low; data3 is ignored.
    needles_[c] = Needle{true, static_cast<std::uint16_t>(d1 << 8 | d2)};
    return true;
  }
  switch (c) {
    case code::kLamps:
      if (d1 < 1 || d1 > 4) return false;
      lamps_[d1] = d2;
      return true;
    case code::kDimmer:
      if (d1 != 1) return false;
      dimmer_ = std::make_pair(d2, d3);
      return true;
    case code::kDisplay:
      if (d1 == 9) {
        mask_ = d2;
        return true;
      }
      if (d1 == 0x0A) {
        if (d2 != 1 && d2 != 2) return false;
        resetRecords_[d2] = d3;
        ++resets_;
        return true;
      }
      // Number 3 and anything outside 1..8 are rejected, matching kDisplays.
      if (d1 < 1 || d1 > 8 || d1 == 3) return false;
      displays_[d1] = Display{true, d2, d3};
      return true;
    case code::kLed:
      if (d1 != 0) return false;
      led_ = std::make_pair(d2, d3);
      // An LED packet with both levels zero is counted as a start.
      if (d2 == 0 && d3 == 0) ++starts_;
      return true;
    case code::kRequest:
      // Only a well-formed request for a switch group is counted and handed back; any other is
      // reported unknown and gets no answer.
      if (d2 != 0 || d3 != 0 || !IsSwitchGroup(d1)) return false;
      ++requests_[d1];
      request = d1;
      return true;
    default:
      return false;
  }
}

}  // namespace hxpanel
