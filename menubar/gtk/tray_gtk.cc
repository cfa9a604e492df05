#include "menubar/gtk/tray_gtk.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cmath>

#include <fmt/format.h>

namespace merovane::menubar {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kIndexKey = "merovane-tray-index";
constexpr const char* kRgbKey = "merovane-tray-rgb";
/// The window's width and the inset around its rows.
constexpr int kWidth = 280;
constexpr int kInset = 6;
constexpr int kRowSpacing = 2;
/// Height kept free for a window manager's title bar when the rows are fitted to the work
/// area, so the frame does not push the quit row off the screen.
constexpr int kFrameAllowance = 40;
/// Menu icons are 16 pixels; the dots sit in the middle of such an image.
constexpr int kMenuIcon = 16;

void set_source(cairo_t* cr, TrayRgb c, double alpha) {
  cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, alpha);
}

bool has_widget(const TrayEntry& e) { return e.kind != TrayEntry::Kind::empty; }

/// The status lines carry a coloured circle; the header's is the larger one.
int dot_size(const TrayEntry& e) {
  switch (e.kind) {
    case TrayEntry::Kind::header: return 10;
    case TrayEntry::Kind::machine:
    case TrayEntry::Kind::stale: return 8;
    default: return 0;
  }
}

void fill_circle(cairo_t* cr, double cx, double cy, double diameter, TrayRgb c) {
  set_source(cr, c, 1.0);
  cairo_arc(cr, cx, cy, diameter / 2, 0, 2 * M_PI);
  cairo_fill(cr);
}

gboolean draw_dot(GtkWidget* w, cairo_t* cr, gpointer) {
  auto packed = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(w), kRgbKey));
  TrayRgb c{std::uint8_t(packed >> 16), std::uint8_t(packed >> 8), std::uint8_t(packed)};
  double width = gtk_widget_get_allocated_width(w);
  double height = gtk_widget_get_allocated_height(w);
  fill_circle(cr, width / 2, height / 2, std::min(width, height), c);
  return FALSE;
}

GtkWidget* dot_widget(TrayRgb c, int size) {
  GtkWidget* w = gtk_drawing_area_new();
  gtk_widget_set_size_request(w, size, size);
  gtk_widget_set_valign(w, GTK_ALIGN_CENTER);
  gtk_widget_set_halign(w, GTK_ALIGN_CENTER);
  g_object_set_data(G_OBJECT(w), kRgbKey, GUINT_TO_POINTER((guint(c.r) << 16) | (guint(c.g) << 8) | c.b));
  g_signal_connect(w, "draw", G_CALLBACK(draw_dot), nullptr);
  return w;
}

/// A dot as a menu icon: dbusmenu carries it to the host as image data.
GdkPixbuf* dot_pixbuf(TrayRgb c, int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kMenuIcon, kMenuIcon);
  cairo_t* cr = cairo_create(surface);
  fill_circle(cr, kMenuIcon / 2.0, kMenuIcon / 2.0, size, c);
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, kMenuIcon, kMenuIcon);
  cairo_surface_destroy(surface);
  return pixbuf;
}

