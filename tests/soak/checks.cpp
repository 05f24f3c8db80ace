/*
 * Checkers for the soak runs, fed from the simulated line and from the module's log file.
 * LogReader tails the log between passes and ParsePacketLine turns its packet lines into packets.
 * RxChecker follows the panel-to-module direction and FramingWatch the framing of the module's
 * output, both through clean and dirty stretches. OrderCheck matches packets seen on the wire to
 * those the send routine was given, and StalenessWatch uses those matches to bound how late a host
 * change reaches the panel. Every failure goes to a shared Report, and AllowedHostWrite limits
 * which host offsets and widths a write may touch.
 */
#include "checks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace soak {

// Every failure is counted, but only the first 12 keep their text, each prefixed with "t=<tick>
// ms: ".
void Report::Fail(std::uint64_t tick, const std::string& what) {
  ++count_;
  if (first_.size() < 12) {
    char head[48];
    std::snprintf(head, sizeof head, "t=%llu ms: ", static_cast<unsigned long long>(tick));
    first_.push_back(head + what);
  }
}

// Each byte is xor-ed into h and h is then multiplied by the 64-bit FNV prime, so the same bytes
// in another order give another value.
void Hash::Add(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
}

// ------------------------------------------------------------------- log ---

void LogReader::Begin(const std::string& path, std::uint64_t timeBase) {
  // With the offset and the partial line reset, the next call of Next reads the file from its
  // start.
  path_ = path;
  base_ = timeBase;
  offset_ = 0;
  partial_.clear();
}

// The file is reopened on each call and only the bytes past offset_ are read, so each byte is
// returned once. A last line without its '\n' waits in partial_ for a later call.
std::vector<LogReader::Line> LogReader::Next() {
  std::vector<Line> out;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return out;
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  if (size < offset_) {
    // Created anew: read from its start.
    offset_ = 0;
    // The partial line belonged to the old file, so it is dropped too.
    partial_.clear();
  }
  if (size <= offset_) return out;
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string chunk(size - offset_, '\0');
  in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  // The offset moves to the end before parsing, so the same chunk is never read again even if no
  // whole line is found in it.
  offset_ = size;
  partial_ += chunk;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = partial_.find('\n', start);
    if (end == std::string::npos) break;
    std::string line = partial_.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Line l{base_, line};
    // A line counts as timed only if it has 9 characters, then ": ". For example, "000001234: x"
    // with a base of 5000 gives tick 6234 and text "x". Any other line keeps tick base_ and its
    // whole text.
    if (line.size() >= 11 && line[9] == ':' && line[10] == ' ') {
      l.tick =
          base_ + static_cast<std::uint64_t>(std::strtoll(line.substr(0, 9).c_str(), nullptr, 10));
      l.text = line.substr(11);
    }
    out.push_back(std::move(l));
  }
  // Only the unterminated tail stays for the next call.
  partial_.erase(0, start);
  return out;
}

// Returns the whole file as it stands, or an empty string if it cannot be opened.
std::string LogReader::All() const {
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream s;
  if (in) s << in.rdbuf();
  return s.str();
}

// The text must be the direction, then " Packet [", then four two-digit hex bytes and ']', for
// example "Write Packet [0A 1B 2C 3D]". On any mismatch false is returned and *packet is left
// unchanged.
bool ParsePacketLine(const std::string& text, const char* direction, Packet* packet,
                     bool* checkFailed) {
  const std::size_t n = std::strlen(direction);
  if (text.compare(0, n, direction) != 0) return false;
  if (text.compare(n, 9, " Packet [") != 0) return false;
  unsigned b[4];
  if (std::sscanf(text.c_str() + n + 9, "%2X %2X %2X %2X]", &b[0], &b[1], &b[2], &b[3]) != 4) {
    return false;
  }
  *packet = MakePacket(static_cast<std::uint8_t>(b[0]), static_cast<std::uint8_t>(b[1]),
                       static_cast<std::uint8_t>(b[2]), static_cast<std::uint8_t>(b[3]));
  // checkFailed is optional; it is set only for lines that parsed.
  if (checkFailed != nullptr) *checkFailed = text.find(" Check failed") != std::string::npos;
  return true;
}

