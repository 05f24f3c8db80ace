// Times of the host's calls into the module, for the host runner's
// --call-times report: how long the host's thread was held by each call
// (HX52KStart, every HX52KChainFF, and on Windows every dispatched message,
// which runs the module's timer procedures).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace host {

class CallTimes {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs call and notes how long it took, with when it began (ms since start).
  template <typename Call>
  void Time(Clock::time_point start, Call&& call) {
    const Clock::time_point begin = Clock::now();
    call();
    const Clock::time_point end = Clock::now();
    samples_.push_back(
        {static_cast<std::uint32_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(begin - start).count()),
         static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count())});
  }

  // Writes one summary line, then the slowest calls:
  //   calls N max_us X p999_us Y p99_us Z median_us W
  //   slow at_ms T us U
  bool Write(const std::string& path) const;

  std::size_t size() const { return samples_.size(); }

 private:
  struct Sample {
    std::uint32_t atMs;
    std::uint64_t ns;
  };
  std::vector<Sample> samples_;
};

}  // namespace host
