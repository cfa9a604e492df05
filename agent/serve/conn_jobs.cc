#include "agent/serve/conn_jobs.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/util/blocking.h"
#include "core/log/log.h"

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "merovaned::serve";
constexpr auto kStreamTick = 50ms;
constexpr std::uint8_t kLastOutLane = 253;

std::uint8_t lane_after(std::uint8_t out_lane) {
  return out_lane >= kLastOutLane ? 1 : static_cast<std::uint8_t>(out_lane + 2);
}

/// Counts a task as live from its spawn to its end.
struct LiveTask {
  explicit LiveTask(std::shared_ptr<StreamControl> c) : control(std::move(c)) {}
  ~LiveTask() {
    control->live.fetch_sub(1);
    control->ended.notify();
  }
  std::shared_ptr<StreamControl> control;
};

bool has_outcome(const util::Watch<jobs::JobOutcome>& outcome) {
  return outcome.closed() || outcome.with([](const auto& o) { return o.has_value(); });
}

/// What wakes a lane's streamer that has caught up: new bytes or the end of its spool, a cancel,
/// or its 50 ms ticker. Each source only drops a token into one slot, so a wake-up is one
/// hand-off to the streamer, and a source that fires while the streamer reads costs nothing more
/// than the token. (Racing three waits with `||` started and cancelled several tasks per wait.)
class LaneWake {
 public:
  explicit LaneWake(const asio::any_io_executor& ex)
      : state_(std::make_shared<State>(ex)), tick_(ex), next_tick_(Clock::now()) {}
  LaneWake(const LaneWake&) = delete;
  LaneWake& operator=(const LaneWake&) = delete;
  ~LaneWake() { tick_.cancel(); }

  /// A listener for Notifier subscriptions: leaves a token unless one is waiting already.
  std::function<void()> poker() const {
    return [state = state_] { state->slot.try_send(asio::error_code{}, true); };
  }

  /// Completes at the next token: at once when one came since the last wait.
  asio::awaitable<void> wait() {
    arm_tick();
    auto [ec, token] = co_await state_->slot.async_receive(
        asio::experimental::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)token;
  }

 private:
  using Clock = asio::steady_timer::clock_type;
  struct State {
    explicit State(const asio::any_io_executor& ex) : slot(ex, 1) {}
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> slot;
    std::atomic<bool> tick_armed{false};
  };

  /// The ticker runs only while the streamer waits: a tick that is due finds it reading anyway.
  /// Ticks keep their 50 ms spacing; one that came late moves the next ones on.
  void arm_tick() {
    if (state_->tick_armed.exchange(true)) return;
    next_tick_ = std::max(next_tick_ + kStreamTick, Clock::now());
    tick_.expires_at(next_tick_);
    tick_.async_wait([state = state_](asio::error_code ec) {
      state->tick_armed.store(false);
      if (!ec) state->slot.try_send(asio::error_code{}, true);
    });
  }

  std::shared_ptr<State> state_;
  asio::steady_timer tick_;
  Clock::time_point next_tick_;
};

/// One lane: the spool from `offset` on, until the spool has ended and everything stored is sent.
asio::awaitable<void> data_frame_sender(core::wire::MuxHandle mux, std::uint8_t lane,
                                        std::shared_ptr<jobs::Spool> spool, std::uint64_t offset,
                                        std::shared_ptr<StreamControl> control) {
  LiveTask live(control);
  auto ex = co_await asio::this_coro::executor;
  LaneWake wake(ex);
  // Subscribed before the first look, so no append, end or cancel after it goes unnoticed.
  core::sync::Subscription on_spool = spool->on_change(wake.poker());
  core::sync::Subscription on_cancel = control->wake.on_notify(wake.poker());
  std::vector<std::uint8_t> chunk;
  for (;;) {
    if (control->cancelled.load()) co_return;
    // A spool ends after its last append: ended before the read means the read saw everything.
    const bool ended = spool->ended();
    // Read straight into the chunk the multiplexer takes, a buffer whose bytes it has already
    // written where it has one: the bytes are copied once, from the file, into memory that is
    // neither newly allocated nor zero-filled first.
    if (chunk.capacity() == 0) chunk = mux.spare_buffer();
    core::sys::SysResult<void> read = spool->read_into(offset, kStreamChunk, chunk);
    if (!read) co_return;  // the spool cannot be read: this lane ends quietly
    if (!chunk.empty()) {
      const std::size_t n = chunk.size();
      auto sent = co_await mux.send_data(lane, std::move(chunk));
      chunk = std::vector<std::uint8_t>();
      if (!sent) co_return;
      offset += n;
      continue;
    }
    if (ended) co_return;
    co_await wake.wait();
  }
}