namespace {
std::string Text(const Packet& p) {
  char s[24];
  std::snprintf(s, sizeof s, "[%02X %02X %02X %02X]", p[0], p[1], p[2], p[3]);
  return s;
}
}  // namespace

// ---------------------------------------------------- panel to module ---

void RxChecker::Disturb(std::uint64_t tick, const char*) {
  // Ends a clean stretch and adds its length to cleanMs. The expected packets go back to the front
  // of the candidates in their original order. The reverse walk with push_front keeps that order.
  ++stats_.disturbances;
  if (clean_) stats_.cleanMs += tick - cleanSince_;
  clean_ = false;
  streak_ = 0;
  // Packets already delivered may still be decoded, or may be gone.
  for (auto it = expected_.rbegin(); it != expected_.rend(); ++it) candidates_.push_front(*it);
  expected_.clear();
  // Making every candidate ineligible means that regaining step needs packets delivered after this
  // disturbance.
  for (Item& c : candidates_) c.eligible = false;
}

// On a clean stretch a delivery joins the queue that decodes must follow in order. On a dirty one
// it becomes a candidate, and the list is capped at 4096 by dropping the oldest.
void RxChecker::Delivered(std::uint64_t id, const Packet& p, std::uint64_t sentNs,
                          std::uint64_t tick) {
  ++stats_.delivered;
  const Item item{id, p, sentNs, tick, true};
  if (clean_) {
    expected_.push_back(item);
  } else {
    candidates_.push_back(item);
    // Long dirty stretches keep only what a late decode could still match.
    while (candidates_.size() > 4096) candidates_.pop_front();
  }
}

void RxChecker::Matched(const Item& item, std::uint64_t tick) {
  ++stats_.matched;
  // firstWatchedDecode_ stays 0 until the first decode of a packet sent at or after watchNs_, and
  // is then kept.
  if (item.sentNs >= watchNs_ && firstWatchedDecode_ == 0) firstWatchedDecode_ = tick;
}

// On a clean stretch each decode must equal the oldest expected packet. A failed check, an
// unexpected decode or a different packet each reports a failure and turns the stretch dirty.
void RxChecker::Decoded(const Packet& p, bool checkFailed, std::uint64_t tick) {
  if (clean_) {
    if (checkFailed) {
      report_->Fail(tick, "panel to module, clean stretch: the module rejected " + Text(p) +
                              " with a failed check");
      Disturb(tick, "violation");
      return;
    }
    if (expected_.empty()) {
      report_->Fail(tick, "panel to module, clean stretch: the module decoded " + Text(p) +
                              ", which the panel did not send (duplicate or phantom)");
      Disturb(tick, "violation");
      return;
    }
    if (expected_.front().p != p) {
      report_->Fail(tick, "panel to module, clean stretch: the module decoded " + Text(p) +
                              ", but the next packet delivered was " + Text(expected_.front().p) +
                              " (panel packet " + std::to_string(expected_.front().id) + ")");
      Disturb(tick, "violation");
      return;
    }
    ++stats_.matchedClean;
    Matched(expected_.front(), tick);
    expected_.pop_front();
    return;
  }
  // On a dirty stretch, rejects and unmatched decodes only count and break the streak.
  if (checkFailed) {
    ++stats_.rejects;
    streak_ = 0;
    return;
  }
  auto it =
      std::find_if(candidates_.begin(), candidates_.end(), [&](const Item& c) { return c.p == p; });
  if (it == candidates_.end()) {
    ++stats_.phantoms;
    streak_ = 0;
    return;
  }
  // In step: the very next candidate, delivered since the last disturbance,
  // with bytes of its own. A decode that passes candidates over, or of one
  // of several equal packets, may have been given to the wrong one, so it
  // proves nothing.
  const bool inStep = it == candidates_.begin() && it->eligible && distinct_(it->id, it->p);
  streak_ = inStep ? streak_ + 1 : 0;
  // The candidates passed over before the match are counted as lost and then erased with it.
  stats_.lostDirty += static_cast<std::uint64_t>(it - candidates_.begin());
  Matched(*it, tick);
  candidates_.erase(candidates_.begin(), it + 1);
  // Two in-step decodes in a row restore a clean stretch. The remaining candidates become the
  // expected queue in delivery order.
  if (streak_ >= 2) {
    clean_ = true;
    cleanSince_ = tick;
    expected_.assign(candidates_.begin(), candidates_.end());
    candidates_.clear();
  }
}

