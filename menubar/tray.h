#pragma once
// What the tray shows, as plain values: which rows appear (the sections model), what each row
// says and does, the status header, the machine lines and the menu-bar label. The toolkit layer
// maps the flat item list one to one onto its widgets; `tray_text` writes the same list as text,
// one line per item, so the whole tray can be compared against golden files.
//
//   TrayState state = TrayState::of(*model, update_store, key_present);
//   auto items = TraySectionsModel::flatten(TraySectionsModel::of(state).groups());
//   std::vector<TrayEntry> entries = tray_entries(state, items);
//   std::string text = tray_text(state, entries);

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "menubar/ui_contract.h"
#include "menubar/window_models.h"

namespace merovane::menubar {

class AppModel;
class UpdateStore;

/// Everything the tray reads, copied from the model and the update store at drawing time.
struct TrayState {
  std::shared_ptr<const UiSnapshot> snapshot;
  bool mirror_stale = false;
  bool cli_missing = false;
  bool reachable = true;
  std::string mode = "?";
  std::optional<std::string> reason;
  /// Why the app could not install the coordinator (the model's `mirror_install_failure`).
  std::optional<std::string> mirror_install_failure;
  std::size_t needs_you_count = 0;
  std::string headline;
  /// The validated default pause length ("30m", "1h", "2h", "4h" or "8h"): the pause row's
  /// label and its action both come from it, so they always agree.
  std::string pause = "2h";
  /// The update store's waiting offer and unseen flag.
  std::optional<std::string> update;
  bool update_unseen = false;
  /// Whether updates can be offered at all (the host carries an update key).
  bool key_present = false;

  static TrayState of(const AppModel& model, const UpdateStore* updates, bool key_present);
  /// Whether a worker other than `besides` is live on a host off the local network.
  bool another_worker_live_off_lan(std::string_view besides) const;
};

/// "30 minutes", "1 hour", "4 hours", "8 hours"; anything else, "2h" included, "2 hours".
std::string pause_label(std::string_view stored);

struct TrayRow {
  enum class Kind : std::uint8_t {
    update,
    latch,
    more_latches,
    machine,
    pause,
    header,
    open,
    check_updates,
    stale_fleet,
    install_cli,
    turn_off,
    turn_on,
    quit,
  };
  Kind kind = Kind::header;
  /// The value of the first five kinds: version text, latch key, worker id, pause label.
  std::string text;
  /// The count of `more_latches`.
  std::int64_t count = 0;
  bool operator==(const TrayRow&) const = default;
};

/// One entry of the flat list: a row, or a divider (none).
struct TrayItem {
  std::optional<TrayRow> row;
  bool is_divider() const { return !row.has_value(); }
  bool operator==(const TrayItem&) const = default;
};

struct TraySectionsModel {
  std::optional<std::string> update;
  std::vector<std::string> latch_keys;
  bool needs_you = false;
  bool key_present = false;
  std::vector<std::string> worker_ids;
  bool mirror_stale = false;
  bool cli_missing = false;
  std::string mode;
  std::string pause_label;
  bool operator==(const TraySectionsModel&) const = default;

  static TraySectionsModel of(const TrayState& state);
  /// Exactly seven groups: header, update, latches, window, machines, switch, quit.
  std::vector<std::vector<TrayRow>> groups() const;
  /// The non-empty groups joined with one divider between neighbours.
  static std::vector<TrayItem> flatten(const std::vector<std::vector<TrayRow>>& groups);
};

/// What clicking a row does.
enum class TrayAction : std::uint8_t {
  none,
  check_updates,
  /// Open the window app at section "machines".
  open_machines,
  /// Open the window app without a target.
  open_window,
  /// `AppModel::run` with `TrayEntry::args`.
  run,
  quit,
};

/// Dot and icon colours by name.
enum class TrayColor : std::uint8_t { none, green, blue, orange, yellow, red, grey };
std::string_view color_name(TrayColor c);

/// An opaque colour, 8 bits per channel.
struct TrayRgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const TrayRgb&) const = default;
};

/// What a colour looks like on screen, the same under every theme: dots, badges and fixed icon
/// colours are status, and a dark or light theme must not change what they say. `none` has no
/// colour of its own (it follows the theme) and gives nothing. Grey is the secondary colour at
/// half opacity, already laid over a light background so it stays one solid colour.
std::optional<TrayRgb> color_rgb(TrayColor c);

/// One drawn item of the tray, in list order.
struct TrayEntry {
  enum class Kind : std::uint8_t { divider, header, menu_row, machine, stale, install_cli, empty };
  Kind kind = Kind::empty;
  /// Row text; for a machine its id, for the header its status line.
  std::string label;
  /// Freedesktop icon name of a menu row.
  std::string icon;
  /// Fixed icon colour (none follows the theme), or the dot of a header or machine line.
  TrayColor color = TrayColor::none;
  /// The header's detail (the switch's reason, then what keeps the coordinator from being
  /// installed, joined with " · "), a machine's status word (first character upper-cased), a
  /// menu row's keyboard hint.
  std::string secondary;
  TrayAction action = TrayAction::none;
  std::vector<std::string> args;
  bool operator==(const TrayEntry&) const = default;
};

/// The row shown in place of the switch rows without a client: that this repository does not
/// build one, and where the app looks for it.
extern const std::string_view kInstallCliHow;

/// One entry per item: a row whose latch or worker is no longer in the snapshot is `empty`.
std::vector<TrayEntry> tray_entries(const TrayState& state, const std::vector<TrayItem>& items);
/// The entries of the current state.
std::vector<TrayEntry> tray_entries(const TrayState& state);

/// The menu-bar label: glyph, its opacity, the badge and the accessible headline.
struct TrayLabel {
  /// "warning" (the client fails), "boat" (mode on) or "boat-outline".
  std::string glyph;
  double opacity = 1.0;
  /// No badge, orange (something needs the user) or green (an unseen update).
  TrayColor badge = TrayColor::none;
  std::string headline;
  bool operator==(const TrayLabel&) const = default;

  static TrayLabel of(const TrayState& state);
  /// "label glyph=boat opacity=1.00 badge=orange headline=Merovane: ON"
  std::string text() const;
};

/// One line per entry, then the label line: the golden form of the whole tray.
std::string tray_text(const TrayState& state, const std::vector<TrayEntry>& entries);
std::string tray_text(const TrayState& state);
/// One entry as one line (no line feed).
std::string entry_text(const TrayEntry& entry);

}  // namespace merovane::menubar