/// The theme's symbolic form of `name` in a fixed colour, or null when the theme has none.
GdkPixbuf* tinted_icon(const std::string& name, TrayRgb c) {
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(gtk_icon_theme_get_default(), name.c_str(),
                                                 kMenuIcon, GTK_ICON_LOOKUP_FORCE_SYMBOLIC);
  if (!info) return nullptr;
  GdkRGBA fg{c.r / 255.0, c.g / 255.0, c.b / 255.0, 1.0};
  GdkPixbuf* pixbuf =
      gtk_icon_info_load_symbolic(info, &fg, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_object_unref(info);
  return pixbuf;
}

/// The image before a row: a menu row's icon (in its fixed colour when it has one), a status
/// line's dot; null for the rows that have neither.
GtkWidget* menu_image(const TrayEntry& e) {
  if (e.kind == TrayEntry::Kind::menu_row) {
    if (auto rgb = color_rgb(e.color)) {
      if (GdkPixbuf* pixbuf = tinted_icon(e.icon, *rgb)) {
        GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
        g_object_unref(pixbuf);
        return image;
      }
    }
    return gtk_image_new_from_icon_name(e.icon.c_str(), GTK_ICON_SIZE_MENU);
  }
  auto rgb = color_rgb(e.color);
  if (dot_size(e) == 0 || !rgb) return nullptr;
  GdkPixbuf* pixbuf = dot_pixbuf(*rgb, dot_size(e));
  GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  return image;
}

enum class Tone : std::uint8_t { primary, secondary };
enum class Wrap : std::uint8_t { no, yes };

/// A label that wraps its text whole at whatever width the window gives it, or keeps it on
/// one line.
GtkWidget* text_label(const std::string& text, Tone tone, Wrap wrap) {
  GtkWidget* w = gtk_label_new(text.c_str());
  GtkLabel* l = GTK_LABEL(w);
  gtk_label_set_xalign(l, 0.0f);
  if (wrap == Wrap::yes) {
    gtk_label_set_line_wrap(l, TRUE);
    gtk_label_set_line_wrap_mode(l, PANGO_WRAP_WORD_CHAR);
    // A wrapping label otherwise asks for its whole text on one line and widens the window.
    gtk_label_set_max_width_chars(l, 1);
    gtk_widget_set_hexpand(w, TRUE);
  }
  if (tone == Tone::secondary) {
    gtk_style_context_add_class(gtk_widget_get_style_context(w), GTK_STYLE_CLASS_DIM_LABEL);
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_scale_new(PANGO_SCALE_SMALL));
    gtk_label_set_attributes(l, attrs);
    pango_attr_list_unref(attrs);
  }
  return w;
}

void set_margins(GtkWidget* w, int side, int top, int bottom) {
  gtk_widget_set_margin_start(w, side);
  gtk_widget_set_margin_end(w, side);
  gtk_widget_set_margin_top(w, top);
  gtk_widget_set_margin_bottom(w, bottom);
}

void set_accessible_name(GtkWidget* w, const std::string& name) {
  atk_object_set_name(gtk_widget_get_accessible(w), name.c_str());
}

std::string accessible_name(GtkWidget* w) {
  const char* name = atk_object_get_name(gtk_widget_get_accessible(w));
  return name ? name : "";
}

/// The library's indicator without the library's own fallback, a legacy status icon it puts up
/// shortly after it finds no watcher: the tray's window is the fallback, and the indicator now
/// lives on while no watcher is there.
struct TrayIndicator {
  AppIndicator parent;
};
struct TrayIndicatorClass {
  AppIndicatorClass parent;
};
G_DEFINE_TYPE(TrayIndicator, tray_indicator, APP_INDICATOR_TYPE)
void tray_indicator_class_init(TrayIndicatorClass* klass) {
  AppIndicatorClass* base = APP_INDICATOR_CLASS(klass);
  base->fallback = nullptr;
  base->unfallback = nullptr;
}
void tray_indicator_init(TrayIndicator*) {}

}  // namespace

std::string widget_label(const TrayEntry& e) {
  switch (e.kind) {
    case TrayEntry::Kind::divider: return "---";
    case TrayEntry::Kind::header:
      return e.secondary.empty() ? e.label : e.label + "\n" + e.secondary;
    case TrayEntry::Kind::machine: return e.label + " \u00b7 " + e.secondary;
    case TrayEntry::Kind::empty: return {};
    default: return e.label;
  }
}