// Only the oldest expected packet is timed. If it was delivered more than kDecodeBound ms ago
// without a decode, that is a failure and the stretch turns dirty.
void RxChecker::Tick(std::uint64_t tick) {
  if (!clean_ || expected_.empty()) return;
  const Item& front = expected_.front();
  if (front.tick + kDecodeBound < tick) {
    report_->Fail(tick, "panel to module, clean stretch: packet " + Text(front.p) +
                            " (panel packet " + std::to_string(front.id) +
                            ") delivered at t=" + std::to_string(front.tick) +
                            " ms is not decoded after " + std::to_string(kDecodeBound) + " ms");
    Disturb(tick, "violation");
  }
}

// ---------------------------------------------------- module to panel ---

void FramingWatch::Framed(std::uint64_t tick, Framer::Event e, const Packet& p) {
  // Valid frames count toward proof_, and a proof_ of 0 never turns the watch clean. Any other
  // event resets the streak, and fails only while clean.
  if (e == Framer::Event::Valid) {
    if (proof_ > 0 && ++streak_ >= proof_) clean_ = true;
    return;
  }
  streak_ = 0;
  if (!clean_) return;
  ++bad_;
  report_->Fail(tick, what_ + ": " +
                          (e == Framer::Event::BadCheck ? "bad check byte in " + Text(p)
                                                        : "stray byte " + std::to_string(p[0])) +
                          " on a clean stretch");
  Disturb();
}

// Each wire packet is looked up from the front of the trace. Traced packets ahead of the match
// count as dropped under their KeyOf. For example, with the trace [A, B, C] and C on the wire, A
// and B are dropped, consumed_ grows by 3, and onMatched gets the old consumed_ + 2 as C's index.
void OrderCheck::Match(bool final) {
  // A packet framed on a dirty stretch may be a chance frame of broken
  // bytes: it may match only close ahead, so that it cannot carry the match
  // past packets still to come. One on a clean stretch is looked for as far
  // as the trace goes: while the link was down every pass was traced and
  // dropped.
  constexpr std::size_t kDirtyWindow = 64;
  while (!wire_.empty()) {
    const Wire w = wire_.front();
    const std::size_t limit = w.clean ? trace_.size() : std::min(trace_.size(), kDirtyWindow);
    std::size_t k = 0;
    while (k < limit && trace_[k].p != w.p) ++k;
    wire_.pop_front();
    // A dirty-stretch packet with no near match is discarded without a failure, and the trace is
    // left as it was.
    if (k == limit) {
      if (w.clean) {
        report_->Fail(w.tick, "module to panel: " + Text(w.p) +
                                  " left the device, but the send routine was not given it "
                                  "next (out of order, duplicated or overwritten)");
      }
      continue;
    }
    for (std::size_t i = 0; i < k; ++i) {
      ++dropped_[static_cast<std::size_t>(KeyOf(trace_[i].p))];
      if (w.clean && onDropped) onDropped(trace_[i].p, trace_[i].tick, w.tick);
    }
    trace_.erase(trace_.begin(), trace_.begin() + static_cast<std::ptrdiff_t>(k + 1));
    consumed_ += k + 1;
    ++matched_;
    if (onMatched) onMatched(consumed_ - 1, w.p, w.tick, w.clean);
  }
  // At the end, everything still traced never left the device and counts as dropped.
  if (final) {
    for (const Entry& e : trace_) ++dropped_[static_cast<std::size_t>(KeyOf(e.p))];
    consumed_ += trace_.size();
    trace_.clear();
  }
}

// ------------------------------------------------------ the transmit side ---

bool TxDisturbances::Clean(std::uint64_t from, std::uint64_t to) const {
  // A span touching [from - kSettleMs, to] makes the interval unclean. A from below kSettleMs is
  // clamped to 0 rather than wrapping.
  const std::uint64_t since = from > kSettleMs ? from - kSettleMs : 0;
  for (const auto& [begin, end] : spans_) {
    if (begin <= to && end >= since) return false;
  }
  return true;
}

