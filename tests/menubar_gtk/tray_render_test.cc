// The tray as a user sees it, in every state of the golden files: the fallback window shows
// every row inside itself (scrolling the list only when it is taller than the screen, with
// quit always in view) and paints each status dot in the model's colour; the indicator's
// exported menu lists every row with its icon.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <sstream>

#include <gtest/gtest.h>

#include "core/fs/atomic_file.h"
#include "menubar/app_signals.h"
#include "menubar/gtk/tray_gtk.h"
#include "menubar/main_loop.h"
#include "tests/menubar/tray_states.h"
#include "tests/menubar_gtk/xvfb_session.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace merovane::menubar {
namespace {

using namespace std::chrono_literals;
using namespace tray_states;
using namespace xvfb;
namespace fs = std::filesystem;

/// How far a drawn channel may stray from the model's colour. The sampled pixels lie well
/// inside each circle, where anti-aliasing does not reach; this absorbs rounding only, and is
/// far below the distance between any two of the model's colours.
constexpr int kTolerance = 12;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool within(const Box& outer) const {
    return w > 0 && h > 0 && x >= outer.x && y >= outer.y && x + w <= outer.x + outer.w &&
           y + h <= outer.y + outer.h;
  }
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
  return out << b.w << "x" << b.h << "+" << b.x << "+" << b.y;
}

/// `w`'s allocation in the coordinates of `top`.
Box box_in(GtkWidget* w, GtkWidget* top) {
  Box b;
  gtk_widget_translate_coordinates(w, top, 0, 0, &b.x, &b.y);
  b.w = gtk_widget_get_allocated_width(w);
  b.h = gtk_widget_get_allocated_height(w);
  return b;
}

bool carries_dot(const TrayEntry& e) {
  return e.kind == TrayEntry::Kind::header || e.kind == TrayEntry::Kind::machine ||
         e.kind == TrayEntry::Kind::stale;
}

struct Pixel {
  int r = 0, g = 0, b = 0, a = 255;
};

Pixel pixel_at(GdkPixbuf* p, int x, int y) {
  const int n = gdk_pixbuf_get_n_channels(p);
  const guchar* at = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * n;
  return {at[0], at[1], at[2], n == 4 ? at[3] : 255};
}

bool near(Pixel p, TrayRgb want) {
  return p.a == 255 && std::abs(p.r - want.r) <= kTolerance &&
         std::abs(p.g - want.g) <= kTolerance && std::abs(p.b - want.b) <= kTolerance;
}

std::string pixel_text(Pixel p) {
  return "rgba(" + std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) +
         "," + std::to_string(p.a) + ")";
}

/// The whole X screen as the user sees it, through ImageMagick like any screenshot.
GdkPixbuf* screenshot(const fs::path& file) {
  auto grab = merovane::testing::run({"import", "-window", "root", file.string()});
  EXPECT_EQ(grab.status, 0) << grab.err;
  return gdk_pixbuf_new_from_file(file.c_str(), nullptr);
}

fs::path shots_dir() { return fs::path(MEROVANE_TRAY_SHOTS_DIR); }

TEST(TrayRenderTest, WindowShowsEveryRowInColour) {
  if (!inside()) run_inside("TrayRenderInside.WindowShowsEveryRowInColour");
}
TEST(TrayRenderTest, MenuListsEveryRowWithItsIcon) {
  if (!inside()) run_inside("TrayRenderInside.MenuListsEveryRowWithItsIcon");
}

