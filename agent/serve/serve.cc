#include "agent/serve/serve.h"
#include "agent/serve/log_target.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <malloc.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <ctime>
#include <thread>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/host/host_probe.h"
#include "agent/jobs/leftovers.h"
#include "agent/jobs/recovery.h"
#include "agent/host/number_text.h"
#include "agent/presence/readers.h"
#include "agent/presence/simulate.h"
#include "agent/serve/home_claim.h"
#include "agent/serve/fabric_loops.h"
#include "agent/serve/gc_loop.h"
#include "core/state/home_files.h"
#include "agent/serve/loops.h"
#include "agent/serve/session.h"
#include "agent/serve/pool_queue.h"
#include "agent/serve/workspace_tasks.h"
#include "agent/workspace/manager.h"
#include "core/config/config.h"
#include "core/build.h"
#include "core/paths.h"
#include "core/sys/descriptors.h"
#include "core/platform_words.h"
#include "core/log/log.h"
#include "core/text/join.h"
#include "core/sys/accept_loop.h"
#include "core/test_overrides.h"
#include "core/sync/blocking.h"

namespace merovane::agent::serve {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

/// The ids of the jobs a crash took, for its one warning: the first few by name, then a count.

std::optional<std::uint16_t> parse_port(std::string_view s) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    return v;
  };
  return host::parse_decimal<std::uint16_t>(trim(s));
}

/// Starts a background loop detached on a strand of its own. Loops wait on two things at once
/// (a publication or a timer, an exit or a grace): without a strand both completions could run
/// on the runtime's two threads at the same time and cancel each other's freed state.
void spawn_loop(const asio::any_io_executor& ex, asio::awaitable<void> loop) {
  asio::co_spawn(asio::make_strand(ex), std::move(loop), core::telemetry::log_panics());
}

/// The pause after a failed accept: MEROVANE_ACCEPT_RETRY_MS, else what the loop defaults to.
std::chrono::milliseconds accept_retry_from_env() {
  return core::test_override_ms(core::test_env::kAcceptRetryMs,
                                core::sys::AcceptOptions{}.retry_pause);
}

/// How often the run folder and the socket are looked at: MEROVANE_RUN_CHECK_MS, else 2 s.
std::chrono::milliseconds run_check_period_from_env() {
  const auto ms = core::test_override_ms(core::test_env::kRunCheckMs, 2000ms);
  return std::max(ms, std::chrono::milliseconds(10));
}

/// keep_run_claim for the blocking pool. (A named callable: g++ 12 mishandles lambdas with
/// captures made inside a coroutine.)
struct KeepRunCall {
  core::paths::Paths paths;
  std::shared_ptr<RunClaim> claim;
  RunLook operator()() const { return keep_run_claim(paths, *claim); }
};

/// Looks at the run folder and the socket every `period` until it had to make the socket again,
/// and gives the fresh listener. Whatever keeps the daemon from being reached meanwhile is said
/// once, and again when it changes: a daemon nobody can reach must not pass for a serving one.
asio::awaitable<core::sys::UniqueFd> watch_run(core::paths::Paths paths,
                                               std::shared_ptr<RunClaim> claim,
                                               std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<std::string> told;
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    KeepRunCall call{paths, claim};
    RunLook look = co_await core::sync::run_blocking(std::move(call));
    if (look.listener) {
      MV_WARN(kTarget, "the socket had gone - made it again, listening",
              {{"socket", paths.daemon_socket().string()}});
      co_return std::move(look.listener);
    }
    if (look.unreachable == told) continue;
    if (look.unreachable) {
      MV_ERROR(kTarget,
               "this daemon cannot be reached - it makes its socket again as soon as it can",
               {{"socket", paths.daemon_socket().string()}, {"why", *look.unreachable}});
    } else {
      MV_INFO(kTarget, "the socket is this daemon's again",
              {{"socket", paths.daemon_socket().string()}});
    }
    told = std::move(look.unreachable);
  }
}

/// The device and inode of `path` itself (a link is not followed); none when nothing is there.
std::optional<std::pair<dev_t, ino_t>> path_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

/// What became of the home and its state folder, for the blocking pool.
struct HomeLook {
  bool home_replaced = false;  ///< the home's path names another folder than at start, or none
  std::optional<std::string> state_gone;
  std::string state_now;  ///< where the state folder held is now, as the system names it

