#include "line_pace.h"

#include <algorithm>

namespace hxpanel {

std::uint64_t LinePace::Credit(std::uint64_t nowNs) const {
  const std::uint64_t credit = creditNs_ + (nowNs > lastNs_ ? nowNs - lastNs_ : 0);
  // An idle line carries nothing: only what has come since it was last
  // looked at may be on the way, at most a short burst of it.
  return idle_ ? std::min(credit, kBurstBytes * byteNs_) : credit;
}

std::size_t LinePace::Allowed(std::uint64_t nowNs) const {
  return static_cast<std::size_t>(Credit(nowNs) / byteNs_);
}

std::uint64_t LinePace::WaitNs(std::uint64_t nowNs) const {
  const std::uint64_t credit = Credit(nowNs);
  return credit >= byteNs_ ? 0 : byteNs_ - credit;
}

void LinePace::Took(std::size_t n, bool emptied, std::uint64_t nowNs) {
  const std::uint64_t credit = Credit(nowNs);
  const std::uint64_t used = n * byteNs_;
  creditNs_ = credit > used ? credit - used : 0;
  lastNs_ = nowNs;
  idle_ = emptied;
}

}  // namespace hxpanel
