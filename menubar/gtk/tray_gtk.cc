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

void set_rgb(cairo_t* cr, TrayColor c, double alpha) {
  switch (c) {
    case TrayColor::green: cairo_set_source_rgba(cr, 0.20, 0.78, 0.35, alpha); return;
    case TrayColor::orange: cairo_set_source_rgba(cr, 1.00, 0.58, 0.00, alpha); return;
    default: cairo_set_source_rgba(cr, 0.50, 0.50, 0.50, alpha); return;
  }
}

bool has_widget(const TrayEntry& e) { return e.kind != TrayEntry::Kind::empty; }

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
  set_rgb(cr, TrayColor::none, label.opacity);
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
  if (label.badge != TrayColor::none) {
    set_rgb(cr, label.badge, 1.0);
    cairo_arc(cr, 18.5, 3.5, 3.0, 0, 2 * M_PI);
    cairo_fill(cr);
  }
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
  guint watch = 0;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkAccelGroup* accel = nullptr;
  GtkAccelGroup* menu_accel = nullptr;
  GtkTray* owner = nullptr;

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

  void use_indicator(bool on) {
    if (on) {
      if (window) {
        gtk_widget_destroy(window);
        window = nullptr;
        box = nullptr;
      }
      if (!indicator) {
        indicator = app_indicator_new_with_path("merovane", "merovane-boat-100-none",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                icon_dir.c_str());
        app_indicator_set_title(indicator, "Merovane");
      }
      app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    } else {
      if (indicator) app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
      if (!window) make_window();
    }
    refresh();
  }

  void make_window() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Merovane");
    gtk_window_set_default_size(GTK_WINDOW(window), 280, -1);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    accel = gtk_accel_group_new();
    GClosure* closure = g_cclosure_new(G_CALLBACK(on_quit_key), this, nullptr);
    gtk_accel_group_connect(accel, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags(0), closure);
    gtk_window_add_accel_group(GTK_WINDOW(window), accel);
    g_object_unref(accel);
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_container_set_border_width(GTK_CONTAINER(box), 6);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show_all(window);
  }

  void fill_window() {
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const TrayEntry& e = entries[i];
      if (!has_widget(e)) continue;
      GtkWidget* w = nullptr;
      if (e.kind == TrayEntry::Kind::divider) {
        w = gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
      } else if (e.kind == TrayEntry::Kind::menu_row) {
        w = gtk_button_new_with_label(widget_label(e).c_str());
        gtk_button_set_relief(GTK_BUTTON(w), GTK_RELIEF_NONE);
        gtk_button_set_image(GTK_BUTTON(w),
                             gtk_image_new_from_icon_name(e.icon.c_str(), GTK_ICON_SIZE_MENU));
        gtk_button_set_always_show_image(GTK_BUTTON(w), TRUE);
        gtk_widget_set_halign(gtk_bin_get_child(GTK_BIN(w)), GTK_ALIGN_START);
        g_object_set_data(G_OBJECT(w), kIndexKey, GSIZE_TO_POINTER(i));
        g_signal_connect(w, "clicked", G_CALLBACK(on_activate), this);
      } else {
        w = gtk_label_new(widget_label(e).c_str());
        gtk_label_set_xalign(GTK_LABEL(w), 0.0f);
        gtk_label_set_line_wrap(GTK_LABEL(w), TRUE);
        if (e.kind == TrayEntry::Kind::install_cli) gtk_label_set_selectable(GTK_LABEL(w), TRUE);
      }
      gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
    }
    gtk_widget_show_all(box);
    // Without a window manager nothing would grow the window to its new rows.
    gtk_window_resize(GTK_WINDOW(window), 280, 1);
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
      GtkWidget* item = e.kind == TrayEntry::Kind::divider
                            ? gtk_separator_menu_item_new()
                            : gtk_menu_item_new_with_label(widget_label(e).c_str());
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
    if (indicator && app_indicator_get_status(indicator) == APP_INDICATOR_STATUS_ACTIVE) {
      app_indicator_set_icon_full(indicator, icon.c_str(), label.headline.c_str());
      fill_menu();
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
  if (impl_->window) gtk_widget_destroy(impl_->window);
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->menu_accel) g_object_unref(impl_->menu_accel);
}

void GtkTray::start() {
  impl_->watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                  Impl::on_appeared, Impl::on_vanished, impl_.get(), nullptr);
}

void GtkTray::refresh() { impl_->refresh(); }

bool GtkTray::window_shown() const { return impl_->window != nullptr; }

GtkWidget* GtkTray::window() const { return impl_->window; }

std::vector<std::string> GtkTray::labels() const {
  std::vector<std::string> out;
  GtkWidget* parent = impl_->window ? impl_->box : impl_->menu;
  if (!parent) return out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(parent));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* w = GTK_WIDGET(c->data);
    if (GTK_IS_SEPARATOR(w) || GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      out.emplace_back("---");
    } else if (GTK_IS_BUTTON(w)) {
      out.emplace_back(gtk_button_get_label(GTK_BUTTON(w)));
    } else if (GTK_IS_MENU_ITEM(w)) {
      out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(w)));
    } else if (GTK_IS_LABEL(w)) {
      out.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
    }
  }
  g_list_free(children);
  return out;
}

void GtkTray::click(std::size_t index) {
  if (index >= impl_->entries.size()) return;
  // The action may redraw the tray: act on a copy.
  TrayEntry entry = impl_->entries[index];
  perform(entry, impl_->handlers);
}

}  // namespace merovane::menubar
