/*
 * Builds a job's environment as an ordered list of pairs. Request pairs are filtered first, then
 * login pairs they do not override go in ahead of them. Names the daemon owns are erased from that
 * merge before its own values are appended, so no inherited copy stands beside them. The processor
 * share worked out midway also feeds the cache row templates at the end.
 */
#include "agent/serve/submit/job_env.h"

#include <algorithm>
#include <functional>
#include <set>

#include "core/config/repo_config.h"

namespace merovane::agent::serve {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

}  // namespace

bool valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Env plain_job_env(const PlainEnvInput& in) {
  static const Env kNone;
  const Env& login = in.login_env ? *in.login_env : kNone;
  const Env& request = in.request_env ? *in.request_env : kNone;
  const WorkspaceEnv* ws = in.workspace;
  auto is_cache_row = [ws](std::string_view name) {
    return ws != nullptr && std::any_of(ws->cache_rows.begin(), ws->cache_rows.end(),
                                        [&](const auto& row) { return row.first == name; });
  };
  Env asked;
  std::set<std::string, std::less<>> asked_names;
  for (const auto& [name, value] : request) {
    // A dropped name stays out of asked_names too, so a request cannot use it to knock out the
    // login value.
    if (core::config::is_reserved_cache_env_key(name) || is_cache_row(name)) continue;
    asked.emplace_back(name, value);
    asked_names.insert(name);
  }
  Env env;
  for (const auto& kv : login) {
    if (!asked_names.contains(kv.first)) env.push_back(kv);
  }
  env.insert(env.end(), asked.begin(), asked.end());
  // This runs without a workspace too: a plain job loses any inherited CARGO_TARGET_DIR and
  // CARGO_INCREMENTAL, and nothing sets them again.
  std::erase_if(env, [&](const auto& kv) {
    return kv.first == "MEROVANE_HOME" || kv.first == "_MEROVANE_SAFEGUARD" ||
           kv.first == "CARGO_TARGET_DIR" || kv.first == "CARGO_INCREMENTAL" ||
           is_cache_row(kv.first);
  });
  env.emplace_back("_MEROVANE_SAFEGUARD", "1");
  if (in.job_home) env.emplace_back("MEROVANE_HOME", *in.job_home);
  std::uint64_t per = 1;
  if (in.cores && *in.cores > 0) {
    // Counts the job being started: 16 cores, 2 slots and 3 running give max(2, 4) = 4, so 4 each.
    // The 64-bit sum cannot wrap, and n is at least 1.
    const std::uint64_t n = std::max<std::uint64_t>(in.slots, std::uint64_t{in.running} + 1);
    per = std::max<std::uint64_t>(*in.cores / n, 1);
    auto set_unless_given = [&](const std::string& name) {
      // A login value counts as given, as does a name set by an earlier call.
      const bool given = std::any_of(env.begin(), env.end(),
                                     [&](const auto& kv) { return kv.first == name; });
      if (!given) env.emplace_back(name, std::to_string(per));
    };
    set_unless_given("CARGO_BUILD_JOBS");
    if (ws) {
      for (const auto& name : ws->jobs_env) set_unless_given(name);
    }
  }
  if (ws) {
    env.emplace_back("CARGO_TARGET_DIR", (ws->worktree / "target").string());
    if (!ws->incremental) env.emplace_back("CARGO_INCREMENTAL", "0");
    for (const auto& [name, value] : ws->cache_rows) {
      env.emplace_back(name, core::config::expand_path_template(
                                 value, ws->worktree, ws->worktree, ws->state,
                                 static_cast<unsigned>(std::min<std::uint64_t>(per, UINT32_MAX))));
    }
  }
  return env;
}

}  // namespace merovane::agent::serve
