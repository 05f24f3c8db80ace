// The line budget: what the output path makes of the serial line at a given
// line speed, host tick rate, refresh group and driver buffer. Measured in
// the simulation: the whole module, the model panel answering on the line,
// no faults, host values changing all the time.
//
// For each row: the output passes a second, the demand (what the host's tick
// rate would ask of the line with nothing holding the passes back), how busy
// the line was, the packets dropped, the staleness of a host change (from the
// host's write to the last byte of the first packet that carries the new
// value), its bound (2 pass periods + the transmit time of one pass) and the
// longest gap between two packets of one kind against that kind's period.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "checks.h"
#include "ground/module_state.h"
#include "model_panel.h"
#include "module/exports.h"
#include "platform/sim/sim.h"
#include "soak.h"

namespace soak {
namespace {

constexpr std::uint64_t kNsPerMs = 1000000;
constexpr std::uint64_t kWarmMs = 16000;  // start-up, the needles' sweep, the refresh deadline
constexpr std::uint32_t kReferenceBaud = 921600;  // a line no pass ever waits for

// The driver behind the port.
struct Driver {
  const char* name;  // as in the table and the CSV
  sim::WriteMode mode;
  std::uint32_t queue;   // Immediate: the driver's transmit buffer
  bool reportsOutQueue;  // ClearCommError tells what the buffer holds
};
constexpr Driver kDrivers[] = {
    {"none", sim::WriteMode::Pending, 0, true},
    {"1024", sim::WriteMode::Immediate, 1024, true},
    {"4096", sim::WriteMode::Immediate, 4096, true},
    {"20480-reports-0", sim::WriteMode::Immediate, 20480, false},
};

struct Row {
  std::uint32_t baud;
  std::uint32_t ticks;
  bool refresh;
  int driver;  // index into kDrivers
};

// Kinds the output pass sends on every pass with the budget's host state (a
// powered panel, no fail switch, the paired needles live, both radio
// displays on); the refresh group's kinds once it runs on every pass; and
// the 250 ms group's.
constexpr int kEveryPass[] = {0x6504, 0x6501, 0x6502, 0x6906, 0x6907, 4,  1,  2,  3,  0x21, 0x22, 8,
                              5,      6,      7,      15,     14,     16, 13, 11, 10, 9,    12};
constexpr int kRefreshGroup[] = {0x6701, 0x6901, 0x6902, 0x6904, 0x6905, 0x6908,
                                 25,     0x6401, 0x6403, 0x640A, 0x640C};
constexpr int kSlowGroup[] = {23, 24, 21, 20, 18, 17, 22, 0x6909, 0x6503};

template <std::size_t N>
bool In(const int (&keys)[N], int key) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// The host values the run changes, each shown by a kind sent on every pass:
// at the start of a pass, in its middle and (with the refresh group) at its end.
struct Probe {
  int key;
  bool refreshOnly;
};
constexpr Probe kProbes[] = {{0x6501, false}, {9, false}, {0x6908, true}};
constexpr int kProbeCount = static_cast<int>(std::size(kProbes));

std::string KeyName(int key) {
  char s[32];
  if (key >= 0x6400) {
    const int code = key >> 8;
    const int sub = key & 0xFF;
    const char* what = code == 0x64   ? "request"
                       : code == 0x65 ? "indicators"
                       : code == 0x67 ? "dimmer"
                       : code == 0x69 ? "display"
                                      : "?";
    std::snprintf(s, sizeof s, "0x%02X/%d %s", code, sub, what);
  } else if (key == 0x6A) {
    std::snprintf(s, sizeof s, "0x6A LED/start");
  } else {
    std::snprintf(s, sizeof s, "needle %d", key);
  }
  return s;
}

// Frames what leaves the device, hands it on to the panel and keeps, for
// each kind, when its packets arrived within the measured window.
class BudgetPeer : public sim::LinePeer {
 public:
  BudgetPeer(ModelPanel* panel, OrderCheck* order) : panel_(panel), order_(order) {}
  void Window(std::uint64_t fromNs, std::uint64_t toNs) {
    fromNs_ = fromNs;
    toNs_ = toNs;
  }
  void OnByte(std::uint64_t atNs, std::uint8_t byte) override {
    framer_.Feed(byte, [&](Framer::Event e, const Packet& p) {
      if (e != Framer::Event::Valid) {
        ++broken_;
        return;
      }
      // The packet is complete with its last byte: the tick it has reached.
      order_->OnWire(p, true, (atNs + kNsPerMs - 1) / kNsPerMs);
      if (atNs < fromNs_ || atNs > toNs_) return;
      Kind& k = kinds_[KeyOf(p)];
      k.maxGapNs = std::max(k.maxGapNs, atNs - (k.count == 0 ? fromNs_ : k.lastNs));
      k.lastNs = atNs;
      ++k.count;
    });
    panel_->Receive(atNs, byte);
  }
  void OnWake(std::uint64_t atNs) override { panel_->Wake(atNs); }

