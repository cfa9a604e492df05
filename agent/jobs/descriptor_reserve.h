#pragma once
// The descriptors a job start must leave free: a start at the descriptor limit fails half-way
// (a pipe, a spool, a record that cannot be opened), and every descriptor it takes is one the
// jobs already running may lack when they write their exit records.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace merovane::agent::jobs {

/// What a start takes at its peak: its directory, its two spools and a client's readers of them,
/// the spawn's pipes and go socket, process descriptor and the wrapper's start, and the records
/// written through the directory.
inline constexpr std::size_t kStartDescriptors = 16;
/// What a started job keeps while it runs: its directory, spools, pipes and process descriptor.
inline constexpr std::size_t kRunningDescriptors = 8;
/// What a running job's end still opens: its exit record and the line its client's connection
/// writes of it.
inline constexpr std::size_t kExitDescriptors = 2;

/// Decides whether a start leaves enough descriptors free. Counting the open descriptors is a
/// listing of /proc/self/fd, too dear for every start in a burst: the count is taken again when
/// it is older than `recount_after`, and in between each admitted start adds what a running job
/// keeps (ended jobs are not subtracted until the next count, so the figure errs on the full
/// side). Near the limit the count is taken again at once, but at most once every
/// `min_recount`, so a client that keeps submitting into a full worker costs no listing per
/// refusal. Safe to call from several threads.
class DescriptorReserve {
 public:
  using Clock = std::chrono::steady_clock;
  struct Sources {
    /// Open descriptors now; none when they cannot be counted (taken as the limit).
    std::function<std::optional<std::size_t>()> count;
    std::function<std::uint64_t()> limit;  ///< the soft limit now
    std::function<Clock::time_point()> now;
  };
  /// A reserve over the process's own descriptors.
  DescriptorReserve();
  explicit DescriptorReserve(Sources sources);

  std::chrono::milliseconds recount_after{250};
  std::chrono::milliseconds min_recount{10};

  /// The refusal text when a start, with `running` jobs running, would leave too few
  /// descriptors; none when it may go on (it is then counted as holding descriptors).
  std::optional<std::string> admit(std::size_t running);

  /// The reserve of the daemon's process.
  static DescriptorReserve& process();

 private:
  void recount(Clock::time_point now);

  Sources sources_;
  std::mutex mu_;
  bool counted_once_ = false;
  std::size_t counted_ = 0;        ///< open descriptors at the last count
  Clock::time_point counted_at_{};
  std::size_t started_since_ = 0;  ///< starts admitted since
};

}  // namespace merovane::agent::jobs