/// Checks the fallback window of `tray` as it shows `c`: on the screen, sized to its rows,
/// every row in view (scrolling the list to each one that is not), quit always in view, every
/// status dot in the model's colour on a screenshot. Keeps the first screenshot of the window in
/// `keep` when that is given.
void expect_window_shows(GtkTray& tray, const TrayCase& c, const fs::path& scratch,
                         const std::optional<fs::path>& keep) {
  const auto entries = tray_entries(c.state);
  GtkWidget* window = tray.window();
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(wait_painted(window)) << "the window never took the height of its rows";

  // The window lies on the screen's work area.
  GdkWindow* shown = gtk_widget_get_window(window);
  Box frame{0, 0, gtk_widget_get_allocated_width(window), gtk_widget_get_allocated_height(window)};
  gdk_window_get_origin(shown, &frame.x, &frame.y);
  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(), shown),
                           &area);
  EXPECT_TRUE(frame.within({area.x, area.y, area.width, area.height})) << frame;
  const Box inner{0, 0, frame.w, frame.h};

  // Every item of the list has its widget, named with its plain text.
  auto rows = tray.window_rows();
  EXPECT_EQ(tray.labels(), expected_labels(c.state));
  ASSERT_FALSE(rows.empty());
  ASSERT_EQ(entries[rows.back().index].action, TrayAction::quit);
  GtkWidget* quit = rows.back().widget;
  GtkWidget* scroller = gtk_widget_get_ancestor(rows.front().widget, GTK_TYPE_SCROLLED_WINDOW);
  ASSERT_NE(scroller, nullptr);
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(gtk_bin_get_child(GTK_BIN(scroller))));
  GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  gtk_adjustment_set_value(scroll, 0);

  // Sized to its rows: the list scrolls only when it is taller than the screen, and the window
  // ends just below quit, with no empty room in the list.
  const bool scrolls =
      gtk_adjustment_get_upper(scroll) > gtk_adjustment_get_page_size(scroll) + 0.5;
  EXPECT_EQ(scrolls, std::string_view(c.name) == "many_machines");
  const Box quit_box = box_in(quit, window);
  EXPECT_LE(inner.h - (quit_box.y + quit_box.h), 12) << "space below quit in " << inner;
  Box last_in_list;
  for (const auto& row : rows) {
    if (gtk_widget_is_ancestor(row.widget, scroller)) last_in_list = box_in(row.widget, content);
  }
  EXPECT_LE(gtk_adjustment_get_upper(scroll) - (last_in_list.y + last_in_list.h), 4)
      << "empty room at the end of the list: " << last_in_list << " of "
      << gtk_adjustment_get_upper(scroll);

  auto in_view = [&](GtkWidget* w) {
    Box b = box_in(w, window);
    if (!b.within(inner)) return false;
    return !gtk_widget_is_ancestor(w, scroller) || b.within(box_in(scroller, window));
  };

  // Screenshot after screenshot, scrolling to the first row not yet seen, until every row has
  // been in view with its dot in its colour.
  std::vector<bool> seen(rows.size(), false);
  for (std::size_t pass = 0;; ++pass) {
    SCOPED_TRACE("screenshot " + std::to_string(pass));
    ASSERT_TRUE(wait_painted(window));
    EXPECT_TRUE(in_view(quit)) << "quit out of view: " << box_in(quit, window);
    fs::path file = scratch / (std::string(c.name) + "." + std::to_string(pass) + ".png");
    GdkPixbuf* shot = screenshot(file);
    ASSERT_NE(shot, nullptr);
    if (pass == 0 && keep) {
      GdkPixbuf* crop = gdk_pixbuf_new_subpixbuf(shot, frame.x, frame.y, frame.w, frame.h);
      EXPECT_TRUE(gdk_pixbuf_save(crop, keep->c_str(), "png", nullptr, nullptr)) << *keep;
      g_object_unref(crop);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (seen[i] || !in_view(rows[i].widget)) continue;
      seen[i] = true;
      const TrayEntry& e = entries[rows[i].index];
      if (!carries_dot(e)) continue;
      SCOPED_TRACE(widget_label(e));
      auto want = color_rgb(e.color);
      ASSERT_TRUE(want) << "a status line without a colour";
      ASSERT_NE(rows[i].dot, nullptr) << "no dot drawn";
      Box dot = box_in(rows[i].dot, window);
      EXPECT_TRUE(dot.within(box_in(rows[i].widget, window)));
      Pixel got = pixel_at(shot, frame.x + dot.x + dot.w / 2, frame.y + dot.y + dot.h / 2);
      EXPECT_TRUE(near(got, *want)) << pixel_text(got) << " where the model says "
                                    << color_name(e.color);
    }
    g_object_unref(shot);
    auto next = std::find(seen.begin(), seen.end(), false);
    if (next == seen.end()) break;
    const GtkTray::WindowRow& hidden = rows[std::size_t(next - seen.begin())];
    ASSERT_TRUE(scrolls) << "row out of view: " << widget_label(entries[hidden.index]) << " at "
                         << box_in(hidden.widget, window) << " in " << inner;
    ASSERT_TRUE(gtk_widget_is_ancestor(hidden.widget, scroller)) << "a row outside the list is hidden";
    ASSERT_LT(pass, rows.size()) << "scrolling brings no new row into view";
    Box row = box_in(hidden.widget, content);
    EXPECT_LE(row.y + row.h, gtk_adjustment_get_upper(scroll)) << "the list cannot reach it";
    gtk_adjustment_clamp_page(scroll, row.y, row.y + row.h);
  }
}

