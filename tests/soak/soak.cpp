// The seeded soak: the whole module, over the simulation backend, against the
// model panel on a line at the real line rate; a fault phase, then a healed
// phase in which the link must come back within a bound.
#include "soak.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>

#include "checks.h"
#include "ground/module_state.h"
#include "model_panel.h"
#include "module/exports.h"
#include "platform/sim/sim.h"
#include "serial/link.h"
#include "serial/transmit.h"

namespace soak {
namespace {

constexpr std::uint64_t kNsPerMs = 1000000;
// The longest a close of the port blocks in the fault phase.
constexpr std::uint64_t kMaxCloseDelay = 2000;
// A link thread the stop left ends within this long of the end of the open
// it was blocked in: a close that blocks, the workers' own moment
// (kLeftCloseLimit), and a second to spare.
constexpr std::uint64_t kLeftThreadSlack = kMaxCloseDelay + kLeftCloseLimit + 1000;

// A line fault on the next few bytes of one direction.
struct ByteFault {
  enum Op { Corrupt, Drop, Insert } op = Corrupt;
  int left = 0;
};

struct SentPacket {
  Packet p;
  std::uint64_t ns;
  bool dirty;
};

struct ByteTag {
  std::uint64_t packet;  // panel packet number
  std::uint8_t index;    // byte of that packet
  bool dirty;            // put there or changed by a fault, or in a packet a fault broke
  bool inserted;         // put there by a fault (not one of the packet's bytes)
};

// What the checks learn inside the simulation, in time order, to be merged
// with the log's lines (which are read after each host tick).
struct Event {
  std::uint64_t tick;
  enum Kind { Delivered, Disturb } kind;
  std::uint64_t id;
  const char* why;
};

// Sits on the line between the module's port and the model panel: injects
// the line faults of both directions and tells the checks what passes.
class Tap : public sim::LinePeer {
 public:
  Tap(std::uint64_t seed, Report* report)
      : rng_(seed),
        report_(report),
        txWatch_(report, "module to panel, leaving the device", 8),
        panelWatch_(report, "module to panel, at the panel", 0),
        order_(report) {}

  // The order of the wire against the send routine's trace ("Write" lines),
  // when the module writes them.
  void CheckOrder(bool on) { checkOrder_ = on; }
  // Where opens, closes and writes cut short are noted.
  void SetTxDisturbances(TxDisturbances* d) { txLine_ = d; }
  void SetPanel(ModelPanel* panel) {
    panel_ = panel;
    if (const char* show = std::getenv("HX_SOAK_SHOW")) {
      showFrom_ = std::strtoull(show, nullptr, 10);
      const char* comma = std::strchr(show, ',');
      showTo_ = comma != nullptr ? std::strtoull(comma + 1, nullptr, 10) : showFrom_;
    }
    panel_->onFramed = [this](std::uint64_t ns, Framer::Event e, const Packet& p) {
      const std::uint64_t tick = ns / kNsPerMs;
      if (tick >= showFrom_ && tick <= showTo_) {
        std::printf("  panel %s %02X %02X %02X %02X %02X clean=%d\n",
                    e == Framer::Event::Valid      ? "packet"
                    : e == Framer::Event::BadCheck ? "bad"
                                                   : "skip",
                    p[0], p[1], p[2], p[3], p[4], panelWatch_.clean());
      }
      panelWatch_.Framed(ns / kNsPerMs, e, p);
    };
  }
  // Every call on the port fails for a while. A failed write drops what was
  // queued with it: the start-up's packets, so that the first write the
  // device takes after an open need not begin with the start packet, and
  // the rest of a packet whose head the write before it sent, so that the
  // transmit framing is broken up to the first write after the span.
  void SetCallsFail(bool on) {
    callsFail_ = on;
    if (on) expectStart_ = false;
    txWatch_.Disturb();
    panelWatch_.Disturb();
  }
  // HX52KStop is under way.
  void SetStopping(bool on) { stopping_ = on; }
  void ArmRx(ByteFault f) { rxFault_ = f; }
  void ArmTx(ByteFault f) { txFault_ = f; }
  void Disarm() { rxFault_ = txFault_ = ByteFault{}; }

  // The panel sends a packet: through any fault, onto the line.
  // The panel's bytes are tagged: a packet a fault changed, cut or broke up
  // is dirty in all its bytes; bytes a fault inserted are dirty themselves
  // (ahead of a packet, they leave the packet whole).
  void FromPanel(const Packet& p, std::uint64_t id, std::uint64_t ns) {
    struct Out {
      std::uint8_t byte;
      std::uint8_t index;
      bool inserted;
    };
    std::vector<Out> out;
    bool broken = false;
    for (std::uint8_t i = 0; i < 5; ++i) {
      if (rxFault_.left > 0) {
        --rxFault_.left;
        switch (rxFault_.op) {
          case ByteFault::Corrupt:
            broken = true;
            out.push_back({static_cast<std::uint8_t>(p[i] ^ (1 + rng_() % 255)), i, false});
            continue;
          case ByteFault::Drop:
            broken = true;
            continue;
          case ByteFault::Insert:
            if (i != 0) broken = true;
            out.push_back({static_cast<std::uint8_t>(rng_()), i, true});
            break;
        }
      }
      out.push_back({p[i], i, false});
    }
    if (sent_.size() <= id) sent_.resize(id + 1);
    sent_[id] = {p, ns, broken};
    std::vector<std::uint8_t> bytes;
    for (const Out& o : out) {
      bytes.push_back(o.byte);
      tags_.push_back({id, o.index, o.inserted || broken, o.inserted});
    }
    sim::LineSend(bytes.data(), bytes.size());
  }

