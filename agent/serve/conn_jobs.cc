/*
 * Shares the mux lanes of one connection among the jobs that stream output over it, a pair for
 * each job. lanes_for picks the pair and record_streams then notes the stream in three records: by
 * job while it is current, by lane until its data has gone, and by id so that stop_and_drain knows
 * there may be something to wait for. Ending a stream drops only the current record, so its pair
 * stays taken until taken_pairs finds the data gone.
 */
#include "agent/serve/conn_jobs.h"
#include "agent/serve/log_target.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/log/log.h"
#include "core/test_overrides.h"

namespace merovane::agent::serve {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::uint8_t kLastOutLane = 253;

// Steps by two because a pair is a lane and the one above it: 251 gives 253, whose partner is 254,
// and 253 wraps to 1.
std::uint8_t lane_after(std::uint8_t out_lane) {
  return out_lane >= kLastOutLane ? 1 : static_cast<std::uint8_t>(out_lane + 2);
}

}  // namespace

std::chrono::milliseconds drain_limit() {
  // Read on the first call only; a later change of the override has no effect in this process.
  static const std::chrono::milliseconds limit =
      core::test_override_ms(core::test_env::kOutputDrainMs, kDrainLimit);
  return limit;
}

// Prunes before it reports: a user goes only when its streamers have ended and its data mark is
// gone, since a pair reused earlier could mix two jobs' bytes.
std::bitset<256> ConnJobs::taken_pairs(const core::wire::MuxHandle& mux) {
  std::erase_if(lane_users_, [&mux](const LaneUser& u) {
    return u.control->live.load() <= 0 && mux.data_gone(u.control->data_mark.load());
  });
  std::bitset<256> taken;
  for (const auto& user : lane_users_) taken.set(user.out_lane);
  return taken;
}

void ConnJobs::forget_holder(std::uint8_t out_lane) {
  auto held = std::find_if(lanes_.begin(), lanes_.end(),
                           [out_lane](const auto& kv) { return kv.second.first == out_lane; });
  if (held == lanes_.end()) return;
  // Copied because the erase destroys the key, and the id is still needed below.
  const std::string job_id = held->first;
  lanes_.erase(held);
  // Its streams have ended and sent everything: only their record is left.
  stop_streams(job_id);
  streamed_.erase(job_id);
}

std::optional<LanePair> ConnJobs::lanes_for(const std::string& job_id,
                                            const core::wire::MuxHandle& mux) {
  // A job keeps its pair even while an earlier stream of its own still occupies it, which is why
  // stop_and_drain exists.
  if (auto it = lanes_.find(job_id); it != lanes_.end()) return it->second;
  const std::bitset<256> taken = taken_pairs(mux);
  std::uint8_t out = next_lane_;
  while (taken.test(out)) {
    out = lane_after(out);
    // Back at the start means every pair is taken; next_lane_ has not moved.
    if (out == next_lane_) return std::nullopt;
  }
  // With next_lane_ 5 taken and 7 free, the job gets 7 and 8 and the next search starts at 9, so a
  // pair just freed is reused late.
  next_lane_ = lane_after(out);
  forget_holder(out);
  LanePair pair{out, static_cast<std::uint8_t>(out + 1)};
  lanes_.emplace(job_id, pair);
  return pair;
}

bool ConnJobs::streams(const jobs::JobEntry& entry) const {
  auto it = streams_.find(entry.job_id);
  // Compared by address: another entry under the same id does not count as streaming.
  if (it == streams_.end() || it->second.entry.get() != &entry) return false;
  // Once the exit is on its way the streams owe nothing more: a job_accepted sent now would
  // follow it and wait for another in vain.
  const StreamControl& control = *it->second.control;
  return !control.exit_sent.load() && !control.verdict_over.load();
}