TEST(TrayRenderInside, WindowShowsEveryRowInColour) {
  if (!inside()) GTEST_SKIP() << "runs under Xvfb through TrayRenderTest";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  merovane::testing::TempDir dir;
  fs::create_directories(shots_dir());
  for (const auto& c : golden_tray_cases()) {
    SCOPED_TRACE(c.name);
    GtkTray tray([&] { return c.state; }, TrayHandlers{}, dir / "icons");
    tray.start();
    ASSERT_TRUE(iterate_until(g_main_context_default(), [&] { return tray.window_shown(); }, 20s));
    expect_window_shows(tray, c, dir.path(), shots_dir() / (std::string(c.name) + ".png"));
  }
}

TEST(TrayRenderInside, WindowFollowsTheState) {
  // One window through every state and back: it grows and shrinks with its rows.
  if (!inside()) GTEST_SKIP() << "runs under Xvfb through TrayRenderTest";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  merovane::testing::TempDir dir;
  auto cases = golden_tray_cases();
  std::vector<const TrayCase*> walk;
  for (const auto& c : cases) walk.push_back(&c);
  for (auto it = cases.rbegin(); it != cases.rend(); ++it) walk.push_back(&*it);
  const TrayCase* now = walk.front();
  GtkTray tray([&] { return now->state; }, TrayHandlers{}, dir / "icons");
  tray.start();
  ASSERT_TRUE(iterate_until(g_main_context_default(), [&] { return tray.window_shown(); }, 20s));
  for (const TrayCase* c : walk) {
    SCOPED_TRACE(c->name);
    now = c;
    tray.refresh();
    expect_window_shows(tray, *c, dir.path(), std::nullopt);
  }
}

TEST(TrayRenderTest, WindowFollowsTheState) {
  if (!inside()) run_inside("TrayRenderInside.WindowFollowsTheState");
}

TEST(TrayRenderTest, AppWindowWithoutTheCli) {
  if (!inside()) run_inside("TrayRenderInside.AppWindowWithoutTheCli");
}

TEST(TrayRenderInside, AppWindowWithoutTheCli) {
  // The real program with no command-line client anywhere it looks and no watcher on the bus:
  // its fallback window has the size the same tray has in this process, every row of it, and
  // that tray's header dot (no alarm: the grey of a switch not known yet) where it draws it.
  if (!inside()) GTEST_SKIP() << "runs under Xvfb through TrayRenderTest";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  merovane::testing::TempDir dir;
  TrayState missing;
  missing.cli_missing = true;
  Box size, dot;
  {
    GtkTray tray([&] { return missing; }, TrayHandlers{}, dir / "icons");
    tray.start();
    ASSERT_TRUE(iterate_until(g_main_context_default(), [&] { return tray.window_shown(); }, 20s));
    ASSERT_TRUE(wait_painted(tray.window()));
    size = box_in(tray.window(), tray.window());
    ASSERT_NE(tray.window_rows().front().dot, nullptr);
    dot = box_in(tray.window_rows().front().dot, tray.window());
  }
  gdk_display_sync(gdk_display_get_default());

  // No client in the bundle, on the PATH or in the home.
  fs::path app = agent_bundle(dir, "org.example.bare.agent");
  merovane::testing::OwnedChild agent(start_agent(dir, app,
                            {{"HOME", (dir / "home").string()},
                             {"PATH", "/usr/bin:/bin"},
                             // The accessibility registry would wait on this process, busy in
                             // its grabs, before it lets the app start.
                             {"NO_AT_BRIDGE", "1"}}));
  ASSERT_TRUE(agent);

  // Found by its title and grabbed as the user sees it, until the app has found out that the
  // client is missing.
  fs::path shot = dir / "app.png";
  std::string last = "no window";
  bool shown = iterate_until(g_main_context_default(), [&] {
    auto info = merovane::testing::run({"xwininfo", "-name", "Merovane"});
    std::istringstream lines(info.out);
    std::string line, id;
    Box got;
    while (std::getline(lines, line)) {
      if (auto at = line.find("Window id: "); at != std::string::npos) id = line.substr(at + 11, line.find(' ', at + 11) - at - 11);
      if (auto at = line.find("Width: "); at != std::string::npos) got.w = std::stoi(line.substr(at + 7));
      if (auto at = line.find("Height: "); at != std::string::npos) got.h = std::stoi(line.substr(at + 8));
    }
    if (info.status != 0 || id.empty()) return false;
    std::ostringstream said;
    said << got;
    last = said.str();
    if (got.w != size.w || got.h != size.h) return false;
    if (merovane::testing::run({"import", "-window", id, shot.string()}).status != 0) return false;
    GdkPixbuf* p = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
    if (!p) return false;
    Pixel centre = pixel_at(p, dot.x + dot.w / 2, dot.y + dot.h / 2);
    last += " with " + pixel_text(centre) + " at the dot";
    g_object_unref(p);
    return near(centre, *color_rgb(tray_entries(missing).front().color));
  }, 30s);
  EXPECT_TRUE(shown) << "want " << size << ", last seen " << last << "\n"
                     << core::fs::read_file(dir / "app.log").value_or("");
  fs::create_directories(shots_dir());
  fs::copy_file(shot, shots_dir() / "app_cli_missing.png", fs::copy_options::overwrite_existing);

  ASSERT_FALSE(post_signal(dir / "run/merovane-signals", "S", Signal::quitAgent));
  EXPECT_EQ(agent.wait(), 0);
}

