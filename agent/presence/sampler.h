#pragma once
// The presence sampler: one operating-system thread that once a tick (a second) gathers the
// presence signals, reloads the [presence] knobs of config.toml every fifth tick, evaluates the
// owner's reserved windows, asks `decide` for a verdict and publishes a `PresenceState`.
//
// For the serve body:
//
//   auto sim = presence::simulated_signals();
//   if (sim) MV_WARN("merovaned::serve", "SIMULATED signals - never a production posture",
//                    {{"spec", *sim}});
//   auto env = presence::sampler_env(paths, [paths] { return serve::local_veto_text(paths); });
//   auto presence = presence::spawn_sampler(sim, config.presence, std::move(env));
//   if (!presence) return tl::unexpected(presence.error());      // "failed to spawn thread"
//   presence::PresenceReceiver rx = *presence;                   // keep it for the daemon's life
//
//   presence::PresenceState now = rx.get();        // admission, heartbeat, status snapshot
//
// Waking an asynchronous task (the band watcher) on every publish, e.g. through a
// core::sync::Notifier that the task awaits with wait_change():
//
//   auto sub = rx.on_publish([&notifier] { notifier.notify(); });   // keep `sub` alive
//
// The thread ends at the first publish after every receiver has been dropped.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "agent/host/sensors.h"
#include "agent/presence/policy.h"
#include "agent/presence/presence_state.h"
#include "core/paths.h"
#include "core/sync/watch.h"

namespace merovane::agent::presence {

using PresenceReceiver = core::sync::WatchReceiver<PresenceState>;
using PresenceSender = core::sync::WatchSender<PresenceState>;

/// The ordinary quiet time of the knobs: `claim_after_secs` raised to at least 300, as seconds;
/// none when it is unset.
std::optional<double> quiet_secs(const PresenceSection& knobs);

/// What the sampler reads besides its simulated text. Production values come from sampler_env();
/// tests replace any of them.
struct SamplerEnv {
  /// Loads config.toml afresh and gives its [presence] section, or the failure as text.
  std::function<tl::expected<PresenceSection, std::string>()> load_knobs;
  /// The owner's weekday and minute of the day; none when the clock cannot be read.
  std::function<std::optional<host::OwnerClock>()> clock = host::owner_clock;
  /// The worker-local switch veto of the moment; none when there is none.
  std::function<std::optional<std::string>()> veto = [] { return std::nullopt; };
  /// Root of the /proc and /sys trees the Linux readers read.
  std::filesystem::path root = "/";
  /// Time between ticks; knobs reload every 5 ticks, /proc and /sys are read every 10.
  std::chrono::milliseconds tick = std::chrono::seconds(1);
};

/// The production environment: the [presence] knobs from config.toml in `paths.home` (the error's
/// text when it cannot be loaded), the clock from `date`, the veto from `veto`, the real /proc and
/// /sys, one-second ticks.
SamplerEnv sampler_env(const core::paths::Paths& paths,
                       std::function<std::optional<std::string>()> veto);

/// The sampler's body: ticks until a publish finds no receiver left. `knobs` are the [presence]
/// knobs loaded at start; with `simulated` text the Linux readers are never called.
void sampler_loop(PresenceSender tx, PresenceSection knobs, std::optional<std::string> simulated,
                  SamplerEnv env);

/// Creates the channel holding initial_presence_state(), starts the sampler thread on it and
/// gives the receiving end; "failed to spawn thread" when the thread cannot start.
tl::expected<PresenceReceiver, std::string> spawn_sampler(std::optional<std::string> simulated,
                                                          PresenceSection knobs, SamplerEnv env);

}  // namespace merovane::agent::presence