  bool operator==(const HomeLook&) const = default;
};

struct LookAtHome {
  std::shared_ptr<jobs::JobTable> jobs;
  core::fs::HeldDir state;
  std::filesystem::path home;
  std::optional<std::pair<dev_t, ino_t>> home_id;
  HomeLook operator()() const {
    HomeLook seen{path_id(home) != home_id, jobs->state_gone(), {}};
    std::error_code ec;
    if (!seen.state_gone && state.held()) {
      seen.state_now =
          std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", state.fd->get()), ec)
              .string();
    }
    return seen;
  }
};

/// Says in the log, once and again when it changes, that the home or its state folder went from
/// under the daemon, and what the daemon does about it. It holds the home's name whatever
/// became of the home, so no second daemon serves the home's path beside it. A removed state
/// folder leaves it nowhere to record a job: it takes none, and its running ones finish. A
/// moved one is still its own: it serves on from where it went.
asio::awaitable<void> watch_home(std::shared_ptr<jobs::JobTable> jobs, core::fs::HeldDir state,
                                 core::paths::Paths paths, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  LookAtHome look{std::move(jobs), std::move(state), paths.home, path_id(paths.home)};
  HomeLook told;
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    LookAtHome call = look;
    const HomeLook seen = co_await core::sync::run_blocking(std::move(call));
    if (seen == told) continue;
    if (seen.state_gone) {
      MV_ERROR(kTarget,
               seen.home_replaced
                   ? "the home went from under this daemon (removed), its state folder with it - "
                     "it takes no new job and lets its running ones finish, and holds the "
                     "home's name, so no second daemon serves the home beside it; restart "
                     "merovaned to make the home's state again"
                   : "the state folder went from under this daemon (removed) - it takes no new "
                     "job and lets its running ones finish; restart merovaned to make it again",
               {{"home", paths.home.string()}, {"why", *seen.state_gone}});
    } else if (seen.home_replaced) {
      MV_WARN(kTarget,
              "the home went from under this daemon (moved or removed) - it serves on from its "
              "state folder where that is now, and holds the home's name, so no second daemon "
              "serves the home beside it; restart merovaned to serve the home that stands "
              "under its path",
              {{"home", paths.home.string()}, {"state", seen.state_now}});
    } else if (told.state_gone || told.home_replaced) {
      MV_INFO(kTarget, "the home and its state folder are in place again",
              {{"home", paths.home.string()}});
    }
    told = seen;
  }
}

/// Connections to the home's name are asked only who holds it: closed at once.
struct CloseAtOnce {
  void operator()(core::sys::UniqueFd) const {}
};

asio::awaitable<void> hold_home_name(core::sys::UniqueFd name, core::sys::AcceptOptions options) {
  (void)co_await core::sys::accept_loop(std::move(name), options, CloseAtOnce{});
}

/// A new connection's session, on a strand of its own.
struct StartSession {
  std::shared_ptr<ServeShared> shared;
  asio::any_io_executor ex;
  void operator()(core::sys::UniqueFd fd) const {
    asio::local::stream_protocol::socket socket(ex);
    asio::error_code ec;
    socket.assign(asio::local::stream_protocol(), fd.get(), ec);
    if (ec) {
      MV_WARN(kTarget, "accept failed", {{"error", ec.message()}});
      return;
    }
    (void)fd.release();
    Session::start(shared, std::move(socket), ex);
  }
};

/// The drain's last intake: the listener refuses new connections from now on, and those
/// already waiting in its queue are taken and started like any other, so that each is answered
/// (welcomed and told the daemon is stopping) before the process ends rather than reset by it.
void take_waiting(int listener, std::mutex& handover, const StartSession& start) {
  if (listener < 0) return;
  // A connection the accept loop has taken but not yet started is started before this goes on.
  const std::lock_guard<std::mutex> handed(handover);
  (void)::shutdown(listener, SHUT_RD);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0 && errno == ECONNABORTED) continue;
    if (fd < 0) return;
    start(core::sys::UniqueFd(fd));
  }
}

}  // namespace

std::string named_jobs(const std::vector<std::string>& ids) {
  constexpr std::size_t kNamed = 16;
  const std::vector<std::string> first(ids.begin(),
                                       ids.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(ids.size(), kNamed)));
  std::string text = core::text::join(first, ", ");
  if (ids.size() > kNamed) text += fmt::format(" and {} more", ids.size() - kNamed);
  return text;
}