  // ---- the line ----
  void OnByte(std::uint64_t atNs, std::uint8_t byte) override {
    const std::uint64_t tick = atNs / kNsPerMs;
    const bool show = tick >= showFrom_ && tick <= showTo_;
    if (show)
      std::printf("%llu.%06llu tx %02X%s\n", static_cast<unsigned long long>(tick),
                  static_cast<unsigned long long>(atNs % kNsPerMs), byte,
                  txFault_.left > 0 ? " fault" : "");
    const bool cleanBefore = txWatch_.clean();
    txFramer_.Feed(byte, [&](Framer::Event e, const Packet& p) {
      txWatch_.Framed(tick, e, p);
      if (e == Framer::Event::Valid && checkOrder_) order_.OnWire(p, cleanBefore, tick);
    });
    if (txFault_.left > 0) {
      --txFault_.left;
      panelWatch_.Disturb();
      switch (txFault_.op) {
        case ByteFault::Corrupt:
          byte = static_cast<std::uint8_t>(byte ^ (1 + rng_() % 255));
          break;
        case ByteFault::Drop:
          return;
        case ByteFault::Insert:
          ToPanel(atNs, static_cast<std::uint8_t>(rng_()));
          break;
      }
      ToPanel(atNs, byte);
      return;
    }
    ToPanel(atNs, byte);
    // The panel's framer is in step with the one before the line once both
    // hold nothing after the same byte: from then on they see the same bytes.
    if (!panelWatch_.clean() && txWatch_.clean() && txFramer_.pending() == 0 &&
        panel_->framerPending() == 0) {
      panelWatch_.SetClean();
    }
  }
  void OnWake(std::uint64_t atNs) override { panel_->Wake(atNs); }
  void OnRxFate(Fate fate, std::uint64_t first, std::uint32_t count, std::uint64_t tick) override {
    ObserveEpoch(tick);
    if (fate != Fate::Read) {
      events_.push_back({tick, Event::Disturb, 0, fate == Fate::Purged ? "purged" : "lost"});
      assembling_ = false;
      return;
    }
    if (gState.readsGivenUp) {
      // A read the module gave up (its driver ignored the cancel) ended with
      // bytes: the module makes no more reads on this link and never looks
      // at what this one got.
      events_.push_back({tick, Event::Disturb, 0, "bytes taken by a read the module gave up"});
      assembling_ = false;
      return;
    }
    for (std::uint64_t seq = first; seq < first + count; ++seq) {
      const ByteTag& tag = tags_[seq];
      if (Showing(tick)) {
        std::printf("%llu rx read seq %llu: packet %llu byte %u%s\n",
                    static_cast<unsigned long long>(tick), static_cast<unsigned long long>(seq),
                    static_cast<unsigned long long>(tag.packet), tag.index,
                    tag.dirty ? " dirty" : "");
      }
      if (tag.dirty) {
        events_.push_back({tick, Event::Disturb, 0, "a byte a fault touched"});
        // Bytes put ahead of a packet leave it whole.
        if (!tag.inserted || tag.index != 0) assembling_ = false;
        continue;
      }
      if (tag.index == 0) {
        assembling_ = true;
        packet_ = tag.packet;
        next_ = 1;
        continue;
      }
      if (!assembling_ || tag.packet != packet_ || tag.index != next_) {
        events_.push_back({tick, Event::Disturb, 0, "a broken packet"});
        assembling_ = false;
        continue;
      }
      if (++next_ == 5) {
        events_.push_back({tick, Event::Delivered, packet_, nullptr});
        assembling_ = false;
      }
    }
  }
  void OnWriteEnded(std::uint64_t id, std::uint64_t tick, std::uint32_t sent,
                    std::uint32_t n) override {
    if (Showing(tick)) {
      std::printf("%llu write %llu ended %u/%u\n", static_cast<unsigned long long>(tick),
                  static_cast<unsigned long long>(id), sent, n);
    }
    if (sent < n) {
      txLine_->At(tick);
      txWatch_.Disturb();
      panelWatch_.Disturb();
    }
  }
  // Every open is followed by the panel start-up: its first write begins with
  // the start packet.
  void OnWriteIssued(std::uint64_t id, std::uint64_t tick, const std::uint8_t* bytes,
                     std::uint32_t n) override {
    if (Showing(tick)) {
      std::printf("%llu write %llu issued, %u bytes from %02X %02X %02X\n",
                  static_cast<unsigned long long>(tick), static_cast<unsigned long long>(id), n,
                  bytes[0], n > 1 ? bytes[1] : 0, n > 2 ? bytes[2] : 0);
    }
    if (!expectStart_) return;
    // The transmit queue is a ring: a packet that lies across its end goes
    // out in two writes, so the first five bytes may come in more than one.
    while (n > 0 && startSeen_ < 5) {
      startBytes_[startSeen_++] = *bytes++;
      --n;
    }
    if (startSeen_ < 5) return;
    expectStart_ = false;
    static constexpr std::uint8_t kStart[] = {0x6A, 0, 0, 0, 0x6A};
    // An open that ends while the stop waits for it has its start-up left
    // out: the stop puts the panel at rest at once, the reset table first.
    static constexpr std::uint8_t kResetFirst[] = {0x69, 0x0A, 1, 1, 0x69 ^ 0x0A ^ 1 ^ 1};
    if (stopping_ && std::equal(startBytes_, startBytes_ + 5, kResetFirst)) return;
    if (!std::equal(startBytes_, startBytes_ + 5, kStart)) {
      report_->Fail(tick,
                    "the first bytes written after the port was opened are not the start packet");
    }
  }
  void OnPortOpen(bool open, std::uint64_t tick) override {
    txLine_->At(tick);
    expectStart_ = open && !callsFail_;
    startSeen_ = 0;
    if (open) {
      lastOpenTick_ = tick;
      startAfterOpenNs_ = 0;
      panelSince_ = 0;
    }
    events_.push_back({tick, Event::Disturb, 0, open ? "port opened" : "port closed"});
    txWatch_.Disturb();
    panelWatch_.Disturb();
  }

  // A byte reaches the panel. The first five after an open are the start
  // packet, or the panel was not started. They are taken by their place, not
  // by the panel's framing: a stray lead byte from before the open (a packet
  // a fault cut, on a link that then fell silent) can frame a chance packet
  // with the start packet's first bytes and hide it from the framer. The
  // LED packet with brightness 0 (the power switch off) has the start
  // packet's bytes too: only the first bytes after an open count.
  void ToPanel(std::uint64_t atNs, std::uint8_t byte) {
    panel_->Receive(atNs, byte);
    static constexpr std::uint8_t kStart[] = {0x6A, 0, 0, 0, 0x6A};
    if (panelSince_ < 5) {
      startOk_ = panelSince_ == 0 ? byte == kStart[0] : startOk_ && byte == kStart[panelSince_];
      if (++panelSince_ == 5 && startOk_) startAfterOpenNs_ = atNs;
    }
  }

  // The module empties its receive ring at start-up and restart by design;
  // undecoded bytes then go. Its reset counter tells when that happened.
  void ObserveEpoch(std::uint64_t tick) {
    const std::uint32_t epoch = gState.ringEpoch;
    if (epoch != epoch_) {
      epoch_ = epoch;
      events_.push_back({tick, Event::Disturb, 0, "receive ring emptied"});
      assembling_ = false;
    }
  }
  void NewSession() { epoch_ = 0; }

  std::uint64_t lastOpenTick() const { return lastOpenTick_; }
  // When the panel got the first start packet after the last open; 0 = not yet.
  std::uint64_t startAfterOpenNs() const { return startAfterOpenNs_; }
  bool Showing(std::uint64_t tick) const { return tick >= showFrom_ && tick <= showTo_ + 1000; }
  std::vector<Event>& events() { return events_; }
  const SentPacket& sent(std::uint64_t id) const { return sent_[id]; }
  // No packet the panel sent from 64 before this one up to now has its bytes.
  bool Distinct(std::uint64_t id, const Packet& p) const {
    const std::uint64_t from = id >= 64 ? id - 64 : 0;
    for (std::uint64_t i = from; i < sent_.size(); ++i) {
      if (i != id && sent_[i].p == p) return false;
    }
    return true;
  }
  OrderCheck& order() { return order_; }
  const FramingWatch& txWatch() const { return txWatch_; }
  const FramingWatch& panelWatch() const { return panelWatch_; }

