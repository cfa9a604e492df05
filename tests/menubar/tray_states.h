#pragma once
// The states of the tray that the golden files hold, one case per file: the model tests compare
// each with its file, the GTK tests draw each in the window and the indicator's menu.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "menubar/tray.h"

namespace merovane::menubar::tray_states {

inline std::filesystem::path golden_dir() {
  return std::filesystem::path(MEROVANE_SOURCE_DIR) / "tests/menubar/golden";
}

inline WorkerView tray_worker(std::string id, std::string link,
                              std::optional<std::string> host = {},
                              std::optional<std::string> down = {}) {
  WorkerView w;
  w.id = std::move(id);
  w.link = std::move(link);
  w.enabled = true;
  w.host = std::move(host);
  w.down_reason = std::move(down);
  if (w.link == "live") {
    w.jobs_running = 0;
    w.slots = 4;
  }
  return w;
}

inline LatchView latch(std::string key) {
  LatchView l;
  l.key = key;
  l.code = "daemon_down";
  l.headline = "latch " + key + " needs you";
  return l;
}

inline TrayState state_with(std::string mode, std::vector<WorkerView> workers = {},
                            std::vector<LatchView> latches = {}) {
  auto snap = std::make_shared<UiSnapshot>();
  snap->schema = 1;
  snap->switch_view.mode = mode;
  snap->workers = std::move(workers);
  snap->latches = std::move(latches);
  TrayState s;
  s.snapshot = snap;
  s.mode = mode;
  s.needs_you_count = snap->latches.size();
  s.headline = mode == "on"      ? "Merovane: ON"
               : mode == "off"   ? "Merovane: OFF"
               : mode == "pause" ? "Merovane: paused"
                                 : "Merovane: ?";
  return s;
}

/// Thirty machines in every tone, with long names, a long reason and a long latch: taller
/// than an 800x600 screen.
inline TrayState many_machines() {
  std::vector<WorkerView> workers;
  for (int i = 0; i < 30; ++i) {
    std::string id = "build-box-" + std::to_string(i);
    if (i % 7 == 3) id += "-in-the-far-server-room-behind-the-kitchen";
    WorkerView w = tray_worker(id, "live", "10.0.0." + std::to_string(i + 2));
    switch (i % 6) {
      case 0: w.claimable = true; break;                    // ready: green
      case 1: w.jobs_running = 2; break;                    // working: blue
      case 2: w = tray_worker(id, "lost", "10.9.9.9"); break;  // red
      case 3: w.link = "restarting"; break;                 // yellow
      case 4: w.claimable = false; break;                   // held: orange
      default: break;                                       // connected: grey
    }
    workers.push_back(std::move(w));
  }
  LatchView l = latch("disk");
  l.headline = "build-box-2 has run out of disk space in its shared cache and refuses new jobs";
  TrayState s = state_with("off", std::move(workers), {l});
  s.reason = "drained from the menu bar while the studio gets a new disk and its toolchains "
             "are rebuilt from scratch";
  return s;
}

struct TrayCase {
  const char* name;
  TrayState state;
  /// The kinds of the flat list, "-" for a divider.
  std::string want_kinds;
};

inline std::vector<TrayCase> golden_tray_cases() {
  std::vector<TrayCase> cases;
  {
    TrayState s;
    s.mode = "off";
    s.headline = "Merovane: OFF";
    cases.push_back({"no_snapshot_off", s, "header - open - on - quit"});
  }
  {
    TrayState s = state_with("on", {tray_worker("mini", "live", "192.168.1.4"),
                                    tray_worker("studio", "live", "studio.local")});
    s.update = "1.4.0 (812)";
    s.update_unseen = true;
    s.key_present = true;
    cases.push_back({"on_update_two_workers", s,
                     "header - update - open check - machine machine - pause off - quit"});
  }
  auto latches = [](int n) {
    std::vector<LatchView> out;
    for (int i = 1; i <= n; ++i) out.push_back(latch("k" + std::to_string(i)));
    return out;
  };
  cases.push_back({"latches_3", state_with("on", {}, latches(3)),
                   "header - latch latch latch - open - pause off - quit"});
  cases.push_back({"latches_4", state_with("on", {}, latches(4)),
                   "header - latch latch latch more - open - pause off - quit"});
  cases.push_back({"latches_10", state_with("pause", {}, latches(10)),
                   "header - latch latch latch more - open - on - quit"});
  {
    TrayState s = state_with("on", {tray_worker("mini", "live", "10.0.0.2")});
    s.mirror_stale = true;
    s.needs_you_count = 0;
    cases.push_back({"stale_with_workers", s, "header - open - stale - pause off - quit"});
  }
  {
    TrayState s = state_with("on");
    s.mirror_stale = true;
    cases.push_back({"stale_no_workers", s, "header - open - pause off - quit"});
  }
  {
    TrayState s = state_with("on", {tray_worker("mini", "live")});
    s.cli_missing = true;
    s.headline = "Merovane: ON";
    cases.push_back({"cli_missing", s, "header - open - machine - install - quit"});
  }
  {
    // The app could not install the coordinator: the header says why, beside what it leads to.
    TrayState s;
    s.cli_missing = true;
    s.headline = "Merovane: ?";
    s.mirror_install_failure =
        "merovane-coordinator install: systemctl start failed (see "
        "/home/u/.config/systemd/user/com.tarmund.merovane.coordinator.service)";
    cases.push_back({"mirror_install_failed", s, "header - open - install - quit"});
    TrayState r = state_with("off");
    r.reason = "drained by menubar";
    r.mirror_install_failure = "exit status 70";
    cases.push_back({"off_with_reason_install_failed", r, "header - open - on - quit"});
  }
  {
    // A worker on the local network that reads "no route to host" while another worker off
    // it is live: this Mac is barred from its network ("not allowed"); once every other live
    // worker is local too, the same worker is merely "lost".
    TrayState s = state_with("on", {tray_worker("mini", "lost", "192.168.1.4", "no route to host"),
                                    tray_worker("cloud", "live", "cloud.example.com")});
    cases.push_back({"machine_not_allowed", s, "header - open - machine machine - pause off - quit"});
    TrayState t = state_with("on", {tray_worker("mini", "lost", "192.168.1.4", "no route to host"),
                                    tray_worker("studio", "live", "10.1.2.3")});
    cases.push_back({"machine_lost", t, "header - open - machine machine - pause off - quit"});
  }
  {
    // A row disabled in the roster is never linked, so its link reads "lost"; it is a choice
    // made here, shown as paused, never as a red fault.
    WorkerView off = tray_worker("spare", "lost", "10.0.0.9", "connect: ssh refused");
    off.enabled = false;
    off.down_fault = "sshd";
    TrayState s = state_with("on", {off, tray_worker("mini", "live", "10.0.0.2")});
    cases.push_back({"machine_disabled", s, "header - open - machine machine - pause off - quit"});
  }
  {
    TrayState s = state_with("pause");
    s.reason = "-";
    s.pause = "2h";
    cases.push_back({"paused_reason_dash", s, "header - open - on - quit"});
    TrayState r = state_with("off");
    r.reason = "drained by menubar";
    cases.push_back({"off_with_reason", r, "header - open - on - quit"});
    TrayState u = state_with("on");
    u.reachable = false;
    u.headline = "Merovane: CLI unreachable";
    u.update = "1.5.0";
    u.update_unseen = true;
    cases.push_back({"unreachable_unseen_update", u, "header - update - open - pause off - quit"});
    TrayState w = state_with("weird");
    w.pause = "30m";
    cases.push_back({"other_mode", w, "header - open - on - quit"});
  }
  {
    std::string machines;
    for (int i = 0; i < 30; ++i) machines += " machine";
    cases.push_back({"many_machines", many_machines(),
                     "header - latch - open -" + machines + " - on - quit"});
  }
  return cases;
}

}  // namespace merovane::menubar::tray_states