/// One line of the test watcher's layout: the label and its icon.
struct MenuLine {
  std::string label;
  std::string icon;
};

std::vector<MenuLine> exported_menu(const std::string& said) {
  std::vector<MenuLine> out;
  std::istringstream lines(said);
  std::string line;
  while (std::getline(lines, line) && line != "layout") {
    if (line == "watching") continue;
    for (auto at = line.find("\\n"); at != std::string::npos; at = line.find("\\n", at)) {
      line.replace(at, 2, "\n");
    }
    auto tab = line.find('\t');
    if (tab == std::string::npos) {
      out.push_back({line, {}});
    } else {
      out.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
  }
  return out;
}

TEST(TrayRenderInside, MenuListsEveryRowWithItsIcon) {
  if (!inside()) GTEST_SKIP() << "runs under Xvfb through TrayRenderTest";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  merovane::testing::TempDir dir;
  for (const auto& c : golden_tray_cases()) {
    SCOPED_TRACE(c.name);
    const TrayState state = c.state;
    std::vector<TrayEntry> drawn;
    for (const auto& e : tray_entries(state)) {
      if (e.kind != TrayEntry::Kind::empty) drawn.push_back(e);
    }
    fs::path out = dir / (std::string(c.name) + ".out");
    fs::path icons = dir / c.name;
    fs::create_directories(icons);
    auto said = [&] { return core::fs::read_file(out).value_or(""); };
    merovane::testing::OwnedChild watcher;
    {
      GtkTray tray([&] { return state; }, TrayHandlers{}, dir / "icons");
      tray.start();
      ASSERT_TRUE(wait_item(true));
      watcher = merovane::testing::OwnedChild(merovane::testing::start_process(
          {SNI_WATCHER_PATH, out.string(), "--rows", std::to_string(drawn.size()), "--icons",
           icons.string()}));
      ASSERT_TRUE(watcher);
      ASSERT_TRUE(iterate_until(g_main_context_default(), [&] {
        return said().find("\nlayout\n") != std::string::npos;
      }, 30s)) << said();
    }
    ASSERT_TRUE(wait_item(false)) << "the tray's item outlived the tray";
    EXPECT_EQ(watcher.wait(), 0);

    auto menu = exported_menu(said());
    ASSERT_EQ(menu.size(), drawn.size()) << said();
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      const TrayEntry& e = drawn[i];
      const MenuLine& m = menu[i];
      SCOPED_TRACE(m.label);
      EXPECT_EQ(m.label, widget_label(e));
      if (e.kind == TrayEntry::Kind::divider) continue;
      auto rgb = color_rgb(e.color);
      if (e.kind == TrayEntry::Kind::menu_row && !rgb) {
        EXPECT_EQ(m.icon, "icon-name=" + e.icon);
        continue;
      }
      if (e.kind == TrayEntry::Kind::install_cli) {
        EXPECT_EQ(m.icon, "no-icon");
        continue;
      }
      // A dot, or a row's icon in its fixed colour: the host gets the pixels.
      ASSERT_TRUE(rgb);
      ASSERT_TRUE(m.icon.starts_with("icon-data=")) << m.icon;
      GdkPixbuf* image = gdk_pixbuf_new_from_file(m.icon.substr(10).c_str(), nullptr);
      ASSERT_NE(image, nullptr) << m.icon;
      const int w = gdk_pixbuf_get_width(image), h = gdk_pixbuf_get_height(image);
      if (carries_dot(e)) {
        Pixel centre = pixel_at(image, w / 2, h / 2);
        EXPECT_TRUE(near(centre, *rgb)) << pixel_text(centre) << " where the model says "
                                        << color_name(e.color);
        // A dot, not a filled square.
        EXPECT_EQ(pixel_at(image, 0, 0).a, 0);
      } else {
        int coloured = 0;
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) coloured += near(pixel_at(image, x, y), *rgb);
        }
        EXPECT_GT(coloured, 0) << "the icon is not " << color_name(e.color);
      }
      g_object_unref(image);
    }
  }
}

}  // namespace
}  // namespace merovane::menubar