 private:
  std::mt19937_64 rng_;
  Report* report_;
  TxDisturbances* txLine_ = nullptr;
  bool checkOrder_ = true;
  bool callsFail_ = false;
  bool stopping_ = false;
  bool expectStart_ = false;         // the port was opened: the next write must start the panel
  std::uint8_t startBytes_[5] = {};  // the first bytes written since, up to a packet
  int startSeen_ = 0;
  std::uint64_t lastOpenTick_ = 0;
  std::uint64_t startAfterOpenNs_ = 0;
  int panelSince_ = 5;    // bytes the panel received since the last open, up to 5
  bool startOk_ = false;  // and they were the start packet's so far
  ModelPanel* panel_ = nullptr;
  ByteFault rxFault_;
  ByteFault txFault_;
  std::vector<SentPacket> sent_;
  std::vector<ByteTag> tags_;
  std::vector<Event> events_;
  bool assembling_ = false;
  std::uint64_t packet_ = 0;
  std::uint8_t next_ = 0;
  std::uint32_t epoch_ = 0;
  Framer txFramer_{OutputLead};
  FramingWatch txWatch_;
  FramingWatch panelWatch_;
  OrderCheck order_;
  std::uint64_t showFrom_ = UINT64_MAX;  // HX_SOAK_SHOW=from,to prints the line's bytes
  std::uint64_t showTo_ = 0;
};

class Runner {
 public:
  explicit Runner(const Options& options)
      : options_(options),
        params_(options.seed),
        faultRng_(options.seed * 0x9E3779B97F4A7C15ull + 1),
        tickRng_(options.seed * 0xBF58476D1CE4E5B9ull + 2) {}

  Result Run();

 private:
  using Action = std::function<void()>;
  void At(std::uint64_t tick, Action action) { plan_.emplace(tick, std::move(action)); }
  void PlanFaults(std::uint64_t from, std::uint64_t to);
  void SetScene();
  void DriftScene();
  void BeginSession();
  void EndSession();
  void Heal();
  void CheckRecovered();
  void Observe();
  void WaitForLeftThread(std::uint64_t stopBegan, std::uint64_t blockEnd);
  // Under HX_SOAK_SHOW: a line for the start or end of a fault.
  void Note(const char* what) {
    if (tap_->Showing(Now()))
      std::printf("%llu fault: %s\n", static_cast<unsigned long long>(Now()), what);
  }
  void WatchStopDuringOpen();
  // The latest an open begun so far ends: an open blocks for the delay in
  // force when it began.
  std::uint64_t OpenBlockEnd() const {
    return std::max(openBlockEnd_, Now() + sim::port().openDelayMs);
  }
  std::uint64_t Now() const { return sim::Now64(); }
  template <typename T>
  T Pick(std::initializer_list<T> values) {
    const auto i = std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(params_);
    return *(values.begin() + static_cast<std::ptrdiff_t>(i));
  }
  std::uint64_t Uniform(std::uint64_t lo, std::uint64_t hi, std::mt19937_64& rng) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  }

  Options options_;
  std::mt19937_64 params_;
  std::mt19937_64 faultRng_;
  std::mt19937_64 tickRng_;
  std::multimap<std::uint64_t, Action> plan_;
  Report report_;
  std::unique_ptr<Tap> tap_;
  std::unique_ptr<ModelPanel> panel_;
  RxChecker rx_{&report_,
                [this](std::uint64_t id, const Packet& p) { return tap_->Distinct(id, p); }};
  LogReader log_;
  Hash logHash_;
  Hash writesHash_;
  // The transmit side on clean stretches: nothing dropped, host changes
  // shown within the staleness bound (needle 12 ends every normal pass).
  TxDisturbances txLine_;
  StalenessWatch staleness_{&report_, 12};
  std::size_t stallSpan_ = 0;
  std::size_t vanishSpan_ = 0;
  std::size_t callFailSpan_ = 0;
  std::size_t writeHangSpan_ = 0;

  // Settings of this seed.
  std::uint32_t baud_ = 38400;
  std::int32_t autoRestart_ = 6000;
  std::uint32_t healedTick_ = 20;
  bool pendingWrites_ = true;
  bool pendReads_ = false;

  bool loaded_ = false;
  bool healed_ = false;
  std::uint64_t healTick_ = 0;
  std::uint64_t healNs_ = 0;
  int stallDepth_ = 0;
  int vanishDepth_ = 0;
  int silenceDepth_ = 0;
  // The driver faults: reads that ignore the cancel, writes that never end,
  // every call failing, opens and closes that block.
  int readHangDepth_ = 0;
  int writeHangDepth_ = 0;
  int callFailDepth_ = 0;
  int openDelayDepth_ = 0;
  int closeDelayDepth_ = 0;
  std::uint64_t openBlockEnd_ = 0;    // opens begun under an ended delay end by then
  std::uint64_t writeHangEnd_ = 0;    // when the last span of writes that never end ended
  std::uint64_t closeDelayEnd_ = 0;   // when the last span of closes that block ended
  std::uint32_t stopDuringOpen_ = 0;  // armed: stop the next session while its first open blocks
  bool stopLeftLink_ = false;         // this stop's log says it left the link thread
  bool stuck_ = false;                // a thread the stop left never ended: no new start
  int overwrittenSeen_ = 0;

