// MerovaneAgent: the menu-bar app. This build runs its headless core: the model over the
// coordinator's snapshots, the client poller and the coordinator stewardship, on a GLib main
// loop; it logs the headline whenever it changes. The tray comes on top of this model.

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <cstring>
#include <iostream>
#include <memory>

#include "core/build.h"
#include "core/log/log.h"
#include "menubar/app_model.h"
#include "menubar/command_runner.h"
#include "menubar/coordinator_client.h"
#include "menubar/main_loop.h"
#include "menubar/shared_settings.h"
#include "menubar/single_instance.h"

namespace mb = merovane::menubar;
namespace tel = merovane::core::telemetry;

namespace {

constexpr std::string_view kTarget = "merovane_menubar::app";

gboolean quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::cout << "MerovaneAgent " << merovane::core::build::build_id_static() << "\n";
    return 0;
  }
  tel::init_tracing();

  // One copy per bundle identifier: a later copy gives way before it listens or starts work.
  if (mb::should_yield_to_an_earlier_instance()) {
    MV_INFO(kTarget, "an earlier copy of this app is running: quitting");
    return 0;
  }

  GMainContext* context = g_main_context_default();
  GMainLoop* main_loop = g_main_loop_new(context, FALSE);
  g_unix_signal_add(SIGTERM, quit_loop, main_loop);
  g_unix_signal_add(SIGINT, quit_loop, main_loop);

  mb::GLibLoop loop(context);
  mb::ProcessRunner runner(loop, mb::RunnerPlaces::current());
  mb::CoordinatorClient client;
  mb::SettingsStore& settings = mb::SettingsStore::shared();

  mb::SignalListener signals(context, mb::default_signal_dir(), mb::suite_name());
  signals.listen(mb::Signal::quitAgent, [main_loop] {
    MV_INFO(kTarget, "quit requested by the window app");
    g_main_loop_quit(main_loop);
  });

  mb::AppModel::Deps deps;
  deps.loop = &loop;
  deps.runner = &runner;
  deps.events = client.events();
  deps.app = runner.places().app;
  deps.default_pause = [&settings] { return mb::default_pause(settings); };
  auto model = mb::AppModel::create(mb::ProcessRole::agent, std::move(deps));

  std::string shown;
  std::weak_ptr<mb::AppModel> weak = model;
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
  log_headline(mb::AppModel::Field::mode);

  g_main_loop_run(main_loop);
  model.reset();
  g_main_loop_unref(main_loop);
  return 0;
}