  struct Kind {
    std::uint64_t count = 0;
    std::uint64_t lastNs = 0;
    std::uint64_t maxGapNs = 0;
  };
  // The longest gap of a kind, up to the window's end.
  std::uint64_t LongestGapNs(int key) const {
    const auto it = kinds_.find(key);
    if (it == kinds_.end()) return toNs_ - fromNs_;
    return std::max(it->second.maxGapNs, toNs_ - it->second.lastNs);
  }
  std::uint64_t broken() const { return broken_; }

 private:
  ModelPanel* panel_;
  OrderCheck* order_;
  Framer framer_{OutputLead};
  std::uint64_t fromNs_ = 0;
  std::uint64_t toNs_ = 0;
  std::map<int, Kind> kinds_;
  std::uint64_t broken_ = 0;
};

struct Measure {
  double passesPerSecond = 0;
  double offeredBytesPerSecond = 0;  // what the output pass gave the send routine
  double busy = 0;                   // time the line was sending / window
  double dropped = 0;                // packets dropped per second
  std::map<int, double> droppedByKey;
  double passBytes = 0;           // bytes on the wire per pass
  std::vector<double> staleness;  // ms, one per host change
  int unseenChanges = 0;          // changes no packet carried before the end
  double gapRatio = 0;            // longest gap / period, over the kinds with a period
  int gapKey = 0;
  std::uint64_t broken = 0;
  std::uint64_t violations = 0;
};

Measure Run(const Row& row, double seconds, int writeSleep) {
  const Driver& driver = kDrivers[row.driver];
  sim::Options world;
  world.seed = 7;
  world.startTick = 1000;
  sim::Reset(world);
  sim::port().record = false;
  sim::port().writeMode = driver.mode;
  sim::line().txQueueSize = driver.queue;
  sim::line().reportsOutQueue = driver.reportsOutQueue;
  sim::line().peerBaud = row.baud;
  Report report;
  OrderCheck order(&report);
  ModelPanel::Options po;
  po.seed = 11;
  po.maxGapMs = 500;
  po.failSwitches = false;
  po.powerOff = false;
  auto panel = std::make_unique<ModelPanel>(
      po, [](const Packet& p, std::uint64_t, std::uint64_t) { sim::LineSend(p.data(), p.size()); });
  BudgetPeer peer(panel.get(), &order);
  sim::AttachLine(&peer);
  panel->Start(sim::NowNs(), [](std::uint64_t ns) { sim::LineWakeAt(ns); });

  sim::Host& h = sim::host();
  h.SetDouble(0x0B18, 5.0);  // the paired needles live
  h.Set(0x08B8, 2, 0x1000);  // code 21 sent
  h.Set(0x3300, 2, 0x0030);  // both radio displays enabled
  h.Set(0x07BC, 2, 1);
  h.Set(0x07D0, 2, 1);
  char ini[160];
  std::snprintf(ini, sizeof ini,
                "[Connection]\r\nPort=COM1\r\nSpeed=%u\r\nDebug=8\r\nWriteSleepTime=%d\r\n",
                row.baud, writeSleep);
  sim::WriteFileText(sim::ModuleDir() + "/HX52K64.ini", ini);
  ResetModuleState();
  ProcessAttach(sim::ModuleHandle(), plat::ReasonProcessAttach);
  const std::uint64_t base = sim::Now64();
  LogReader log;
  log.Begin(sim::ModuleDir() + "/HX52K64.log", base);
  h.Set(HX52K_READY_OFFSET, 1, 0);
  HX52KStart(static_cast<const HostBlock*>(h.Block()));

  const std::uint64_t warm = base + kWarmMs;
  const std::uint64_t end = warm + static_cast<std::uint64_t>(seconds * 1000.0);
  peer.Window(warm * kNsPerMs, end * kNsPerMs);

  // The send routine's packets are numbered in the order it was given them;
  // the wire's packets are matched to those numbers. For each probe: when a
  // packet of its kind was given (tick, number) and when one arrived
  // (number, tick).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> probeTraced[kProbeCount];
  std::vector<std::pair<std::uint64_t, std::uint64_t>> probeArrived[kProbeCount];
  auto probeOf = [&](const Packet& p) {
    for (int i = 0; i < kProbeCount; ++i) {
      if (KeyOf(p) == kProbes[i].key) return i;
    }
    return -1;
  };
  order.onMatched = [&](std::uint64_t index, const Packet& p, std::uint64_t tick, bool) {
    const int probe = probeOf(p);
    if (probe >= 0) probeArrived[probe].push_back({index, tick});
  };

  // Host changes at random moments, each to one probe's value. A change
  // falling on a host tick comes after that tick's call, so that the pass of
  // that tick still shows the old value.
  std::mt19937_64 rng(row.baud * 1000003ull + row.ticks * 101ull + (row.refresh ? 1u : 0u));
  std::vector<std::pair<std::uint64_t, int>> changes;  // tick, probe
  std::uint64_t nextChange = warm - 1000;
  std::uint32_t needle = 0;
  std::uint32_t display = 0;
  bool lamp = false;
  int nextProbe = 0;
  auto change = [&] {
    int probe = nextProbe;
    nextProbe = (nextProbe + 1) % kProbeCount;
    if (kProbes[probe].refreshOnly && !row.refresh) {
      probe = nextProbe;
      nextProbe = (nextProbe + 1) % kProbeCount;
    }
    switch (probe) {
      case 0:  // indicator group 1, bit 0x01
        lamp = !lamp;
        h.Set(0x0BEC, 2, lamp ? 0x3FFF : 0);
        break;
      case 1: {  // needle 9: a value at least 500 from the last
        const std::uint32_t step = 500 + static_cast<std::uint32_t>(rng() % 29000);
        needle = (needle + step) % 30000;
        h.Set(0x0896, 2, needle);
        break;
      }
      default: {  // display 8: four decimal digits, counting
        display = (display + 1) % 10000;
        const std::uint32_t bcd = (display / 1000) << 12 | (display / 100 % 10) << 8 |
                                  (display / 10 % 10) << 4 | (display % 10);
        h.Set(0x0354, 2, bcd);
        break;
      }
    }
    changes.push_back({sim::Now64(), probe});
  };

  bool pressed = false;
  std::uint64_t busy0 = 0;
  std::vector<std::uint64_t> dropped0;
  std::map<int, std::uint64_t> offered;
  for (std::uint64_t k = 1;;) {
    const std::uint64_t t = base + k * 1000 / row.ticks;
    if (t > end) break;
    if (nextChange < t) {
      sim::AdvanceTo(nextChange);
      change();
      nextChange += 20 + rng() % 381;  // 20 to 400 ms
      if (nextChange > end - 1000) nextChange = UINT64_MAX;
      continue;
    }
    ++k;
    sim::AdvanceTo(t);
    sim::DispatchMessages();
    HX52KChainFF();
    if (row.refresh && !pressed && t >= base + 3000) {
      panel->PressRefresh(sim::NowNs());
      pressed = true;
    }
    for (const LogReader::Line& line : log.Next()) {
      Packet p{};
      if (!ParsePacketLine(line.text, "Write", &p, nullptr)) continue;
      const std::uint64_t index = order.Traced(p, line.tick);
      const int probe = probeOf(p);
      if (probe >= 0) probeTraced[probe].push_back({line.tick, index});
      if (line.tick > warm && line.tick <= end) ++offered[KeyOf(p)];
    }
    order.Match(false);
    if (dropped0.empty() && t >= warm) {
      busy0 = sim::line().txBusyNs;
      dropped0 = order.dropped();
    }
  }
  Measure m;
  const std::uint64_t busyNs = sim::line().txBusyNs - busy0;
  std::uint64_t offeredPackets = 0;
  std::uint64_t droppedPackets = 0;
  for (const auto& [key, n] : offered) {
    const std::uint64_t d =
        order.dropped()[static_cast<std::size_t>(key)] - dropped0[static_cast<std::size_t>(key)];
    offeredPackets += n;
    droppedPackets += d;
    if (d != 0) m.droppedByKey[key] = static_cast<double>(d) / seconds;
  }
  const double passes = static_cast<double>(offered[0x6501]);
  m.passesPerSecond = passes / seconds;
  m.offeredBytesPerSecond = static_cast<double>(offeredPackets) * 5.0 / seconds;
  m.busy = static_cast<double>(busyNs) / (seconds * 1e9);
  m.dropped = static_cast<double>(droppedPackets) / seconds;
  // Bytes on the wire per pass, from the time the line was sending.
  m.passBytes = passes > 0 ? static_cast<double>(busyNs) / 1e9 * row.baud / 10.0 / passes : 0;

  for (const auto& [tick, probe] : changes) {
    if (tick < warm) continue;
    const auto& given = probeTraced[probe];
    const auto first =
        std::upper_bound(given.begin(), given.end(), std::make_pair(tick, UINT64_MAX),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto& came = probeArrived[probe];
    const auto arrived =
        first == given.end()
            ? came.end()
            : std::lower_bound(came.begin(), came.end(), std::make_pair(first->second, 0ull),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
    if (arrived == came.end()) {
      ++m.unseenChanges;
      m.staleness.push_back(static_cast<double>(end - tick));
    } else {
      m.staleness.push_back(static_cast<double>(arrived->second - tick));
    }
  }

  const double periodMs = passes > 0 ? seconds * 1000.0 / passes : seconds * 1000.0;
  // The 250 ms group runs at the first pass more than 250 ms after its last.
  const double slowPeriodMs = (std::floor(250.0 / periodMs) + 1.0) * periodMs;
  auto gap = [&](int key, double period) {
    const double ratio = static_cast<double>(peer.LongestGapNs(key)) / 1e6 / period;
    if (ratio > m.gapRatio) {
      m.gapRatio = ratio;
      m.gapKey = key;
    }
  };
  for (int key : kEveryPass) gap(key, periodMs);
  for (int key : kSlowGroup) gap(key, slowPeriodMs);
  if (row.refresh) {
    for (int key : kRefreshGroup) gap(key, periodMs);
  }
  m.broken = peer.broken();
  m.violations = report.count();
  HX52KStop();
  sim::AttachLine(nullptr);
  return m;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (std::uint32_t baud : {38400u, 115200u}) {
    for (bool refresh : {false, true}) {
      for (std::uint32_t rate : {20u, 30u, 40u, 60u, 100u}) {
        for (int d = 0; d < static_cast<int>(std::size(kDrivers)); ++d) {
          rows.push_back({baud, rate, refresh, d});
        }
      }
    }
  }
  return rows;
}

}  // namespace

int LineBudget(const BudgetOptions& options) {
  const double seconds = std::max(options.seconds, 5.0);
  // What the host asks at its tick rate: the same run on a line no pass
  // waits for.
  std::map<std::pair<std::uint32_t, bool>, double> demandBytes;
  auto demand = [&](const Row& row) {
    const auto key = std::make_pair(row.ticks, row.refresh);
    auto it = demandBytes.find(key);
    if (it == demandBytes.end()) {
      const Row reference{kReferenceBaud, row.ticks, row.refresh, 0};
      it = demandBytes
               .emplace(key, Run(reference, seconds, options.writeSleep).offeredBytesPerSecond)
               .first;
    }
    return it->second / (row.baud / 10.0);
  };

  if (options.csv) {
    std::printf(
        "baud,ticks_per_s,refresh,driver_buffer,passes_per_s,demand_pct,busy_pct,dropped_per_s,"
        "staleness_p99_ms,staleness_max_ms,staleness_bound_ms,longest_gap_ratio\n");
  } else {
    std::printf("%-7s %-7s %-10s %-16s %-7s %-7s %-6s %-8s %-17s %-7s %s\n", "baud", "ticks/s",
                "refresh", "driver buffer", "passes", "demand", "busy", "dropped", "staleness ms",
                "bound", "longest gap");
    std::printf("%-7s %-7s %-10s %-16s %-7s %-7s %-6s %-8s %-17s %-7s %s\n", "", "", "group", "",
                "/s", "% line", "% line", "pkts/s", "p99    max", "ms", "/ period");
  }
  std::fflush(stdout);
  int missed = 0;
  for (const Row& row : Rows()) {
    const Measure m = Run(row, seconds, options.writeSleep);
    const double demandShare = demand(row);
    const double p99 = Percentile(m.staleness, 0.99);
    const double max =
        m.staleness.empty() ? 0 : *std::max_element(m.staleness.begin(), m.staleness.end());
    const double bound =
        m.passesPerSecond > 0 ? 2000.0 / m.passesPerSecond + m.passBytes * 10000.0 / row.baud : 0;
    const char* refresh = row.refresh ? "every-pass" : "off";
    const char* driver = kDrivers[row.driver].name;
    if (options.csv) {
      std::printf("%u,%u,%s,%s,%.1f,%.0f,%.0f,%.1f,%.1f,%.1f,%.1f,%.2f\n", row.baud, row.ticks,
                  refresh, driver, m.passesPerSecond, 100.0 * demandShare, 100.0 * m.busy,
                  m.dropped, p99, max, bound, m.gapRatio);
    } else {
      std::printf("%-7u %-7u %-10s %-16s %-7.1f %-7.0f %-6.0f %-8.1f %-6.1f %-10.1f %-7.1f %.2f\n",
                  row.baud, row.ticks, refresh, driver, m.passesPerSecond, 100.0 * demandShare,
                  100.0 * m.busy, m.dropped, p99, max, bound, m.gapRatio);
    }
    // The goals of every row.
    std::vector<std::string> goals;
    char text[160];
    if (m.dropped > 0) {
      // The kinds dropped most, at most six of them.
      std::vector<std::pair<double, int>> most;
      for (const auto& [key, perSecond] : m.droppedByKey) most.push_back({-perSecond, key});
      std::sort(most.begin(), most.end());
      std::string kinds;
      for (std::size_t i = 0; i < most.size() && i < 6; ++i) {
        std::snprintf(text, sizeof text, "%s%s %.1f/s", i == 0 ? "" : ", ",
                      KeyName(most[i].second).c_str(), -most[i].first);
        kinds += text;
      }
      if (most.size() > 6) kinds += ", ... (" + std::to_string(most.size()) + " kinds)";
      goals.push_back("packets dropped: " + kinds);
    }
    if (demandShare >= 1.0 && m.busy < 0.95) {
      std::snprintf(text, sizeof text, "demand %.0f %% but the line busy only %.1f %%",
                    100.0 * demandShare, 100.0 * m.busy);
      goals.push_back(text);
    }
    if (m.staleness.empty() || max > bound) {
      std::snprintf(text, sizeof text,
                    "staleness %.1f ms above the bound %.1f ms (%zu changes, %d never shown)", max,
                    bound, m.staleness.size(), m.unseenChanges);
      goals.push_back(text);
    }
    if (m.gapRatio > 3.0) {
      std::snprintf(text, sizeof text, "%s waited %.1f times its period", KeyName(m.gapKey).c_str(),
                    m.gapRatio);
      goals.push_back(text);
    }
    if (m.violations != 0 || m.broken != 0) {
      std::snprintf(text, sizeof text, "%llu order violations, %llu broken frames on the wire",
                    static_cast<unsigned long long>(m.violations),
                    static_cast<unsigned long long>(m.broken));
      goals.push_back(text);
    }
    if (options.verbose && !options.csv) {
      std::printf("        %zu host changes; %.0f bytes a pass; longest gap: %s\n",
                  m.staleness.size(), m.passBytes, KeyName(m.gapKey).c_str());
    }
    for (const std::string& g : goals) {
      std::fprintf(options.csv ? stderr : stdout,
                   "        GOAL MISSED (%u baud, %u ticks/s, %s, %s): %s\n", row.baud, row.ticks,
                   refresh, driver, g.c_str());
    }
    if (!goals.empty()) ++missed;
    std::fflush(stdout);
  }
  if (!options.csv) {
    std::printf(
        "\nSimulated: %.0f s per row after %.0f s of start-up, WriteSleepTime %d ms; the panel\n"
        "powered, needles live, no fail switch, the panel sending a switch or lever packet\n"
        "every 20 to 500 ms; the host changing indicator group 1, needle 9 and (with the\n"
        "refresh group) display 8 in turn, every 20 to 400 ms.\n"
        "driver buffer: none = writes end when their bytes have left the line; 1024, 4096 =\n"
        "  the driver takes a write into a buffer of that size and ends it at once (as USB\n"
        "  adapters do) and reports what it holds; 20480-reports-0 = a 20 KB buffer whose\n"
        "  output count always reads 0 (as a pseudo-terminal under Wine).\n"
        "passes/s: output passes. demand: what the host's tick rate asks, in %% of what the\n"
        "  line carries (baud / 10 bytes a second): the bytes a second the output pass gives\n"
        "  on a line no pass waits for. busy: time the line was sending. dropped: packets\n"
        "  the transmit path had no room for.\n"
        "staleness: from a host change to the last byte of the first packet carrying the\n"
        "  new value; bound: 2 pass periods + the transmit time of one pass (the bytes on\n"
        "  the line per pass).\n"
        "longest gap: between two packets of one kind, over the kind's period (a pass\n"
        "  period; for the 250 ms group the first pass after 250 ms).\n"
        "Goals: nothing dropped; busy >= 95 %% where demand >= 100 %%; staleness within the\n"
        "bound; no gap longer than 3 periods. %d of %zu rows missed one.\n",
        seconds, kWarmMs / 1000.0, options.writeSleep, missed, Rows().size());
  }
  return missed == 0 ? 0 : 1;
}

}  // namespace soak