std::string draw_tray_icon(const TrayLabel& label, const std::filesystem::path& dir) {
  std::string name = fmt::format("merovane-{}-{:.0f}-{}", label.glyph, label.opacity * 100,
                                 color_name(label.badge));
  std::filesystem::path file = dir / (name + ".png");
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return name;
  std::filesystem::create_directories(dir, ec);
  const int size = 22;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  cairo_set_line_width(cr, 1.6);
  // The glyph stands for the theme's menu-bar tint, which a file cannot follow.
  set_source(cr, *color_rgb(TrayColor::grey), label.opacity);
  if (label.glyph == "warning") {
    cairo_move_to(cr, 11, 2);
    cairo_line_to(cr, 21, 20);
    cairo_line_to(cr, 1, 20);
    cairo_close_path(cr);
    cairo_stroke(cr);
    cairo_rectangle(cr, 10, 8, 2, 7);
    cairo_rectangle(cr, 10, 16.5, 2, 2);
    cairo_fill(cr);
  } else {
    // A hull and a sail; filled when the fleet is on, outlined otherwise.
    cairo_move_to(cr, 2, 14);
    cairo_line_to(cr, 20, 14);
    cairo_line_to(cr, 16, 19);
    cairo_line_to(cr, 6, 19);
    cairo_close_path(cr);
    cairo_move_to(cr, 11, 3);
    cairo_line_to(cr, 11, 12);
    cairo_line_to(cr, 4, 12);
    cairo_close_path(cr);
    if (label.glyph == "boat") {
      cairo_fill(cr);
    } else {
      cairo_stroke(cr);
    }
  }
  if (auto badge = color_rgb(label.badge)) fill_circle(cr, 18.5, 3.5, 6.0, *badge);
  cairo_destroy(cr);
  cairo_surface_write_to_png(surface, file.c_str());
  cairo_surface_destroy(surface);
  return name;
}

struct GtkTray::Impl {
  std::function<TrayState()> state;
  TrayHandlers handlers;
  std::filesystem::path icon_dir;
  std::vector<TrayEntry> entries;
  /// The rows the indicator's menu was made for.
  std::vector<TrayEntry> menu_entries;
  guint watch = 0;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* window = nullptr;
  /// The window's rows up to the quit group, in a list that scrolls once it is taller than
  /// the screen; the quit group below it always stays in view.
  GtkWidget* scroller = nullptr;
  GtkWidget* list = nullptr;
  GtkWidget* footer = nullptr;
  std::vector<WindowRow> rows;
  GtkAccelGroup* accel = nullptr;
  GtkAccelGroup* menu_accel = nullptr;
  GtkTray* owner = nullptr;
  /// The message window `tell` shows.
  GtkWidget* message = nullptr;

