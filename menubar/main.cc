// MerovaneAgent: the menu-bar app. One copy runs per bundle identifier; it listens for the
// window app's signals, keeps the model over the coordinator's snapshots, and shows the tray
// (GTK3, when built with it and a display is there; otherwise it runs headless and logs the
// headline whenever it changes).

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <cstring>
#include <functional>
#include <iostream>
#include <memory>

#include "core/build.h"
#include "core/log/log.h"
#include "menubar/app_links.h"
#include "menubar/app_model.h"
#include "menubar/app_signals.h"
#include "menubar/command_runner.h"
#include "menubar/coordinator_client.h"
#include "menubar/main_loop.h"
#include "menubar/settings_store.h"
#include "menubar/single_instance.h"
#include "menubar/tray.h"
#include "menubar/tray_actions.h"
#include "menubar/updates.h"

#ifdef MEROVANE_WITH_GTK
#include <gtk/gtk.h>

#include "menubar/gtk/tray_gtk.h"
#endif

namespace mb = merovane::menubar;
namespace tel = merovane::core::telemetry;

namespace {

constexpr std::string_view kTarget = "merovane_menubar::app";

constexpr std::string_view kHelp =
    "MerovaneAgent - the Merovane tray app: shows in your panel's tray the fleet that\n"
    "merovane-coordinator (the fleet mirror, beside this program) keeps a link to.\n"
    "\n"
    "Usage: MerovaneAgent [--help | --version] [GTK options such as --display=DISPLAY]\n"
    "\n"
    "At start it runs `merovane-coordinator install` from its own folder, so that the\n"
    "coordinator runs as a user service, and then shows what the coordinator reports. One\n"
    "copy runs per login; a second one quits at once. Without a display it runs without a\n"
    "tray and logs the headline.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "  -V, --version  print the build and exit\n";

// Returning G_SOURCE_CONTINUE keeps the source installed, so a second SIGTERM or SIGINT during
// teardown is still caught here instead of ending the process by its default action.
gboolean quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before logging, the single-instance claim and GTK start, so help and version work
  // while another copy runs or no display exists. Only argv[1] is looked at: `--display=:1 --help`
  // does not get an answer here.
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << kHelp;
    return 0;
  }
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::cout << "MerovaneAgent " << merovane::core::build::build_id_static() << "\n";
    return 0;
  }
  tel::init_tracing();

  // One copy per bundle identifier and login: a later copy gives way before it listens or starts
  // work. Linux has no unit-test runner that loads tests into the app, so the rule always applies.
  // The claim stays held until the process ends.
  const mb::InstanceClaim claim = mb::claim_single_instance();
  if (claim.yield) {
    MV_INFO(kTarget, "an earlier copy of this app is running: quitting");
    return 0;
  }

#ifdef MEROVANE_WITH_GTK
  // gtk_init_check returns false when no display can be opened, where gtk_init would end the
  // process. It also takes the GTK options it knows out of argv.
  const bool with_gtk = gtk_init_check(&argc, &argv);
  if (!with_gtk) MV_INFO(kTarget, "no display: running without a tray");
