/*
 * Writes the report that CallTimes collects. The first line gives the number of calls, the longest
 * call and three quantiles of the sorted durations, in microseconds. It is followed by up to five
 * of the slowest calls, each with when it began in milliseconds. An empty sample list gives zeros
 * in the summary and no slow lines.
 */
#include "call_times.h"

#include <algorithm>

namespace host {

namespace {

// The value below which the share q of the sorted times lies.
double Quantile(const std::vector<std::uint64_t>& sorted, double q) {
  if (sorted.empty()) return 0.0;
  // Rounds q·(n−1) to the nearest index. For example, with 1000 samples and q = 0.99, 989.01 + 0.5
  // truncates to index 989.
  const auto i = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return static_cast<double>(sorted[std::min(i, sorted.size() - 1)]) / 1000.0;
}

}  // namespace

bool CallTimes::Write(const std::string& path) const {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  std::vector<std::uint64_t> ns;
  ns.reserve(samples_.size());
  for (const Sample& s : samples_) ns.push_back(s.ns);
  std::sort(ns.begin(), ns.end());
  std::fprintf(out, "calls %zu max_us %.1f p999_us %.1f p99_us %.1f median_us %.1f\n", ns.size(),
               ns.empty() ? 0.0 : static_cast<double>(ns.back()) / 1000.0, Quantile(ns, 0.999),
               Quantile(ns, 0.99), Quantile(ns, 0.5));
  // The copy is sorted longest first and cut to five; samples_ keeps its call order.
  std::vector<Sample> slow = samples_;
  std::sort(slow.begin(), slow.end(), [](const Sample& a, const Sample& b) { return a.ns > b.ns; });
  if (slow.size() > 5) slow.resize(5);
  for (const Sample& s : slow) {
    std::fprintf(out, "slow at_ms %u us %.1f\n", s.atMs, static_cast<double>(s.ns) / 1000.0);
  }
  // fclose's result also reports a write that fails only when the buffered text is flushed.
  return std::fclose(out) == 0;
}

}  // namespace host
