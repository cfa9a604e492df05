#include "agent/serve/sigterm_drain.h"
#include "agent/serve/log_target.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/host/number_text.h"
#include "agent/serve/serve.h"
#include "core/log/log.h"
#include "core/sys/duration.h"
#include "core/test_overrides.h"

namespace merovane::agent::serve {
namespace {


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
  // Exit records still waiting for a descriptor get one last try: a job whose end a client may
  // have been told must not come back as one that died with its daemon.
  if (jobs->held_records->pending() > 0) {
    const std::size_t left = jobs->held_records->write_all();
    if (left > 0) {
      MV_ERROR(kTarget, "exit records not stored at exit - those jobs count as having no result",
               {{"jobs", std::uint64_t{left}}});
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Jobs still running stay in their own groups; the next daemon finds them.
  std::_Exit(0);
}

}  // namespace

void block_sigterm() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::uint64_t exit_grace_s() {
  return core::test_override_number(core::test_env::kExitGraceS).value_or(110);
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

}  // namespace merovane::agent::serve
