#pragma once
// The environment a job gets: the login environment of the user, the request's own pairs over
// it, and the names the daemon itself owns (its safeguard, the job's own home, the build jobs
// share of the processors, a workspace job's build directory and cache rows), which no request
// may set in their place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace merovane::agent::serve {

/// An environment variable name a job may be given: not empty, no "=" and no NUL.
bool valid_env_name(std::string_view name);

/// What a workspace job's environment adds: the pool's cache rows and jobs_env names, its build
/// directory and placeholders.
struct WorkspaceEnv {
  std::vector<std::pair<std::string, std::string>> cache_rows;  ///< values still templates
  std::vector<std::string> jobs_env;
  std::filesystem::path worktree;
  std::filesystem::path state;  ///< the daemon's state directory
  bool incremental = false;     ///< [gc] incremental: no CARGO_INCREMENTAL=0
};

/// What the environment of a job is built from.
struct PlainEnvInput {
  const WorkspaceEnv* workspace = nullptr;  ///< set for a job that runs in a pool
  const std::vector<std::pair<std::string, std::string>>* login_env = nullptr;  ///< the census
  const std::vector<std::pair<std::string, std::string>>* request_env = nullptr;
  std::optional<std::string> job_home;     ///< set when the job's own home was made
  std::optional<std::uint32_t> cores;      ///< usable processors
  std::uint64_t slots = 1;
  std::uint32_t running = 0;               ///< jobs running now
};

/// The job's environment: the login environment under the request's own pairs (reserved names
/// dropped), the daemon's names removed and then set: _MEROVANE_SAFEGUARD, MEROVANE_HOME and
/// CARGO_BUILD_JOBS (processors shared among max(slots, running + 1) jobs) unless given; for a
/// workspace job also the jobs_env names (as CARGO_BUILD_JOBS), CARGO_TARGET_DIR, CARGO_INCREMENTAL
/// and the cache rows, whose names no request pair may set.
std::vector<std::pair<std::string, std::string>> plain_job_env(const PlainEnvInput& in);

}  // namespace merovane::agent::serve
