#include "agent/serve/loops.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/host/number_text.h"
#include "agent/serve/admission.h"
#include "agent/serve/serve.h"
#include "agent/util/blocking.h"
#include "agent/util/notifier.h"
#include "core/config/config.h"
#include "core/log/log.h"
#include "core/sys/duration.h"
#include "core/sys/process.h"

namespace merovane::agent::serve {
namespace {

constexpr std::string_view kTarget = "merovaned::serve";
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The janitor's keep count and lifetimes: the 50 newest delivered verdicts for at most an hour,
// undelivered ones for a day.
constexpr std::size_t kKeepDelivered = 50;
constexpr std::uint64_t kDeliveredLifeS = 3600;
constexpr std::uint64_t kUndeliveredLifeS = 86400;

// Work for the blocking pool as plain callables, handed over as named locals: g++ 12 mishandles
// lambdas with captures made inside a coroutine, and destroys a class-type prvalue argument of a
// coroutine call inside co_await twice.
struct SweepCall {
  std::shared_ptr<jobs::JobTable> jobs;
  std::size_t operator()() const {
    return jobs->sweep_finished(kKeepDelivered, kDeliveredLifeS, kUndeliveredLifeS);
  }
};
/// Through the job's process handle: refused once its leader is reaped, when the group id may
/// already be a stranger's.
struct NiceCall {
  std::shared_ptr<core::sys::Child> process;
  int nice;
  bool operator()() const { return process && process->set_group_priority(nice).has_value(); }
};
struct ProbeCall {
  std::filesystem::path dir;
  host::HostProbe operator()() const { return host::host_probe(dir); }
};

asio::awaitable<void> sigterm_drain(std::shared_ptr<jobs::JobTable> jobs, std::string sender) {
  jobs->restarting.store(true, std::memory_order_release);
  const std::uint64_t grace = exit_grace_s();
  MV_WARN(kTarget, "SIGTERM: draining - no new jobs, waiting for running ones",
          {{"grace_s", grace}, {"sender", sender}});
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // A grace too large for the clock saturates (compared in nanoseconds, 2^40 s would overflow).
  const auto start = std::chrono::steady_clock::now();
  const auto limit = core::sys::saturating_s(grace);
  while (jobs->running_count() > 0 && std::chrono::steady_clock::now() - start < limit) {
    timer.expires_after(std::chrono::milliseconds(250));
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Jobs still running stay in their own groups; the next daemon finds them.
  std::_Exit(0);
}

}  // namespace

Interval::Interval(asio::any_io_executor ex, std::chrono::steady_clock::duration period)
    : timer_(std::move(ex)), period_(period) {}

asio::awaitable<void> Interval::tick() {
  const auto now = std::chrono::steady_clock::now();
  if (!next_) {
    next_ = now + period_;
    co_return;
  }
  timer_.expires_at(*next_);
  co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  // Measured from when the tick really came: a late one delays the rest.
  next_ = std::max(*next_, std::chrono::steady_clock::now()) + period_;
}

void block_sigterm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::uint64_t exit_grace_s() {
  const char* v = std::getenv("MEROVANE_EXIT_GRACE_S");
  if (v == nullptr) return 110;
  return host::parse_decimal<std::uint64_t>(v).value_or(110);
}

tl::expected<void, std::string> start_sigterm_drain(asio::any_io_executor ex,
                                                    std::shared_ptr<jobs::JobTable> jobs) {
  try {
    std::thread([ex, jobs] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      siginfo_t info{};
      int rc;
      do {
        rc = ::sigwaitinfo(&set, &info);
      } while (rc < 0 && errno == EINTR);
      std::optional<std::pair<std::int64_t, std::uint32_t>> origin;
      if (rc == SIGTERM && (info.si_code == SI_USER || info.si_code == SI_QUEUE)) {
        origin = std::pair<std::int64_t, std::uint32_t>(info.si_pid, info.si_uid);
      }
      asio::co_spawn(asio::make_strand(ex), sigterm_drain(jobs, signal_sender_text(origin)), core::telemetry::log_panics());
    }).detach();
  } catch (const std::system_error& e) {
    return tl::unexpected(std::string(e.what()));
  }
  return {};
}

tl::expected<presence::PresenceReceiver, std::string> start_presence(
    const core::paths::Paths& paths, const std::optional<std::string>& simulated) {
  presence::SamplerEnv env;
  // The sampler reloads the [presence] knobs of config.toml itself on its own thread (every
  // fifth tick), holding the last good ones while the file is unreadable; the veto is read
  // afresh from state.json at every tick.
  env.load_knobs = [paths]() -> tl::expected<presence::PresenceSection, std::string> {
    auto config = core::config::load(paths);
    if (!config) return tl::unexpected(config.error().text());
    return config->presence;
  };
  env.veto = [paths] { return local_veto_text(paths); };
  presence::PresenceSection knobs;
  if (auto config = core::config::load(paths)) knobs = config->presence;
  return presence::spawn_sampler(simulated, std::move(knobs), std::move(env));
}

asio::awaitable<void> degraded_clear_watch(std::shared_ptr<jobs::JobTable> jobs,
                                           std::chrono::milliseconds period) {
  auto ex = co_await asio::this_coro::executor;
  Interval interval(ex, period);
  for (;;) {
    co_await interval.tick();
    if (jobs->unkillable_gone()) MV_WARN(kTarget, "DEGRADED cleared: the unkillable group is gone");
  }
}

asio::awaitable<void> job_janitor(std::shared_ptr<jobs::JobTable> jobs) {
  auto ex = co_await asio::this_coro::executor;
  Interval interval(ex, 600s);
  for (;;) {
    co_await interval.tick();
    std::size_t pruned = 0;
    SweepCall sweep{jobs};
    try {
      pruned = co_await util::run_blocking(sweep);
    } catch (const std::exception&) {
      continue;  // a failed sweep is tried again at the next tick
    }
    if (pruned > 0) {
      MV_INFO(kTarget, "job janitor swept finished jobs", {{"pruned", std::uint64_t{pruned}}});
    }
  }
}

bool set_group_nice(pid_t pgid, int nice) {
  if (pgid < 1) return false;
  return ::setpriority(PRIO_PGRP, static_cast<id_t>(pgid), nice) == 0;
}

asio::awaitable<void> band_step(std::shared_ptr<jobs::JobTable> jobs, BandMemory& memory,
                                bool budget, bool suspend) {
  jobs->background.store(budget);
  jobs->cooling.store(suspend);
  if (suspend != memory.suspend) {
    memory.suspend = suspend;
    const std::size_t n = suspend ? jobs->freeze_all() : jobs->thaw_all();
    if (n > 0) {
      MV_WARN(kTarget, "thermal edge: jobs frozen/thawed",
              {{"suspend", suspend}, {"jobs", std::uint64_t{n}}});
    }
  }
  // A budget change during a freeze waits: the groups are stopped, and the change is acted on at
  // a later state once they run again.
  if (budget == memory.budget || suspend) co_return;
  memory.budget = budget;
  const std::vector<std::shared_ptr<core::sys::Child>> groups = jobs->running_processes();
  if (!groups.empty()) {
    MV_INFO(kTarget, "budget flip: adjusting running jobs' band",
            {{"budget", budget}, {"jobs", std::uint64_t{groups.size()}}});
  }
  const int nice = budget ? 19 : 0;
  for (const auto& process : groups) {
    const pid_t pgid = process ? process->pgid() : 0;
    bool moved = false;
    NiceCall change{process, nice};
    try {
      moved = co_await util::run_blocking(change);
    } catch (const std::exception&) {
      moved = false;
    }
    if (!moved) {
      MV_WARN(kTarget, "band change incomplete",
              {{"pgid", std::int64_t{pgid}}, {"moved", std::uint64_t{0}}, {"failed", std::uint64_t{1}}});
    }
  }
}

asio::awaitable<void> band_watch(presence::PresenceReceiver presence,
                                 std::shared_ptr<jobs::JobTable> jobs) {
  auto ex = co_await asio::this_coro::executor;
  // The sampler publishes from its own thread; the listener only bumps a notifier that this task
  // waits on.
  auto published = std::make_shared<util::Notifier>();
  auto subscription = presence.on_publish([published] { published->notify(); });
  BandMemory memory;
  std::uint64_t seen = presence.version();
  asio::steady_timer timer(ex);
  for (;;) {
    const std::uint64_t wake = published->version();
    const std::uint64_t now = presence.version();
    if (now != seen) {
      seen = now;
      const presence::PresenceState state = presence.get();
      co_await band_step(jobs, memory, state.verdict.demote, state.verdict.freeze);
      continue;
    }
    // A sampler that ended publishes nothing more: its end is noticed at the next look.
    if (!presence.sender_alive()) co_return;
    timer.expires_after(1s);
    co_await (published->wait_change(wake) ||
              timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  }
}

void store_probe(HostGauges& gauges, const host::HostProbe& probe) {
  constexpr auto relaxed = std::memory_order_relaxed;
  if (probe.disk_total_kib) gauges.disk_total.store(*probe.disk_total_kib, relaxed);
  if (probe.mem_total_bytes) gauges.mem_total.store(*probe.mem_total_bytes, relaxed);
  if (probe.dir_kib) gauges.merovane_kb.store(*probe.dir_kib, relaxed);
  if (probe.cores) gauges.cpu_cores.store(*probe.cores, relaxed);
}

asio::awaitable<void> probe_loop(std::filesystem::path state_dir,
                                 std::shared_ptr<HostGauges> gauges) {
  auto ex = co_await asio::this_coro::executor;
  Interval interval(ex, 600s);
  for (;;) {
    co_await interval.tick();
    ProbeCall probe_host{state_dir};
    try {
      host::HostProbe probe = co_await util::run_blocking(probe_host);
      store_probe(*gauges, probe);
    } catch (const std::exception&) {
      // Work that failed outright stores nothing; the next tick tries again.
    }
  }
}

}  // namespace merovane::agent::serve