/// Sends `job_exit` once the job's outcome is published.
asio::awaitable<void> verdict_task(core::wire::MuxHandle mux, std::shared_ptr<jobs::JobEntry> entry,
                                   std::shared_ptr<StreamControl> control) {
  LiveTask live(control);
  for (;;) {
    const std::uint64_t seen_cancel = control->wake.version();
    const std::uint64_t seen = entry->outcome->version();
    if (control->cancelled.load()) co_return;
    if (has_outcome(*entry->outcome)) break;
    co_await (entry->outcome->wait_change(seen) || control->wake.wait_change(seen_cancel));
  }
  std::optional<jobs::JobOutcome> outcome = entry->outcome->get();
  if (!outcome || control->cancelled.load()) co_return;
  ctl::JobExit message = job_exit_for(*entry, *outcome);
  auto sent = co_await mux.send_control(std::move(message));
  if (sent) entry->delivered.store(true);
}

/// The "exit" audit line, written on the blocking pool: the file work (a rotation check, an
/// open, an append) would otherwise hold up the job's `job_exit`, which waits for the same
/// outcome on the same threads. A plain callable: g++ 12 mishandles capturing lambdas made
/// inside a coroutine.
struct ExitAuditCall {
  AuditLog audit;
  std::string client_id;
  std::string job_id;
  std::string detail;
  void operator()() const { append_audit_line(audit, "exit", client_id, job_id, detail); }
};

asio::awaitable<void> job_exit_recorder(std::shared_ptr<jobs::JobEntry> entry, AuditLog audit,
                                        std::string client_id) {
  for (;;) {
    const std::uint64_t seen = entry->outcome->version();
    if (has_outcome(*entry->outcome)) break;
    co_await entry->outcome->wait_change(seen);
  }
  std::optional<jobs::JobOutcome> outcome = entry->outcome->get();
  if (!outcome) co_return;
  ExitAuditCall call{std::move(audit), std::move(client_id), entry->job_id,
                     fmt::format("{} wall_ms={} out={} err={}", exit_status_text(*outcome),
                                 outcome->wall_ms, entry->out->written.load(),
                                 entry->err->written.load())};
  co_await util::run_blocking(std::move(call));
}

}  // namespace

bool ConnJobs::pair_busy(std::uint8_t out_lane) {
  std::erase_if(lane_users_, [](const auto& u) { return u.control->live.load() <= 0; });
  for (const auto& user : lane_users_) {
    if (user.out_lane == out_lane) return true;
  }
  return false;
}

LanePair ConnJobs::lanes_for(const std::string& job_id) {
  if (auto it = lanes_.find(job_id); it != lanes_.end()) return it->second;
  const std::uint8_t first = next_lane_;
  std::optional<std::uint8_t> chosen;
  std::uint8_t candidate = first;
  do {
    if (!pair_busy(candidate)) {
      chosen = candidate;
      break;
    }
    candidate = lane_after(candidate);
  } while (candidate != first);
  // Every pair streaming: share one, as a connection without this check would.
  const std::uint8_t out = chosen.value_or(first);
  next_lane_ = lane_after(out);
  // An earlier job on the same pair loses its record: if it is attached again it gets a pair of
  // its own instead of this job's.
  std::erase_if(lanes_, [out](const auto& kv) { return kv.second.first == out; });
  LanePair pair{out, static_cast<std::uint8_t>(out + 1)};
  lanes_.emplace(job_id, pair);
  return pair;
}

bool ConnJobs::streams(std::string_view job_id) const { return streams_.find(job_id) != streams_.end(); }

void ConnJobs::stop_streams(std::string_view job_id) {
  auto it = streams_.find(job_id);
  if (it == streams_.end()) return;
  it->second.entry->watchers.fetch_sub(1);
  it->second.control->cancel();
  streams_.erase(it);
}

