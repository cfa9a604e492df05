#include "agent/serve/sigterm_drain.h"
#include "agent/serve/log_target.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/jobs/stop_mark.h"
#include "agent/serve/job_streams.h"
#include "agent/serve/serve.h"
#include "agent/serve/status_loop.h"
#include "agent/workspace/git_runner.h"
#include "core/log/log.h"
#include "core/sync/blocking.h"
#include "core/sys/duration.h"
#include "core/test_overrides.h"
#include "core/text/join.h"

namespace merovane::agent::serve {
namespace {

using Steady = std::chrono::steady_clock;

/// How often the drain looks at what still runs.
constexpr std::chrono::milliseconds kDrainPoll{250};

/// Set by whichever of the drain and the signal thread begins the exit first.
std::atomic<bool> exit_begun{false};

/// How long the exit waits for starts under way to enter their job or take back what they made.
constexpr std::chrono::milliseconds kStartsBound{400};
/// How long the drain waits for job output its readers have not taken once every job ended.
constexpr std::chrono::seconds kUndeliveredBound{5};
/// How long the drain's end waits for the connections' last answers: the requests they had read
/// and the word to their queued jobs.
constexpr std::chrono::milliseconds kLastAnswersBound{1000};
/// How often it looks whether they have left.
constexpr std::chrono::milliseconds kLastAnswersPoll{10};
/// How long the exit waits for its lines to reach standard output.
constexpr std::chrono::milliseconds kLogFlushBound{300};

/// How long the exit waits for a census it stopped to end its login shell's group and reap it.
constexpr std::chrono::milliseconds kCensusEndBound{500};
/// How long the end of a stop may wait past its limit (the grace, or the bound of output left
/// for its readers), all its waits together: a stop ends by the limit it logged, and this.
constexpr std::chrono::milliseconds kEndBudget{250};
/// The least the log gets to put the exit's last lines out.
constexpr std::chrono::milliseconds kLogFlushFloor{50};

/// When the waits of a stop's end must be over: its limit, or kEndBudget from now when the
/// limit is nearer than that (or past).
struct EndBy {
  Steady::time_point at;
  static EndBy after(std::optional<Steady::time_point> limit) {
    const auto floor = Steady::now() + kEndBudget;
    return EndBy{limit && *limit > floor ? *limit : floor};
  }
  /// `bound`, or what is left until `at` when that is shorter (none left: 0).
  std::chrono::milliseconds within(std::chrono::milliseconds bound) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Steady::now());
    return std::clamp(left, std::chrono::milliseconds::zero(), bound);
  }
};

/// How long the exit waits for the git runs it ends to be reaped.
constexpr std::chrono::milliseconds kGitEndBound{500};

