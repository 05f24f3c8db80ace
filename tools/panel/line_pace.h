// Reading at the line's own rate: a pseudo-terminal hands over at once
// whatever was written into it, a serial line only baud / 10 bytes a second.
// The panel reads no faster than the line would have carried the bytes, so
// that what it shows falls behind the module as a real panel's would, and
// what the module writes too fast stays queued on the way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hxpanel {

class LinePace {
 public:
  // Bytes a line that has been idle delivers at once: bytes that came
  // while nobody looked may have been on the way for about that long.
  static constexpr std::size_t kBurstBytes = 5;

  // 8 data bits, no parity, 1 stop bit: 10 bits a byte.
  explicit LinePace(unsigned baud) : byteNs_(10'000'000'000ull / (baud != 0 ? baud : 1)) {}

  // Bytes the line has carried by nowNs that have not been read yet (at
  // most kBurstBytes after an idle spell).
  std::size_t Allowed(std::uint64_t nowNs) const;
  // ns from nowNs until one more byte may be read.
  std::uint64_t WaitNs(std::uint64_t nowNs) const;
  // n bytes were read at nowNs; emptied: that was all there was, the line
  // is idle until more comes.
  void Took(std::size_t n, bool emptied, std::uint64_t nowNs);

 private:
  std::uint64_t Credit(std::uint64_t nowNs) const;

  std::uint64_t byteNs_;
  std::uint64_t lastNs_ = 0;    // when the credit was last settled
  std::uint64_t creditNs_ = 0;  // line time carried and not read yet
  bool idle_ = true;
};

}  // namespace hxpanel
