#pragma once
// The bypass census: every 15 s the coordinator looks at the machine's processes for build tools
// that a coding agent started directly, outside the job shim, and records each one once as a run
// record with the receipt "bypass" in jobs.jsonl (and a warning in the log).
//
//   asio::co_spawn(ex, coord::bypass_census(paths), tel::log_panics());   // serve, once
//
// A process is examined once while it lives (`seen`); a later process reusing its id is examined
// again. A listing that was not read whole decides nothing: the round ends before `seen` is
// pruned, so live processes are not taken for new ones next round. An environment that cannot be
// read (the process is gone, a zombie, another user's, or just past its exec) cannot tell whether
// the shim started the tool: nothing is recorded, and the process is asked again next round.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/paths.h"
#include "core/session/bypass.h"
#include "core/state/run_ledger.h"

namespace merovane::coord {

/// What a process's environment says about the shim.
enum class ShimCheck {
  kMarked,      ///< it holds "_MEROVANE_SAFEGUARD=": the shim started the process
  kUnmarked,    ///< read whole, without the marker
  kCannotTell,  ///< unreadable or empty (gone, a zombie, not ours)
};

/// Reads "<proc_root>/<pid>/environ" and looks for the marker anywhere in its bytes.
ShimCheck shim_marker(std::uint32_t pid, const std::filesystem::path& proc_root = "/proc");

/// True unless the process's environment was read and lacks the marker: a process whose
/// environment cannot be read is treated as the shim's, so that no false bypass is recorded.
bool launched_by_shim(std::uint32_t pid);

/// The run record of one bypass at `now`: job_id "bypass-<pid>-<now>", argv0 the tool, goal the
/// subcommand, detail "session=<agent> pid=<pid>", worker "-", receipt "bypass", reason
/// "shim_bypass", placed_by "local", wall_ms 0; nothing else.
core::incident::RunRecord bypass_record(const core::session::Bypass& bypass, std::uint64_t now);

/// A process listing, or why it could not be read whole.
using Listing = tl::expected<std::vector<core::session::ProcRow>, std::string>;

/// The census's state and one round of it. Blocking (file reads, the ledger append): the task
/// runs rounds on the blocking pool, one at a time.
class BypassCensus {
 public:
  /// `tools` are the build tools' names; the shims directory comes from `paths`.
  BypassCensus(core::paths::Paths paths, std::vector<std::string> tools);

  /// The tools of config.toml's [shim] section, or "cargo", "make", "rustup" when the file does
  /// not load. Read once: a changed file takes effect when the coordinator restarts.
  static std::vector<std::string> configured_tools(const core::paths::Paths& paths);

  /// One round: prunes `seen` to the listed processes, then examines each new candidate with
  /// `check` and appends a record for each unmarked one; a candidate that cannot be told stays
  /// unseen. A failed listing changes nothing.
  /// Returns the records appended.
  std::vector<core::incident::RunRecord> round(
      const Listing& listing, std::uint64_t now,
      const std::function<ShimCheck(std::uint32_t)>& check);

  const std::unordered_set<std::uint32_t>& seen() const { return seen_; }
  const std::vector<std::string>& tools() const { return tools_; }

 private:
  core::paths::Paths paths_;
  std::string shims_dir_;
  std::vector<std::string> tools_;
  std::unordered_set<std::uint32_t> seen_;
};

/// Settings of the census task; the defaults are the coordinator's.
struct CensusOptions {
  /// Wait before each round (the first round too).
  std::chrono::milliseconds period = std::chrono::seconds(15);
  /// The clock stamped on records, in Unix seconds.
  std::function<std::uint64_t()> now;
  /// The listing; default: /proc.
  std::function<Listing()> list;
  /// The environment check; default: shim_marker on /proc.
  std::function<ShimCheck(std::uint32_t)> check;
  /// Stop after this many rounds; none: run for the life of the process.
  std::optional<std::uint64_t> rounds;
};

/// The census task: loads the tool names once, then runs a round after every period.
asio::awaitable<void> bypass_census(core::paths::Paths paths, CensusOptions options = {});

}  // namespace merovane::coord