std::string signal_sender_text(std::optional<std::pair<std::int64_t, std::uint32_t>> pid_uid) {
  if (!pid_uid) return "unknown sender";
  auto [pid, uid] = *pid_uid;
  if (pid == 1) return std::string(core::platform::kPlatform.pid1_sender);
  if (uid != 0) return fmt::format("pid {} uid {}", pid, uid);
  return fmt::format("pid {} as root", pid);
}

std::pair<std::uint16_t, std::uint16_t> resolve_fabric_band(
    const core::paths::Paths& paths, std::uint16_t configured_low, std::uint16_t configured_high,
    const std::optional<std::string>& band_text, bool merovane_home_set) {
  if (band_text) {
    auto dash = band_text->find('-');
    if (dash != std::string::npos) {
      auto lo = parse_port(std::string_view(*band_text).substr(0, dash));
      auto hi = parse_port(std::string_view(*band_text).substr(dash + 1));
      if (lo && hi && *lo < *hi) return {*lo, *hi};
    }
  }
  if (merovane_home_set) {
    const std::string& home = paths.home.native();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(home.data(), home.size(), digest, &len, EVP_sha256(), nullptr);
    std::uint16_t lo = static_cast<std::uint16_t>(47200 + 32 * (digest[0] % 24));
    return {lo, static_cast<std::uint16_t>(lo + 31)};
  }
  return {configured_low, configured_high};
}