  static void on_message_response(GtkDialog* dialog, gint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->message == GTK_WIDGET(dialog)) self->message = nullptr;
    gtk_widget_destroy(GTK_WIDGET(dialog));
  }

  void show_message(const std::string& title, const std::string& text) {
    if (message) gtk_widget_destroy(message);
    // Not modal, and not tied to the tray's window: the menu of an indicator has no window.
    message = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                     GTK_BUTTONS_CLOSE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(message), title.c_str());
    // Away from the tray's own window, which sits where a panel puts it.
    gtk_window_set_position(GTK_WINDOW(message), GTK_WIN_POS_CENTER);
    g_signal_connect(message, "response", G_CALLBACK(on_message_response), this);
    gtk_widget_show_all(message);
    gtk_window_present(GTK_WINDOW(message));
  }

  static void on_activate(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), kIndexKey));
    self->owner->click(index);
  }
  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
    // Closing only minimises: the app lives on in the background.
    gtk_window_iconify(GTK_WINDOW(window));
    return TRUE;
  }
  static gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->handlers.quit) self->handlers.quit();
    return TRUE;
  }
  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->use_indicator(true);
  }
  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Impl*>(data)->use_indicator(false);
  }

  /// The indicator exists from the start, before any watcher is looked for, and lives as long
  /// as the tray. The library asks for its session-bus connection and starts watching for a
  /// watcher at the same moment, and builds its proxy to a watcher it sees from that connection
  /// without waiting for it: a watcher already on the bus can be seen first on a busy machine,
  /// and the item then never registers while that watcher lives. Made before any watcher is
  /// known, the item is on the bus as soon as the library has its connection, and a watcher
  /// that comes later is met by a ready item.
  void make_indicator() {
    indicator = APP_INDICATOR(g_object_new(tray_indicator_get_type(), "id", "merovane",
                                           "category", "ApplicationStatus", "icon-name",
                                           "merovane-boat-100-none", "icon-theme-path",
                                           icon_dir.c_str(), nullptr));
    app_indicator_set_title(indicator, "Merovane");
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  }

  void use_indicator(bool on) {
    if (on) {
      if (window) {
        gtk_widget_destroy(window);
        window = scroller = list = footer = nullptr;
        rows.clear();
      }
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    } else {
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      if (!window) make_window();
    }
    refresh();
  }

  void make_window() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Merovane");
    // A window that is not resizable is kept at its natural size by GTK, with or without a
    // window manager: its rows' height at its width, recomputed whenever the rows change. A
    // resizable one keeps whatever size it was first given, and cuts what grows after.
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    accel = gtk_accel_group_new();
    GClosure* closure = g_cclosure_new(G_CALLBACK(on_quit_key), this, nullptr);
    gtk_accel_group_connect(accel, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0), closure);
    gtk_window_add_accel_group(GTK_WINDOW(window), accel);
    g_object_unref(accel);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, kRowSpacing);
    gtk_container_set_border_width(GTK_CONTAINER(column), kInset);
    gtk_widget_set_size_request(column, kWidth, -1);
    scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    // A scroll bar that is always drawn tells the user there is more below.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
    list = gtk_box_new(GTK_ORIENTATION_VERTICAL, kRowSpacing);
    gtk_container_add(GTK_CONTAINER(scroller), list);
    GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(scroller));
    if (GTK_IS_VIEWPORT(viewport)) gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
    footer = gtk_box_new(GTK_ORIENTATION_VERTICAL, kRowSpacing);
    gtk_box_pack_start(GTK_BOX(column), scroller, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(column), footer, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), column);
    gtk_widget_show_all(window);
  }

  /// One item of the window; `dot` is set for a status line. `wrap` says whether its main text
  /// may wrap: only the list's rows may, since only the list's height is measured at the
  /// window's width (`fit_window`).
  GtkWidget* window_widget(std::size_t index, const TrayEntry& e, Wrap wrap, GtkWidget** dot) {
    using K = TrayEntry::Kind;
    auto rgb = color_rgb(e.color);
    GtkWidget* w = nullptr;
    switch (e.kind) {
      case K::empty: return nullptr;
      case K::divider:
        w = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
        set_margins(w, 8, 4, 4);
        break;
      case K::header: {
        w = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
        set_margins(w, 10, 10, 6);
        GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        if (rgb) gtk_box_pack_start(GTK_BOX(line), *dot = dot_widget(*rgb, dot_size(e)), FALSE, FALSE, 0);
        GtkWidget* status = text_label(e.label, Tone::primary, wrap);
        PangoAttrList* attrs = pango_attr_list_new();
        pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_SEMIBOLD));
        gtk_label_set_attributes(GTK_LABEL(status), attrs);
        pango_attr_list_unref(attrs);
        gtk_box_pack_start(GTK_BOX(line), status, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(w), line, FALSE, FALSE, 0);
        if (!e.secondary.empty()) {
          GtkWidget* reason = text_label(e.secondary, Tone::secondary, wrap);
          gtk_widget_set_margin_start(reason, 18);
          gtk_box_pack_start(GTK_BOX(w), reason, FALSE, FALSE, 0);
        }
        break;
      }
      case K::machine:
      case K::stale: {
        w = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        set_margins(w, 10, 3, 3);
        if (rgb) gtk_box_pack_start(GTK_BOX(w), *dot = dot_widget(*rgb, dot_size(e)), FALSE, FALSE, 0);
        if (e.kind == K::machine) {
          gtk_box_pack_start(GTK_BOX(w), text_label(e.label, Tone::primary, wrap), TRUE, TRUE, 0);
          gtk_box_pack_end(GTK_BOX(w), text_label(e.secondary, Tone::secondary, Wrap::no), FALSE, FALSE, 0);
        } else {
          gtk_box_pack_start(GTK_BOX(w), text_label(e.label, Tone::secondary, wrap), TRUE, TRUE, 0);
        }
        break;
      }
      case K::install_cli: {
        w = text_label(e.label, Tone::secondary, wrap);
        gtk_label_set_selectable(GTK_LABEL(w), TRUE);
        gtk_style_context_add_class(gtk_widget_get_style_context(w), GTK_STYLE_CLASS_MONOSPACE);
        set_margins(w, 10, 4, 4);
        break;
      }
      case K::menu_row: {
        w = gtk_button_new();
        gtk_button_set_relief(GTK_BUTTON(w), GTK_RELIEF_NONE);
        GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
        GtkWidget* image = menu_image(e);
        gtk_widget_set_size_request(image, 16, -1);
        gtk_box_pack_start(GTK_BOX(line), image, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(line), text_label(e.label, Tone::primary, wrap), TRUE, TRUE, 0);
        if (!e.secondary.empty()) {
          gtk_box_pack_end(GTK_BOX(line), text_label(e.secondary, Tone::secondary, Wrap::no), FALSE,
                           FALSE, 0);
        }
        gtk_container_add(GTK_CONTAINER(w), line);
        g_object_set_data(G_OBJECT(w), kIndexKey, GSIZE_TO_POINTER(index));
        g_signal_connect(w, "clicked", G_CALLBACK(on_activate), this);
        break;
      }
    }
    // Readers of the screen hear the row's words; the dot is decoration beside them.
    set_accessible_name(w, widget_label(e));
    return w;
  }

  static void clear(GtkWidget* box) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
  }

  /// Where the quit group starts: the quit row and the divider above it.
  std::size_t footer_start() const {
    for (std::size_t i = entries.size(); i-- > 0;) {
      if (entries[i].action != TrayAction::quit) continue;
      return i > 0 && entries[i - 1].kind == TrayEntry::Kind::divider ? i - 1 : i;
    }
    return entries.size();
  }

  void fill_window() {
    clear(list);
    clear(footer);
    rows.clear();
    const std::size_t tail = footer_start();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      GtkWidget* dot = nullptr;
      GtkWidget* w = window_widget(i, entries[i], i < tail ? Wrap::yes : Wrap::no, &dot);
      if (!w) continue;
      gtk_box_pack_start(GTK_BOX(i < tail ? list : footer), w, FALSE, FALSE, 0);
      rows.push_back({i, w, dot});
    }
    gtk_widget_show_all(list);
    gtk_widget_show_all(footer);
    fit_window();
  }

  GdkRectangle work_area() const {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkWindow* shown = gtk_widget_get_window(window);
    GdkMonitor* monitor = shown ? gdk_display_get_monitor_at_window(display, shown)
                                : gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, kWidth, 0};
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
  }

  /// Makes the list exactly as tall as its rows at the window's width, or as tall as the work
  /// area allows with the list scrolling, so the quit group below it stays on the screen. The
  /// list's height is fixed here, measured for the width it gets, because GTK asks a window's
  /// children for their heights without a width in some of its paths, and a wrapping label then
  /// answers for its narrowest width: one word a line.
  void fit_window() {
    const int inner = kWidth - 2 * kInset;
    int min = 0, list_height = 0, footer_height = 0;
    gtk_widget_get_preferred_height_for_width(list, inner, &min, &list_height);
    gtk_widget_get_preferred_height(footer, &min, &footer_height);
    const int room = work_area().height - kFrameAllowance - 2 * kInset - kRowSpacing - footer_height;
    const int shown = std::max(1, std::min(list_height, room));
    GtkScrolledWindow* sw = GTK_SCROLLED_WINDOW(scroller);
    // The minimum never above the maximum, in either order of change.
    gtk_scrolled_window_set_min_content_height(sw, -1);
    gtk_scrolled_window_set_max_content_height(sw, shown);
    gtk_scrolled_window_set_min_content_height(sw, shown);
  }

  void fill_menu() {
    menu = gtk_menu_new();
    // One group for every menu: a menu's quit item may outlive the group otherwise.
    if (!menu_accel) menu_accel = gtk_accel_group_new();
    GtkAccelGroup* group = menu_accel;
    gtk_menu_set_accel_group(GTK_MENU(menu), group);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const TrayEntry& e = entries[i];
      if (!has_widget(e)) continue;
      GtkWidget* item = nullptr;
      if (e.kind == TrayEntry::Kind::divider) {
        item = gtk_separator_menu_item_new();
      } else if (GtkWidget* image = menu_image(e)) {
        // dbusmenu sends an image menu item's picture to the host: an icon name, or the
        // pixels of a dot or a tinted icon.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        item = gtk_image_menu_item_new_with_label(widget_label(e).c_str());
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), image);
        gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
      } else {
        item = gtk_menu_item_new_with_label(widget_label(e).c_str());
      }
      if (e.kind == TrayEntry::Kind::menu_row) {
        g_object_set_data(G_OBJECT(item), kIndexKey, GSIZE_TO_POINTER(i));
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
        if (e.action == TrayAction::quit) {
          gtk_widget_add_accelerator(item, "activate", group, GDK_KEY_q, GDK_CONTROL_MASK,
                                     GTK_ACCEL_VISIBLE);
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
  }

  void refresh() {
    TrayState s = state();
    entries = tray_entries(s);
    TrayLabel label = TrayLabel::of(s);
    std::string icon = draw_tray_icon(label, icon_dir);
    if (window) {
      gtk_window_set_icon_from_file(GTK_WINDOW(window), (icon_dir / (icon + ".png")).c_str(),
                                    nullptr);
      fill_window();
    }
    if (indicator) {
      // Passive too: the library exports the item only once it has an icon and a menu. A new
      // menu only for new rows: a menu the library lets go of is freed with its quit row's
      // accelerator label still bound to a freed object, a GLib warning every time.
      app_indicator_set_icon_full(indicator, icon.c_str(), label.headline.c_str());
      if (!menu || entries != menu_entries) {
        fill_menu();
        menu_entries = entries;
      }
    }
  }
};

