// The picture names its parts as the check tool's output test does: every
// needle, lamp and display that a step of that test moves is an item of the
// SVG under the step's name, with what it shows on the panel as its label,
// and the picture has no item the test does not name.
#include "labels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "panel.h"
#include "render.h"
#include "steps.h"

namespace hxpanel {
namespace {

// The part a step moves, by the step's own text: "needle 9: 540" is
// "needle 9", "paired needles: -3640, 5461" is "paired needles", a lamp
// bit's step is its whole text, "lamps: group 3, all" is "lamps: group 3",
// "displays: all on" is "displays".
std::string PartName(const check::Step& step) {
  const std::string& t = step.what;
  for (const char* whole : {", all", ", off"}) {
    const std::size_t at = t.rfind(whole);
    if (at != std::string::npos && at + std::strlen(whole) == t.size()) return t.substr(0, at);
  }
  if (t.rfind("lamps: ", 0) == 0) return t;
  return t.substr(0, t.rfind(": "));
}

// Every item of the drawing: its data-check name and the label it carries
// itself (not one of an item inside it). An item may come more than once
// (the two paired needles): each label is kept.
std::multimap<std::string, std::string> Items(const std::string& svg) {
  std::multimap<std::string, std::string> items;
  const std::string key = "data-check=\"";
  for (std::size_t at = svg.find(key); at != std::string::npos; at = svg.find(key, at + 1)) {
    const std::size_t nameEnd = svg.find('"', at + key.size());
    const std::string name = svg.substr(at + key.size(), nameEnd - at - key.size());
    const std::size_t next = svg.find(key, nameEnd);
    const std::size_t label = svg.find("class=\"label\"", nameEnd);
    std::string text;
    if (label != std::string::npos && label < next) {
      const std::size_t open = svg.find('>', label) + 1;
      text = svg.substr(open, svg.find("</text>", open) - open);
    }
    items.emplace(name, text);
  }
  return items;
}

TEST(Labels, EveryPartTheCheckToolMovesIsLabelledUnderItsName) {
  Panel panel;
  const std::multimap<std::string, std::string> items = Items(SvgText(panel, ViewInfo{}));
  std::set<std::string> named;
  for (const check::Step& step : check::BuildSteps(check::TestSet::All)) {
    const std::string name = PartName(step);
    named.insert(name);
    const auto [first, last] = items.equal_range(name);
    ASSERT_NE(first, last) << "no item \"" << name << "\" for the step \"" << step.what << "\"";
    for (auto it = first; it != last; ++it) {
      const std::string& label = it->second;
      EXPECT_FALSE(label.empty()) << name;
      // What it shows, not how the protocol calls it.
      EXPECT_NE(label, name);
      EXPECT_FALSE(std::regex_search(label, std::regex("code [0-9]|0x[0-9A-Fa-f]")))
          << name << ": " << label;
    }
  }
  for (const auto& [name, label] : items) {
    EXPECT_TRUE(named.count(name)) << "the picture's item \"" << name << "\" (" << label
                                   << ") is no part the check tool names";
  }
}

// One instrument per needle: a label given twice is a slip in the table.
TEST(Labels, NeedlesAndDisplaysHaveLabelsOfTheirOwn) {
  std::map<std::string, std::string> seen;
  const auto once = [&](const std::string& label, const std::string& who) {
    ASSERT_FALSE(label.empty()) << who;
    const auto [it, fresh] = seen.emplace(label, who);
    EXPECT_TRUE(fresh) << who << " and " << it->second << " are both \"" << label << "\"";
  };
  for (int c = 1; c <= 0x22; ++c) {
    const auto code = static_cast<std::uint8_t>(c);
    if (IsNeedleCode(code) || code == code::kNeedle21 || code == code::kNeedle22) {
      once(NeedleLabel(code), "code " + std::to_string(c));
    } else {
      EXPECT_STREQ(NeedleLabel(code), "") << "code " << c << " moves no needle";
    }
  }
  for (int d : kDisplays) once(DisplayLabel(d), "display " + std::to_string(d));
}

}  // namespace
}  // namespace hxpanel
