// A test StatusNotifierWatcher on the session bus: it owns "org.kde.StatusNotifierWatcher",
// takes the first item that registers, reads that item's exported menu (com.canonical.dbusmenu
// GetLayout) and writes one line per top-level entry to <out> ("---" for a separator, else the
// label), then a line "layout", as soon as every row to click is in the menu and, with
// "--rows N", the menu holds N entries. With "--icons DIR" each label is followed by a tab and
// the entry's icon: "icon-name=NAME", or "icon-data=FILE" where FILE in DIR holds the PNG the
// item sent, or "no-icon". A line break in a label is written as a backslash and "n". Each "--click LABEL" then sends a "clicked" event to the entry with
// that label and writes "clicked LABEL". It exits after 60 s at the latest.
//
//   sni_watcher <out> [--rows N] [--icons DIR] [--click LABEL]...

#include <gio/gio.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface></node>";

struct Watcher {
  std::string out;
  std::vector<std::string> clicks;
  std::size_t rows = 0;
  std::string icon_dir;
  GDBusConnection* bus = nullptr;
  std::string item_bus, item_path, menu_path;
  GMainLoop* loop = nullptr;
  bool done = false;
};

std::string one_line(const std::string& label) {
  std::string out;
  for (char c : label) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

void write_line(const Watcher& w, const std::string& line) {
  std::ofstream(w.out, std::ios::app) << line << "\n";
}

struct Entry {
  gint32 id;
  std::string label;
  /// What the item shows as its icon, as written after the label with --icons.
  std::string icon;
};

std::string icon_of(const Watcher& w, gint32 id, GVariant* props) {
  const gchar* name = nullptr;
  if (g_variant_lookup(props, "icon-name", "&s", &name) && name && *name) {
    return std::string("icon-name=") + name;
  }
  GVariant* data = g_variant_lookup_value(props, "icon-data", G_VARIANT_TYPE_BYTESTRING);
  if (!data) return "no-icon";
  gsize size = 0;
  const void* bytes = g_variant_get_fixed_array(data, &size, 1);
  std::string file = w.icon_dir + "/" + std::to_string(id) + ".png";
  std::ofstream(file, std::ios::binary).write(static_cast<const char*>(bytes), std::streamsize(size));
  g_variant_unref(data);
  return "icon-data=" + file;
}

/// The top-level entries of the item's menu; empty while it has none yet.
std::vector<Entry> layout(Watcher& w) {
  std::vector<Entry> out;
  GError* error = nullptr;
  const gchar* none[] = {nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      w.bus, w.item_bus.c_str(), w.menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    if (error) g_error_free(error);
    return out;
  }
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* type = nullptr;
    const gchar* label = nullptr;
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "label", "&s", &label);
    bool visible = true;
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible) {
      if (type && std::string(type) == "separator") {
        out.push_back({id, "---", {}});
      } else {
        out.push_back({id, one_line(label ? label : ""),
                       w.icon_dir.empty() ? "" : icon_of(w, id, props)});
      }
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

gboolean read_menu(gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (w->menu_path.empty()) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        w->bus, w->item_bus.c_str(), w->item_path.c_str(), "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      if (error) g_error_free(error);
      return G_SOURCE_CONTINUE;
    }
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    w->menu_path = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    g_variant_unref(reply);
  }
  auto entries = layout(*w);
  if (entries.empty() || entries.size() < w->rows) return G_SOURCE_CONTINUE;
  // The menu follows the app's state: wait until every row to click is there.
  for (const auto& label : w->clicks) {
    bool present = false;
    for (const auto& e : entries) present |= e.label == label;
    if (!present) return G_SOURCE_CONTINUE;
  }
  for (const auto& e : entries) write_line(*w, e.icon.empty() ? e.label : e.label + "\t" + e.icon);
  write_line(*w, "layout");
  for (const auto& label : w->clicks) {
    for (const auto& e : entries) {
      if (e.label != label) continue;
      g_dbus_connection_call_sync(w->bus, w->item_bus.c_str(), w->menu_path.c_str(),
                                  "com.canonical.dbusmenu", "Event",
                                  g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      write_line(*w, "clicked " + label);
      break;
    }
  }
  g_main_loop_quit(w->loop);
  return G_SOURCE_REMOVE;
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
             gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (std::string(method) == "RegisterStatusNotifierItem" && w->item_bus.empty()) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    if (service[0] == '/') {
      w->item_bus = sender;
      w->item_path = service;
    } else {
      w->item_bus = service;
      w->item_path = "/StatusNotifierItem";
    }
    g_timeout_add(100, read_menu, w);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                 GError**, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  std::string n = name;
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  if (!w->item_bus.empty()) g_variant_builder_add(&b, "s", (w->item_bus + w->item_path).c_str());
  return g_variant_builder_end(&b);
}

gboolean give_up(gpointer data) {
  g_main_loop_quit(static_cast<Watcher*>(data)->loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  Watcher w;
  w.out = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--click") w.clicks.push_back(argv[i + 1]);
    if (flag == "--rows") w.rows = std::stoul(argv[i + 1]);
    if (flag == "--icons") w.icon_dir = argv[i + 1];
  }
  w.loop = g_main_loop_new(nullptr, FALSE);
  w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!w.bus) return 69;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  g_dbus_connection_register_object(w.bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                    &w, nullptr, nullptr);
  GError* error = nullptr;
  GVariant* owned = g_dbus_connection_call_sync(
      w.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!owned) return 69;
  g_variant_unref(owned);
  write_line(w, "watching");
  g_timeout_add_seconds(60, give_up, &w);
  g_main_loop_run(w.loop);
  return 0;
}
