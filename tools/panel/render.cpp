/*
 * Formats the panel's state three ways: StateText as key=value lines, ScreenText as a text screen
 * cut to the terminal width, and SvgText as a drawing whose parts carry the check tool's names.
 * All three only read the Panel's Picture, SwitchBoard and counters and change nothing, so they
 * can be called at any time. Fmt does the printf-style formatting, AllNeedles fixes the needle
 * order and Traffic gathers the counters that the screen and the drawing share.
 */
#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <numbers>
#include <sstream>
#include <vector>

#include "labels.h"

namespace hxpanel {
namespace {

// vsnprintf runs twice: the first call with a null buffer measures the length and consumes ap, so
// the copy ap2 serves the second call. Writing n + 1 bytes puts the terminator into the space
// std::string keeps after its last character; a negative n gives an empty string.
__attribute__((format(printf, 1, 2))) std::string Fmt(const char* f, ...) {
  std::va_list ap;
  va_start(ap, f);
  std::va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, f, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, f, ap2);
  va_end(ap2);
  return out;
}

// Always two hex digits: 10 becomes 0x0A.
std::string Hex2(std::uint8_t v) {
  return Fmt("0x%02X", v);
}

// Needle codes in drawing order: dials first, then the plain values.
std::vector<std::uint8_t> AllNeedles() {
  // Codes 1 to 25 without 19, then 0x21 and 0x22: 26 codes in ascending order, which SvgText
  // splits into dials and bars.
  std::vector<std::uint8_t> v;
  for (std::uint8_t c = 1; c <= 25; ++c) {
    if (IsNeedleCode(c)) v.push_back(c);
  }
  v.push_back(code::kNeedle21);
  v.push_back(code::kNeedle22);
  return v;
}

// Escapes the characters that could end text or a double-quoted attribute; single quotes pass
// through, as every attribute written here is double-quoted.
std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// The traffic counters that the screen and the SVG picture both show, as
// printf's %llu takes them.
struct Traffic {
  // unsigned long long matches %llu whatever type std::uint64_t is on the platform.
  unsigned long long rxBytes, rxPackets, badCheck, unknown, skipped;
  unsigned long long txPackets, answers, held;
};

Traffic TrafficOf(const Panel& panel) {
  const Picture& pic = panel.picture();
  const auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  // held is the panel's suppressed count, the packets silence kept back.
  return {u(pic.rxBytes()), u(pic.rxPackets()),   u(pic.badCheck()),  u(pic.unknown()),
          u(pic.skipped()), u(panel.txPackets()), u(panel.answers()), u(panel.suppressed())};
}

}  // namespace

std::string NeedleText(const Panel& panel, std::uint8_t c) {
  const Needle& n = panel.picture().needle(c);
  // An unseen needle shows '-', a needle without a known scale only its raw value.
  if (!n.seen) return "-";
  if (NeedleScale(c).perTurn == 0) return std::to_string(n.raw);
  return Fmt("%u = %.1f deg", static_cast<unsigned>(n.raw), NeedleAngle(c, n.raw));
}

std::string DisplayText(const Panel& panel, int d) {
  const Display& disp = panel.picture().display(d);
  // An unseen display shows dashes, a blanked one five spaces, so the screen keeps its width
  // either way.
  if (!disp.seen) return "-- --";
  if (!panel.picture().DisplayLit(d)) return "     ";
  return Fmt("%02u %02u", static_cast<unsigned>(disp.d2), static_cast<unsigned>(disp.d3));
}

