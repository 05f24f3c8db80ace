// The soak's observers and invariant checks. Each reports violations through
// a Report, with the virtual time at which it was seen.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "model_panel.h"

namespace soak {

class Report {
 public:
  void Fail(std::uint64_t tick, const std::string& what);
  bool ok() const { return count_ == 0; }
  std::uint64_t count() const { return count_; }
  const std::vector<std::string>& first() const { return first_; }

 private:
  std::uint64_t count_ = 0;
  std::vector<std::string> first_;
};

// 64-bit FNV-1a, for the reproduction hashes.
struct Hash {
  std::uint64_t h = 1469598103934665603ull;
  void Add(const void* data, std::size_t n);
  void Add(std::uint64_t v) { Add(&v, sizeof v); }
};

// Reads the module's log as it grows: complete lines with their time.
class LogReader {
 public:
  struct Line {
    std::uint64_t tick;  // absolute virtual tick
    std::string text;    // the message, without the time stamp
  };
  void Begin(const std::string& path, std::uint64_t timeBase);
  // New complete lines since the last call.
  std::vector<Line> Next();
  // The whole log, for the reproduction hash.
  std::string All() const;

 private:
  std::string path_;
  std::uint64_t base_ = 0;
  std::uint64_t offset_ = 0;
  std::string partial_;
};

// Parses "Read  Packet [..]" and "Write Packet [..]" trace lines.
bool ParsePacketLine(const std::string& text, const char* direction, Packet* packet,
                     bool* checkFailed);

// Panel to module: every valid packet the panel sends is decoded exactly once
// and in order on a clean stretch of line.
//
// A stretch turns dirty at any disturbance the checker is told of: a byte a
// fault touched reaching the module, bytes purged or lost, the port opened or
// closed, or the module emptying its receive ring (at start-up and restart,
// by design). It turns clean again once two packets delivered after the last
// disturbance have been decoded one right after the other: the module's
// framing is then in step with the panel's packets. Only packets whose bytes
// no other packet sent near them has count: around a disturbance an unknown
// few packets are lost, and a decode of one of several equal packets cannot
// say which it was. On a clean stretch the
// next decode must be the next packet delivered, a check failure or a packet
// nobody sent is a violation, and a delivered packet must be decoded within
// kDecodeBound ms.
class RxChecker {
 public:
  static constexpr std::uint64_t kDecodeBound = 500;
  // distinct(id, p): no other packet the panel sent near packet id (it sends
  // the same answers and switch states again and again) has the same bytes.
  using Distinct = std::function<bool(std::uint64_t id, const Packet& p)>;
  RxChecker(Report* report, Distinct distinct) : report_(report), distinct_(std::move(distinct)) {}

  void Disturb(std::uint64_t tick, const char* why);
  // A complete packet of the panel has been read by the module.
  void Delivered(std::uint64_t id, const Packet& p, std::uint64_t sentNs, std::uint64_t tick);
  // A packet the module decoded (its "Read " trace line).
  void Decoded(const Packet& p, bool checkFailed, std::uint64_t tick);
  // Time has reached tick: no clean packet may wait longer than the bound.
  void Tick(std::uint64_t tick);

  bool clean() const { return clean_; }
  // The first decode of a packet the panel sent at or after ns, or 0.
  void WatchFrom(std::uint64_t ns) {
    watchNs_ = ns;
    firstWatchedDecode_ = 0;
  }
  std::uint64_t firstWatchedDecode() const { return firstWatchedDecode_; }

  struct Stats {
    std::uint64_t delivered = 0, matched = 0, matchedClean = 0, phantoms = 0, lostDirty = 0,
                  rejects = 0, disturbances = 0, cleanMs = 0;
  };
  const Stats& stats() const { return stats_; }

 private:
  struct Item {
    std::uint64_t id;
    Packet p;
    std::uint64_t sentNs;
    std::uint64_t tick;
    bool eligible;  // delivered after the last disturbance
  };
  void Matched(const Item& item, std::uint64_t tick);
  Report* report_;
  Distinct distinct_;
  bool clean_ = false;
  std::deque<Item> expected_;    // clean: to be decoded in exactly this order
  std::deque<Item> candidates_;  // dirty: may be decoded, in this order
  int streak_ = 0;
  std::uint64_t cleanSince_ = 0;
  std::uint64_t watchNs_ = UINT64_MAX;
  std::uint64_t firstWatchedDecode_ = 0;
  Stats stats_;
};

// On a clean stretch a framed byte stream holds nothing but valid packets.
// Dirty after a disturbance; clean again after `proof` valid packets in a
// row. A framer that has lost step can frame valid packets by chance: a
// packet followed by one of the same code frames validly one byte later
// (its second to fifth bytes and the next code XOR to naught), so a run of
// such packets (indicator groups, displays, requests) fools a short proof;
// the module's passes hold at most four of them in a row. Or the watch is
// told outright that the framer is in step (SetClean).
class FramingWatch {
 public:
  FramingWatch(Report* report, std::string what, int proof)
      : report_(report), what_(std::move(what)), proof_(proof) {}
  void Disturb() {
    clean_ = false;
    streak_ = 0;
  }
  void SetClean() { clean_ = true; }
  void Framed(std::uint64_t tick, Framer::Event e, const Packet& p);
  bool clean() const { return clean_; }
  std::uint64_t badOnClean() const { return bad_; }

