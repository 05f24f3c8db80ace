// Packet layer of the virtual panel: the 5-byte packet, its check byte and
// the framing of the byte stream that the module sends to the panel.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace hxpanel {

using Packet = std::array<std::uint8_t, 5>;

// XOR of code, data1, data2 and data3.
std::uint8_t CheckByte(std::uint8_t code, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3);

// A packet with its check byte filled in.
Packet MakePacket(std::uint8_t code, std::uint8_t d1, std::uint8_t d2, std::uint8_t d3);

bool CheckOk(const Packet& p);

// "65 01 07 00 63"
std::string HexBytes(std::span<const std::uint8_t> bytes);

// Codes the module sends to the panel.
namespace code {
inline constexpr std::uint8_t kNeedle21 = 0x21;  // paired needle, 4800 to a turn
inline constexpr std::uint8_t kNeedle22 = 0x22;  // paired needle, 6000 to a turn
inline constexpr std::uint8_t kRequest = 0x64;   // group, 0, 0
inline constexpr std::uint8_t kLamps = 0x65;     // group 1..4, mask, 0
inline constexpr std::uint8_t kDimmer = 0x67;    // 1, level, brightness
inline constexpr std::uint8_t kDisplay = 0x69;   // display, value, value
inline constexpr std::uint8_t kLed = 0x6A;       // 0, level, level
}  // namespace code

// Codes the panel sends to the module.
namespace incode {
inline constexpr std::uint8_t kHeadingBug = 25;
inline constexpr std::uint8_t kQnh = 26;
inline constexpr std::uint8_t kSwitches = 100;
inline constexpr std::uint8_t kLevers = 102;
inline constexpr std::uint8_t kSelectorLever = 103;
inline constexpr std::uint8_t kSelector3 = 104;
inline constexpr std::uint8_t kRadio = 106;
}  // namespace incode

// True for a needle code with its own scale: 1..18 and 20..25.
bool IsNeedleCode(std::uint8_t c);

// The lead codes by which the panel recognises a packet start on its side.
bool IsLeadCode(std::uint8_t c);

// Splits the received byte stream into packets. A known lead code starts a
// packet; a wrong check byte drops only the lead byte so that the following
// bytes are examined again. A byte that is no lead code is dropped too,
// unless the five bytes from it carry a correct check byte: then they are
// reported as a packet of an unknown code, which keeps the framing in step
// with a sender that uses codes this panel does not know.
class Framer {
 public:
  enum class Kind { kPacket, kBadCheck, kSkipped };
  struct Event {
    Kind kind;
    Packet bytes;  // for kSkipped only bytes[0] is meaningful
  };
  using Sink = std::function<void(const Event&)>;

  void Feed(std::span<const std::uint8_t> data, const Sink& sink);
  // Bytes kept back because fewer than five are waiting.
  std::size_t Pending() const { return buf_.size() - pos_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

}  // namespace hxpanel