std::string StateText(const Panel& panel, const ViewInfo& info) {
  const Picture& pic = panel.picture();
  std::ostringstream o;
  // kv takes any streamable value; the 8-bit values below are cast to unsigned because a
  // std::uint8_t would be streamed as a character.
  auto kv = [&o](const std::string& k, const auto& v) { o << k << '=' << v << '\n'; };
  o << "# hx52k-panel state\n";
  kv("line", info.line);
  kv("time_ms", info.elapsedMs);
  kv("silence", panel.silence() ? 1 : 0);
  kv("rxbytes", pic.rxBytes());
  kv("rxpackets", pic.rxPackets());
  kv("badcheck", pic.badCheck());
  kv("unknown", pic.unknown());
  kv("skipped", pic.skipped());
  // Optional items appear only once received, so a reader must take a missing key as never seen.
  if (pic.lastBadCheck()) kv("badcheck.last", HexBytes(*pic.lastBadCheck()));
  if (pic.lastUnknown()) kv("unknown.last", HexBytes(*pic.lastUnknown()));
  kv("txpackets", panel.txPackets());
  kv("answers", panel.answers());
  kv("suppressed", panel.suppressed());
  kv("reports", panel.reports());
  for (std::uint8_t c : AllNeedles()) {
    const Needle& n = pic.needle(c);
    if (!n.seen) continue;
    const std::string k = "needle." + std::to_string(c);
    kv(k + ".raw", n.raw);
    if (NeedleScale(c).perTurn != 0) kv(k + ".angle", Fmt("%.1f", NeedleAngle(c, n.raw)));
  }
  for (int g = 1; g <= 4; ++g) {
    if (auto l = pic.lamps(g)) kv("lamps." + std::to_string(g), Hex2(*l));
  }
  for (int d : kDisplays) {
    const Display& disp = pic.display(d);
    if (!disp.seen) continue;
    const std::string k = "display." + std::to_string(d);
    kv(k, Fmt("%u,%u", static_cast<unsigned>(disp.d2), static_cast<unsigned>(disp.d3)));
    kv(k + ".lit", pic.DisplayLit(d) ? 1 : 0);
  }
  if (pic.mask()) kv("mask", Hex2(*pic.mask()));
  if (auto dim = pic.dimmer()) {
    kv("dimmer.level", static_cast<unsigned>(dim->first));
    kv("dimmer.bright", static_cast<unsigned>(dim->second));
  }
  if (auto led = pic.led()) {
    kv("led", static_cast<unsigned>(led->first));
    // data3 is listed only when it differs from data2.
    if (led->second != led->first) kv("led.data3", static_cast<unsigned>(led->second));
  }
  kv("starts", pic.starts());
  kv("resets", pic.resets());
  for (int r = 1; r <= 2; ++r) {
    if (auto v = pic.resetRecord(r)) kv("reset." + std::to_string(r), static_cast<unsigned>(*v));
  }
  kv("requests", pic.requestsTotal());
  // The map keeps groups in ascending order, so these lines come out sorted.
  for (const auto& [g, n] : pic.requests()) kv("requests." + std::to_string(g), n);
  for (const auto& [g, v] : panel.board().groups()) {
    kv("switch." + std::to_string(g), Hex2(v.first) + "," + Hex2(v.second));
  }
  kv("hdgbug", panel.board().headingBug());
  kv("qnh", panel.board().qnh());
  return o.str();
}

