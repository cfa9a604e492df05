#include "agent/serve/job_streams.h"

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

#include "agent/serve/job_messages.h"
#include "core/log/log.h"

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto kStreamTick = 50ms;
/// How often a told exit looks whether its bytes have left.
constexpr auto kDepartureLook = 20ms;

/// Counts a task as live from its spawn to its end.
struct LiveTask {
  explicit LiveTask(std::shared_ptr<StreamControl> c) : control(std::move(c)) {}
  ~LiveTask() {
    control->live.fetch_sub(1);
    control->ended.notify();
  }
  std::shared_ptr<StreamControl> control;
};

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
/// `hold` keeps the job from the janitor until the lane has queued its last byte (or ended):
/// a client that reads slowly still gets every byte its job_exit counts.
asio::awaitable<void> data_frame_sender(
    core::wire::MuxHandle mux, std::uint8_t lane, std::shared_ptr<jobs::Spool> spool,
    std::uint64_t offset, std::shared_ptr<StreamControl> control,
    [[maybe_unused]] std::shared_ptr<jobs::JobEntry::OutputHold> hold) {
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
      // The chunk is counted by the connection's data count now: its lanes stay taken until
      // that much has gone out. (A lane that sent nothing holds its pair no longer than it runs.)
      control->raise_data_mark(mux.data_queued());
      offset += n;
      continue;
    }
    if (ended) co_return;
    co_await wake.wait();
  }
}

/// Holds a told exit's ticket until the job's last output and its exit have left on the
/// connection (or the stream was cancelled, or the connection ended): the lane streamers end
/// once they queued their spools' ends, and their chunks are counted by the control's data mark
/// then. Looks on a timer instead of waiting on the stream's or the connection's notifiers: a
/// runtime torn down with this task pending must not leave a waiter behind in them.
/// Only then is the job delivered: the janitor may take a delivered job's files at once. (The job
/// is not kept for this: one the table dropped meanwhile has no one to tell.)
asio::awaitable<void> exit_departure(core::wire::MuxHandle mux,
                                     std::weak_ptr<jobs::JobEntry> job,
                                     std::shared_ptr<StreamControl> control,
                                     std::uint64_t exit_mark,
                                     [[maybe_unused]] TasksInFlight::Ticket telling) {
  asio::steady_timer look(co_await asio::this_coro::executor);
  for (;;) {
    if (control->cancelled.load()) co_return;
    if (control->live.load() == 0 && mux.data_gone(control->data_mark.load()) &&
        mux.control_gone(exit_mark)) {
      if (auto entry = job.lock()) entry->delivered.store(true);
      co_return;
    }
    look.expires_after(kDepartureLook);
    co_await look.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

/// Sends `job_exit` once the job's outcome is published. Its ticket keeps a stopping daemon
/// until that exit has left (exit_departure): no client is left without the exit of a job it
/// watched.
asio::awaitable<void> verdict_task(core::wire::MuxHandle mux, std::shared_ptr<jobs::JobEntry> entry,
                                   std::shared_ptr<StreamControl> control,
                                   TasksInFlight::Ticket telling) {
  LiveTask live(control);
  // However it ends: a resubmission on this connection then streams the job again, exit and all.
  struct VerdictOver {
    StreamControl& control;
    ~VerdictOver() { control.verdict_over.store(true); }
  } over{*control};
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
  // Marked before it is queued: from here on nothing but the job's tail is owed on its lanes.
  control->exit_sent.store(true);
  auto sent = co_await mux.send_control(std::move(message));
  if (!sent) co_return;
  // The stream's own tasks end now, as always (a pair of lanes is free again once they have):
  // the wait for the bytes to leave is a task apart.
  const std::uint64_t exit_mark = mux.control_queued();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex,
                 exit_departure(std::move(mux), entry, std::move(control), exit_mark,
                                std::move(telling)),
                 core::telemetry::log_panics());
}

}  // namespace

TasksInFlight& exits_being_told() {
  static TasksInFlight* const count = new TasksInFlight();  // never destroyed: tasks outlive main
  return *count;
}

void start_streams(const asio::any_io_executor& ex, const core::wire::MuxHandle& mux,
                   ConnJobs& conn, std::shared_ptr<jobs::JobEntry> entry,
                   std::shared_ptr<jobs::JobEntry::OutputHold> hold, LanePair lanes,
                   std::uint64_t from_out, std::uint64_t from_err) {
  auto control = std::make_shared<StreamControl>();
  // A job that wrote nothing to err.log and never will (a terminal job) gets no err streamer.
  const bool err_stream = entry->err->written.load() != 0 || entry->is_running();
  control->live.store(err_stream ? 3 : 2);
  asio::co_spawn(ex, data_frame_sender(mux, lanes.first, entry->out, from_out, control, hold),
                 core::telemetry::log_panics());
  if (err_stream) {
    asio::co_spawn(ex, data_frame_sender(mux, lanes.second, entry->err, from_err, control, hold),
                   core::telemetry::log_panics());
  }
  hold.reset();
  // Counted from now: a job that ends before the task first runs is still waited for.
  TasksInFlight::Ticket telling = exits_being_told().enter();
  asio::co_spawn(ex, verdict_task(mux, entry, control, std::move(telling)),
                 core::telemetry::log_panics());
  entry->watchers.fetch_add(1);
  const std::string job_id = entry->job_id;
  conn.record_streams(job_id, std::move(entry), std::move(control), lanes.first);
}

}  // namespace merovane::agent::serve