GtkTray::GtkTray(std::function<TrayState()> state, TrayHandlers handlers,
                 std::filesystem::path icon_dir)
    : impl_(std::make_unique<Impl>()) {
  impl_->state = std::move(state);
  impl_->handlers = std::move(handlers);
  impl_->icon_dir = std::move(icon_dir);
  impl_->owner = this;
}

GtkTray::~GtkTray() {
  if (impl_->watch) g_bus_unwatch_name(impl_->watch);
  if (impl_->message) gtk_widget_destroy(impl_->message);
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->menu_accel) g_object_unref(impl_->menu_accel);
}

void GtkTray::start() {
  impl_->make_indicator();
  impl_->refresh();
  impl_->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                  Impl::on_appeared, Impl::on_vanished, impl_.get(), nullptr);
}

void GtkTray::refresh() { impl_->refresh(); }

bool GtkTray::window_shown() const { return impl_->window != nullptr; }

GtkWidget* GtkTray::window() const { return impl_->window; }

std::vector<GtkTray::WindowRow> GtkTray::window_rows() const { return impl_->rows; }

std::vector<std::string> GtkTray::labels() const {
  std::vector<std::string> out;
  if (impl_->window) {
    for (const auto& row : impl_->rows) out.push_back(accessible_name(row.widget));
    return out;
  }
  if (!impl_->menu) return out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* w = GTK_WIDGET(c->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      out.emplace_back("---");
    } else if (GTK_IS_MENU_ITEM(w)) {
      out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(w)));
    }
  }
  g_list_free(children);
  return out;
}

void GtkTray::tell(const std::string& title, const std::string& text) {
  impl_->show_message(title, text);
}

void GtkTray::click(std::size_t index) {
  if (index >= impl_->entries.size()) return;
  // The action may redraw the tray: act on a copy.
  TrayEntry entry = impl_->entries[index];
  perform(entry, impl_->handlers);
}

}  // namespace merovane::menubar
