#include "menubar/tray.h"
#include "menubar/tray_actions.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/menubar/tray_states.h"

namespace merovane::menubar {
namespace {

using K = TrayRow::Kind;
using namespace tray_states;

/// Compares `text` with a golden file; MEROVANE_UPDATE_GOLDEN=1 writes the file instead.
void expect_golden(const std::string& name, const std::string& text) {
  auto path = golden_dir() / (name + ".txt");
  const char* update = std::getenv("MEROVANE_UPDATE_GOLDEN");
  if (update && std::string_view(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << "golden " << name;
}

std::vector<TrayItem> items_of(const TrayState& s) {
  return TraySectionsModel::flatten(TraySectionsModel::of(s).groups());
}

/// The kinds of the flat list, "-" for a divider.
std::string kinds(const std::vector<TrayItem>& items) {
  static const char* names[] = {"update", "latch",  "more",    "machine", "pause",
                                "header", "open",   "check",   "stale",   "install",
                                "off",    "on",     "quit"};
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ' ';
    out += i.is_divider() ? "-" : names[int(i.row->kind)];
  }
  return out;
}

TEST(TrayTest, GoldenCases) {
  for (const auto& c : golden_tray_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kinds(items_of(c.state)), c.want_kinds);
    expect_golden(c.name, tray_text(c.state));
  }
}

TEST(TrayTest, PauseRowRunsTheLengthItNames) {
  // The model hands the tray the validated length: a stored "3h" reaches it as "2h", so the row
  // that reads "2 hours" runs "pause 2h" and never the stored text.
  for (auto [stored, label] : std::vector<std::pair<std::string, std::string>>{
           {"30m", "30 minutes"}, {"1h", "1 hour"}, {"2h", "2 hours"}, {"4h", "4 hours"},
           {"8h", "8 hours"}, {"3h", "2 hours"}, {"", "2 hours"}, {"1H", "2 hours"}}) {
    EXPECT_EQ(pause_label(stored), label) << stored;
  }
  TrayState s = state_with("on");
  s.pause = "4h";
  auto entries = tray_entries(s);
  auto it = std::find_if(entries.begin(), entries.end(),
                         [](const TrayEntry& e) { return e.label.starts_with("Pause for"); });
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(it->label, "Pause for 4 hours");
  EXPECT_EQ(it->args, (std::vector<std::string>{"pause", "4h"}));
}

TEST(TrayTest, SectionsRules) {
  // Latch keys without anything needing the user: no latch group.
  TraySectionsModel m;
  m.latch_keys = {"a", "b"};
  m.mode = "on";
  m.pause_label = "2 hours";
  EXPECT_EQ(kinds(TraySectionsModel::flatten(m.groups())), "header - open - pause off - quit");
  m.needs_you = true;
  auto g = m.groups();
  ASSERT_EQ(g.size(), 7u);
  EXPECT_EQ(g[2], (std::vector<TrayRow>{{K::latch, "a", 0}, {K::latch, "b", 0}}));
  // Order matters for equality.
  TraySectionsModel a, b;
  a.worker_ids = {"x", "y"};
  b.worker_ids = {"y", "x"};
  EXPECT_NE(a, b);
  // Flattening: no leading, trailing or doubled dividers; nothing in, nothing out.
  EXPECT_TRUE(TraySectionsModel::flatten(std::vector<std::vector<TrayRow>>(7)).empty());
  auto flat = TraySectionsModel::flatten({{}, {{K::open, {}, 0}}, {}, {}, {{K::quit, {}, 0}}, {}});
  EXPECT_EQ(kinds(flat), "open - quit");
}

TEST(TrayTest, VanishedRowsDrawNothing) {
  TrayState s = state_with("on", {tray_worker("mini", "live")}, {latch("k1")});
  auto items = items_of(s);
  // The picture moves on between building the list and drawing it.
  auto later = std::make_shared<UiSnapshot>(*s.snapshot);
  later->workers.clear();
  later->latches.clear();
  s.snapshot = later;
  auto entries = tray_entries(s, items);
  ASSERT_EQ(entries.size(), items.size());
  EXPECT_EQ(entry_text(entries[2]), "(nothing)");
  EXPECT_EQ(entry_text(entries[3]), "---");
}

TEST(TrayTest, UpdateRowText) {
  struct Case {
    const char* offer;
    const char* label;
  };
  for (auto c : std::vector<Case>{{"1.4.0 (812)", "Update to 1.4.0\u2026"},
                                  {"1.4.0", "Update to 1.4.0\u2026"},
                                  {"\t1.4.0  (a) (812)", "Update to 1.4.0  (a)\u2026"},
                                  {" 2.0 ", "Update to  2.0 \u2026"}}) {
    TrayState s;
    s.update = c.offer;
    auto entries = tray_entries(s);
    EXPECT_EQ(entries[2].label, c.label) << c.offer;
    EXPECT_EQ(entries[2].action, TrayAction::check_updates);
  }
}

TEST(TrayTest, LabelCases) {
  struct Case {
    const char* what;
    bool cli_missing, reachable;
    std::string mode;
    std::size_t needs;
    bool unseen;
    TrayLabel want;
  };
  std::vector<Case> cases = {
      {"on", false, true, "on", 0, false, {"boat", 1.0, TrayColor::none, ""}},
      {"off", false, true, "off", 0, false, {"boat-outline", 1.0, TrayColor::none, ""}},
      {"pause", false, true, "pause", 0, false, {"boat-outline", 0.55, TrayColor::none, ""}},
      // A missing client is no alarm: the glyph follows the fleet's switch.
      {"cli missing, on", true, true, "on", 0, false, {"boat", 1.0, TrayColor::none, ""}},
      {"cli missing, pause", true, true, "pause", 0, false,
       {"boat-outline", 0.55, TrayColor::none, ""}},
      {"unreachable", false, false, "pause", 0, false, {"warning", 1.0, TrayColor::none, ""}},
      {"unseen update", false, true, "on", 0, true, {"boat", 1.0, TrayColor::green, ""}},
      {"needs you beats update", false, true, "on", 2, true, {"boat", 1.0, TrayColor::orange, ""}},
  };
  for (const auto& c : cases) {
    TrayState s;
    s.cli_missing = c.cli_missing;
    s.reachable = c.reachable;
    s.mode = c.mode;
    s.needs_you_count = c.needs;
    s.update_unseen = c.unseen;
    EXPECT_EQ(TrayLabel::of(s), c.want) << c.what;
  }
}

TEST(TrayTest, ColoursAreFixedAndTellApart) {
  // Every colour a dot, badge or icon can take is one fixed value, so the toolkit has nothing
  // to decide; and any two stay far apart, so a screenshot can tell which one was drawn.
  EXPECT_FALSE(color_rgb(TrayColor::none));
  const std::vector<TrayColor> all = {TrayColor::green,  TrayColor::blue, TrayColor::orange,
                                      TrayColor::yellow, TrayColor::red,  TrayColor::grey};
  for (TrayColor a : all) {
    ASSERT_TRUE(color_rgb(a)) << color_name(a);
    for (TrayColor b : all) {
      if (a == b) continue;
      TrayRgb x = *color_rgb(a), y = *color_rgb(b);
      int far = std::max({std::abs(x.r - y.r), std::abs(x.g - y.g), std::abs(x.b - y.b)});
      EXPECT_GE(far, 40) << color_name(a) << " and " << color_name(b);
    }
  }
}

TEST(TrayTest, RowsPerformTheirActions) {
  std::vector<std::string> seen;
  TrayHandlers h;
  h.run = [&](std::vector<std::string> words) {
    std::string line = "run";
    for (auto& w : words) line += " " + w;
    seen.push_back(line);
  };
  h.open_window = [&](const std::optional<DeepLink>& t) {
    seen.push_back(t ? "open " + t->target_text() : "open");
  };
  h.check_updates = [&] { seen.push_back("check"); };
  h.quit = [&] { seen.push_back("quit"); };
  TrayState s = state_with("on", {}, {latch("k1")});
  s.pause = "2h";  // what the model hands over for a stored "3h"
  s.update = "1.4.0";
  for (const auto& e : tray_entries(s)) perform(e, h);
  EXPECT_EQ(seen, (std::vector<std::string>{"check", "open section:machines", "open",
                                            "run pause 2h", "run off --reason menubar", "quit"}));
}

}  // namespace
}  // namespace merovane::menubar