void StalenessWatch::Traced(const Packet& p, std::uint64_t index, std::uint64_t tick) {
  // Consecutive packets of one tick share a single count entry, so tickPackets_ stays sorted by
  // tick.
  if (tickPackets_.empty() || tickPackets_.back().first != tick) tickPackets_.push_back({tick, 0});
  ++tickPackets_.back().second;
  const int key = KeyOf(p);
  if (key == 0x6501) passTicks_.push_back(tick);
  if (key == probeKey_) given_.push_back({tick, index});
}

void StalenessWatch::Arrived(std::uint64_t index, const Packet& p, std::uint64_t tick, bool clean) {
  if (clean && KeyOf(p) == probeKey_) arrived_.push_back({index, tick});
}

// Changes are checked oldest first. A change whose probe packet has not been given, or has not
// arrived, stops the walk until later data comes. The only exception is a line that was disturbed
// since the change, in which case the change is dropped unchecked.
void StalenessWatch::Check(const TxDisturbances& line, std::uint32_t baud) {
  while (!changes_.empty()) {
    const std::uint64_t change = changes_.front();
    // The first probe packet made after the change: from that tick's pass on.
    const auto given = std::lower_bound(given_.begin(), given_.end(), change,
                                        [](const Given& g, std::uint64_t t) { return g.tick < t; });
    if (given == given_.end()) {
      if (!line.Clean(change, UINT64_MAX - 1)) {
        changes_.pop_front();  // none may come
        continue;
      }
      break;
    }
    const auto arrived = std::lower_bound(arrived_.begin(), arrived_.end(), given->index,
                                          [](const std::pair<std::uint64_t, std::uint64_t>& a,
                                             std::uint64_t i) { return a.first < i; });
    if (arrived == arrived_.end()) {
      if (!line.Clean(change, UINT64_MAX - 1)) {
        changes_.pop_front();
        continue;
      }
      break;
    }
    changes_.pop_front();
    const auto previous = std::lower_bound(passTicks_.begin(), passTicks_.end(), change);
    // Without a pass before the change there is no period to bound it by; a disturbed interval
    // proves nothing.
    if (previous == passTicks_.begin() || !line.Clean(change, arrived->second)) continue;
    // The pass period: the passes' mean interval over the second up to the
    // pass that carries the change, or the wait for that pass if longer.
    const std::uint64_t carrying = given->tick;
    const auto last = std::upper_bound(passTicks_.begin(), passTicks_.end(), carrying);
    // first and last frame the passes in the 1000 ms up to and including the carrying pass.
    const auto first = std::lower_bound(passTicks_.begin(), last,
                                        carrying - std::min<std::uint64_t>(carrying, 1000));
    // For example, passes at 100, 150 and 200 give (200 - 100) / 2 = 50 ms.
    const double mean = last - first >= 2 ? static_cast<double>(*(last - 1) - *first) /
                                                static_cast<double>(last - first - 1)
                                          : 0.0;
    // If the pass before the change was at 120 and the carrying one at 220, the 100 ms wait
    // outweighs a 50 ms mean.
    const double period = std::max(mean, static_cast<double>(carrying - *(previous - 1)));
    const auto pass = std::lower_bound(tickPackets_.begin(), tickPackets_.end(), given->tick,
                                       [](const std::pair<std::uint64_t, std::uint32_t>& a,
                                          std::uint64_t t) { return a.first < t; });
    // For example, 23 packets at 38400 baud take 23 * 50000 / 38400, about 29.9 ms, so with a 100
    // ms period the bound is 229.9 ms.
    const double passMs = pass->second * 50000.0 / baud;  // 5 bytes of 10 bits a packet
    const double bound = 2.0 * period + passMs;
    // Arrival ticks are whole milliseconds cut down: one more is on the safe side.
    const double staleness = static_cast<double>(arrived->second + 1 - change);
    ++checked_;
    // worst_ keeps the largest staleness-to-bound ratio, passing or not.
    worst_ = std::max(worst_, staleness / bound);
    if (staleness > bound) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "module to panel: a host change at t=%llu reached the panel after %.0f ms, "
                    "above the bound %.1f ms (pass period %.1f ms, %u packets in the pass)",
                    static_cast<unsigned long long>(change), staleness, bound, period,
                    pass->second);
      report_->Fail(arrived->second, text);
    }
  }
  Prune();
}