 private:
  Report* report_;
  std::string what_;
  int proof_;
  bool clean_ = false;
  int streak_ = 0;
  std::uint64_t bad_ = 0;
};

// The packets that left the device, against the order in which the module's
// send routine was given them (its "Write" trace lines): the wire must carry
// a subsequence of them, in order. Trace entries passed over are packets the
// transmit path dropped.
class OrderCheck {
 public:
  explicit OrderCheck(Report* report) : report_(report) {}
  // A packet given to the send routine at tick; returns its number (0 for
  // the first one since the last Reset).
  std::uint64_t Traced(const Packet& p, std::uint64_t tick = 0) {
    trace_.push_back({p, tick});
    return consumed_ + trace_.size() - 1;
  }
  void OnWire(const Packet& p, bool cleanStretch, std::uint64_t tick) {
    wire_.push_back({p, cleanStretch, tick});
  }
  // Matches what both sides have so far; at a session's end, final.
  void Match(bool final);
  // Drops by key (code, or code * 256 + data1 for 0x64 to 0x69).
  const std::vector<std::uint64_t>& dropped() const { return dropped_; }
  std::uint64_t matched() const { return matched_; }
  void Reset() {
    trace_.clear();
    wire_.clear();
    consumed_ = 0;
  }
  // Told of every wire packet matched (the number of the trace entry, when
  // it left the device, whether it was framed on a clean stretch), and of
  // every trace entry a packet framed on a clean stretch passed over (when it
  // was traced, when that packet left). Drops at a session's end are counted
  // but not told.
  std::function<void(std::uint64_t index, const Packet& p, std::uint64_t tick, bool clean)>
      onMatched;
  std::function<void(const Packet& p, std::uint64_t tracedTick, std::uint64_t wireTick)> onDropped;

 private:
  struct Entry {
    Packet p;
    std::uint64_t tick;
  };
  struct Wire {
    Packet p;
    bool clean;
    std::uint64_t tick;
  };
  Report* report_;
  std::deque<Entry> trace_;
  std::deque<Wire> wire_;
  std::vector<std::uint64_t> dropped_ = std::vector<std::uint64_t>(0x10000);
  std::uint64_t matched_ = 0;
  std::uint64_t consumed_ = 0;  // trace entries matched or passed over
};

// What disturbed the module's transmit side: moments (the port opened or
// closed, a write cut short, a start or stop) and spans (a stalled line, a
// vanished port). A stretch of line is clean from kSettleMs after the last
// disturbance has ended.
class TxDisturbances {
 public:
  static constexpr std::uint64_t kSettleMs = 1000;
  void At(std::uint64_t tick) { spans_.push_back({tick, tick}); }
  // A span that lasts until End; returns its number.
  std::size_t Begin(std::uint64_t tick) {
    spans_.push_back({tick, UINT64_MAX});
    return spans_.size() - 1;
  }
  void End(std::size_t span, std::uint64_t tick) { spans_[span].second = tick; }
  // Nothing disturbed the line from kSettleMs before `from` up to `to`.
  bool Clean(std::uint64_t from, std::uint64_t to) const;

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans_;  // begin, end
};

// Host changes against what reaches the panel: on a clean stretch of line,
// the first packet of the probe kind (one the output pass sends on every
// pass) made after a host change arrives within 2 pass periods + the
// transmit time of the pass that carries it. The pass period is the passes'
// mean interval over the second up to that pass, or the wait from the last
// pass before the change to it where that is longer (the host's ticks come
// 5 to 200 ms apart in the fault phase).
class StalenessWatch {
 public:
  StalenessWatch(Report* report, int probeKey) : report_(report), probeKey_(probeKey) {}
  // The host state changed at tick, before that tick's pass.
  void Changed(std::uint64_t tick) { changes_.push_back(tick); }
  void Traced(const Packet& p, std::uint64_t index, std::uint64_t tick);
  void Arrived(std::uint64_t index, const Packet& p, std::uint64_t tick, bool clean);
  // Judges every change whose packet has arrived; a change with a
  // disturbance before its packet arrived is left out.
  void Check(const TxDisturbances& line, std::uint32_t baud);
  // A new session: the trace numbers begin again.
  void Reset();
  std::uint64_t checked() const { return checked_; }
  double worstShare() const { return worst_; }  // largest staleness / bound

 private:
  struct Given {
    std::uint64_t tick;
    std::uint64_t index;
  };
  void Prune();
  Report* report_;
  int probeKey_;
  std::deque<std::uint64_t> changes_;
  std::vector<std::uint64_t> passTicks_;                              // when each pass was traced
  std::vector<std::pair<std::uint64_t, std::uint32_t>> tickPackets_;  // tick, packets traced then
  std::vector<Given> given_;                                          // probe packets traced
  std::vector<std::pair<std::uint64_t, std::uint64_t>> arrived_;      // index, tick
  std::uint64_t checked_ = 0;
  double worst_ = 0;
};

// Host writes: every one must be a write a decoder or the start-up makes.
bool AllowedHostWrite(std::uint32_t offset, std::uint32_t size);

}  // namespace soak
