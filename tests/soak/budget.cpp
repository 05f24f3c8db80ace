// The line budget: how much of the serial line the output pass takes at a
// given host tick rate and line speed, and which packets the transmit path
// drops when the demand exceeds the line. Measured in the simulation: the
// whole module, the model panel answering on the line, no faults, overlapped
// writes that end when their last byte has left (a serial driver without a
// large buffer of its own).
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "checks.h"
#include "model_panel.h"
#include "module/exports.h"
#include "module/module_state.h"
#include "platform/sim/sim.h"
#include "soak.h"

namespace soak {
namespace {

// Frames what leaves the device and hands it on to the panel.
class BudgetPeer : public sim::LinePeer {
 public:
  BudgetPeer(ModelPanel* panel, OrderCheck* order) : panel_(panel), order_(order) {}
  void OnByte(std::uint64_t atNs, std::uint8_t byte) override {
    framer_.Feed(byte, [&](Framer::Event e, const Packet& p) {
      if (e == Framer::Event::Valid) {
        order_->OnWire(p, true, atNs / 1000000);
        ++sent_[static_cast<std::size_t>(KeyOf(p))];
      } else {
        ++broken_;
      }
    });
    panel_->Receive(atNs, byte);
  }
  void OnWake(std::uint64_t atNs) override { panel_->Wake(atNs); }
  std::vector<std::uint64_t> sent_ = std::vector<std::uint64_t>(0x10000);
  std::uint64_t broken_ = 0;