#endif

  // GTK dispatches on the default context too, so timers, signals and tray callbacks share one
  // loop on this thread.
  GMainContext* context = g_main_context_default();
  GMainLoop* main_loop = g_main_loop_new(context, FALSE);
  // GLib turns these signals into ordinary sources on the default context, so quit_loop runs from
  // the loop and not inside an asynchronous signal handler, where few functions may be called.
  g_unix_signal_add(SIGTERM, quit_loop, main_loop);
  g_unix_signal_add(SIGINT, quit_loop, main_loop);
  auto terminate = [main_loop] { g_main_loop_quit(main_loop); };

  // Locals are destroyed in reverse order, so the loop is declared before the runner and the
  // updater, which are given references or pointers to it.
  mb::GLibLoop loop(context);
  mb::ProcessRunner runner(loop, mb::RunnerPlaces::current());
  mb::CoordinatorClient client;
  mb::SettingsStore& settings = mb::SettingsStore::shared();
  settings.register_defaults(mb::factory_defaults());
  const std::filesystem::path signal_dir = mb::default_signal_dir();
  const mb::AppBundle self = runner.places().app;

  mb::Updates::Deps update_deps;
  update_deps.loop = &loop;
  update_deps.settings = &settings;
  update_deps.signal_dir = signal_dir;
  update_deps.suite = mb::suite_name();
  update_deps.self = self;
  update_deps.environment = mb::process_environment();
  update_deps.terminate = terminate;  // this build carries no update framework
  mb::Updates updates(std::move(update_deps));
  updates.touch();

  mb::AppLinks::Deps link_deps;
  link_deps.self = self;
  link_deps.settings = &settings;
  link_deps.signal_dir = signal_dir;
  link_deps.suite = mb::suite_name();
  link_deps.environment = mb::process_environment();
  link_deps.window_app_running = mb::window_app_running_in_proc;
  link_deps.terminate = terminate;
  // Told in the tray once it is up; without a display the log line is all there is.
  std::function<void(const std::string&)> tell_user;
  // Captures tell_user by reference because links is built before the tray exists: a function
  // assigned later is still found. While tell_user is empty the text goes no further than this
  // lambda.
  link_deps.tell = [&tell_user](const std::string& text) {
    if (tell_user) tell_user(text);
  };
  mb::AppLinks links(std::move(link_deps));

  // Declared after updates, which its handlers capture by reference, so the listener is destroyed
  // first.
  mb::SignalListener signals(context, signal_dir, mb::suite_name());
  signals.listen(mb::Signal::quitAgent, [main_loop] {
    MV_INFO(kTarget, "quit requested by the window app");
    g_main_loop_quit(main_loop);
  });
  signals.listen(mb::Signal::checkForUpdates, [&updates] { updates.check_now(); });
  signals.listen(mb::Signal::settings, [&updates] { updates.reapply_schedule(); });

  mb::AppModel::Deps deps;
  deps.loop = &loop;
  deps.runner = &runner;
  deps.events = client.events();
  deps.app = self;
  deps.default_pause = [&settings] { return mb::default_pause(settings); };
  auto model = mb::AppModel::create(mb::ProcessRole::agent, std::move(deps));
  // Callbacks hold the model weakly. A strong pointer inside a callback that the model itself
  // keeps would form a cycle, and model.reset() at the end would not free it.
  std::weak_ptr<mb::AppModel> weak = model;

  std::string shown;
  // Ignores which field changed: it rebuilds the whole line and logs only when the text differs
  // from the last one. A headline "A" with the note "B" gives "A (B)"; another change that leaves
  // both alone logs nothing.
  auto log_headline = [&shown, weak](mb::AppModel::Field) {
    auto m = weak.lock();
    if (!m) return;
    std::string now = m->headline();
    if (m->mirror_note()) now += " (" + *m->mirror_note() + ")";
    if (now == shown) return;
    shown = now;
    MV_INFO(kTarget, shown);
  };
  model->on_change(log_headline);
  // Logs the starting headline without waiting for a change. The field passed is arbitrary, since
  // the lambda does not read it.
  log_headline(mb::AppModel::Field::mode);

#ifdef MEROVANE_WITH_GTK
  std::unique_ptr<mb::GtkTray> tray;
  if (with_gtk) {
    mb::TrayHandlers handlers;
    handlers.run = [weak](std::vector<std::string> words) {
      if (auto m = weak.lock()) m->run(std::move(words));
    };
    handlers.open_window = [&links](const std::optional<mb::DeepLink>& t) {
      links.open_window_app(t);
    };
    handlers.check_updates = [&updates] { updates.check_now(); };
    handlers.quit = [&links] { links.quit_all(); };
    // Called again for each redraw, so it reads the model and the update store afresh. Once the
    // model is gone it yields a default TrayState.
    auto state = [weak, &updates] {
      auto m = weak.lock();
      return m ? mb::TrayState::of(*m, &updates.store(), updates.key_present()) : mb::TrayState{};
    };
    const char* runtime = g_get_user_runtime_dir();
    // With a runtime directory of /run/user/1000 the icons go to /run/user/1000/merovane-icons.
    // GLib falls back to the user cache directory when XDG_RUNTIME_DIR is unset.
    tray = std::make_unique<mb::GtkTray>(state, std::move(handlers),
                                         std::filesystem::path(runtime) / "merovane-icons");
    mb::GtkTray* t = tray.get();
    tell_user = [t](const std::string& text) { t->tell("Merovane window app", text); };
    model->on_change([t](mb::AppModel::Field) { t->refresh(); });
    updates.store().on_change = [t] { t->refresh(); };
    tray->start();
  }
#endif

  // Blocks until something quits main_loop: SIGTERM, SIGINT, the quitAgent signal or a call of
  // terminate. Teardown starts only after that.
  g_main_loop_run(main_loop);
#ifdef MEROVANE_WITH_GTK
  // This hook and tell_user both hold the raw tray pointer, and updates and links outlive the
  // tray, so both are cleared before the tray is destroyed.
  updates.store().on_change = nullptr;
  tell_user = nullptr;
  tray.reset();
#endif
  // Reset by hand because log_headline refers to `shown`, which is declared after the model and
  // would otherwise be destroyed before it.
  model.reset();
  g_main_loop_unref(main_loop);
  return 0;
}
