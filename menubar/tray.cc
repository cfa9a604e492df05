/*
 * Turns the app model and the update store into the tray's rows, texts, colours and label. State
 * is copied into a TrayState, TraySectionsModel keeps what decides which rows exist, and groups()
 * and flatten() lay those rows out with dividers. tray_entries() then goes back to the TrayState
 * to give rows their words, icons and actions, looking latches and workers up by key. Rows carry
 * keys rather than records, so items and state passed together should stem from the same snapshot.
 * The label is derived separately, straight from the state.
 */
#include "menubar/tray.h"

#include <fmt/format.h>

#include "core/text/join.h"
#include "menubar/app_model.h"
#include "menubar/update_store.h"

namespace merovane::menubar {

namespace {

// Changes the first byte only if it is ASCII a to z, so the locale plays no part and a multi-byte
// UTF-8 character at the front stays whole: "working" becomes "Working".
std::string upper_first(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = char(text[0] - 'a' + 'A');
  return text;
}

// The result is a view into the caller's text, which must outlive it. Text made of blanks alone
// gives an empty view.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The switch has no default label, so compiler warnings can point at a tone added without a
// colour; the return after it covers values outside the enumerators.
TrayColor tone_color(MachineStatusModel::Tone tone) {
  switch (tone) {
    case MachineStatusModel::Tone::idle: return TrayColor::green;
    case MachineStatusModel::Tone::working: return TrayColor::blue;
    case MachineStatusModel::Tone::attention: return TrayColor::orange;
    case MachineStatusModel::Tone::settling: return TrayColor::yellow;
    case MachineStatusModel::Tone::offline: return TrayColor::red;
    case MachineStatusModel::Tone::neutral: return TrayColor::grey;
  }
  return TrayColor::grey;
}

TrayEntry menu_row(std::string label, std::string icon, TrayColor color, TrayAction action,
                   std::vector<std::string> args = {}) {
  TrayEntry e;
  e.kind = TrayEntry::Kind::menu_row;
  e.label = std::move(label);
  e.icon = std::move(icon);
  e.color = color;
  e.action = action;
  e.args = std::move(args);
  return e;
}

// Reachability is tested first and hides the mode. A mode other than the three known words, such
// as the initial "?", gives the bare name in grey. The detail line is built independently of that
// choice.
TrayEntry header_entry(const TrayState& s) {
  TrayEntry e;
  e.kind = TrayEntry::Kind::header;
  // A missing client is a fact of this install, said once in its own row, not a fault: the
  // header shows the fleet's switch as the coordinator reports it.
  if (!s.reachable) {
    e.color = TrayColor::red;
    e.label = "Merovane CLI is unreachable";
  } else if (s.mode == "on") {
    e.color = TrayColor::green;
    e.label = "Merovane is running";
  } else if (s.mode == "pause") {
    e.color = TrayColor::yellow;
    e.label = "Merovane is paused";
  } else if (s.mode == "off") {
    e.color = TrayColor::grey;
    e.label = "Merovane is off";
  } else {
    e.color = TrayColor::grey;
    e.label = "Merovane";
  }
  std::vector<std::string> detail;
  // A reason of "-" counts as no reason, just like an empty one. With the reason "draining" and
  // the install failure "disk full", the parts join to "draining · mirror not installed: disk
  // full".
  if (s.reason && !s.reason->empty() && *s.reason != "-") detail.push_back(*s.reason);
  if (s.mirror_install_failure) {
    detail.push_back("mirror not installed: " + *s.mirror_install_failure);
  }
  e.secondary = core::text::join(detail, " \u00b7 ");
  return e;
}

// A machine's status depends on its neighbours too: the gate has to know whether another worker is
// live off the local network, so its fields are filled before lan_blocked() is asked.
TrayEntry machine_entry(const TrayState& s, const WorkerView& w) {
  LocalNetworkGateModel gate;
  gate.host = w.host;
  gate.down_reason = w.down_reason;
  gate.another_worker_live_off_lan = s.another_worker_live_off_lan(w.id);
  MachineStatusModel status =
      MachineStatusModel::of(w, s.mirror_stale, /*fleet_away=*/false, gate.lan_blocked());
  TrayEntry e;
  e.kind = TrayEntry::Kind::machine;
  e.label = w.id;
  e.color = tone_color(status.tone);
  e.secondary = upper_first(status.label);
  return e;
}

// Latch and machine rows hold just a key, so their content is looked up in the state here. When
// nothing matches, a default entry of kind `empty` is returned, which keeps the row's place in the
// list.
TrayEntry row_entry(const TrayState& s, const TrayRow& row) {
  using K = TrayRow::Kind;
  switch (row.kind) {
    case K::update: {
      // The offer's text without its build: "1.4.0 (812)" offers "1.4.0".
      std::string_view v = row.text;
      // Searching for the last "(" removes just the final group, so a version with parentheses of
      // its own keeps them. "1.4.0 (812)" is cut to "1.4.0 " and trimmed to "1.4.0"; without a "("
      // the whole text is the version.
      auto open = v.rfind('(');
      std::string version =
          open == std::string_view::npos ? row.text : std::string(trim_blanks(v.substr(0, open)));
      return menu_row("Update to " + version + "\u2026", "software-update-available",
                      TrayColor::green, TrayAction::check_updates);
    }
    case K::latch: {
      if (s.snapshot) {
        for (const auto& l : s.snapshot->latches) {
          // The first latch with this key supplies the headline; the key itself is not shown.
          if (l.key == row.text) {
            return menu_row(l.headline, "dialog-warning", TrayColor::orange,
                            TrayAction::open_machines);
          }
        }
      }
      return TrayEntry{};
    }
    case K::more_latches:
      return menu_row(fmt::format("{} more - see Machines", row.count), "view-more",
                      TrayColor::orange, TrayAction::open_machines);
    case K::machine: {
      if (s.snapshot) {
        for (const auto& w : s.snapshot->workers) {
          if (w.id == row.text) return machine_entry(s, w);
        }
      }
      return TrayEntry{};
    }
    case K::pause:
      // The validated length, the same one the label names.
      return menu_row("Pause for " + row.text, "media-playback-pause", TrayColor::none,
                      TrayAction::run, {"pause", s.pause});
    case K::header: return header_entry(s);
    case K::open:
      return menu_row("Open Merovane\u2026", "window-new", TrayColor::none,
                      TrayAction::open_window);
    case K::check_updates:
      return menu_row("Check for Updates\u2026", "system-software-update", TrayColor::none,
                      TrayAction::check_updates);
    case K::stale_fleet: {
      TrayEntry e;
      e.kind = TrayEntry::Kind::stale;
      e.color = TrayColor::grey;
      e.label = "fleet state unknown - mirror unreachable";
      return e;
    }
    case K::install_cli: {
      TrayEntry e;
      e.kind = TrayEntry::Kind::install_cli;
      e.label = std::string(kInstallCliHow);
      return e;
    }
    case K::turn_off:
      return menu_row("Turn off (drain)", "media-playback-stop", TrayColor::none, TrayAction::run,
                      {"off", "--reason", "menubar"});
    case K::turn_on:
      return menu_row("Turn on", "media-playback-start", TrayColor::none, TrayAction::run, {"on"});
    case K::quit: {
      TrayEntry e = menu_row("Quit Merovane", "application-exit", TrayColor::none,
                             TrayAction::quit);
      e.secondary = "Ctrl+Q";
      return e;
    }
  }
  return TrayEntry{};
}

// These words end up in tray_text, so changing one changes the golden files' expected text.
std::string_view action_name(TrayAction a) {
  switch (a) {
    case TrayAction::none: return "none";
    case TrayAction::check_updates: return "check-updates";
    case TrayAction::open_machines: return "open section:machines";
    case TrayAction::open_window: return "open";
    case TrayAction::run: return "run";
    case TrayAction::quit: return "quit";
  }
  return "?";
}

}  // namespace

// The extern declaration in the header gives this constant external linkage, which a const at
// namespace scope would otherwise lack, and lets row_entry use it above its definition.
const std::string_view kInstallCliHow =
    "No merovane command-line client here (it is not part of this repository): Turn on, Turn "
    "off and Pause appear once the program merovane is in ~/.local/bin, /usr/local/bin or "
    "/usr/bin";

std::string_view color_name(TrayColor c) {
  switch (c) {
    case TrayColor::none: return "none";
    case TrayColor::green: return "green";
    case TrayColor::blue: return "blue";
    case TrayColor::orange: return "orange";
    case TrayColor::yellow: return "yellow";
    case TrayColor::red: return "red";
    case TrayColor::grey: return "grey";
  }
  return "?";
}

std::optional<TrayRgb> color_rgb(TrayColor c) {
  switch (c) {
    case TrayColor::none: return std::nullopt;
    case TrayColor::green: return TrayRgb{52, 199, 89};
    case TrayColor::blue: return TrayRgb{0, 122, 255};
    case TrayColor::orange: return TrayRgb{255, 149, 0};
    case TrayColor::yellow: return TrayRgb{255, 204, 0};
    case TrayColor::red: return TrayRgb{255, 59, 48};
    case TrayColor::grey: return TrayRgb{142, 142, 147};
  }
  return std::nullopt;
}

// A null update store leaves the offer empty and the unseen flag false, so neither the update row
// nor the green badge appears. The snapshot is shared, not duplicated, so taking a state does not
// copy the frame's records.
TrayState TrayState::of(const AppModel& model, const UpdateStore* updates, bool key_present) {
  TrayState s;
  s.snapshot = model.snapshot();
  s.mirror_stale = model.mirror_stale();
  s.cli_missing = model.cli_missing();
  s.reachable = model.reachable();
  s.mode = model.mode();
  s.reason = model.reason();
  s.mirror_install_failure = model.mirror_install_failure();
  s.needs_you_count = model.needs_you_count();
  s.headline = model.headline();
  s.pause = model.default_pause();
  if (updates) {
    s.update = updates->available();
    s.update_unseen = updates->unseen();
  }
  s.key_present = key_present;
  return s;
}

// A live worker without a host does not count, since its network cannot be told. `besides` keeps
// the worker being judged from serving as its own evidence.
bool TrayState::another_worker_live_off_lan(std::string_view besides) const {
  if (!snapshot) return false;
  for (const auto& w : snapshot->workers) {
    if (w.id == besides || w.link != "live" || !w.host) continue;
    if (!LocalNetworkGateModel::is_lan_host(*w.host)) return true;
  }
  return false;
}

// The pause row's action sends the stored text, not this label. A new length therefore needs a
// branch here, or its row would promise 2 hours and run something else.
std::string pause_label(std::string_view stored) {
  if (stored == "30m") return "30 minutes";
  if (stored == "1h") return "1 hour";
  if (stored == "4h") return "4 hours";
  if (stored == "8h") return "8 hours";
  return "2 hours";
}

// Takes over keys and ids instead of records, so groups() needs no snapshot and two models compare
// by value. The snapshot's order of latches and workers becomes the order of the rows.
TraySectionsModel TraySectionsModel::of(const TrayState& s) {
  TraySectionsModel m;
  m.update = s.update;
  if (s.snapshot) {
    for (const auto& l : s.snapshot->latches) m.latch_keys.push_back(l.key);
    for (const auto& w : s.snapshot->workers) m.worker_ids.push_back(w.id);
  }
  m.needs_you = s.needs_you_count > 0;
  m.key_present = s.key_present;
  m.mirror_stale = s.mirror_stale;
  m.cli_missing = s.cli_missing;
  m.mode = s.mode;
  m.pause_label = menubar::pause_label(s.pause);
  return m;
}

// Each index is a fixed place in the tray. A group with nothing to show stays in the result as an
// empty vector, and leaving it out is flatten()'s job.
std::vector<std::vector<TrayRow>> TraySectionsModel::groups() const {
  using K = TrayRow::Kind;
  std::vector<std::vector<TrayRow>> g(7);
  g[0].push_back({K::header, {}, 0});
  if (update) g[1].push_back({K::update, *update, 0});
  // The flag comes from the model's count and the keys from the snapshot, so one being set does
  // not prove the other.
  if (needs_you && !latch_keys.empty()) {
    const std::size_t n = latch_keys.size();
    // Up to three latches get a row of their own and the rest are summed up: 3 latches give three
    // rows and no summary, 5 give three rows and "2 more - see Machines".
    for (std::size_t i = 0; i < n && i < 3; ++i) g[2].push_back({K::latch, latch_keys[i], 0});
    if (n >= 4) g[2].push_back({K::more_latches, {}, std::int64_t(n - 3)});
  }
  g[3].push_back({K::open, {}, 0});
  if (key_present) g[3].push_back({K::check_updates, {}, 0});
  if (!worker_ids.empty()) {
    // With a stale mirror one row stands in for all machines, so their last known states are not
    // shown as current. Without workers the group stays empty, stale or not.
    if (mirror_stale) {
      g[4].push_back({K::stale_fleet, {}, 0});
    } else {
      for (const auto& id : worker_ids) g[4].push_back({K::machine, id, 0});
    }
  }
  // A missing client outranks the mode, because the switch rows all run client commands. Every
  // mode other than "on", an unknown one included, offers Turn on.
  if (cli_missing) {
    g[5].push_back({K::install_cli, {}, 0});
  } else if (mode == "on") {
    g[5].push_back({K::pause, pause_label, 0});
    g[5].push_back({K::turn_off, {}, 0});
  } else {
    g[5].push_back({K::turn_on, {}, 0});
  }
  g[6].push_back({K::quit, {}, 0});
  return g;
}

std::vector<TrayItem> TraySectionsModel::flatten(const std::vector<std::vector<TrayRow>>& groups) {
  std::vector<TrayItem> items;
  bool first = true;
  for (const auto& group : groups) {
    if (group.empty()) continue;
    // The divider goes in front of each non-empty group except the first, so none can lead, trail
    // or stand doubled. Four groups of one row each give 4 rows and 3 dividers, 7 items.
    if (!first) items.push_back(TrayItem{});
    first = false;
    for (const auto& row : group) items.push_back(TrayItem{row});
  }
  return items;
}

// Entry i belongs to item i, dividers and empty entries included; the one-to-one mapping onto
// widgets depends on nothing being dropped here.
std::vector<TrayEntry> tray_entries(const TrayState& state, const std::vector<TrayItem>& items) {
  std::vector<TrayEntry> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (item.is_divider()) {
      TrayEntry d;
      d.kind = TrayEntry::Kind::divider;
      out.push_back(std::move(d));
    } else {
      out.push_back(row_entry(state, *item.row));
    }
  }
  return out;
}