 private:
  ModelPanel* panel_;
  OrderCheck* order_;
  Framer framer_{OutputLead};
};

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

struct Measure {
  double passesPerSecond = 0;
  double demand = 0;                               // bytes offered / line capacity
  double busy = 0;                                 // time the line was sending / window
  double dropped = 0;                              // packets dropped per second
  std::map<int, std::pair<double, double>> byKey;  // offered/s, dropped/s
  std::uint64_t broken = 0;
  std::uint64_t violations = 0;
};

Measure Run(std::uint32_t baud, std::uint32_t ticksPerSecond, bool refresh, bool buffered,
            double seconds, int writeSleep) {
  sim::Options world;
  world.seed = 7;
  world.startTick = 1000;
  sim::Reset(world);
  sim::port().record = false;
  sim::port().writeMode = buffered ? sim::WriteMode::Immediate : sim::WriteMode::Pending;
  sim::line().peerBaud = baud;
  Report report;
  OrderCheck order(&report);
  ModelPanel::Options po;
  po.seed = 11;
  po.maxGapMs = 500;
  po.failSwitches = false;
  po.powerOff = false;
  BudgetPeer* peerPtr = nullptr;
  auto panel = std::make_unique<ModelPanel>(
      po, [](const Packet& p, std::uint64_t, std::uint64_t) { sim::LineSend(p.data(), p.size()); });
  BudgetPeer peer(panel.get(), &order);
  peerPtr = &peer;
  sim::AttachLine(peerPtr);
  panel->Start(sim::NowNs(), [](std::uint64_t ns) { sim::LineWakeAt(ns); });

  sim::Host& h = sim::host();
  h.SetDouble(0x0B18, 5.0);  // the paired needles live
  h.Set(0x08B8, 2, 0x1000);  // code 21 sent
  h.Set(0x3300, 2, 0x0030);  // both radio displays enabled
  h.Set(0x07BC, 2, 1);
  h.Set(0x07D0, 2, 1);
  char ini[160];
  std::snprintf(ini, sizeof ini,
                "[Connection]\r\nPort=COM1\r\nSpeed=%u\r\nDebug=8\r\nWriteSleepTime=%d\r\n", baud,
                writeSleep);
  sim::WriteFileText(sim::ModuleDir() + "/HX52K64.ini", ini);
  ResetModuleState();
  ProcessAttach(sim::ModuleHandle(), plat::ReasonProcessAttach);
  const std::uint64_t base = sim::Now64();
  LogReader log;
  log.Begin(sim::ModuleDir() + "/HX52K64.log", base);
  h.Set(0x3364, 1, 0);
  HX52KStart(static_cast<const HostBlock*>(h.Block()));

  const std::uint64_t warm = base + 16000;  // start-up, the needles' sweep, the refresh deadline
  const std::uint64_t end = warm + static_cast<std::uint64_t>(seconds * 1000.0);
  bool pressed = false;
  std::uint64_t busy0 = 0;
  std::vector<std::uint64_t> dropped0;
  std::map<int, std::uint64_t> offered;
  for (std::uint64_t k = 1;; ++k) {
    const std::uint64_t t = base + k * 1000 / ticksPerSecond;
    if (t > end) break;
    sim::AdvanceTo(t);
    sim::DispatchMessages();
    HX52KChainFF();
    if (refresh && !pressed && t >= base + 3000) {
      panel->PressRefresh(sim::NowNs());
      pressed = true;
    }
    for (const LogReader::Line& line : log.Next()) {
      Packet p{};
      if (!ParsePacketLine(line.text, "Write", &p, nullptr)) continue;
      order.Traced(p);
      if (line.tick > warm && line.tick <= end) ++offered[KeyOf(p)];
    }
    order.Match(false);
    if (dropped0.empty() && t >= warm) {
      busy0 = sim::line().txBusyNs;
      dropped0 = order.dropped();
    }
  }
  Measure m;
  const double capacity = baud / 10.0 * seconds;  // bytes the line carries in the window
  std::uint64_t offeredPackets = 0;
  std::uint64_t droppedPackets = 0;
  for (const auto& [key, n] : offered) {
    const std::uint64_t d =
        order.dropped()[static_cast<std::size_t>(key)] - dropped0[static_cast<std::size_t>(key)];
    offeredPackets += n;
    droppedPackets += d;
    m.byKey[key] = {static_cast<double>(n) / seconds, static_cast<double>(d) / seconds};
  }
  m.passesPerSecond = static_cast<double>(offered[0x6501]) / seconds;
  m.demand = static_cast<double>(offeredPackets) * 5.0 / capacity;
  m.busy = static_cast<double>(sim::line().txBusyNs - busy0) / (seconds * 1e9);
  m.dropped = static_cast<double>(droppedPackets) / seconds;
  m.broken = peer.broken_;
  m.violations = report.count();
  HX52KStop();
  sim::AttachLine(nullptr);
  return m;
}

}  // namespace

int LineBudget(double seconds, bool verbose, int writeSleep) {
  if (seconds < 5) seconds = 5;
  int bad = 0;
  for (bool buffered : {false, true}) {
    std::printf("%s\n",
                buffered
                    ? "\nB. A driver with a 1024-byte transmit buffer of its own: a write ends as "
                      "soon as the\n   buffer has taken it (as USB serial adapters do)."
                    : "A. Overlapped writes that end when their last byte has left the line (a "
                      "driver\n   without a buffer of its own).");
    std::printf("%-7s %-8s %-11s %-6s %-7s %-7s %-8s %s\n", "baud", "ticks/s", "refresh", "passes",
                "demand", "busy", "dropped", "dropped by kind: per second (share of that kind)");
    std::printf("%-7s %-8s %-11s %-6s %-7s %-7s %-8s\n", "", "", "group", "/s", "% line", "% line",
                "pkts/s");
    for (std::uint32_t baud : {38400u, 115200u}) {
      for (bool refresh : {false, true}) {
        for (std::uint32_t rate : {20u, 30u, 40u, 60u}) {
          const Measure m = Run(baud, rate, refresh, buffered, seconds, writeSleep);
          std::string drops;
          int shown = 0;
          std::vector<std::pair<double, int>> order;
          for (const auto& [key, v] : m.byKey) {
            if (v.second > 0) order.push_back({-v.second, key});
          }
          std::sort(order.begin(), order.end());
          const int limit = verbose ? 64 : 5;
          for (const auto& [negative, key] : order) {
            const auto& v = m.byKey.at(key);
            char s[64];
            std::snprintf(s, sizeof s, "%s%s %.1f (%.0f%%)", shown == 0 ? "" : ", ",
                          KeyName(key).c_str(), v.second, 100.0 * v.second / v.first);
            if (shown++ < limit) drops += s;
          }
          if (shown > limit) drops += ", ... (" + std::to_string(shown) + " kinds)";
          if (drops.empty()) drops = "none";
          std::printf("%-7u %-8u %-11s %-6.1f %-7.0f %-7.0f %-8.1f %s\n", baud, rate,
                      refresh ? "every pass" : "off", m.passesPerSecond, 100.0 * m.demand,
                      100.0 * m.busy, m.dropped, drops.c_str());
          if (m.violations != 0 || m.broken != 0) {
            ++bad;
            std::printf("        (%llu order violations, %llu broken frames on the wire)\n",
                        static_cast<unsigned long long>(m.violations),
                        static_cast<unsigned long long>(m.broken));
          }
          std::fflush(stdout);
        }
      }
    }
  }
  std::printf(
      "\nSimulated: %.0f s per row after start-up, WriteSleepTime %d ms; the panel powered,\n"
      "needles live, no fail switch, the panel sending a switch or lever packet every 20 to\n"
      "500 ms.\n"
      "passes/s: output passes; a pass needs 25 ms since the last one and a working tick\n"
      "  20 ms since the last, so 60 ticks/s give 30 passes/s.\n"
      "demand: bytes the output pass hands to the send routine, in %% of what the line\n"
      "  carries (baud / 10 bytes per second); busy: time the line was sending.\n"
      "dropped: packets the transmit path had no room for (they are sent again, current,\n"
      "  by a later pass, except those of the timed groups, which wait for their next turn).\n"
      "refresh group every pass: once the panel's display-refresh button has been pressed\n"
      "  the refresh group (dimmer, displays, code 25, four group requests) runs on every pass.\n"
      "WriteSleepTime: the writer thread's pause; queued bytes wait for its next pass once\n"
      "  both overlapped writes are out.\n",
      seconds, writeSleep);
  return bad == 0 ? 0 : 1;
}

}  // namespace soak
