#pragma once
// Keeps the fleet on the coordinator's own build: on a nudge (a worker became idle, a link came
// up) or once a minute, asks the `merovane` client beside this program to update every worker
// that is up and runs another build, idle ones first. Steps aside (exit 0) when another build of
// the coordinator has been installed over its executable.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "coord/live_map.h"
#include "core/paths.h"
#include "core/state/incident.h"

namespace merovane::coord {

/// One worker as the rollout sees it.
struct Candidate {
  std::string id;
  std::optional<std::string> build;
  std::uint32_t jobs_running = 0;
  bool up = false;

  bool operator==(const Candidate&) const = default;
};

/// The live map's workers, copied under its lock.
std::vector<Candidate> candidates(const LiveMap& map);

/// The ids to update: up, with a known build other than `target`; fewest running jobs first,
/// then by id.
std::vector<std::string> plan(const std::vector<Candidate>& candidates, std::string_view target);

/// The program "merovane" beside `self_exe`, when it is an existing regular file.
std::optional<std::filesystem::path> sibling_cli(const std::filesystem::path& self_exe);

/// The second word of "`self_exe` --version" when it exits 0 within `limit` and the word holds a
/// "+"; none otherwise.
asio::awaitable<std::optional<std::string>> build_on_disk(std::filesystem::path self_exe,
                                                          std::chrono::milliseconds limit);

/// Appends a resolving incident for every open "update-skipped", "fleet-behind" or "update-red"
/// latch whose worker is up on `target`. Blocks (ledger reads and writes).
void retract_build_alarms(const core::paths::Paths& paths,
                          const std::vector<Candidate>& candidates, std::string_view target);

/// "{worker} has been busy every time the fleet updated", at `ts`.
core::incident::Incident fleet_behind(std::string_view worker, std::uint64_t ts);

/// The path of this program, read once at start: after a replacement Linux shows the old file's
/// link as "{path} (deleted)", which would hide the new build and the client beside it.
std::optional<std::filesystem::path> self_exe_at_start();

struct RolloutSettings {
  /// This program as found at start (see `self_exe_at_start`).
  std::filesystem::path self_exe;
  /// The build the fleet is brought to; default this program's own.
  std::string target;
  /// The wait for a nudge, and the settling time after it.
  std::chrono::milliseconds round_wait = std::chrono::seconds(60);
  std::chrono::milliseconds settle = std::chrono::seconds(5);
  /// Limits of the version check and of one update (an update past it went bad).
  std::chrono::milliseconds version_limit = std::chrono::seconds(10);
  std::chrono::milliseconds update_limit = std::chrono::minutes(15);
  /// Busy answers in a row before the fleet-behind incident.
  std::uint32_t busy_alarm = 12;
  /// Ends the process for the new build; default: flush the log and `_exit(0)`.
  std::function<void()> exit_process;
};

/// The rollout task's state: the busy counts live as long as it.
class Rollout {
 public:
  Rollout(core::paths::Paths paths, LiveMap& map, RolloutSettings settings);

  /// One round after the wait: the configuration, the version check, the wave. Returns false
  /// when it stepped aside.
  asio::awaitable<bool> round();

  /// Rounds forever, each after a nudge or the round wait and then the settling time. Run it on
  /// a strand.
  static asio::awaitable<void> run(std::shared_ptr<Rollout> self);

  std::uint32_t busy_count(const std::string& id) const;

 private:
  core::paths::Paths paths_;
  LiveMap& map_;
  RolloutSettings settings_;
  std::unordered_map<std::string, std::uint32_t> busy_;
  /// The `fleet_follows_app` setting, read again when config.toml changes.
  std::shared_ptr<class FollowsApp> follows_;
};

}  // namespace merovane::coord
