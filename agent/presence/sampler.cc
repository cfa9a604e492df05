/*
 * Turns machine readings or a simulated text into published verdicts. spawn_sampler makes a watch
 * channel and moves its sending end, the knobs and the environment into a detached thread, which
 * leaves the channel as the link back to the caller. There sampler_loop keeps readings, knobs and
 * the current window in locals between their slower refreshes, and combines them into a new state
 * each tick. Refreshes start at tick 0, so the first verdict does not have to wait for them.
 */
#include "agent/presence/sampler.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "agent/presence/readers.h"
#include "agent/presence/simulate.h"
#include "core/log/log.h"

namespace merovane::agent::presence {

namespace {

constexpr std::string_view kLogTarget = "merovaned::serve";
constexpr std::uint64_t kKnobTicks = 5;
constexpr std::uint64_t kReadingTicks = 10;

}  // namespace

std::optional<double> quiet_secs(const PresenceSection& knobs) {
  if (!knobs.claim_after_secs) return std::nullopt;
  // A setting of 120 gives 300.0, while 900 stays 900.0.
  return std::max(static_cast<double>(*knobs.claim_after_secs), 300.0);
}

SamplerEnv sampler_env(const core::paths::Paths& paths,
                       std::function<std::optional<std::string>()> veto) {
  SamplerEnv env;
  // paths is captured by value because the function outlives this call and may run later on
  // another thread.
  env.load_knobs = [paths]() -> tl::expected<PresenceSection, std::string> {
    auto loaded = core::config::load(paths);
    if (!loaded) return tl::unexpected(loaded.error().text());
    return std::move(loaded->presence);
  };
  env.veto = std::move(veto);
  return env;
}

void sampler_loop(PresenceSender tx, PresenceSection knobs, std::optional<std::string> simulated,
                  SamplerEnv env) {
  std::optional<double> quiet = quiet_secs(knobs);
  bool in_window = false;
  std::optional<std::string> window_reason;
  std::optional<std::string> knob_error;  // the last logged reload failure
  LinuxReadings readings;
  bool told_no_sensor = false;

  for (std::uint64_t n = 0;; ++n) {
    Signals signals;
    if (simulated) {
      signals = parse_sim_signals(*simulated);
    } else {
      if (n % kReadingTicks == 0) {
        readings.refresh(env.root);
        if (readings.no_sensor && !told_no_sensor) {
          MV_INFO(kLogTarget, "no thermal sensor on this machine - the thermal gate is off");
          told_no_sensor = true;
        }
      }
      signals = readings.sample();
    }

    if (n % kKnobTicks == 0) {
      auto loaded = env.load_knobs();
      if (loaded) {
        knobs = std::move(*loaded);
        quiet = quiet_secs(knobs);
        if (knob_error) {
          MV_INFO(kLogTarget, "config readable again - presence knobs live");
          knob_error.reset();
        }
      } else if (knob_error != loaded.error()) {
        // Logged only when the text differs from the last failure, so a file that stays broken in
        // the same way warns once rather than at every reload.
        MV_WARN(kLogTarget, "config unreadable - holding last good presence knobs",
                {{"error", loaded.error()}});
        knob_error = loaded.error();
      }

      // Cleared first, so an unreadable clock means no window. This also runs after a failed
      // reload, against the knobs still held.
      in_window = false;
      window_reason.reset();
      if (auto clock = env.clock()) {
        if (const ReservedWindow* window = knobs.current_window(clock->weekday, clock->minute)) {
          in_window = true;
          window_reason = window->reason;
        }
      }
    }

    PolicyInputs inputs{quiet, window_reason, in_window, knobs.policy};
    PresenceState state;
    state.verdict = decide(signals, inputs);
    // Moved only now, after decide has read the signals.
    state.signals = std::move(signals);
    state.veto = env.veto();
    state.sampled = true;
    if (!tx.publish(std::move(state))) return;

    std::this_thread::sleep_for(env.tick);
  }
}

tl::expected<PresenceReceiver, std::string> spawn_sampler(std::optional<std::string> simulated,
                                                          PresenceSection knobs, SamplerEnv env) {
  auto [tx, rx] = core::sync::make_watch(initial_presence_state());
  try {
    // mutable lets the body move its captures on into sampler_loop.
    std::thread thread([tx = std::move(tx), knobs = std::move(knobs),
                        simulated = std::move(simulated), env = std::move(env)]() mutable {
      core::telemetry::run_guarded([&] {
        sampler_loop(std::move(tx), std::move(knobs), std::move(simulated), std::move(env));
      });
    });
    thread.detach();
  } catch (const std::system_error&) {
    return tl::unexpected(std::string("failed to spawn thread"));
  }
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(rx);
}

}  // namespace merovane::agent::presence
