#include "agent/serve/sampler_start.h"

#include "agent/serve/admission.h"
#include "core/config/config.h"

namespace merovane::agent::serve {

tl::expected<presence::PresenceReceiver, std::string> start_presence(
    const core::paths::Paths& paths, const std::optional<std::string>& simulated) {
  presence::SamplerEnv env;
  // The sampler reloads the [presence] knobs of config.toml itself on its own thread (every
  // fifth tick), holding the last good ones while the file is unreadable; the veto is read
  // afresh from state.json at every tick.
  env.load_knobs = [paths]() -> tl::expected<presence::PresenceSection, std::string> {
    auto config = core::config::load(paths);
    if (!config) return tl::unexpected(config.error().text());
    return config->presence;
  };
  env.veto = [paths] { return local_veto_text(paths); };
  presence::PresenceSection knobs;
  if (auto config = core::config::load(paths)) knobs = config->presence;
  return presence::spawn_sampler(simulated, std::move(knobs), std::move(env));
}

}  // namespace merovane::agent::serve
