#pragma once
// The coordinator's runtime facts that outlive the process, in `runtime.json` in the home.
// Read without a lock through load_runtime(); changed only through with_runtime_locked(), which
// holds `runtime.json.lock` from before the read until after the rename.
//
//   auto remaining = state::with_runtime_locked(paths, [&](state::RuntimeState& rt) {
//     if (!rt.rollout || rt.rollout->target != target) rt.rollout = state::Rollout{.target = target};
//     return state::rollout_remaining(rt.rollout, target, plan);
//   });
//   if (!remaining) log_warn("rollout state not saved: {}", remaining.error().text());

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "proto/json/value.h"
#include "core/paths.h"
#include "core/state/clock.h"
#include "core/sys/error.h"

namespace merovane::core::state {

namespace json = proto::json;

/// Members of a record whose keys this build does not know, kept in file order so that a locked
/// change writes them back as it read them.
using UnknownMembers = std::vector<json::Member>;

struct Breaker {
  std::uint32_t failures = 0;
  std::uint64_t next_probe_ts = 0;
  UnknownMembers unknown;
};

/// A placement lease (not the daemon's ceremony lease).
struct Lease {
  std::string worker;
  std::optional<std::string> repo;
  std::uint32_t pid = 0;
  std::uint64_t claimed_ts = 0;
  UnknownMembers unknown;
};

/// A worker's announced restart.
struct RestartIntent {
  std::uint32_t owner_pid = 0;  ///< the announcer's process; 0: none to check
  std::uint64_t since_ts = 0;
  std::uint64_t deadline_ts = 0;  ///< the announcement holds while now is before it
  std::string by;
  std::string expect_build;
  UnknownMembers unknown;
};

struct UpdateLease {
  std::uint32_t pid = 0;
  std::string actor;
  std::string session;
  std::string via;
  std::string build;
  std::uint64_t since_ts = 0;
  UnknownMembers unknown;
};

struct DrainOwner {
  std::uint32_t pid = 0;
  std::string session;
  std::uint64_t since_ts = 0;
  UnknownMembers unknown;
};

struct ReachMemory {
  std::optional<std::string> last_good;
  std::uint64_t last_good_ts = 0;
  std::map<std::string, std::uint64_t> cool;
  UnknownMembers unknown;
};

/// The wave that brings the fleet to one build.
struct Rollout {
  std::string target;
  std::vector<std::string> done;  ///< workers that took `target`, in the order they took it
  std::optional<std::string> halted;  ///< the worker whose update went bad
  std::uint64_t started_ts = 0;
  UnknownMembers unknown;
};

/// The whole of runtime.json. Map entries are kept (and written) in key order.
struct RuntimeState {
  std::map<std::string, Breaker> breakers;
  std::map<std::string, std::map<std::string, std::string>> sticky;
  std::map<std::string, Lease> leases;
  std::map<std::string, std::string> last_sync;
  std::map<std::string, RestartIntent> restarting;
  std::map<std::string, UpdateLease> updates;
  std::map<std::string, DrainOwner> drains;
  std::uint64_t offline_until = 0;
  std::map<std::string, ReachMemory> reach;
  std::optional<Rollout> rollout;
  UnknownMembers unknown;
};

/// Why a locked change or a save did not reach the file.
struct RuntimeError {
  enum class Step {
    kLock,       ///< the lock file could not be opened or locked: the change did not run
    kMoveAside,  ///< an unreadable runtime.json could not be moved aside: the change did not run
    kWrite,      ///< the change ran but its state was not saved
  };
  Step step = Step::kWrite;
  std::string path;  ///< the lock file's or runtime.json's path
  sys::SysError cause;
  /// "cannot lock <path>: <reason>", "cannot move aside <path>: <reason>",
  /// "cannot write <path>: <reason>"
  std::string text() const;
};

/// Parses the text of runtime.json: unlisted keys are kept aside, a key repeated within a record
/// is an error (within a map the last one wins), numbers are plain unsigned integers of their
/// width, null only where a value is optional, records also as arrays in key order.
tl::expected<RuntimeState, std::string> parse_runtime(std::string_view text);

/// The file's layout: indented by two spaces per level, root and member keys in declaration
/// order followed by the unknown members as read, no newline after the final "}".
std::string runtime_text(const RuntimeState& state);

/// Reads runtime.json in the home; the empty state when it is missing or cannot be read or
/// parsed. Takes no lock.
RuntimeState load_runtime(const paths::Paths& paths);

/// Writes the whole state to runtime.json in the home (created with missing parents) through a
/// temporary file that is flushed to disk before it is renamed over the old file. Call it only
/// inside with_runtime_locked.
tl::expected<void, RuntimeError> save_runtime(const paths::Paths& paths, const RuntimeState& state);

namespace detail {
tl::expected<void, RuntimeError> run_locked(const paths::Paths& paths,
                                            const std::function<void(RuntimeState&)>& change);
}  // namespace detail

/// Runs `change` on the freshly read state while holding an exclusive flock on runtime.json.lock
/// (blocking without a time-out; each call opens its own descriptor, so threads are serialised
/// too), then saves the changed state and releases the lock. Returns what `change` returned, or
/// the error when the lock could not be taken (the change did not run) or the state could not be
/// saved (the change ran; its effect is lost). A runtime.json that exists but cannot be read or
/// parsed is moved aside to "runtime.json.corrupt-<now>" before the change starts from the empty
/// state. `change` must not take the lock itself.
template <class F>
auto with_runtime_locked(const paths::Paths& paths, F&& change)
    -> tl::expected<std::invoke_result_t<F&, RuntimeState&>, RuntimeError> {
  using R = std::invoke_result_t<F&, RuntimeState&>;
  if constexpr (std::is_void_v<R>) {
    return detail::run_locked(paths, [&](RuntimeState& s) { change(s); });
  } else {
    std::optional<R> result;
    auto done = detail::run_locked(paths, [&](RuntimeState& s) { result.emplace(change(s)); });
    if (!done) return tl::unexpected(std::move(done.error()));
    return std::move(*result);
  }
}

/// The worker's restart announcement when it holds at `now`: an entry keyed by exactly `worker`
/// whose deadline lies after `now` and whose owner process is 0, alive, or not ours to signal.
/// An owner_pid above the signed 32-bit range counts as dead and is never signalled.
std::optional<RestartIntent> announced_restart(const RuntimeState& state, std::string_view worker,
                                               std::uint64_t now);

/// The candidates (in their order, duplicates kept) that a rollout to `target` has not done yet:
/// all of them unless `rollout` is for exactly `target`.
std::vector<std::string> rollout_remaining(const std::optional<Rollout>& rollout,
                                           std::string_view target,
                                           const std::vector<std::string>& candidates);

}  // namespace merovane::core::state