std::string ScreenText(const Panel& panel, const ViewInfo& info, int width) {
  const Picture& pic = panel.picture();
  std::vector<std::string> lines;
  lines.push_back(Fmt("HX52K virtual panel   line %s   %6.1f s   %s", info.line.c_str(),
                      static_cast<double>(info.elapsedMs) / 1000.0,
                      panel.silence() ? "*** SILENCE: sending nothing ***" : ""));
  const Traffic traffic = TrafficOf(panel);
  lines.push_back(
      Fmt("rx %llu bytes, %llu packets, bad check %llu, unknown %llu, skipped %llu"
          "   tx %llu packets, %llu answers, %llu held",
          traffic.rxBytes, traffic.rxPackets, traffic.badCheck, traffic.unknown, traffic.skipped,
          traffic.txPackets, traffic.answers, traffic.held));
  lines.emplace_back("");
  lines.emplace_back("Needles");
  const std::vector<std::uint8_t> needles = AllNeedles();
  // Three needles per line: 26 codes make 9 lines, the last with two.
  for (std::size_t i = 0; i < needles.size(); i += 3) {
    std::string l;
    for (std::size_t j = i; j < i + 3 && j < needles.size(); ++j) {
      l += Fmt("  %4s %-22s", Fmt("0x%02X", needles[j]).c_str(),
               NeedleText(panel, needles[j]).c_str());
    }
    lines.push_back(l);
  }
  lines.emplace_back("");
  std::string lampLine = "Lamps   ";
  for (int g = 1; g <= 4; ++g) {
    lampLine += Fmt("  %d:", g);
    auto l = pic.lamps(g);
    for (int bit = 7; bit >= 0; --bit) {
      // Bit 7 first; '-' for a group never received, '*' lit, '.' off.
      lampLine += !l ? '-' : ((*l >> bit) & 1) ? '*' : '.';
    }
  }
  lines.push_back(lampLine);
  std::string dispLine = "Displays";
  for (int d : kDisplays) dispLine += Fmt("  %d:[%s]", d, DisplayText(panel, d).c_str());
  lines.push_back(dispLine);
  std::string misc = "mask ";
  misc += pic.mask() ? Hex2(*pic.mask()) : "-";
  misc += "   dimmer ";
  misc += pic.dimmer() ? Fmt("level %u bright %u", static_cast<unsigned>(pic.dimmer()->first),
                             static_cast<unsigned>(pic.dimmer()->second))
                       : "-";
  misc += "   LED ";
  misc += pic.led() ? std::to_string(pic.led()->first) : "-";
  misc += Fmt("   starts %llu   reset records %llu", static_cast<unsigned long long>(pic.starts()),
              static_cast<unsigned long long>(pic.resets()));
  lines.push_back(misc);
  std::string req = "Requests";
  for (const auto& [g, n] : pic.requests()) {
    req += Fmt("  %u:%llu", static_cast<unsigned>(g), static_cast<unsigned long long>(n));
  }
  if (pic.requests().empty()) req += "  none";
  lines.push_back(req);
  lines.emplace_back("");
  std::string sw = "Switches";
  for (const auto& [g, v] : panel.board().groups()) {
    sw += Fmt("  %u:%02X %02X", static_cast<unsigned>(g), static_cast<unsigned>(v.first),
              static_cast<unsigned>(v.second));
  }
  lines.push_back(sw);
  // bugSteps is the distance back to 0, shown as signed degrees: a bug of the turn minus 36 gives
  // 36 steps, +1.0 deg, while a bug of 36 gives more than half a turn, so -1.0 deg, matching Key
  // where '=' lowers the value. QNH is shown as kQnhPerHpa units per hPa above 950 hPa.
  const int bugSteps = (kHeadingBugTurn - panel.board().headingBug()) % kHeadingBugTurn;
  lines.push_back(
      Fmt("Knobs    heading bug %u (%+.1f deg from the reference)   QNH %u (%.1f hPa)%s",
          static_cast<unsigned>(panel.board().headingBug()),
          bugSteps > kHeadingBugTurn / 2 ? (bugSteps - kHeadingBugTurn) / 36.0 : bugSteps / 36.0,
          static_cast<unsigned>(panel.board().qnh()),
          static_cast<double>(panel.board().qnh()) / kQnhPerHpa + 950.0,
          panel.wheel() == 0x40   ? "   rate wheel UP"
          : panel.wheel() == 0x80 ? "   rate wheel DOWN"
                                  : ""));
  lines.emplace_back("");
  const auto& recent = panel.recent();
  // Shows the newest five of the up to eight recent lines, oldest first.
  const std::size_t shown = std::min<std::size_t>(recent.size(), 5);
  for (std::size_t i = recent.size() - shown; i < recent.size(); ++i) {
    lines.push_back("  " + recent[i]);
  }
  if (info.keyboard) {
    lines.emplace_back("");
    lines.emplace_back("Keys");
    // Two columns when the terminal is wide enough.
    const auto keys = KeyTable();
    // With 19 keys, two columns give 10 rows; row i pairs entry i with entry i + 10, and the last
    // row has no partner.
    const bool two = width >= 150;
    const std::size_t rows = two ? (keys.size() + 1) / 2 : keys.size();
    for (std::size_t i = 0; i < rows; ++i) {
      std::string l = Fmt("  %-16s %-56s", keys[i].keys, keys[i].what);
      if (two && i + rows < keys.size()) {
        l += Fmt("  %-16s %s", keys[i + rows].keys, keys[i + rows].what);
      }
      while (!l.empty() && l.back() == ' ') l.pop_back();
      lines.push_back(l);
    }
  }
  std::string out;
  for (std::string& l : lines) {
    // A width of 0 or less means no cut; longer lines are cut at the width, not wrapped.
    if (width > 0 && static_cast<int>(l.size()) > width) l.resize(static_cast<std::size_t>(width));
    out += l;
    out += '\n';
  }
  return out;
}