/// Waits up to `bound` for the start-up census to be over (published, or its channel closed);
/// true when it is.
bool census_over_within(const ServeShared& shared, std::chrono::milliseconds bound) {
  if (!shared.census) return true;
  if (shared.census_stop) shared.census_stop->stop();
  const auto until = Steady::now() + bound;
  while (!shared.census->get() && !shared.census->closed()) {
    if (Steady::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

/// Why a stop ends while something may still run; none for a drain that ended by itself.
struct ExitReason {
  std::string text;  ///< the WARN line
  jobs::StopCause cause = jobs::StopCause::grace;
};

std::uint64_t wall_now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

/// The end of a stopping daemon: starts under way finish or take back what they made, the exit
/// records still held get their last try (a job whose end a client may have been told must not
/// come back as one that died with its daemon), every job still running is marked as ended by
/// this stop, the snapshot says stopped, and the process ends with status 0. Runs once; a second
/// caller leaves the writes to the first, but ends the process itself should they hang. Waits
/// for no lock of the runtime, and for the job table's only as long as a look at it takes.
[[noreturn]] void exit_stopped(const ServeShared& shared, const std::optional<ExitReason>& why,
                               EndBy end) {
  if (exit_begun.exchange(true, std::memory_order_acq_rel)) {
    std::this_thread::sleep_for(kExitWritesBound);
    std::_Exit(0);
  }
  jobs::JobTable& table = *shared.jobs;
  const bool starts_ended =
      table.start_gate.close_and_wait(Steady::now() + end.within(kStartsBound));
  const bool census_ended = census_over_within(shared, end.within(kCensusEndBound));
  // What held the stop, counted before the gits below are ended (their requests then end too).
  const std::uint64_t workspace_requests = shared.workspace_tasks->count();
  // No git of a pool outlives its daemon: a run still going now is ended with its group.
  const bool gits_ended = workspace::end_git_runs(end.within(kGitEndBound));
  const std::size_t left =
      table.held_records->pending() > 0 ? table.held_records->write_all() : 0;
  const std::uint64_t grace = exit_grace_s();
  jobs::StopMark mark;
  mark.at_ms = wall_now_ms();
  mark.grace_s = grace;
  mark.cause = why ? why->cause : jobs::StopCause::grace;
  const jobs::StopMarks marks = jobs::mark_stopped_jobs(table, mark);
  // Every job left running is named, its mark stored or not.
  std::vector<std::string> left_running = marks.marked;
  std::vector<std::string> unmarked;
  for (const jobs::StopMarks::Failed& failed : marks.failed) {
    left_running.push_back(failed.job_id);
    unmarked.push_back(fmt::format("{}: {}", failed.job_id, failed.why));
  }
  const bool stopped_written =
      !shared.snapshots ||
      shared.snapshots->write_stopped(
          end.within(std::chrono::duration_cast<std::chrono::milliseconds>(kExitWritesBound) / 2),
          table.running_count());
  // The log never holds the exit up: a line that does not fit a full output is dropped.
  if (why || !left_running.empty()) {
    MV_WARN(kTarget,
            why ? why->text
                : std::string("SIGTERM drain ended with jobs still running - leaving them running"),
            {{"grace_s", grace},
             {"jobs", std::uint64_t{left_running.size()}},
             {"ids", named_jobs(left_running)},
             {"submissions", shared.submissions->count()},
             {"workspace_requests", workspace_requests},
             {"exits_untold", exits_being_told().count()}});
  }
  if (!marks.failed.empty()) {
    MV_ERROR(kTarget, "stop marks not stored - after a restart those jobs are told as dead with "
                      "their daemon, not as ended by this stop",
             {{"jobs", std::uint64_t{marks.failed.size()}},
              {"why", core::text::join(unmarked, "; ")}});
  }
  if (!census_ended) {
    MV_WARN(kTarget, "the start-up census had not ended its login shell at exit - its group may "
                     "be left running");
  }
  if (!gits_ended) {
    MV_WARN(kTarget, "a git the daemon started had not ended at exit");
  }
  if (!starts_ended) {
    MV_WARN(kTarget, "job starts still under way at exit - their directories may be left half made");
  }
  if (left > 0) {
    MV_ERROR(kTarget, "exit records not stored at exit - those jobs count as having no result",
             {{"jobs", std::uint64_t{left}}});
  }
  if (!stopped_written) {
    MV_WARN(kTarget, "worker_runtime.json not marked stopped - status reads it by its age");
  }
  (void)core::telemetry::flush_output(std::max(kLogFlushFloor, end.within(kLogFlushBound)));
  std::fflush(stderr);
  // Jobs still running stay in their own groups; the next daemon finds them.
  std::_Exit(0);
}

/// exit_stopped on a thread of its own, bounded: the calling thread ends the process when the
/// writes hang.
[[noreturn]] void exit_stopped_within(std::shared_ptr<ServeShared> shared, ExitReason why) {
  try {
    std::thread([shared, why] { exit_stopped(*shared, why, EndBy::after(std::nullopt)); })
        .detach();
  } catch (const std::system_error&) {
    exit_stopped(*shared, why, EndBy::after(std::nullopt));
  }
  // The exit's own waits are bounded (starts, census, gits, writes, log): this watchdog waits
  // for them all, so a slow disk under load never cuts the stop marks or its last lines short.
  std::this_thread::sleep_for(kStartsBound + kCensusEndBound + kGitEndBound + kExitWritesBound +
                              kLogFlushBound);
  std::_Exit(0);
}

/// True once nothing the drain waits for is left: no job runs, no workspace task is under way,
/// no submission past its admission is unanswered (its job accepted, or refused having run
/// nothing), and every job exit has reached the clients that watch the job.
bool nothing_under_way(const ServeShared& shared) {
  return shared.workspace_tasks->count() == 0 && shared.submissions->count() == 0 &&
         exits_being_told().count() == 0 && shared.jobs->running_count() == 0;
}

/// True when all that keeps the drain is job exits still to reach their readers: no job runs,
/// no workspace task or submission is under way.
bool only_output_left(const ServeShared& shared) {
  return shared.workspace_tasks->count() == 0 && shared.submissions->count() == 0 &&
         shared.jobs->running_count() == 0 && exits_being_told().count() > 0;
}

/// The exit's line when the grace ran out: what held the stop, as it stands at the end.
std::string grace_ran_out_text(const ServeShared& shared) {
  if (shared.jobs->running_count() > 0) {
    return "SIGTERM drain: its grace ran out with jobs still running - they are left running, "
           "ended for this worker";
  }
  std::vector<std::string> held;
  if (const std::uint64_t n = shared.workspace_tasks->count()) {
    held.push_back(fmt::format("{} workspace request(s) (git)", n));
  }
  if (const std::uint64_t n = shared.submissions->count()) {
    held.push_back(fmt::format("{} submission(s) not yet answered", n));
  }
  if (const std::uint64_t n = exits_being_told().count()) {
    held.push_back(fmt::format("{} job exit(s) on their way to their readers", n));
  }
  if (held.empty()) held.push_back("nothing left by now");
  return fmt::format("SIGTERM drain: its grace ran out with no job running - it was held by {}",
                     core::text::join(held, ", "));
}

/// The status pass of this moment, for the snapshot to say draining at once. (A named callable:
/// g++ 12 mishandles lambdas with captures made inside a coroutine.)
struct StatusNow {
  std::shared_ptr<ServeShared> shared;
  void operator()() const { status_tick(*shared); }
};

asio::awaitable<void> sigterm_drain(std::shared_ptr<ServeShared> shared, std::string signal,
                                    std::string sender, Steady::time_point start) {
  // Admission stopped already: the signal thread set the table restarting before it spawned this.
  const std::uint64_t grace = exit_grace_s();
  // A stop asked for is the normal end of a service, not a warning.
  MV_INFO(kTarget, fmt::format("{}: draining - no new jobs, waiting for running ones", signal),
          {{"grace_s", grace}, {"sender", sender}});
  // A grace too large for the clock saturates (compared in nanoseconds, 2^40 s would overflow).
  const auto limit = core::sys::saturating_s(grace);
  std::optional<Steady::time_point> stop_by;
  if (limit < Steady::time_point::max() - start) stop_by = start + limit;
  try {
    StatusNow tick{shared};
    co_await core::sync::run_blocking(std::move(tick));
  } catch (const std::exception&) {
    // The next tick of the status loop says it instead.
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  bool answers_queued = false;
  bool everything_ended = false;
  // Once only job output is left for its readers (every job ended, every request answered), the
  // drain waits a short bound for it: a reader that stopped reading must not hold the stop for
  // the whole grace. What is left stays in the spools for a reattach to the next daemon.
  std::optional<Steady::time_point> only_output_since;
  bool output_left = false;
  for (;;) {
    if (shared->workspace_tasks->count() > 0) answers_queued = true;
    if (nothing_under_way(*shared)) {
      everything_ended = true;
      break;
    }
    const auto now = Steady::now();
    if (now - start >= limit) break;
    if (only_output_left(*shared)) {
      if (!only_output_since) {
        only_output_since = now;
        MV_INFO(kTarget, "SIGTERM drain: every job ended - waiting for their exits to reach "
                         "their readers",
                {{"exits_untold", exits_being_told().count()},
                 {"bound_s", std::uint64_t{kUndeliveredBound.count()}}});
      } else if (now - *only_output_since >= kUndeliveredBound - kEndBudget) {
        // The end's own waits come out of the bound the log gave.
        output_left = true;
        stop_by = *only_output_since + kUndeliveredBound;
        break;
      }
    } else {
      only_output_since.reset();
    }
    // Never past the grace, nor past the output's bound: the poll's last turn ends with them.
    Steady::duration pause = kDrainPoll;
    if (stop_by) pause = std::min<Steady::duration>(pause, *stop_by - now);
    if (only_output_since) {
      pause = std::min<Steady::duration>(
          pause, *only_output_since + kUndeliveredBound - kEndBudget - now);
    }
    timer.expires_after(std::max<Steady::duration>(pause, std::chrono::milliseconds(1)));
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (!everything_ended && only_output_left(*shared)) output_left = true;
  // From here on every wait comes out of the one budget of the stop's end.
  const EndBy end = EndBy::after(stop_by);
  if (answers_queued && Steady::now() - start < limit) {
    // The last workspace answers are queued on their connections: one more pause lets their
    // writers put them on the wire before the process ends.
    timer.expires_after(end.within(kDrainPoll));
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  // Whoever asked is answered before the end: connections read no more, answer what they had
  // read (refusals queued on them included) and tell their queued jobs, within a short bound.
  shared->last_answers->finish_all();
  const auto answers_until = Steady::now() + end.within(kLastAnswersBound);
  while (shared->last_answers->pending() > 0 && Steady::now() < answers_until) {
    timer.expires_after(kLastAnswersPoll);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (const std::uint64_t unanswered = shared->last_answers->pending()) {
    MV_WARN(kTarget, "connections whose last answers had not left at exit",
            {{"connections", unanswered}});
  }
  if (everything_ended) {
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
    MV_INFO(kTarget, "stopped: nothing was left running",
            {{"after_ms", static_cast<std::uint64_t>(after.count())}});
    exit_stopped(*shared, std::nullopt, end);
  }
  if (output_left) {
    exit_stopped(*shared, ExitReason{"SIGTERM drain: job output its readers had not taken - left "
                                     "in the spools for a reattach",
                                     jobs::StopCause::grace},
                 end);
  }
  exit_stopped(*shared, ExitReason{grace_ran_out_text(*shared), jobs::StopCause::grace}, end);
}

/// Drain tasks that end by throwing still end the process: a daemon that refuses every job for
/// good while it looks alive is worse than one that has stopped.
struct DrainEnd {
  std::shared_ptr<ServeShared> shared;
  void operator()(std::exception_ptr error) const {
    if (!error) return;
    core::telemetry::log_panics()(error);
    exit_stopped_within(shared, ExitReason{"SIGTERM drain failed - exiting now",
                                           jobs::StopCause::drain_failed});
  }
};

/// A runtime that stopped running its tasks, for tests of the signal thread's exit: every
/// runtime thread is taken for good. Only under MEROVANE_ALLOW_SIMULATE.
void hold_runtime_if_simulated(const asio::any_io_executor& ex) {
  if (!core::simulations_allowed()) return;
  const std::optional<std::string_view> wedge =
      core::test_override_text(core::test_env::kSimDrainWedge);
  if (wedge != std::optional<std::string_view>("1")) return;
  for (unsigned i = 0; i < kRuntimeThreads; ++i) {
    asio::post(ex, [] {
      MV_WARN(kTarget, "SIMULATED: a runtime thread held for good");
      while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    });
  }
}

/// The signals that stop the daemon: SIGTERM from a service manager or `kill`, SIGINT from
/// Ctrl-C in the terminal it was started in, SIGHUP when that terminal closes. Each stops it the
/// same way, but a terminal's signal that whoever started the daemon set to be ignored (nohup
/// ignores SIGHUP; a shell without job control ignores SIGINT in its background jobs) stays
/// ignored: waiting for it would take back what was asked. SIGTERM is always the daemon's stop.
struct StopSignals {
  sigset_t waited;
  std::vector<int> ignored;  ///< SIGINT, SIGHUP as inherited ignored, in that order
};

StopSignals read_stop_signals() {
  StopSignals s;
  sigemptyset(&s.waited);
  sigaddset(&s.waited, SIGTERM);
  for (const int signo : {SIGINT, SIGHUP}) {
    struct sigaction now {};
    if (::sigaction(signo, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
        now.sa_handler == SIG_IGN) {
      s.ignored.push_back(signo);
    } else {
      sigaddset(&s.waited, signo);
    }
  }
  return s;
}

/// Read once, by the first caller, before any thread is made; the same for the process's life.
const StopSignals& stop_signals() {
  static const StopSignals signals = read_stop_signals();
  return signals;
}

/// The start's one word on the terminal signals it leaves ignored; none when it waits for both.
std::optional<std::string> ignored_signals_text() {
  const std::vector<int>& ignored = stop_signals().ignored;
  if (ignored.empty()) return std::nullopt;
  if (ignored.size() == 2) {
    return std::string("started with SIGINT and SIGHUP ignored - left ignored: neither Ctrl-C nor "
                       "a closed terminal stops this daemon, SIGTERM does");
  }
  if (ignored.front() == SIGHUP) {
    return std::string("started with SIGHUP ignored (as nohup does) - left ignored: a closed "
                       "terminal does not stop this daemon, SIGTERM does");
  }
  return std::string("started with SIGINT ignored (as a background job) - left ignored: Ctrl-C "
                     "does not stop this daemon, SIGTERM does");
}

const char* stop_signal_name(int signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "SIGTERM";
  }
}

/// Who sent a stop signal: the process the kernel names, else the terminal for the signals a
/// terminal sends.
std::string stop_sender(const siginfo_t& info) {
  if (info.si_code == SI_USER || info.si_code == SI_QUEUE) {
    return signal_sender_text(std::pair<std::int64_t, std::uint32_t>(info.si_pid, info.si_uid));
  }
  if (info.si_code == SI_KERNEL && info.si_signo == SIGINT) return "the terminal (Ctrl-C)";
  if (info.si_code == SI_KERNEL && info.si_signo == SIGHUP) return "the terminal (hung up)";
  return signal_sender_text(std::nullopt);
}

/// Waits for a stop signal until `deadline` (none: for ever); the signal's details, or none when
/// the deadline passed first.
std::optional<siginfo_t> wait_stop_signal(const sigset_t& set,
                                          std::optional<Steady::time_point> deadline) {
  while (true) {
    siginfo_t info{};
    int rc;
    if (!deadline) {
      rc = ::sigwaitinfo(&set, &info);
    } else {
      const auto left = *deadline - Steady::now();
      if (left <= Steady::duration::zero()) return std::nullopt;
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(left);
      timespec ts{};
      ts.tv_sec = static_cast<time_t>(s.count());
      ts.tv_nsec = static_cast<long>(std::chrono::nanoseconds(left - s).count());
      rc = ::sigtimedwait(&set, &info, &ts);
    }
    if (rc > 0) return info;
    // EINTR: another signal; EAGAIN: the time ran out, which the next turn sees.
  }
}

/// Waits until the drain's deadline (none: for ever) for a stop signal that asks for more than
/// the drain under way; none when the deadline passed first. A SIGHUP never does: a terminal
/// hangs up once, and the copies of it that follow (the shell passing it on to its jobs, the
/// kernel telling the foreground group once the shell has gone) ask for the same stop. SIGINT
/// (a person's second Ctrl-C) and SIGTERM do.
std::optional<siginfo_t> wait_further_stop(const sigset_t& set,
                                           std::optional<Steady::time_point> deadline) {
  bool hang_up_told = false;
  for (;;) {
    std::optional<siginfo_t> again = wait_stop_signal(set, deadline);
    if (!again || again->si_signo != SIGHUP) return again;
    if (!std::exchange(hang_up_told, true)) {
      MV_INFO(kTarget, "SIGHUP during the drain - a terminal hangs up once, the drain goes on",
              {{"sender", stop_sender(*again)}});
    }
  }
}

/// What a further stop signal ended the drain as, for the stop record of the jobs it left.
jobs::StopCause further_stop_cause(int signo) {
  return signo == SIGINT ? jobs::StopCause::second_sigint : jobs::StopCause::second_sigterm;
}

void signal_thread(asio::any_io_executor ex, std::shared_ptr<ServeShared> shared) {
  const sigset_t& set = stop_signals().waited;
  const siginfo_t info = *wait_stop_signal(set, std::nullopt);
  const auto start = Steady::now();
  // Admission stops at once, whatever the runtime does with the drain. Sequentially consistent,
  // as the submissions' count: see TasksInFlight.
  shared->jobs->restarting.store(true, std::memory_order_seq_cst);
  // A census still waiting on the login shell ends it, its whole group with it.
  if (shared->census_stop) shared->census_stop->stop();
  asio::co_spawn(asio::make_strand(ex),
                 sigterm_drain(shared, stop_signal_name(info.si_signo), stop_sender(info), start),
                 DrainEnd{shared});
  hold_runtime_if_simulated(ex);
  // The drain ends the process at its grace at the latest. Should it not (its runtime held up,
  // its timer never firing), this thread does, shortly after; a further stop request (a second
  // Ctrl-C, a SIGTERM) asks for the exit at once.
  const auto limit = core::sys::saturating_s(exit_grace_s()) + kDrainOverrun;
  std::optional<Steady::time_point> deadline;
  if (limit < Steady::time_point::max() - start) deadline = start + limit;
  const std::optional<siginfo_t> again = wait_further_stop(set, deadline);
  exit_stopped_within(
      shared, again ? ExitReason{fmt::format("second {} during the drain - exiting now",
                                             stop_signal_name(again->si_signo)),
                                 further_stop_cause(again->si_signo)}
                    : ExitReason{"SIGTERM drain did not end by its grace - exiting now",
                                 jobs::StopCause::grace});
}

}  // namespace

void block_stop_signals() {
  pthread_sigmask(SIG_BLOCK, &stop_signals().waited, nullptr);
}

std::uint64_t exit_grace_s() {
  return core::test_override_number(core::test_env::kExitGraceS).value_or(110);
}

tl::expected<void, std::string> start_sigterm_drain(asio::any_io_executor ex,
                                                    std::shared_ptr<ServeShared> shared) {
  if (const std::optional<std::string> ignored = ignored_signals_text()) {
    MV_INFO(kTarget, *ignored);
  }
  try {
    std::thread([ex, shared] {
      core::telemetry::run_guarded([&] { signal_thread(ex, shared); });
    }).detach();
  } catch (const std::system_error& e) {
    return tl::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace merovane::agent::serve