// Pruning runs only once 8192 pass ticks pile up. It keeps 10 s before the oldest waiting change,
// and keeps the arrivals whose index is at least that of the oldest given packet.
void StalenessWatch::Prune() {
  if (passTicks_.size() < 8192) return;
  // Nothing before 10 s ahead of the oldest change still waiting is needed.
  const std::uint64_t from = changes_.empty() ? passTicks_.back() : changes_.front();
  const std::uint64_t cut = from > 10000 ? from - 10000 : 0;
  std::erase_if(passTicks_, [cut](std::uint64_t t) { return t < cut; });
  std::erase_if(tickPackets_, [cut](const auto& t) { return t.first < cut; });
  std::erase_if(given_, [cut](const Given& g) { return g.tick < cut; });
  const std::uint64_t first = given_.empty() ? UINT64_MAX : given_.front().index;
  std::erase_if(arrived_, [first](const auto& a) { return a.first < first; });
}

// checked_ and worst_ are not touched here.
void StalenessWatch::Reset() {
  changes_.clear();
  passTicks_.clear();
  tickPackets_.clear();
  given_.clear();
  arrived_.clear();
}

// -------------------------------------------------------------- host writes ---

namespace {
struct Target {
  std::uint32_t offset;
  // widths is a bit set of the allowed sizes, so 3 allows 1- and 2-byte writes.
  std::uint8_t widths;  // 1, 2, 4 or-ed
};
// Every host write the decoders and the start-up make, by offset and width.
constexpr Target kTargets[] = {
    {0x07CC, 2}, {0x0C4E, 2}, {0x0352, 2}, {0x0C5E, 2},  // 25, 100/1, 100/3
    {0x0892, 2}, {0x0AF8, 2}, {0x0BC8, 2},               // 100/5
    {0x0F74, 2}, {0x0F72, 2},                            // 100/7, 100/14
    {0x3110, 4},                                         // 100/9
    {0x08B2, 2}, {0x0BE8, 2},                            // 100/10
    {0x0B64, 1}, {0x0B65, 1}, {0x0B66, 1}, {0x0B67, 1}, {0x0B68, 1},
    {0x0B6A, 1}, {0x0B6C, 1}, {0x0B6D, 1}, {0x0B6E, 1}, {0x0B6F, 1},
    {0x0B70, 1}, {0x0B71, 1}, {0x0B72, 1}, {0x0B73, 1},  // fail switches
    {0x3101, 1}, {0x3102, 1}, {0x3103, 1}, {0x3104, 1}, {0x0D0C, 2},
    {0x029C, 1}, {0x0C00, 2}, {0x0F78, 1}, {0x0F76, 2},  // 100/12
    {0x07BC, 1}, {0x07D0, 3}, {0x07C8, 3}, {0x07C4, 3}, {0x07FC, 3},
    {0x0800, 3}, {0x0804, 3}, {0x07F2, 2}, {0x07D4, 4},  // 100/27, rate wheel
    {0x3BB2, 2}, {0x3BB0, 2}, {0x3BAE, 2}, {0x3BAC, 2}, {0x3BB4, 2},
    {0x3BBC, 2}, {0x3BAA, 2}, {0x3BA8, 2},               // 102 axes
    {0x05E8, 2}, {0x05EA, 2}, {0x05EC, 2}, {0x05E6, 2},  // 102/3 in host mode
    {0x0BDC, 2}, {0x0BC0, 2}, {0x3126, 1},               // 103, 104
    {0x034E, 2}, {0x0350, 2}, {0x0354, 2}, {0x034C, 2}, {0x0356, 2},
    {0x3105, 1}, {0x3106, 1}, {0x3107, 1},  // 106
    {0x0358, 2}, {0x035C, 2}, {0x3109, 1},  // start-up
};
}  // namespace

// The size must be exactly 1, 2 or 4. The first target with the offset decides through its width
// bits, and an unlisted offset is refused.
bool AllowedHostWrite(std::uint32_t offset, std::uint32_t size) {
  if (size != 1 && size != 2 && size != 4) return false;
  for (const Target& t : kTargets) {
    if (t.offset == offset) return (t.widths & size) != 0;
  }
  return false;
}

}  // namespace soak