std::vector<TrayEntry> tray_entries(const TrayState& state) {
  return tray_entries(state, TraySectionsModel::flatten(TraySectionsModel::of(state).groups()));
}

TrayLabel TrayLabel::of(const TrayState& s) {
  TrayLabel l;
  if (!s.reachable) {
    l.glyph = "warning";
  } else {
    l.glyph = s.mode == "on" ? "boat" : "boat-outline";
    // Paused and off share the outline glyph, and opacity tells them apart: 0.55 against 1.0. The
    // warning glyph keeps the default of 1.0 whatever the mode.
    l.opacity = s.mode == "pause" ? 0.55 : 1.0;
  }
  // There is room for one badge, so a waiting need hides an unseen update until the count is back
  // at 0.
  if (s.needs_you_count >= 1) {
    l.badge = TrayColor::orange;
  } else if (s.update_unseen) {
    l.badge = TrayColor::green;
  }
  l.headline = s.headline;
  return l;
}

std::string TrayLabel::text() const {
  return fmt::format("label glyph={} opacity={:.2f} badge={} headline={}", glyph, opacity,
                     color_name(badge), headline);
}

// Optional parts are left out together with their separators. The pause row at "2h" reads "row
// Pause for 2 hours icon=media-playback-pause -> run pause 2h".
std::string entry_text(const TrayEntry& e) {
  switch (e.kind) {
    case TrayEntry::Kind::divider: return "---";
    case TrayEntry::Kind::empty: return "(nothing)";
    case TrayEntry::Kind::header: {
      std::string line = fmt::format("header [{}] {}", color_name(e.color), e.label);
      if (!e.secondary.empty()) line += " | " + e.secondary;
      return line;
    }
    case TrayEntry::Kind::machine:
      return fmt::format("machine [{}] {} | {}", color_name(e.color), e.label, e.secondary);
    case TrayEntry::Kind::stale: return fmt::format("stale [{}] {}", color_name(e.color), e.label);
    case TrayEntry::Kind::install_cli: return "text " + e.label;
    case TrayEntry::Kind::menu_row: {
      std::string line = fmt::format("row {} icon={}", e.label, e.icon);
      if (e.color != TrayColor::none) line += fmt::format(" color={}", color_name(e.color));
      if (!e.secondary.empty()) line += " hint=" + e.secondary;
      line += fmt::format(" -> {}", action_name(e.action));
      for (const auto& a : e.args) line += " " + a;
      return line;
    }
  }
  return "?";
}

// The label line is worked out from `state` and not from `entries`, so the two must belong
// together. Every line, the last included, ends in a line feed.
std::string tray_text(const TrayState& state, const std::vector<TrayEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += entry_text(e);
    out += '\n';
  }
  out += TrayLabel::of(state).text();
  out += '\n';
  return out;
}

std::string tray_text(const TrayState& state) { return tray_text(state, tray_entries(state)); }

}  // namespace merovane::menubar