std::optional<std::string> ConnJobs::pair_freeing_after_output(const core::wire::MuxHandle& mux) {
  const std::bitset<256> taken = taken_pairs(mux);
  // A pair frees once every stream ever started on it is done; the last of them names it.
  std::map<std::uint8_t, const LaneUser*> last;
  std::bitset<256> still_running;
  for (const auto& user : lane_users_) {
    // Users are stored in starting order, so the last write wins.
    last[user.out_lane] = &user;
    const bool tail_only = user.control->exit_sent.load() || user.control->cancelled.load();
    if (!tail_only) still_running.set(user.out_lane);
  }
  for (const auto& [lane, user] : last) {
    if (taken.test(lane) && !still_running.test(lane) && user->control->exit_sent.load()) {
      return user->job_id;
    }
  }
  return std::nullopt;
}

void ConnJobs::stop_streams(std::string_view job_id) {
  auto it = streams_.find(job_id);
  if (it == streams_.end()) return;
  it->second.entry->watchers.fetch_sub(1);
  // Cancels without waiting; the lane user stays recorded until its data has gone.
  it->second.control->cancel();
  streams_.erase(it);
}

asio::awaitable<bool> ConnJobs::stop_and_drain(std::string_view job_id,
                                               const core::wire::MuxHandle& mux,
                                               EarlierTail tail) {
  auto current = streams_.find(job_id);
  if (tail == EarlierTail::deliver && current != streams_.end() &&
      current->second.control->exit_sent.load()) {
    // Its lanes end by themselves once the last byte the exit counted is queued: waited for
    // below like any earlier stream, within the same bound.
    current->second.entry->watchers.fetch_sub(1);
    streams_.erase(current);
  } else {
    stop_streams(job_id);
  }
  if (streamed_.find(job_id) == streamed_.end()) co_return true;
  // Own references, since lane_users_ may be pruned while this coroutine is suspended.
  std::vector<std::shared_ptr<StreamControl>> earlier;
  for (const auto& user : lane_users_) {
    if (user.job_id == job_id) earlier.push_back(user.control);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex);
  const std::chrono::milliseconds limit = drain_limit();
  deadline.expires_after(limit);
  bool in_time = true;
  // A stopped streamer may still be waiting for room to queue the chunk it read: let it.
  for (const auto& control : earlier) {
    for (;;) {
      // Read before the live count, so an end between the check and the wait still wakes it.
      const std::uint64_t seen = control->ended.version();
      if (control->live.load() <= 0) break;
      if (deadline.expiry() <= std::chrono::steady_clock::now()) {
        in_time = false;
        break;
      }
      co_await (control->ended.wait_change(seen) || deadline.async_wait(asio::use_awaitable));
    }
  }
  if (in_time) {
    // Asked for only after every streamer has ended, and raced against what is left of the same
    // deadline.
    auto first = co_await (mux.data_barrier() || deadline.async_wait(asio::use_awaitable));
    in_time = first.index() == 0;
  }
  if (!in_time) {
    const char* what =
        tail == EarlierTail::deliver
            ? "a job's earlier output did not leave the connection within the drain limit - "
              "its resubmission is told to come again"
            : "a job's earlier output did not leave the connection within the drain limit - "
              "closing it";
    MV_WARN(kTarget, what,
            {{"job", std::string(job_id)},
             {"limit_ms", static_cast<std::uint64_t>(limit.count())}});
  }
  co_return in_time;
}

std::vector<std::shared_ptr<jobs::JobEntry>> ConnJobs::release_streams() {
  std::vector<std::shared_ptr<jobs::JobEntry>> released;
  for (auto& [id, s] : streams_) {
    s.entry->watchers.fetch_sub(1);
    s.control->cancel();
    // Moved out last, after the count and the cancel have used the record.
    released.push_back(std::move(s.entry));
  }
  streams_.clear();
  return released;
}

void ConnJobs::record_streams(const std::string& job_id, std::shared_ptr<jobs::JobEntry> entry,
                              std::shared_ptr<StreamControl> control, std::uint8_t out_lane) {
  lane_users_.push_back(LaneUser{out_lane, job_id, control});
  streamed_.insert(job_id);
  // Any earlier record must already be stopped: overwriting it would neither lower its watchers
  // nor cancel it.
  streams_[job_id] = Streams{std::move(entry), std::move(control)};
}

}  // namespace merovane::agent::serve