  // Counts for the summary.
  int sessions_ = 0;
  int restarts_ = 0;
  int failedOpens_ = 0;
  int faults_ = 0;
  struct {
    int readHangs = 0, writeHangs = 0, callFails = 0, openBlocks = 0, closeBlocks = 0;
  } driverFaults_;
  std::uint64_t decodes_ = 0;
  std::uint64_t hostWrites_ = 0;
  std::uint64_t maxStopMs_ = 0;
  std::uint64_t recoveryMs_ = 0;
  std::uint64_t recoveryBound_ = 0;  // ms after the healing by which the link must be back
  int terminatedThreads_ = 0;
  int leftStops_ = 0;                 // stops that left the link thread to end by itself
  std::uint64_t longestLeftEnd_ = 0;  // ms from such a stop's return to the thread's end
  std::uint64_t handlesLeaked_ = 0;   // handles still open once a stop's threads had ended
  int stopsDuringOpen_ = 0;           // stops planned while a first open blocked
};

void Runner::SetScene() {
  sim::Host& h = sim::host();
  h.Set(0x0C6A, 2, 0x2000);
  h.Set(0x02BC, 4, 5770);
  h.Set(0x037C, 2, 2000);
  h.Set(0x036E, 1, 0x7F);
  h.Set(0x057A, 2, 2000);
  h.Set(0x057E, 2, 0xFF9C);
  h.Set(0x0582, 2, 0x4000);
  h.Set(0x0574, 4, 3762);
  h.Set(0x0570, 4, 3246478126u);
  h.Set(0x02C8, 4, 0xFFFFFCFEu);
  h.Set(0x0896, 2, 16384);
  h.Set(0x08C0, 2, 20000);
  h.SetDouble(0x0B18, 5.0);
  h.Set(0x08BA, 2, 0x2000);
  h.Set(0x08B8, 2, 0x1000);
  h.Set(0x0B7C, 4, 4194176);
  h.Set(0x0B94, 4, 8388352);
  h.Set(0x08F8, 4, 4800);
  h.SetDouble(0x2824, 10.0);
  h.Set(0x3300, 2, 0x0098);
  h.Set(0x07BC, 2, 1);
  h.Set(0x07D0, 2, 1);
  for (std::uint32_t i = 0; i < 8; ++i) {
    h.viewA[0x0C29 + i] = static_cast<std::uint8_t>("12.3 456"[i]);
    h.viewB[0x0C29 + i] = h.viewA[0x0C29 + i];
  }
}

// The host's values move, as a flight does.
void Runner::DriftScene() {
  sim::Host& h = sim::host();
  std::mt19937_64& r = params_;
  static constexpr std::uint32_t kWords[] = {0x0C6A, 0x037C, 0x057A, 0x057E, 0x0582,
                                             0x02A0, 0x0896, 0x08C0, 0x08BA, 0x08B8};
  for (std::uint32_t offset : kWords) {
    if (r() % 3 == 0) h.Set(offset, 2, r() & 0xFFFF);
  }
  static constexpr std::uint32_t kBytes[] = {0x0C48, 0x0C49, 0x0C4B, 0x0C4C,
                                             0x0C59, 0x0C5B, 0x036E};
  for (std::uint32_t offset : kBytes) {
    if (r() % 3 == 0) h.Set(offset, 1, r() & 0xFF);
  }
  h.Set(0x02BC, 4, r() % 20000);
  h.SetDouble(0x0B18, r() % 40 == 0 ? 0.0 : 1.0 + static_cast<double>(r() % 100) / 10.0);
  // Now and then the host's mode flag for a while.
  if (r() % 60 == 0) h.Set(0x05DC, 2, h.viewB[0x05DC] == 0 ? 1 : 0);
  staleness_.Changed(Now());
  At(Now() + 1000, [this] { DriftScene(); });
}

void Runner::PlanFaults(std::uint64_t from, std::uint64_t to) {
  auto poisson = [&](double perMinute, const std::function<void(std::uint64_t)>& plan) {
    if (perMinute <= 0) return;
    std::exponential_distribution<double> gap(perMinute / 60000.0);
    for (double t = static_cast<double>(from) + gap(faultRng_); t < static_cast<double>(to);
         t += gap(faultRng_)) {
      plan(static_cast<std::uint64_t>(t));
    }
  };
  auto byteFault = [&](bool rx) {
    return [this, rx](std::uint64_t t) {
      ByteFault f;
      f.op = static_cast<ByteFault::Op>(faultRng_() % 3);
      f.left = static_cast<int>(1 + faultRng_() % 3);
      At(t, [this, rx, f] {
        ++faults_;
        if (rx) {
          tap_->ArmRx(f);
        } else {
          tap_->ArmTx(f);
        }
      });
    };
  };
  poisson(5.0, byteFault(true));
  poisson(5.0, byteFault(false));
  poisson(0.4, [this](std::uint64_t t) {
    const std::uint64_t d =
        static_cast<std::uint64_t>(autoRestart_) + Uniform(200, 3000, faultRng_);
    At(t, [this] {
      ++faults_;
      Note("panel silent");
      if (silenceDepth_++ == 0) panel_->SetSilent(true);
    });
    At(t + d, [this] {
      Note("panel silence ends");
      if (silenceDepth_ > 0 && --silenceDepth_ == 0) panel_->SetSilent(false);
    });
  });
  poisson(0.4, [this](std::uint64_t t) {
    const std::uint64_t d = Uniform(100, 15000, faultRng_);
    const std::uint32_t error = static_cast<std::uint32_t>(
        std::initializer_list<int>{22, 5, 31, 1167}.begin()[faultRng_() % 4]);
    At(t, [this, error] {
      ++faults_;
      Note("port vanishes");
      if (vanishDepth_++ == 0) {
        sim::VanishPort(error);
        vanishSpan_ = txLine_.Begin(Now());
      }
    });
    At(t + d, [this] {
      Note("port vanish ends");
      if (vanishDepth_ > 0 && --vanishDepth_ == 0) {
        sim::RestorePort();
        txLine_.End(vanishSpan_, Now());
      }
    });
  });
  poisson(0.6, [this](std::uint64_t t) {
    const std::uint64_t d = Uniform(50, 4000, faultRng_);
    At(t, [this] {
      ++faults_;
      Note("line stalls");
      if (stallDepth_++ == 0) {
        sim::StallLine(true);
        stallSpan_ = txLine_.Begin(Now());
      }
    });
    At(t + d, [this] {
      Note("line stall ends");
      if (stallDepth_ > 0 && --stallDepth_ == 0) {
        sim::StallLine(false);
        txLine_.End(stallSpan_, Now());
      }
    });
  });
  poisson(0.4, [this](std::uint64_t t) {
    const int count = static_cast<int>(1 + faultRng_() % 3);
    const std::uint32_t error = faultRng_() % 2 == 0 ? 5u : 2u;
    At(t, [this, count, error] {
      ++faults_;
      Note("next opens fail");
      const int next = sim::CallCount(sim::Op::CreateFileA) + 1;
      for (int i = 0; i < count; ++i)
        sim::port().faults.push_back({.op = sim::Op::CreateFileA, .nth = next + i, .error = error});
    });
  });

  // Misbehaving drivers, each for a span. Reads that pend when nothing has
  // come, and that neither a cancel nor a purge ends: the module gives them
  // up and restarts the link.
  poisson(0.2, [this](std::uint64_t t) {
    const std::uint64_t d = Uniform(2000, 40000, faultRng_);
    At(t, [this] {
      ++faults_;
      ++driverFaults_.readHangs;
      Note("reads ignore the cancel");
      if (readHangDepth_++ == 0) {
        sim::port().readMode = sim::ReadMode::PendWhenEmpty;
        sim::port().readsIgnoreCancel = true;
      }
    });
    At(t + d, [this] {
      Note("reads ignoring the cancel end");
      if (readHangDepth_ > 0 && --readHangDepth_ == 0) {
        sim::port().readsIgnoreCancel = false;
        sim::port().readMode = pendReads_ ? sim::ReadMode::PendWhenEmpty : sim::ReadMode::Immediate;
      }
    });
  });
  // Writes that pend and never end (with a buffering driver too): the module
  // gives each up after its line time, its timeout and a grace, and restarts.
  poisson(0.2, [this](std::uint64_t t) {
    const std::uint64_t d = Uniform(2000, 40000, faultRng_);
    At(t, [this] {
      ++faults_;
      ++driverFaults_.writeHangs;
      Note("writes never end");
      if (writeHangDepth_++ == 0) {
        sim::port().writeMode = sim::WriteMode::Pending;
        sim::port().writesNeverEnd = true;
        writeHangSpan_ = txLine_.Begin(Now());
      }
    });
    At(t + d, [this] {
      Note("writes that never end end");
      if (writeHangDepth_ > 0 && --writeHangDepth_ == 0) {
        sim::port().writesNeverEnd = false;
        sim::port().writeMode =
            pendingWrites_ ? sim::WriteMode::Pending : sim::WriteMode::Immediate;
        txLine_.End(writeHangSpan_, Now());
        writeHangEnd_ = Now();
      }
    });
  });
  // Every call on the open port fails with one error; opens and closes work.
  poisson(0.2, [this](std::uint64_t t) {
    const std::uint64_t d = Uniform(500, 30000, faultRng_);
    const std::uint32_t error = static_cast<std::uint32_t>(
        std::initializer_list<int>{5, 22, 31, 1167}.begin()[faultRng_() % 4]);
    At(t, [this, error] {
      ++faults_;
      ++driverFaults_.callFails;
      Note("every call fails");
      if (callFailDepth_++ == 0) {
        sim::port().callError = error;
        tap_->SetCallsFail(true);
        callFailSpan_ = txLine_.Begin(Now());
      }
    });
    At(t + d, [this] {
      Note("calls failing end");
      if (callFailDepth_ > 0 && --callFailDepth_ == 0) {
        sim::port().callError = 0;
        tap_->SetCallsFail(false);
        txLine_.End(callFailSpan_, Now());
      }
    });
  });
  // Opens of the port that block for 1 to 15 s. A third of them come with a
  // stop and a new start: the stop comes while the new session's first open
  // blocks (or just after it), and may have to leave the link thread in it.
  poisson(0.2, [this, to](std::uint64_t t) {
    const bool withStop = faultRng_() % 3 == 0 && t + 90000 < to;
    const std::uint64_t block =
        withStop ? Uniform(4000, 15000, faultRng_) : Uniform(1000, 15000, faultRng_);
    const std::uint64_t d =
        withStop ? Uniform(12000, 60000, faultRng_) : Uniform(5000, 60000, faultRng_);
    const std::uint64_t gap = Uniform(300, 2000, faultRng_);
    At(t, [this, block, withStop, gap] {
      ++faults_;
      ++driverFaults_.openBlocks;
      Note(withStop ? "opens block, with a stop" : "opens block");
      if (openDelayDepth_++ == 0) sim::port().openDelayMs = static_cast<std::uint32_t>(block);
      if (!withStop || !loaded_) return;
      EndSession();
      At(Now() + gap, [this] {
        if (loaded_) return;
        BeginSession();
        stopDuringOpen_ = sim::port().openDelayMs;
      });
    });
    At(t + d, [this] {
      Note("opens blocking end");
      if (openDelayDepth_ > 0 && --openDelayDepth_ == 0) {
        openBlockEnd_ = OpenBlockEnd();
        sim::port().openDelayMs = 0;
      }
    });
  });
  // Closes of the port that block for up to 2 s.
  poisson(0.2, [this](std::uint64_t t) {
    const std::uint64_t delay = Uniform(100, kMaxCloseDelay, faultRng_);
    const std::uint64_t d = Uniform(5000, 60000, faultRng_);
    At(t, [this, delay] {
      ++faults_;
      ++driverFaults_.closeBlocks;
      Note("closes block");
      if (closeDelayDepth_++ == 0) sim::port().closeDelayMs = static_cast<std::uint32_t>(delay);
    });
    At(t + d, [this] {
      Note("closes blocking end");
      if (closeDelayDepth_ > 0 && --closeDelayDepth_ == 0) {
        sim::port().closeDelayMs = 0;
        closeDelayEnd_ = Now();
      }
    });
  });
}

// Armed by an open that blocks with a stop: once the new session's link
// thread has begun its first open, the stop is planned while that open
// blocks, or shortly after it ends, and the module is started again after it.
void Runner::WatchStopDuringOpen() {
  if (stopDuringOpen_ == 0 || !loaded_ || gState.threadsStarted == 0) return;
  const std::uint64_t within = Uniform(50, stopDuringOpen_ + 1000, faultRng_);
  const std::uint64_t gap = Uniform(300, 5000, faultRng_);
  stopDuringOpen_ = 0;
  ++stopsDuringOpen_;
  const int session = sessions_;
  At(Now() + within, [this, session, gap] {
    if (!loaded_ || sessions_ != session) return;
    EndSession();
    At(Now() + gap, [this] {
      if (!loaded_) BeginSession();
    });
  });
}

void Runner::BeginSession() {
  ++sessions_;
  if (options_.verbose) {
    std::printf("  session %d begins at t=%llu ms\n", sessions_,
                static_cast<unsigned long long>(Now()));
  }
  ResetModuleState();
  ProcessAttach(sim::ModuleHandle(), plat::ReasonProcessAttach);
  tap_->NewSession();
  tap_->order().Reset();
  staleness_.Reset();
  txLine_.At(Now());
  // The module creates its log anew once the host is ready; until then the
  // last session's log must not be read as this one's.
  const std::string logPath = sim::ModuleDir() + "/HX52K64.log";
  std::remove(logPath.c_str());
  log_.Begin(logPath, Now());
  sim::host().Set(HX52K_READY_OFFSET, 1, 1);
  HX52KStart(static_cast<const HostBlock*>(sim::host().Block()));
  loaded_ = true;
  // The host becomes ready after a while.
  At(Now() + Uniform(0, 4000, params_), [] { sim::host().Set(HX52K_READY_OFFSET, 1, 0); });
}

void Runner::EndSession() {
  stopDuringOpen_ = 0;
  stopLeftLink_ = false;
  const std::uint64_t t0 = Now();
  // An open under way when the stop begins ends by then at the latest.
  const std::uint64_t blockEnd = OpenBlockEnd();
  txLine_.At(t0);  // the stop purges what is queued
  tap_->SetStopping(true);
  HX52KStop();
  tap_->SetStopping(false);
  const std::uint64_t took = Now() - t0;
  maxStopMs_ = std::max(maxStopMs_, took);
  if (took > kStopBound) {
    report_.Fail(Now(), "HX52KStop took " + std::to_string(took) + " ms of virtual time (bound " +
                            std::to_string(kStopBound) + " ms)");
  }
  loaded_ = false;
  Observe();
  tap_->order().Match(true);
  tap_->events().push_back({Now(), Event::Disturb, 0, "stop"});
  Observe();
  if (stopLeftLink_) {
    ++leftStops_;
    WaitForLeftThread(t0, blockEnd);
    Observe();
  }
  if (sim::port().open) report_.Fail(Now(), "the port is still open after HX52KStop");
  const int left = sim::ThreadsCreated() - sim::ThreadsFinished() - sim::ThreadsTerminated();
  if (left != 0) report_.Fail(Now(), std::to_string(left) + " module threads still run after stop");
  if (sim::ThreadsTerminated() != terminatedThreads_) {
    report_.Fail(Now(), std::to_string(sim::ThreadsTerminated() - terminatedThreads_) +
                            " module threads were terminated in this session");
    terminatedThreads_ = sim::ThreadsTerminated();
  }
  // Once no thread of the module runs, nothing it opened is open.
  const std::vector<std::string> handles = sim::OpenHandles();
  if (!handles.empty()) {
    handlesLeaked_ += handles.size();
    std::string kinds;
    for (const std::string& h : handles) kinds += " " + h;
    report_.Fail(
        Now(), std::to_string(handles.size()) + " handles are still open after the stop:" + kinds);
  }
  const std::string all = log_.All();
  logHash_.Add(all.data(), all.size());
  if (options_.keepLogs) {
    char name[64];
    std::snprintf(name, sizeof name, "soak-%llu-session%d.log",
                  static_cast<unsigned long long>(options_.seed), sessions_);
    sim::WriteFileText(name, all);
  }
}

// The stop left the link thread inside a driver call (an open or a close
// that blocks): the thread finishes the call, closes what it opened and ends
// by itself, within the block of the open it was in and kLeftThreadSlack.
// Virtual time runs on until then; no new session starts meanwhile.
void Runner::WaitForLeftThread(std::uint64_t stopBegan, std::uint64_t blockEnd) {
  const std::uint64_t returned = Now();
  const std::uint64_t bound = std::max(returned, blockEnd) + kLeftThreadSlack;
  auto running = [] {
    return sim::ThreadsCreated() - sim::ThreadsFinished() - sim::ThreadsTerminated();
  };
  while (running() != 0 && Now() < bound) sim::AdvanceTo(std::min(Now() + 10, bound));
  longestLeftEnd_ = std::max(longestLeftEnd_, Now() - returned);
  if (running() == 0) return;
  report_.Fail(Now(), "the link thread the stop at t=" + std::to_string(stopBegan) +
                          " left has not ended " + std::to_string(Now() - returned) +
                          " ms after the stop returned (an open begun before the stop "
                          "blocked until t=" +
                          std::to_string(blockEnd) + " at the latest)");
  // A new start must not meet it (the module's state is set afresh): the
  // run waits for it a while longer, and ends if it still runs.
  const std::uint64_t last = Now() + 120000;
  while (running() != 0 && Now() < last) sim::AdvanceTo(std::min(Now() + 10, last));
  if (running() != 0) {
    stuck_ = true;
    report_.Fail(Now(), "the link thread left by the stop still runs: the run ends here");
  }
}

void Runner::Heal() {
  healed_ = true;
  healTick_ = Now();
  healNs_ = sim::NowNs();
  tap_->Disarm();
  if (vanishDepth_ > 0) txLine_.End(vanishSpan_, Now());
  if (stallDepth_ > 0) txLine_.End(stallSpan_, Now());
  if (callFailDepth_ > 0) {
    txLine_.End(callFailSpan_, Now());
    tap_->SetCallsFail(false);
  }
  if (writeHangDepth_ > 0) {
    txLine_.End(writeHangSpan_, Now());
    writeHangEnd_ = Now();
  }
  if (closeDelayDepth_ > 0) closeDelayEnd_ = Now();
  openBlockEnd_ = OpenBlockEnd();
  silenceDepth_ = vanishDepth_ = stallDepth_ = 0;
  readHangDepth_ = writeHangDepth_ = callFailDepth_ = openDelayDepth_ = closeDelayDepth_ = 0;
  stopDuringOpen_ = 0;
  panel_->SetSilent(false);
  sim::RestorePort();
  sim::StallLine(false);
  sim::port().faults.clear();
  sim::port().readsIgnoreCancel = false;
  sim::port().readMode = pendReads_ ? sim::ReadMode::PendWhenEmpty : sim::ReadMode::Immediate;
  sim::port().writesNeverEnd = false;
  sim::port().writeMode = pendingWrites_ ? sim::WriteMode::Pending : sim::WriteMode::Immediate;
  sim::port().callError = 0;
  sim::port().openDelayMs = 0;
  sim::port().closeDelayMs = 0;
  rx_.WatchFrom(healNs_);
  panel_->WatchPassesFrom(healNs_);
  if (options_.verbose)
    std::printf("  healed at t=%llu ms\n", static_cast<unsigned long long>(healTick_));
  // A port that could not be opened is tried again at intervals that grow
  // to kRetryCeiling: the link comes back at the next attempt.
  std::uint64_t wait = static_cast<std::uint64_t>(autoRestart_);
  if (loaded_ && gState.retryInterval != 0) {
    const auto left = static_cast<std::int32_t>(gState.retryAt - static_cast<std::uint32_t>(Now()));
    wait = std::max<std::uint64_t>(wait, left > 0 ? static_cast<std::uint64_t>(left) : 0);
  }
  // An open under way blocks to its end, begun before the healing; the link
  // comes back when it returns.
  wait = std::max(wait, openBlockEnd_ - std::min(openBlockEnd_, healTick_));
  if (loaded_) {
    // A link the faults left dead restarts once AutoRestartTime has passed
    // without reception, or once a write that never ends is given up (its
    // line time, its timeout of 10 ms a byte + 1 s, and a grace; at most
    // 512 bytes a write), and a close under way may block 2 s more.
    std::uint64_t restartBy = static_cast<std::uint64_t>(autoRestart_);
    const std::uint64_t giveUp =
        (512ull * 10000000 / baud_ + 40000) / 1000 + 10 * 512 + 1000 + kWriteGrace;
    if (writeHangEnd_ + giveUp > healTick_) {
      restartBy = std::max(restartBy, writeHangEnd_ + giveUp - healTick_);
    }
    if (closeDelayEnd_ + kMaxCloseDelay > healTick_) restartBy += kMaxCloseDelay;
    // A restart that heard nothing from the panel since the last open waits
    // before it opens again: the interval between such restarts doubles from
    // AutoRestartTime to kRestartCeiling, and the wait is the interval less
    // AutoRestartTime. One under way at the healing, or the next one, waits
    // at most the next interval's share; then comes the pause before the
    // open.
    const std::uint64_t interval = gState.restartInterval;
    if (interval != 0) {
      const std::uint64_t base = static_cast<std::uint64_t>(autoRestart_);
      const std::uint64_t next =
          std::min(2 * interval, std::max<std::uint64_t>(kRestartCeiling, base));
      wait = std::max(wait, restartBy + next - base + 100);
    } else {
      wait = std::max(wait, restartBy);
    }
  }
  recoveryBound_ = wait + 3000;
  At(healTick_ + recoveryBound_, [this] { CheckRecovered(); });
}

void Runner::CheckRecovered() {
  const std::uint64_t now = Now();
  const ModelPanel::Seen& seen = panel_->seen();
  const std::uint64_t picture = seen.lastFullPassNs >= healNs_ ? seen.lastFullPassNs / kNsPerMs : 0;
  const std::uint64_t decode = rx_.firstWatchedDecode();
  if (picture == 0) {
    report_.Fail(now,
                 "healed phase: the panel has received no complete output pass within " +
                     std::to_string(recoveryBound_) +
                     " ms of the healing (the next restart or open attempt at the latest, + 3 s; "
                     "start packets seen: " +
                     std::to_string(seen.startPackets) + ")");
  }
  if (decode == 0) {
    report_.Fail(now,
                 "healed phase: the module has decoded no packet the panel sent after the "
                 "healing within " +
                     std::to_string(recoveryBound_) + " ms");
  }
  if (seen.startPackets == 0) report_.Fail(now, "the panel never received a start packet");
  // A link that came back by a new open: the panel was started again, then
  // got its picture.
  const std::uint64_t open = tap_->lastOpenTick();
  const std::uint64_t started = tap_->startAfterOpenNs();
  if (open >= healTick_ && (started == 0 || seen.lastFullPassNs < started)) {
    report_.Fail(now, "healed phase: after the port was opened again at t=" + std::to_string(open) +
                          " the panel did not receive the start packet and then a complete pass");
  }
  // Back when both directions are: the first full pass and the first decode
  // since the healing.
  const std::uint64_t firstPicture = seen.firstWatchedPassNs / kNsPerMs;
  if (picture != 0 && decode != 0) recoveryMs_ = std::max(firstPicture, decode) - healTick_;
}

void Runner::Observe() {
  const std::uint64_t now = Now();
  if (loaded_) tap_->ObserveEpoch(now);
  std::vector<Event>& events = tap_->events();
  std::size_t e = 0;
  const bool show = tap_->Showing(now);
  auto handle = [&](const Event& ev) {
    if (show) {
      if (ev.kind == Event::Disturb) {
        std::printf("%llu rx disturbed: %s\n", static_cast<unsigned long long>(ev.tick), ev.why);
      } else {
        const Packet& p = tap_->sent(ev.id).p;
        std::printf("%llu rx delivered panel packet %llu [%02X %02X %02X %02X]\n",
                    static_cast<unsigned long long>(ev.tick),
                    static_cast<unsigned long long>(ev.id), p[0], p[1], p[2], p[3]);
      }
    }
    if (ev.kind == Event::Disturb) {
      rx_.Disturb(ev.tick, ev.why);
    } else {
      const SentPacket& s = tap_->sent(ev.id);
      rx_.Delivered(ev.id, s.p, s.ns, ev.tick);
    }
  };
  for (const LogReader::Line& line : log_.Next()) {
    while (e < events.size() && events[e].tick <= line.tick) handle(events[e++]);
    Packet p{};
    bool failed = false;
    if (show && line.text.rfind("Write", 0) != 0) {
      std::printf("%llu log: %s\n", static_cast<unsigned long long>(line.tick), line.text.c_str());
    }
    if (ParsePacketLine(line.text, "Read ", &p, &failed)) {
      ++decodes_;
      rx_.Decoded(p, failed, line.tick);
    } else if (ParsePacketLine(line.text, "Write", &p, nullptr)) {
      staleness_.Traced(p, tap_->order().Traced(p, line.tick), line.tick);
    } else if (line.text.rfind("Restarting serial operations", 0) == 0) {
      ++restarts_;
      // From the restart on nothing is decoded until the port is open again,
      // and the open empties the ring: what the ring holds now goes unread.
      // The close and the open may come seconds later (a close that blocks,
      // the back-off of restarts that heard nothing).
      rx_.Disturb(line.tick, "restart");
    } else if (line.text.find("left to end by itself") != std::string::npos) {
      stopLeftLink_ = true;
    } else if (line.text.rfind("CreateFile \"", 0) == 0 &&
               line.text.find("error=0") == std::string::npos) {
      ++failedOpens_;
    }
  }
  while (e < events.size()) handle(events[e++]);
  events.clear();
  rx_.Tick(now);
  tap_->order().Match(false);
  staleness_.Check(txLine_, baud_);

  auto& writes = sim::host().writes;
  for (const sim::HostWrite& w : writes) {
    ++hostWrites_;
    if (!AllowedHostWrite(w.offset, w.size)) {
      char text[96];
      std::snprintf(text, sizeof text, "host write at 0x%04X of %u bytes that no decoder makes",
                    w.offset, w.size);
      report_.Fail(w.tick, text);
    }
    writesHash_.Add(w.tick);
    writesHash_.Add(w.offset);
    writesHash_.Add(w.bytes.data(), w.bytes.size());
  }
  writes.clear();
  if (sim::port().overwrittenWhilePending != overwrittenSeen_) {
    overwrittenSeen_ = sim::port().overwrittenWhilePending;
    report_.Fail(now, "the module changed the bytes of a write still pending (" +
                          std::to_string(overwrittenSeen_) + " so far)");
  }
}

Result Runner::Run() {
  // The settings of this seed.
  sim::Options world;
  world.seed = params_();
  world.startTick = params_() % 2 == 0 ? 1000 : 0xFFFFFFFFull - Uniform(0, 600000, params_);
  baud_ = Pick({38400u, 38400u, 38400u, 115200u, 19200u});
  autoRestart_ = Pick({2000, 3000, 4000, 6000});
  healedTick_ = Pick({10u, 16u, 20u, 25u, 33u, 50u});
  pendingWrites_ = params_() % 4 != 0;
  pendReads_ = params_() % 3 == 0;
  const std::uint32_t maxGap = Pick({200u, 400u, 700u, 1000u});

  sim::Reset(world);
  sim::port().record = false;
  sim::port().writeMode = pendingWrites_ ? sim::WriteMode::Pending : sim::WriteMode::Immediate;
  sim::port().readMode = pendReads_ ? sim::ReadMode::PendWhenEmpty : sim::ReadMode::Immediate;
  sim::line().peerBaud = baud_;
  tap_ = std::make_unique<Tap>(params_(), &report_);
  ModelPanel::Options po;
  po.seed = params_();
  po.maxGapMs = maxGap;
  panel_ = std::make_unique<ModelPanel>(
      po,
      [this](const Packet& p, std::uint64_t id, std::uint64_t ns) { tap_->FromPanel(p, id, ns); });
  tap_->SetPanel(panel_.get());
  tap_->CheckOrder(options_.writeTrace);
  tap_->SetTxDisturbances(&txLine_);
  tap_->order().onMatched = [this](std::uint64_t index, const Packet& p, std::uint64_t tick,
                                   bool clean) { staleness_.Arrived(index, p, tick, clean); };
  tap_->order().onDropped = [this](const Packet& p, std::uint64_t traced, std::uint64_t wire) {
    if (!txLine_.Clean(traced, wire)) return;
    char text[160];
    std::snprintf(text, sizeof text,
                  "module to panel: packet %02X %02X %02X %02X given at t=%llu was dropped on a "
                  "clean stretch of line",
                  p[0], p[1], p[2], p[3], static_cast<unsigned long long>(traced));
    report_.Fail(wire, text);
  };
  sim::AttachLine(tap_.get());
  panel_->Start(sim::NowNs(), [](std::uint64_t ns) { sim::LineWakeAt(ns); });
  SetScene();
  const unsigned debug = 0x04u | (options_.writeTrace ? 0x08u : 0u);
  char ini[160];
  std::snprintf(ini, sizeof ini,
                "[Connection]\r\nPort=COM1\r\nSpeed=%u\r\nDebug=%u\r\nAutoRestartTime=%d\r\n",
                baud_, debug, autoRestart_);
  sim::WriteFileText(sim::ModuleDir() + "/HX52K64.ini", ini);

  // The plan: sessions with stops at random moments in the fault phase, the
  // last one running through the healed phase.
  const std::uint64_t start = Now();
  const std::uint64_t total = static_cast<std::uint64_t>(options_.minutes * 60000.0);
  // The healed phase holds the longest recovery bound (see Heal: a restart
  // due after AutoRestartTime or a write given up, under 10 s, and a close
  // that blocks, then a wait of up to kRestartCeiling; or an open attempt up
  // to kRetryCeiling away), its 3 s, and 20 s for both directions to become
  // clean stretches.
  const std::uint64_t healedLength = std::max<std::uint64_t>(
      30000, std::max<std::uint64_t>(static_cast<std::uint64_t>(autoRestart_) + kRestartCeiling +
                                         kMaxCloseDelay + 10000,
                                     kRetryCeiling) +
                 3000 + 20000);
  const std::uint64_t end = start + std::max(total, healedLength + 20000);
  const std::uint64_t heal = end - healedLength;
  const std::uint64_t meanSession = std::clamp<std::uint64_t>((heal - start) / 2, 60000, 900000);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sessions;  // start, stop (0: at the end)
  for (std::uint64_t t = start;;) {
    const std::uint64_t stop = t + Uniform(meanSession / 5, meanSession * 9 / 5, params_);
    if (stop + 20000 >= heal) {
      sessions.push_back({t, 0});
      break;
    }
    sessions.push_back({t, stop});
    t = stop + Uniform(300, 5000, params_);
  }
  // A stop and start that an open fault brings may come between these.
  for (const auto& s : sessions) {
    At(s.first, [this] {
      if (!loaded_) BeginSession();
    });
    if (s.second != 0) {
      At(s.second, [this] {
        if (loaded_) EndSession();
      });
    }
  }
  PlanFaults(start + 3000, heal);
  At(heal, [this] { Heal(); });
  At(start + 1000, [this] { DriftScene(); });
  if (options_.verbose) {
    std::printf(
        "  seed %llu: %u baud, AutoRestartTime %d, %s writes, %s reads, %zu sessions, "
        "healed ticks %u ms\n",
        static_cast<unsigned long long>(options_.seed), baud_, autoRestart_,
        pendingWrites_ ? "pending" : "immediate", pendReads_ ? "pending" : "immediate",
        sessions.size(), healedTick_);
  }

  while (Now() < end && !stuck_) {
    const std::uint32_t interval =
        healed_ ? healedTick_ : static_cast<std::uint32_t>(Uniform(5, 200, tickRng_));
    const std::uint64_t next = std::min(Now() + interval, end);
    while (!plan_.empty() && plan_.begin()->first <= next && !stuck_) {
      auto it = plan_.begin();
      sim::AdvanceTo(it->first);
      Action action = std::move(it->second);
      plan_.erase(it);
      action();
      Observe();
      WatchStopDuringOpen();
    }
    sim::AdvanceTo(next);
    if (loaded_) {
      // The host's thread never waits on the module: virtual time stands
      // still during its calls, and it makes no blocking platform call.
      sim::ClearHostBlockingCalls();
      const std::uint64_t before = Now();
      sim::DispatchMessages();
      HX52KChainFF();
      const std::vector<std::string> blocking = sim::HostBlockingCalls();
      if (Now() != before || !blocking.empty()) {
        std::string names;
        for (const std::string& b : blocking) names += " " + b;
        report_.Fail(before, "the host's thread waited " + std::to_string(Now() - before) +
                                 " ms in a call into the module; blocking calls:" + names);
      }
    }
    Observe();
    WatchStopDuringOpen();
  }
  if (!rx_.clean() && !stuck_)
    report_.Fail(Now(), "panel to module: the healed line never became a clean stretch");
  if (!tap_->panelWatch().clean() && !stuck_) {
    report_.Fail(Now(), "module to panel: the healed line never became a clean stretch");
  }
  const std::uint64_t resetsBefore = panel_->seen().resetRecords;
  if (loaded_) EndSession();
  // Stopped on a healed line, the panel is left at rest: the last packets it
  // received are the reset table and the two parked needles.
  static const Packet kResetTable[] = {
      MakePacket(0x69, 0x0A, 1, 1), MakePacket(0x69, 0x0A, 2, 1), MakePacket(0x65, 1, 0, 0),
      MakePacket(0x65, 2, 0, 0),    MakePacket(0x65, 3, 0, 0),    MakePacket(0x65, 4, 0, 0),
      MakePacket(0x69, 9, 0x1F, 0), MakePacket(0x6A, 0, 0, 0),    MakePacket(2, 0, 0, 0),
      MakePacket(3, 0, 0, 0),       MakePacket(4, 4, 0x38, 0),    MakePacket(7, 0, 0, 0),
      MakePacket(0x21, 0, 0xA0, 0), MakePacket(0x22, 1, 0xF4, 0)};
  const std::vector<Packet>& recent = panel_->recent();
  const std::size_t n = std::size(kResetTable);
  if (!stuck_ && (recent.size() < n || !std::equal(recent.end() - static_cast<std::ptrdiff_t>(n),
                                                   recent.end(), std::begin(kResetTable)))) {
    report_.Fail(Now(),
                 "the last stop did not leave the panel at rest: the reset table did not "
                 "arrive whole and last");
  }
  sim::AttachLine(nullptr);

  Result result;
  result.ok = report_.ok();
  result.failures = report_.first();
  if (report_.count() > result.failures.size()) {
    result.failures.push_back("... " + std::to_string(report_.count()) + " violations in all");
  }
  result.logHash = logHash_.h;
  result.writesHash = writesHash_.h;
  const RxChecker::Stats& rs = rx_.stats();
  const ModelPanel::Seen& ps = panel_->seen();
  char text[1200];
  std::snprintf(
      text, sizeof text,
      "%d sessions, %d restarts, %d failed opens, %d faults (driver: %d reads ignoring the "
      "cancel, %d writes never ending, %d calls failing, %d opens and %d closes blocking); panel "
      "sent %llu bytes, module "
      "decoded %llu (%llu checked in step on clean stretches, %llu clean s), %llu host writes; "
      "panel got %llu packets, %llu full passes, %llu start packets, %llu reset records (+%llu "
      "at the last stop); %llu packets on the wire in send order; longest stop %llu ms; "
      "%d stops left the link thread (%d planned in a blocked open), which ended %llu ms after "
      "the stop at most; %d threads terminated; %llu handles leaked; recovered in %llu ms "
      "(bound %llu ms); %llu host changes on clean stretches, shown within %.0f %% of the "
      "staleness bound at worst",
      sessions_, restarts_, failedOpens_, faults_, driverFaults_.readHangs,
      driverFaults_.writeHangs, driverFaults_.callFails, driverFaults_.openBlocks,
      driverFaults_.closeBlocks, static_cast<unsigned long long>(sim::line().bytesFromPeer),
      static_cast<unsigned long long>(decodes_), static_cast<unsigned long long>(rs.matchedClean),
      static_cast<unsigned long long>(rs.cleanMs / 1000),
      static_cast<unsigned long long>(hostWrites_), static_cast<unsigned long long>(ps.packets),
      static_cast<unsigned long long>(ps.fullPasses),
      static_cast<unsigned long long>(ps.startPackets),
      static_cast<unsigned long long>(ps.resetRecords),
      static_cast<unsigned long long>(ps.resetRecords - resetsBefore),
      static_cast<unsigned long long>(tap_->order().matched()),
      static_cast<unsigned long long>(maxStopMs_), leftStops_, stopsDuringOpen_,
      static_cast<unsigned long long>(longestLeftEnd_), sim::ThreadsTerminated(),
      static_cast<unsigned long long>(handlesLeaked_), static_cast<unsigned long long>(recoveryMs_),
      static_cast<unsigned long long>(recoveryBound_),
      static_cast<unsigned long long>(staleness_.checked()), 100.0 * staleness_.worstShare());
  result.summary = text;
  return result;
}

}  // namespace

Result RunSeed(const Options& options) {
  Runner runner(options);
  return runner.Run();
}

}  // namespace soak