asio::awaitable<bool> ConnJobs::stop_and_drain(std::string_view job_id,
                                               const core::wire::MuxHandle& mux) {
  stop_streams(job_id);
  if (streamed_.find(job_id) == streamed_.end()) co_return true;
  std::vector<std::shared_ptr<StreamControl>> earlier;
  for (const auto& user : lane_users_) {
    if (user.job_id == job_id) earlier.push_back(user.control);
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex);
  deadline.expires_after(kDrainLimit);
  bool in_time = true;
  // A stopped streamer may still be waiting for room to queue the chunk it read: let it.
  for (const auto& control : earlier) {
    for (;;) {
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
    auto first = co_await (mux.data_barrier() || deadline.async_wait(asio::use_awaitable));
    in_time = first.index() == 0;
  }
  if (!in_time) {
    MV_WARN(kTarget, "a job's earlier output did not leave the connection in time - closing it",
            {{"job", std::string(job_id)}});
  }
  co_return in_time;
}

std::vector<std::shared_ptr<jobs::JobEntry>> ConnJobs::release_streams() {
  std::vector<std::shared_ptr<jobs::JobEntry>> released;
  for (auto& [id, s] : streams_) {
    s.entry->watchers.fetch_sub(1);
    s.control->cancel();
    released.push_back(std::move(s.entry));
  }
  streams_.clear();
  return released;
}

void ConnJobs::record_streams(const std::string& job_id, std::shared_ptr<jobs::JobEntry> entry,
                              std::shared_ptr<StreamControl> control, std::uint8_t out_lane) {
  lane_users_.push_back(LaneUser{out_lane, job_id, control});
  streamed_.insert(job_id);
  streams_[job_id] = Streams{std::move(entry), std::move(control)};
}

void start_streams(const asio::any_io_executor& ex, const core::wire::MuxHandle& mux,
                   ConnJobs& conn, std::shared_ptr<jobs::JobEntry> entry, LanePair lanes,
                   std::uint64_t from_out, std::uint64_t from_err) {
  auto control = std::make_shared<StreamControl>();
  // A job that wrote nothing to err.log and never will (a terminal job) gets no err streamer.
  const bool err_stream = entry->err->written.load() != 0 || entry->is_running();
  control->live.store(err_stream ? 3 : 2);
  asio::co_spawn(ex, data_frame_sender(mux, lanes.first, entry->out, from_out, control),
                 core::telemetry::log_panics());
  if (err_stream) {
    asio::co_spawn(ex, data_frame_sender(mux, lanes.second, entry->err, from_err, control),
                   core::telemetry::log_panics());
  }
  asio::co_spawn(ex, verdict_task(mux, entry, control), core::telemetry::log_panics());
  entry->watchers.fetch_add(1);
  const std::string job_id = entry->job_id;
  conn.record_streams(job_id, std::move(entry), std::move(control), lanes.first);
}

ctl::JobAttached job_attached_for(const jobs::JobEntry& entry, LanePair lanes) {
  ctl::JobAttached a;
  a.job_id = entry.job_id;
  a.out_lane = lanes.first;
  a.err_lane = lanes.second;
  a.next_seq_out = entry.out->written.load();
  a.next_seq_err = entry.err->written.load();
  a.truncated_out = entry.out->dropped.load();
  a.truncated_err = entry.err->dropped.load();
  return a;
}

ctl::JobExit job_exit_for(const jobs::JobEntry& entry, const jobs::JobOutcome& outcome) {
  ctl::JobExit e;
  e.job_id = entry.job_id;
  e.status.code = outcome.code;
  e.status.signal = outcome.signal;
  e.status.core_dumped = outcome.core_dumped;
  e.wall_ms = outcome.wall_ms;
  e.out_bytes = entry.out->written.load();
  e.err_bytes = entry.err->written.load();
  e.quarantined = outcome.quarantine;
  e.quarantine_code = outcome.quarantine_code;
  if (outcome.quarantine) {
    proto::jobs::Note note;
    note.code = e.quarantine_code.value_or(proto::error::MachineCode::tree_moved);
    note.severity = proto::jobs::NoteSeverity::warn;
    note.key = "quarantine";
    note.headline = fmt::format("verdict quarantined: {}", *outcome.quarantine);
    note.count = 1;
    e.notes.push_back(std::move(note));
  }
  e.truncated_out = entry.out->dropped.load();
  e.truncated_err = entry.err->dropped.load();
  return e;
}

std::string exit_status_text(const jobs::JobOutcome& outcome) {
  if (outcome.code) return fmt::format("exit={}", *outcome.code);
  if (outcome.signal) return fmt::format("signal={}", *outcome.signal);
  return "unknown";
}

void spawn_job_exit_recorder(const asio::any_io_executor& ex,
                             std::shared_ptr<jobs::JobEntry> entry, AuditLog audit,
                             std::string client_id) {
  asio::co_spawn(ex, job_exit_recorder(std::move(entry), std::move(audit), std::move(client_id)),
                 core::telemetry::log_panics());
}

}  // namespace merovane::agent::serve
