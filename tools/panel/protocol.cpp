/*
 * Builds and checks the five-byte packets and splits the received stream into them. Feed appends
 * new bytes to buf_, examines five-byte windows from pos_ and hands each result to the sink,
 * keeping any tail shorter than a packet for the next call.
 */
#include "protocol.h"

#include <cstdio>

namespace hxpanel {

std::uint8_t CheckByte(std::uint8_t code, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3) {
  // Example: 65 01 07 00 gives 0x65 ^ 0x01 ^ 0x07 = 0x63.
  return static_cast<std::uint8_t>(code ^ d1 ^ d2 ^ d3);
}

Packet MakePacket(std::uint8_t code, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3) {
  return Packet{code, d1, d2, d3, CheckByte(code, d1, d2, d3)};
}

bool CheckOk(const Packet& p) {
  return CheckByte(p[0], p[1], p[2], p[3]) == p[4];
}

std::string HexBytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    char tmp[4];
    std::snprintf(tmp, sizeof tmp, "%02X", b);
    if (!out.empty()) out += ' ';
    out += tmp;
  }
  return out;
}

bool IsNeedleCode(std::uint8_t c) {
  return (c >= 1 && c <= 18) || (c >= 20 && c <= 25);
}

bool IsLeadCode(std::uint8_t c) {
  switch (c) {
    case code::kNeedle21:
    case code::kNeedle22:
    case code::kRequest:
    case code::kLamps:
    case code::kDimmer:
    case code::kDisplay:
    case code::kLed:
      return true;
    default:
      return IsNeedleCode(c);
  }
}

void Framer::Feed(std::span<const std::uint8_t> data, const Sink& sink) {
  buf_.insert(buf_.end(), data.begin(), data.end());
  while (buf_.size() - pos_ >= 5) {
    Packet p{buf_[pos_], buf_[pos_ + 1], buf_[pos_ + 2], buf_[pos_ + 3], buf_[pos_ + 4]};
    if (CheckOk(p)) {
      pos_ += 5;
      sink(Event{Kind::kPacket, p});
    } else if (IsLeadCode(p[0])) {
      pos_ += 1;
      sink(Event{Kind::kBadCheck, p});
    } else {
      pos_ += 1;
      sink(Event{Kind::kSkipped, Packet{p[0], 0, 0, 0, 0}});
    }
  }
  // Keep the unread tail only; the buffer never grows beyond a few bytes.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
  pos_ = 0;
}

}  // namespace hxpanel
