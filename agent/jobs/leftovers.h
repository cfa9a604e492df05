#pragma once
// What a job left under the name of one of its files (a tree of any size in place of exit.json,
// say) is the job's to size, so no start waits for its removal: the start moves it aside at
// once, within the jobs folder, to a name no job id can take, and a remover of its own removes
// it apart from every start. A removal a stop interrupts is found and finished after the next
// start-up.
//
//   auto moved = LeftoverRemover::process().move_aside(job_dir_fd, "exit.json", jobs_fd);
//   LeftoverRemover::process().queue_found(jobs_fd);   // at start-up

#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/sys/error.h"
#include "core/sys/unique_fd.h"

namespace merovane::agent::jobs {

/// Every moved-aside name starts with this and is exactly kLeftoverNameBytes long: longer than
/// any job id the daemon takes, so no job's directory can ever be one.
inline constexpr std::string_view kLeftoverPrefix = ".leftover-being-removed.";
inline constexpr std::size_t kLeftoverNameBytes = 160;

/// True for a name a leftover was moved aside to.
bool is_leftover_name(std::string_view name);

/// Removes moved-aside leftovers one at a time on a thread of its own, started when there is
/// work and gone when there is none: one removal holds at most the few descriptors
/// core::fs::remove_tree_at holds, however many leftovers wait. All members are safe to call
/// from any thread.
class LeftoverRemover {
 public:
  /// Called on the remover's thread before its first removal; a test holds the removal there.
  using Gate = std::function<void()>;
  explicit LeftoverRemover(Gate gate = {});
  LeftoverRemover(const LeftoverRemover&) = delete;
  LeftoverRemover& operator=(const LeftoverRemover&) = delete;

  /// The remover of this process; its gate is the FIFO MEROVANE_LEFTOVER_GATE names, if any.
  static LeftoverRemover& process();

  /// Renames `name` of the directory `dirfd` to a fresh leftover name in the jobs folder held as
  /// `jobs`, never replacing anything there, and queues its removal. An error when it could not
  /// be moved (nothing changed then).
  core::sys::SysResult<void> move_aside(int dirfd, std::string_view name,
                                        std::shared_ptr<const core::sys::UniqueFd> jobs);

  /// Queues the removal of every leftover name standing in the jobs folder held as `jobs` and
  /// not queued yet (what a stop interrupted, or a removal that failed); their number.
  std::size_t queue_found(std::shared_ptr<const core::sys::UniqueFd> jobs);

  /// Calls `listener` on the remover's thread after each leftover it removed (the state folder
  /// shrank). Replaces the one set before.
  void on_removed(std::function<void()> listener);

  /// Removals queued or under way.
  std::size_t pending() const;
  /// Waits until nothing is queued or under way, at most `limit`; true when that came.
  bool wait_idle(std::chrono::milliseconds limit) const;

 private:
  struct Item {
    std::shared_ptr<const core::sys::UniqueFd> jobs;
    std::string name;
  };
  struct State {
    Gate gate;
    std::function<void()> removed;  ///< under mu
    mutable std::mutex mu;
    mutable std::condition_variable idle;
    std::deque<Item> queue;
    std::set<std::string, std::less<>> queued;  ///< names queued or under way
    std::set<std::string, std::less<>> told;    ///< names whose removal failed and was logged
    bool running = false;
    std::uint64_t next = 0;  ///< numbers the names this process moves aside
  };
  static void drain(const std::shared_ptr<State>& state);
  /// Queues `item` unless its name is queued already; starts the thread when it is idle.
  bool enqueue(Item item);

  std::shared_ptr<State> state_;
};

}  // namespace merovane::agent::jobs