asio::awaitable<std::string> run_serve(mode_t job_umask) {
  auto ex = co_await asio::this_coro::executor;
  auto paths = core::paths::Paths::resolve_daemon();
  if (!paths) co_return paths.error().text();
  if (core::paths::safeguard_set() && core::paths::is_real_home(*paths)) {
    co_return "merovaned serve inside a fleet job needs its own MEROVANE_HOME - refusing to take "
              "the worker's socket";
  }
  auto claim = claim_home(*paths);
  if (!claim) co_return claim.error();
  MV_INFO(kTarget, "merovaned listening", {{"socket", claim->socket_path.string()}});
  if (claim->name_note) MV_WARN(kTarget, "home name not held", {{"why", *claim->name_note}});
  // From the claim on the socket takes connections, but none is welcomed before the census has
  // read the login shell's environment: the snapshot says starting, and since when, until then
  // (what the previous daemon left there would say stopped, or serving).
  const auto began = static_cast<std::uint64_t>(std::max<std::time_t>(std::time(nullptr), 0));
  auto snapshots = std::make_shared<RuntimeSnapshotFile>(paths->worker_runtime_json());
  {
    WorkerRuntimeSnapshot starting;
    starting.daemon = RunPhase::kStarting;
    starting.starting_since = began;
    starting.ts = began;
    starting.version = core::build::build_id().semver;
    (void)snapshots->write(starting);
  }
  // Where the state is, as the home's settings put it: a state folder elsewhere shows here.
  MV_INFO(kTarget, "state folder", {{"state", paths->state.string()}});
  core::sys::raise_descriptor_limit_for_daemon(kTarget);

  // What the previous daemon left: groups it ran are reaped, its finished jobs come back.
  jobs::LeftoverJobs previous = jobs::find_leftover_jobs(claim->jobs_dir.get(), paths->jobs_dir());
  co_await jobs::reap_leftover_groups(previous.verified_groups);
  std::vector<std::shared_ptr<jobs::JobEntry>> recovered = std::move(previous.finished);
  const std::vector<jobs::RestartVictim>& victims = previous.victims;

  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) co_return ec.message();

  auto shared = std::make_shared<ServeShared>();
  shared->paths = *paths;
  const int jobs_fd = claim->jobs_dir.get();
  shared->jobs = std::make_shared<jobs::JobTable>(exe, claim->state, std::move(claim->jobs_dir));
  shared->jobs->stop_timings = jobs::StopTimings::from_env();
  shared->jobs->record_timings = jobs::RecordTimings::from_env();
  if (auto cap = core::test_override_number(core::test_env::kSpoolCapBytes);
      cap && *cap >= 1 && *cap <= jobs::Spool::kCap) {
    shared->jobs->spool_cap = *cap;
  }
  // Leftovers a stop interrupted the removal of are removed apart from every start.
  if (auto held = shared->jobs->jobs_fd()) {
    if (const std::size_t found = jobs::LeftoverRemover::process().queue_found(*held)) {
      MV_INFO(kTarget, "removing leftovers of job directories in the background",
              {{"leftovers", std::uint64_t{found}}});
    }
  }
  shared->jobs->job_umask = job_umask;
  shared->jobs->set_executor(ex);
  if (!recovered.empty()) {
    MV_INFO(kTarget, "recovered completed results from the previous daemon",
            {{"jobs", std::uint64_t{recovered.size()}}});
    shared->jobs->adopt_recovered(std::move(recovered));
  }
  // A crash is told of once, by the first start after it; later starts still give its jobs the
  // restart story.
  if (!previous.unreported.empty()) {
    MV_WARN(kTarget, "previous daemon died under running jobs - reattaches get the restart story",
            {{"jobs", std::uint64_t{previous.unreported.size()}},
             {"ids", named_jobs(previous.unreported)}});
  }
  // Jobs a stop left running (its grace ran out, a second SIGTERM) ended with a stop that was
  // asked for: told as such, never as a death.
  if (!previous.unreported_stopped.empty()) {
    MV_WARN(kTarget,
            "previous daemon stopped with jobs still running - they ended with its stop, no "
            "verdict; reattaches are told so",
            {{"jobs", std::uint64_t{previous.unreported_stopped.size()}},
             {"ids", named_jobs(previous.unreported_stopped)}});
  }
  jobs::note_restart_reported(jobs_fd, previous.told);
  if (!victims.empty()) shared->jobs->note_restart_victims(victims);

  auto config = core::config::load(*paths);
  if (!config) co_return config.error().text();
  shared->fabric_enabled = config->fabric.enabled;
  {
    // The band: MEROVANE_FABRIC_BAND, else one derived from a MEROVANE_HOME, else the configured
    // one; assignments made under an earlier band keep their ports.
    const char* band_env = std::getenv(core::test_env::kFabricBand);
    std::optional<std::string> band_text;
    if (band_env) band_text = band_env;
    auto band = resolve_fabric_band(*paths, config->fabric.band.first, config->fabric.band.second,
                                    band_text, std::getenv("MEROVANE_HOME") != nullptr);
    shared->fabric = std::make_shared<fabric::FabricState>(
        paths->fabric_json(), band,
        fabric::ProbeLimits::from_config(config->fabric.probe_timeout_ms,
                                         config->fabric.idle_probe_secs),
        claim->state);
    shared->fabric->restore();
  }
  spawn_loop(ex, fabric_band_loop(shared->fabric, kFabricBandPeriod));
  spawn_loop(ex, degraded_clear_watch(shared->jobs, 30s));
  // The janitor's sweeps shrink the state folder: the size probe measures again after each.
  auto state_shrunk = std::make_shared<core::sync::Notifier>();
  spawn_loop(ex, job_janitor(shared->jobs, janitor_settings_from_env(), state_shrunk));
  // Every change of the state folder's size the daemon makes re-measures it: a job's end (its
  // output is complete) and a leftover's removal (a sweep moves folders aside first).
  shared->jobs->state_changed = state_shrunk;
  shared->jobs->running_changed = std::make_shared<core::sync::Notifier>();
  jobs::LeftoverRemover::process().on_removed([changed = state_shrunk] { changed->notify(); });
  shared->slots = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      config->capacity.effective_slots(host::core_count().value_or(0)), UINT32_MAX));
  choose_git_launch(exe);
  workspace::WorkspaceSettings workspace_settings = workspace_settings_from_env();
  workspace_settings.worktree_mask = worktree_mask_for(exe, job_umask, job_umask | 077);
  shared->workspaces =
      workspace::WorkspaceManager::for_home(*paths, shared->slots, workspace_settings);
  shared->workspaces->hold_work(claim->state);
  if (auto work = shared->workspaces->work_folder(); !work) {
    MV_ERROR(kTarget, "the work folder is not usable - workspace requests are refused until it is",
             {{"error", work.error().reason}});
  }
  shared->park = park_from_env();
  shared->heartbeat = heartbeat_period_from_env();
  // The configuration loaded above stays in force while a later edit of the file is broken.
  shared->files = std::make_shared<core::state::HomeFiles>(*paths, *config);
  shared->audit = AuditLog{paths->state / core::paths::kAuditLog, std::nullopt, std::nullopt,
                           std::nullopt, claim->state};

  auto simulated = presence::simulated_signals();
  if (simulated) {
    MV_WARN(kTarget, "SIMULATED signals - never a production posture", {{"spec", *simulated}});
    shared->simulated = true;
  }
  auto sampler = start_presence(*paths, simulated);
  if (!sampler) co_return sampler.error();
  shared->presence = std::move(*sampler);
  spawn_loop(ex, band_watch(*shared->presence, shared->jobs));


  // Everything the drain reads is in place before its thread starts: a SIGTERM can come at any
  // moment of the start-up, the socket takes connections from the claim on.
  shared->gauges = std::make_shared<HostGauges>();
  shared->snapshots = std::move(snapshots);
  // The census runs once, off the runtime; connections wait for what it publishes. The snapshot
  // says starting until then, and serving from then on: no client is welcomed before.
  shared->census = std::make_shared<core::sync::Watch<std::optional<host::Census>>>();
  shared->census_began.store(began);
  std::thread([shared] {
    // A census that fails outright closes the channel: connections then advertise only
    // "rustc:absent" instead of waiting for ever.
    std::optional<host::Census> found;
    const int stop_fd = shared->census_stop->fd();
    (void)core::telemetry::run_guarded([&] { found = host::startup_census(stop_fd); });
    if (core::test_override_text(core::test_env::kCensusAfterLastAnswers) == "1") {
      // Only a stop that waits for a connection's opening ever sees this census: one that does
      // not has left, or ends, without it.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!shared->last_answers->waits_on_an_opening() &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
    }
    shared->census_over.store(true);
    (void)core::telemetry::run_guarded([&] { status_tick(*shared); });
    if (found) {
      shared->census->publish(std::move(*found));
    } else {
      shared->census->close();
    }
  }).detach();
  // The socket takes connections from the claim on: a stop that comes before the accept loop
  // runs still takes those waiting in its queue, and answers them.
  shared->registry = std::make_shared<ConnectionRegistry>();
  core::sys::AcceptOptions accepting;
  accepting.retry_pause = accept_retry_from_env();
  accepting.log_target = kTarget;
  accepting.handover = std::make_shared<std::mutex>();
  StartSession start{shared, ex};
  core::sys::UniqueFd listener = std::move(claim->listener);
  // The listener the accept loop takes from, for the drain's last intake.
  auto listening = std::make_shared<std::atomic<int>>(listener.get());
  shared->last_answers->set_intake([listening, handover = accepting.handover, start] {
    take_waiting(*listening, *handover, start);
  });
  if (auto r = start_sigterm_drain(ex, shared); !r) co_return r.error();
  spawn_loop(ex, probe_loop(paths->state, shared->gauges, std::move(state_shrunk)));
  spawn_loop(ex, status_snapshot_loop(shared));
  spawn_loop(ex, status_on_jobs_change(shared));
  spawn_loop(ex, fabric_lost_watch(shared->fabric, shared->jobs, fabric_sweep_period_from_env()));
  GcInputs gc{*paths, shared->audit, shared->gauges, shared->workspaces, shared->jobs, shared->files};
  spawn_loop(ex, gc_loop(std::move(gc), gc_period_from_env()));

  // The state folder's lock stays held for the life of the process with the folder's
  // descriptor; the run folder's lock file goes with the run claim, which lasts as long.
  auto run_claim = std::make_shared<RunClaim>();
  run_claim->run = std::move(claim->run);
  run_claim->lock = std::move(claim->lock);
  run_claim->socket_id = claim->socket_id;
  if (core::test_override_text(core::test_env::kAcceptOnlyAtTheEnd) == "1") {
    asio::steady_timer parked(ex, asio::steady_timer::time_point::max());
    (void)co_await parked.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  const std::chrono::milliseconds run_period = run_check_period_from_env();
  if (claim->name) {
    spawn_loop(ex, hold_home_name(std::move(claim->name), accepting));
  }
  spawn_loop(ex, watch_home(shared->jobs, claim->state, *paths, run_period));
  for (;;) {
    // Accepting until the socket has gone and been made again: then on the fresh listener, and
    // the old one, which nobody can reach any more, is closed.
    listening->store(listener.get());
    auto accept_on = core::sys::accept_loop(std::move(listener), accepting, start);
    auto watch = watch_run(*paths, run_claim, run_period);
    std::variant<std::string, core::sys::UniqueFd> ended =
        co_await (std::move(accept_on) || std::move(watch));
    if (ended.index() == 0) {
      const std::string& failed = std::get<0>(ended);
      if (!failed.empty()) co_return fmt::format("bind {}: {}", claim->socket_path.string(), failed);
      // The drain's intake shut the listener: the drain ends the process.
      if (shared->jobs->restarting.load()) {
        asio::steady_timer parked(ex, asio::steady_timer::time_point::max());
        (void)co_await parked.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      co_return std::string();
    }
    listening->store(-1);
    listener = std::move(std::get<1>(ended));
  }
}

namespace {

/// Descriptors the daemon inherited (from a shell, a service manager, a test runner) must not
/// reach its jobs either.
void mark_inherited_close_on_exec() {
#ifdef CLOSE_RANGE_CLOEXEC
  if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = std::atoi(entry.path().filename().c_str());
    if (fd > 2) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
}

/// Streaming output allocates a chunk buffer of up to 48 KiB per data frame in one thread and
/// frees it in another once written. With the allocator's default trimming, every drained queue
/// handed those pages back (madvise, a TLB shootdown on every core) and the next chunks faulted
/// them in again. Keeping a few MiB of free heap per arena ends that churn; allocations of 1 MiB
/// and more still get their own mappings and go back at once.
void keep_freed_chunk_memory() {
  ::mallopt(M_TRIM_THRESHOLD, 16 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace

std::string run_serve_blocking() {
  // Nothing the daemon creates is for another user: its directories, its socket before the
  // chmod, the files it keeps for its jobs, its worktrees. A umask that lets others write (000
  // in some service managers and containers) would let another local user replace the socket.
  // The jobs are the user's work, not the daemon's: they start under the mask it was given
  // (their wrapper sets it), so what a build makes is shared as it would be outside the daemon.
  const mode_t user_umask = core::paths::keep_home_private();
  mark_inherited_close_on_exec();
  keep_freed_chunk_memory();
  // The stop signals are taken by the signal thread alone; they must be blocked before any other
  // thread exists so that none of them receives one.
  block_stop_signals();
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<asio::io_context> io;
  try {
    io.emplace();
  } catch (const std::system_error& e) {
    return fmt::format("runtime: {}", e.code().message());
  }
  std::string result;
  asio::co_spawn(*io, run_serve(user_umask), [&](std::exception_ptr e, std::string text) {
    result = e ? "serve ended by an internal error" : std::move(text);
    io->stop();
  });
  // Threads of the daemon:
  // - the runtime: two threads running `io`. Any task may run on either, so every task that
  //   waits on two things at once runs on a strand: each connection has one strand for all of
  //   its tasks (its session's reader, ticker and loop, streamers, exit recorders, orphan
  //   watches); each background loop (status snapshot, host probe, band watcher, janitor,
  //   DEGRADED watch, the SIGTERM drain, the two fabric loops, gc) has its own; each job's waiter,
  //   each stop escalation, each output pump and each fabric probe has its own. State shared between strands is behind locks or atomics: the job table and
  //   its entries, the connection registry (three maps, each with its own lock), the host
  //   gauges (atomics, one writing loop each), the presence and census channels.
  // - the blocking pool (core/sync/blocking.h): everything that may stall a thread - a job's
  //   start (its directories, files and spawn), audit appends, state.json reads and writes,
  //   config.toml reads, the status tick (statvfs, the snapshot file), requirement probes,
  //   priority changes, the janitor's sweep, gc passes, fabric.json's read-modify-writes; results come back to the awaiting task's strand.
  // - the presence sampler thread, which publishes on the presence channel once a second;
  // - the SIGTERM thread, which waits for the signal, spawns the drain and ends the process
  //   itself when the drain has not ended it shortly after its grace;
  // - the start-up census thread, which publishes once and ends.
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < kRuntimeThreads; ++i) threads.emplace_back([&io] { io->run(); });
  io->run();
  for (auto& t : threads) t.join();
  return result;
}

}  // namespace merovane::agent::serve
