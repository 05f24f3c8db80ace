// Reading at the line's rate, in virtual time: never ahead of the line by
// more than the burst, never behind it while bytes wait, and no credit
// saved up while the line is idle.
#include "line_pace.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace hxpanel {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

// A block of bytes written at once at `start`, read by a reader that looks
// every `periodNs`: byte i (from 0) is read no earlier than the line would
// have carried it, less the burst, and the last one within a period of the
// line's time.
TEST(LinePace, ABlockIsReadAtTheLineRate) {
  struct Case {
    unsigned baud;
    std::uint64_t periodNs;
    std::size_t bytes;
  };
  for (const Case& c :
       {Case{38400, 1 * kMs, 3840}, Case{38400, 20 * kMs, 500}, Case{38400, 130'000, 100},
        Case{9600, 3 * kMs, 960}, Case{115200, 1 * kMs, 11520}}) {
    SCOPED_TRACE(testing::Message() << c.baud << " baud, a look every " << c.periodNs << " ns");
    LinePace pace(c.baud);
    const std::uint64_t byteNs = 10'000'000'000ull / c.baud;
    const std::uint64_t start = 5000 * kMs;  // after a long idle spell
    std::size_t read = 0;
    std::uint64_t t = start;
    while (read < c.bytes) {
      const std::size_t n = std::min(c.bytes - read, pace.Allowed(t));
      for (std::size_t i = read; i < read + n; ++i) {
        ASSERT_GE(t + LinePace::kBurstBytes * byteNs, start + (i + 1) * byteNs) << "byte " << i;
      }
      read += n;
      pace.Took(n, read == c.bytes, t);
      if (read < c.bytes) t += c.periodNs;
    }
    EXPECT_LE(t, start + c.bytes * byteNs + c.periodNs);
  }
}

TEST(LinePace, AnIdleLineSavesNothingUp) {
  LinePace pace(38400);
  pace.Took(10, true, 100 * kMs);
  // A second later a block comes: only the burst at once.
  EXPECT_EQ(pace.Allowed(1100 * kMs), LinePace::kBurstBytes);
  pace.Took(LinePace::kBurstBytes, false, 1100 * kMs);
  EXPECT_EQ(pace.Allowed(1100 * kMs), 0u);
  EXPECT_EQ(pace.WaitNs(1100 * kMs), 260416u);
  EXPECT_EQ(pace.Allowed(1101 * kMs), 3u);  // 1 ms: 3.84 bytes
}

TEST(LinePace, AReaderThatWasAwayCatchesUpWithABusyLine) {
  LinePace pace(38400);
  pace.Took(5, false, 100 * kMs);  // bytes left waiting: the line goes on carrying
  EXPECT_EQ(pace.Allowed(200 * kMs), 384u);
  pace.Took(384, false, 200 * kMs);
  EXPECT_EQ(pace.Allowed(200 * kMs), 0u);
  EXPECT_EQ(pace.Allowed(300 * kMs), 384u);
}

}  // namespace
}  // namespace hxpanel