namespace {

// One labelled part of the drawing: what it shows on the panel (its label)
// and the name the check tool's output test gives it, carried as
// data-check so that a program can find it.
std::string ItemOpen(const std::string& checkName) {
  // The check name is escaped because it goes inside a double-quoted attribute.
  return "<g class=\"item\" data-check=\"" + XmlEscape(checkName) + "\">\n";
}

// Every text goes through XmlEscape, so labels and values may hold any characters.
std::string Text(int x, int y, const char* cls, int size, const char* fill, const std::string& text,
                 const char* anchor = "start") {
  return Fmt(
      "<text class=\"%s\" x=\"%d\" y=\"%d\" fill=\"%s\" font-size=\"%d\" "
      "text-anchor=\"%s\">%s</text>\n",
      cls, x, y, fill, size, anchor, XmlEscape(text).c_str());
}

constexpr const char* kLabelInk = "#f0f0f0";
constexpr const char* kCheckInk = "#8fb8de";
constexpr const char* kValueInk = "#c8c8c8";

}  // namespace

std::string SvgText(const Panel& panel, const ViewInfo& info) {
  const Picture& pic = panel.picture();
  std::ostringstream s;

  // Dials for the needles with a known scale, bars for the others.
  std::vector<std::uint8_t> dials, bars;
  // A needle with a known scale gets a dial, the others a bar: 18 dials and 8 bars.
  for (std::uint8_t c : AllNeedles()) (NeedleScale(c).perTurn ? dials : bars).push_back(c);
  constexpr int kW = 1100, kDialsPerRow = 6, kDialPitch = 180, kDialRow = 165, kR = 42;
  constexpr int kBarsPerRow = 4, kBarPitch = 270, kBarRow = 52;
  // Rows round up: 18 dials at 6 per row give 3 rows, 8 bars at 4 per row give 2.
  const int dialRows = static_cast<int>((dials.size() + kDialsPerRow - 1) / kDialsPerRow);
  const int barRows = static_cast<int>((bars.size() + kBarsPerRow - 1) / kBarsPerRow);
  // The layout stacks downward: barsTop = 56 + 3 * 165 = 551, lampsTop = 551 + 2 * 52 + 24 = 679,
  // eight lamp rows of 22 follow so displaysTop = 679 + 176 + 52 = 907, statusTop = 1027 and H =
  // 1027 + 110 = 1137.
  const int barsTop = 56 + dialRows * kDialRow;
  const int lampsTop = barsTop + barRows * kBarRow + 24;
  const int displaysTop = lampsTop + 8 * 22 + 52;
  const int statusTop = displaysTop + 120;
  const int H = statusTop + 5 * 20 + 10;

  s << Fmt(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
      "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\">\n",
      kW, H, kW, H);
  s << Fmt("<rect width=\"%d\" height=\"%d\" fill=\"#2b2e33\"/>\n", kW, H);
  std::string title = "HX52K virtual panel";
  // Line and time join the title only when a line name is given.
  if (!info.line.empty()) {
    title += Fmt(" - %s - %.1f s%s", info.line.c_str(),
                 static_cast<double>(info.elapsedMs) / 1000.0, panel.silence() ? " - SILENCE" : "");
  }
  s << Text(16, 28, "title", 18, "#e8e8e8", title);
  s << Text(kW - 16, 28, "legend", 12, kValueInk,
            "white: what it shows; blue: the check tool's name", "end");

  for (std::size_t i = 0; i < dials.size(); ++i) {
    const std::uint8_t c = dials[i];
    const int cx = 100 + static_cast<int>(i % kDialsPerRow) * kDialPitch;
    const int cy = 56 + kR + 8 + static_cast<int>(i / kDialsPerRow) * kDialRow;
    const Needle& n = pic.needle(c);
    s << ItemOpen(NeedleCheckName(c));
    s << Fmt(
        "<circle cx=\"%d\" cy=\"%d\" r=\"%d\" fill=\"#111\" stroke=\"#888\" "
        "stroke-width=\"3\"/>\n",
        cx, cy, kR);
    for (int t = 0; t < 12; ++t) {
      // Twelve ticks at 30 degree steps; angles run clockwise from the top, hence x by sine and y
      // by minus cosine, since SVG's y grows downward.
      const double a = t * 30.0 * std::numbers::pi / 180.0;
      s << Fmt(
          "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ccc\" "
          "stroke-width=\"2\"/>\n",
          cx + std::sin(a) * (kR - 8), cy - std::cos(a) * (kR - 8), cx + std::sin(a) * (kR - 2),
          cy - std::cos(a) * (kR - 2));
    }
    // An unseen needle draws no hand, only the dial and hub.
    if (n.seen) {
      const double a = NeedleAngle(c, n.raw) * std::numbers::pi / 180.0;
      s << Fmt(
          "<line x1=\"%d\" y1=\"%d\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#f0f0f0\" "
          "stroke-width=\"3\" stroke-linecap=\"round\"/>\n",
          cx, cy, cx + std::sin(a) * (kR - 10), cy - std::cos(a) * (kR - 10));
    }
    s << Fmt("<circle cx=\"%d\" cy=\"%d\" r=\"4\" fill=\"#888\"/>\n", cx, cy);
    s << Text(cx, cy + kR + 18, "label", 13, kLabelInk, NeedleLabel(c), "middle");
    // The paired needles show their own description under the label, while their item keeps the
    // check name as data-check.
    const std::string name = c == code::kNeedle21   ? "paired needles, 1st"
                             : c == code::kNeedle22 ? "paired needles, 2nd"
                                                    : NeedleCheckName(c);
    s << Text(cx, cy + kR + 33, "check", 11, kCheckInk, name, "middle");
    const std::string val =
        n.seen ? Fmt("%u / %.1f\xC2\xB0", static_cast<unsigned>(n.raw), NeedleAngle(c, n.raw))
               : std::string("-");
    s << Text(cx, cy + kR + 47, "value", 11, kValueInk, val, "middle");
    s << "</g>\n";
  }

  for (std::size_t i = 0; i < bars.size(); ++i) {
    const std::uint8_t c = bars[i];
    const int x = 20 + static_cast<int>(i % kBarsPerRow) * kBarPitch;
    const int by = barsTop + static_cast<int>(i / kBarsPerRow) * kBarRow;
    const Needle& n = pic.needle(c);
    // The bar fills by raw / 4320, capped at a full bar: raw 2160 fills 85 of 170 pixels.
    const double frac = n.seen ? std::min(1.0, n.raw / 4320.0) : 0.0;
    s << ItemOpen(NeedleCheckName(c));
    s << Text(x, by + 14, "label", 13, kLabelInk, NeedleLabel(c));
    s << Text(x + 250, by + 14, "check", 11, kCheckInk, NeedleCheckName(c), "end");
    s << Fmt(
        "<rect x=\"%d\" y=\"%d\" width=\"170\" height=\"14\" fill=\"#111\" "
        "stroke=\"#888\"/>\n",
        x, by + 22);
    s << Fmt("<rect x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"14\" fill=\"#7fb3ff\"/>\n", x,
             by + 22, 170.0 * frac);
    s << Text(x + 178, by + 34, "value", 11, kValueInk,
              n.seen ? std::to_string(n.raw) : std::string("-"));
    s << "</g>\n";
  }

  // Lamp groups, one column each, bit 0 at the top.
  s << Text(20, lampsTop, "heading", 15, "#e8e8e8", "Lamps");
  for (int g = 1; g <= 4; ++g) {
    // Lamp columns reuse the bar pitch of 270.
    const int gx = 20 + (g - 1) * kBarPitch;
    auto l = pic.lamps(g);
    s << ItemOpen(LampGroupCheckName(g));
    s << Text(gx, lampsTop + 22, "label", 13, kLabelInk, LampGroupLabel(g));
    s << Text(gx + 250, lampsTop + 22, "check", 11, kCheckInk, LampGroupCheckName(g), "end");
    for (int bit = 0; bit < 8; ++bit) {
      const bool lit = l && ((*l >> bit) & 1);
      const int ly = lampsTop + 40 + bit * 22;
      s << ItemOpen(LampCheckName(g, bit));
      // Lit, received but off, and never received each get their own fill.
      s << Fmt("<circle cx=\"%d\" cy=\"%d\" r=\"7\" fill=\"%s\" stroke=\"#555\"/>\n", gx + 8,
               ly - 4, lit ? "#ffb000" : (l ? "#3a2a10" : "#222"));
      s << Text(gx + 22, ly, "check", 11, kCheckInk, Fmt("bit %d", bit));
      s << Text(gx + 62, ly, "label", 12, kLabelInk, LampLabel(g, bit));
      s << "</g>\n";
    }
    s << "</g>\n";
  }

  // Digit displays, 7-segment-like text.
  s << ItemOpen("displays");
  // The displays heading is its own item and shows the off mask once one has arrived.
  s << Text(20, displaysTop, "label", 15, "#e8e8e8",
            "Displays" + (pic.mask() ? "   (off mask " + Hex2(*pic.mask()) + ")" : std::string()));
  s << Text(kW - 20, displaysTop, "check", 11, kCheckInk, "displays", "end");
  s << "</g>\n";
  for (std::size_t i = 0; i < kDisplays.size(); ++i) {
    const int d = kDisplays[i];
    const int dx = 20 + static_cast<int>(i) * 152;
    // Unlike the screen, a blanked display still shows its digits, drawn dark; an unseen display
    // counts as unlit and shows dashes.
    const bool lit = pic.DisplayLit(d);
    s << ItemOpen(DisplayCheckName(d));
    s << Fmt(
        "<rect x=\"%d\" y=\"%d\" width=\"126\" height=\"40\" rx=\"4\" fill=\"#050505\" "
        "stroke=\"#666\"/>\n",
        dx, displaysTop + 12);
    s << Fmt(
        "<text class=\"value\" x=\"%d\" y=\"%d\" fill=\"%s\" font-size=\"26\" "
        "font-family=\"monospace\" font-weight=\"bold\" letter-spacing=\"2\">%s</text>\n",
        dx + 10, displaysTop + 42, lit ? "#ff3b2f" : "#301010",
        XmlEscape(pic.display(d).seen ? Fmt("%02u %02u", pic.display(d).d2, pic.display(d).d3)
                                      : std::string("-- --"))
            .c_str());
    s << Text(dx, displaysTop + 70, "label", 13, kLabelInk, DisplayLabel(d));
    // The '(off)' mark appears only for a display that was received and is blanked.
    s << Text(dx, displaysTop + 86, "check", 11, kCheckInk,
              DisplayCheckName(d) + (pic.display(d).seen && !lit ? " (off)" : ""));
    s << "</g>\n";
  }

  // Dimmer and LED brightness, then the counts.
  int y = statusTop;
  s << ItemOpen("dimmer");
  s << Text(20, y, "label", 13, kLabelInk, "panel lights dimmer");
  s << Text(170, y, "check", 11, kCheckInk, "dimmer");
  s << Text(230, y, "value", 13, kValueInk,
            pic.dimmer() ? Fmt("level %u, brightness %u", pic.dimmer()->first, pic.dimmer()->second)
                         : std::string("-"));
  s << "</g>\n";
  s << ItemOpen("LED brightness");
  s << Text(520, y, "label", 13, kLabelInk, "lamp and display LEDs");
  s << Text(700, y, "check", 11, kCheckInk, "LED brightness");
  s << Text(800, y, "value", 13, kValueInk,
            pic.led() ? std::to_string(pic.led()->first) : std::string("-"));
  s << "</g>\n";
  // Status rows follow one step below the dimmer and LED row; H leaves room for five 20-pixel rows
  // below statusTop.
  y += 24;
  std::vector<std::string> status;
  status.push_back(Fmt("start packets %llu   reset records %llu   requests %llu",
                       static_cast<unsigned long long>(pic.starts()),
                       static_cast<unsigned long long>(pic.resets()),
                       static_cast<unsigned long long>(pic.requestsTotal())));
  const Traffic traffic = TrafficOf(panel);
  status.push_back(
      Fmt("received %llu packets, bad check %llu, unknown %llu, skipped bytes %llu;"
          " sent %llu, answers %llu, held by silence %llu",
          traffic.rxPackets, traffic.badCheck, traffic.unknown, traffic.skipped, traffic.txPackets,
          traffic.answers, traffic.held));
  for (const std::string& line : status) {
    // xml:space preserve keeps the runs of spaces that separate the counters.
    s << Fmt(
        "<text class=\"status\" x=\"20\" y=\"%d\" fill=\"#e8e8e8\" font-size=\"13\" "
        "xml:space=\"preserve\">%s</text>\n",
        y, XmlEscape(line).c_str());
    y += 20;
  }
  s << "</svg>\n";
  return s.str();
}

}  // namespace hxpanel
