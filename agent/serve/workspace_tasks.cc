#include "agent/serve/workspace_tasks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "agent/jobs/spawn.h"
#include "agent/workspace/capture.h"
#include "agent/workspace/claims.h"
#include "agent/workspace/git_runner.h"
#include "agent/workspace/log_target.h"
#include "core/log/log.h"
#include "core/sys/process.h"
#include "core/sys/unique_fd.h"
#include "agent/workspace/repo_upkeep.h"
#include "agent/serve/limits.h"
#include "core/sync/long_wait.h"
#include "proto/control/control.h"
#include "core/test_overrides.h"
#include "core/text/clip.h"

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;
namespace ws = workspace;
using proto::error::MachineCode;

ctl::Control ws_refused(const std::string& pool, ws::WorkspaceRefusal refusal) {
  ctl::WorkspaceRefused r;
  r.repo = pool;
  r.code = refusal.code;
  r.reason = std::move(refusal.reason);
  return r;
}

/// The text of blocking work that ended by throwing.
std::string ws_failure_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "the blocking task ended abnormally";
  }
}

/// Sends the task's one answer; a connection gone meanwhile only loses it.
asio::awaitable<void> send_ws_answer(core::wire::MuxHandle& mux, ctl::Control message) {
  (void)co_await mux.send_control(std::move(message));
}

/// Runs a task's blocking half: git runs that may take minutes, among the long waits. A half
/// that throws answers as an internal refusal, so every task sends its one answer whatever
/// happened. None when the connection went away before its turn: the half never ran (the lease
/// it holds goes back with it), and there is nobody to answer.
template <class Call>
asio::awaitable<std::optional<std::invoke_result_t<Call>>> run_ws_call(TaskLine line, Call call) {
  std::exception_ptr failed;
  std::optional<std::invoke_result_t<Call>> result;
  try {
    result = co_await core::sync::run_waiting_unless(std::move(line.who), std::move(line.gone),
                                                     std::move(call));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) result = tl::unexpected(ws::internal_refusal(ws_failure_text(failed)));
  co_return result;
}

// The blocking halves. Each takes the lease it runs under and gives it back on the pool it ran
// on as soon as the operation returns, so the answer never goes out before the release.
// (Named callables: g++ 12 mishandles lambdas with captures made inside a coroutine.)

struct EnsureCall {
  std::shared_ptr<ws::WorkspaceManager> manager;
  ws::PoolName pool;
  ws::Permit lease;
  tl::expected<std::filesystem::path, ws::WorkspaceRefusal> operator()() {
    struct Release {
      ws::Permit& p;
      ~Release() { p.release(); }
    } release{lease};
    return ws::ensure_repo(*manager, pool);
  }
};

struct FastApplyCall {
  std::shared_ptr<ws::WorkspaceManager> manager;
  ws::ApplyRequest request;
  ws::Permit lease;  ///< shared
  ws::FastPathResult operator()() {
    struct Release {
      ws::Permit& p;
      ~Release() { p.release(); }
    } release{lease};
    return ws::workspace_apply_fast_path(*manager, request);
  }
};

struct FullApplyCall {
  std::shared_ptr<ws::WorkspaceManager> manager;
  ws::ApplyRequest request;
  ws::Permit lease;  ///< exclusive
  tl::expected<ws::ApplyOutcome, ws::WorkspaceRefusal> operator()() {
    struct Release {
      ws::Permit& p;
      ~Release() { p.release(); }
    } release{lease};
    return ws::workspace_apply(*manager, request);
  }
};

struct CaptureCall {
  std::shared_ptr<ws::WorkspaceManager> manager;
  ws::PoolName pool;
  ws::Permit lease;
  tl::expected<ws::CaptureOutcome, ws::WorkspaceRefusal> operator()() {
    struct Release {
      ws::Permit& p;
      ~Release() { p.release(); }
    } release{lease};
    return ws::capture_workspace(*manager, pool);
  }
};

ctl::Control ws_applied(const std::string& pool, ws::ApplyOutcome outcome) {
  ctl::WorkspaceApplied a;
  a.repo = pool;
  a.tree_id_recomputed = std::move(outcome.tree_id_recomputed);
  a.head_oid = std::move(outcome.head_oid);
  // A worktree with a great many changed files would make the answer outgrow one frame.
  a.status_porcelain = core::text::needs_clip(outcome.status_porcelain, kStatusBytes)
                           ? core::text::clip_text(outcome.status_porcelain, kStatusBytes)
                           : std::move(outcome.status_porcelain);
  a.rustc_in_tree = std::move(outcome.rustc_in_tree);
  a.parity = std::move(outcome.parity);
  return a;
}

}  // namespace

// Each task's ticket is only held: the frame keeps it until the task has queued its answer.

asio::awaitable<void> workspace_init_task(ws::PoolName pool,
                                          std::shared_ptr<ws::WorkspaceManager> manager,
                                          core::wire::MuxHandle mux, TaskLine line,
                                          [[maybe_unused]] TasksInFlight::Ticket ticket) {
  ctl::Control message;
  auto lease = co_await ws::lease_exclusive(*manager, pool.str());
  if (!lease) {
    message = ws_refused(pool.str(), std::move(lease.error()));
    co_await send_ws_answer(mux, std::move(message));
    co_return;
  }
  EnsureCall call{manager, pool, std::move(*lease)};
  auto ran = co_await run_ws_call(std::move(line), std::move(call));
  if (!ran) co_return;
  auto& made = *ran;
  if (!made) {
    message = ws_refused(pool.str(), std::move(made.error()));
  } else {
    ctl::WorkspaceReady ready;
    ready.repo = pool.str();
    ready.bare_path = made->string();
    message = std::move(ready);
  }
  co_await send_ws_answer(mux, std::move(message));
}

asio::awaitable<void> workspace_apply_task(ws::ApplyRequest request,
                                           std::shared_ptr<ws::WorkspaceManager> manager,
                                           core::wire::MuxHandle mux, TaskLine line,
                                           [[maybe_unused]] TasksInFlight::Ticket ticket) {
  const std::string pool = request.pool.str();
  ctl::Control message;
  // The fast attempt runs beside the pool's running jobs: it only looks at the worktree.
  if (std::optional<ws::Permit> shared = ws::try_lease_shared(*manager, pool)) {
    FastApplyCall fast{manager, request, std::move(*shared)};
    std::optional<ws::FastPathResult> result;
    bool gone = false;
    try {
      TaskLine fast_line = line;
      std::optional<ws::FastPathResult> ran = co_await core::sync::run_waiting_unless(
          std::move(fast_line.who), std::move(fast_line.gone), std::move(fast));
      gone = !ran;
      result = std::move(ran);
    } catch (...) {
      // An abnormal end of the fast attempt falls through to the full apply.
    }
    if (gone) co_return;
    // Its work has begun: the full apply that follows is part of it, answered or not.
    line.gone = nullptr;
    if (result) {
      if (auto* outcome = std::get_if<ws::ApplyOutcome>(&*result)) {
        message = ws_applied(pool, std::move(*outcome));
        co_await send_ws_answer(mux, std::move(message));
        co_return;
      }
      if (auto* refusal = std::get_if<ws::WorkspaceRefusal>(&*result)) {
        message = ws_refused(pool, std::move(*refusal));
        co_await send_ws_answer(mux, std::move(message));
        co_return;
      }
    }
  }
  auto lease = co_await ws::lease_exclusive(*manager, pool);
  if (!lease) {
    message = ws_refused(pool, std::move(lease.error()));
    co_await send_ws_answer(mux, std::move(message));
    co_return;
  }
  FullApplyCall call{manager, std::move(request), std::move(*lease)};
  auto ran = co_await run_ws_call(std::move(line), std::move(call));
  if (!ran) co_return;
  auto& done = *ran;
  if (!done) {
    message = ws_refused(pool, std::move(done.error()));
  } else {
    message = ws_applied(pool, std::move(*done));
  }
  co_await send_ws_answer(mux, std::move(message));
}

asio::awaitable<void> workspace_capture_task(ws::PoolName pool,
                                             std::shared_ptr<ws::WorkspaceManager> manager,
                                             core::wire::MuxHandle mux, TaskLine line,
                                             [[maybe_unused]] TasksInFlight::Ticket ticket) {
  ctl::Control message;
  auto lease = co_await ws::lease_exclusive(*manager, pool.str());
  if (!lease) {
    message = ws_refused(pool.str(), std::move(lease.error()));
    co_await send_ws_answer(mux, std::move(message));
    co_return;
  }
  CaptureCall call{manager, pool, std::move(*lease)};
  auto ran = co_await run_ws_call(std::move(line), std::move(call));
  if (!ran) co_return;
  auto& got = *ran;
  if (!got) {
    message = ws_refused(pool.str(), std::move(got.error()));
  } else {
    ctl::WorkspaceCaptured captured;
    captured.repo = pool.str();
    captured.commit_oid = std::move(got->commit_oid);
    captured.tree_oid = std::move(got->tree_oid);
    captured.head_oid = std::move(got->head_oid);
    message = std::move(captured);
  }
  co_await send_ws_answer(mux, std::move(message));
}

workspace::WorkspaceSettings workspace_settings_from_env() {
  workspace::WorkspaceSettings s;
  s.lease_wait = core::test_override_ms(core::test_env::kWsLeaseWaitMs, s.lease_wait);
  s.git_deadline = core::test_override_ms(core::test_env::kWsGitDeadlineMs, s.git_deadline);
  return s;
}

workspace::WorktreeMask worktree_mask_for(const std::filesystem::path& exe, mode_t user_umask,
                                          mode_t own_umask) {
  workspace::WorktreeMask mask;
  // Still the daemon writing: nothing it makes may be written by group or others, whatever the
  // mask it was given (000 in some service managers and containers).
  mask.umask = user_umask | 022;
  if (mask.umask == own_umask) return mask;
  // The same wrapper words a terminal job starts with: set the mask, then become the program.
  jobs::SpawnSpec spec;
  spec.exe = exe;
  spec.argv = {"git"};
  spec.umask = mask.umask;
  mask.git = jobs::pty_command(spec, jobs::lean_shim_beside(exe));
  return mask;
}

void choose_git_launch(const std::filesystem::path& exe) {
  workspace::GitLaunch launch;
  auto found = core::sys::find_program("git", core::sys::search_path_of(std::nullopt), {});
  if (found && !found->empty() && found->front() != '/') {
    char here[4096];
    if (::getcwd(here, sizeof here) != nullptr) *found = std::string(here) + "/" + *found;
  }
  if (found) {
    launch.git = *found;
  } else {
    MV_WARN(workspace::kTarget, "no git on the search path - workspace requests fail until the "
                                "daemon is started where one is",
            {{"error", found.error().text()}});
  }
  const std::filesystem::path lean = jobs::lean_shim_beside(exe);
  launch.pinner = lean.empty() ? std::vector<std::string>{exe.string(), "exec-shim"}
                               : std::vector<std::string>{lean.string()};
  workspace::set_git_launch(launch);
  // One run tells whether this system lets the wrapper pin a folder.
  core::sys::UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  workspace::GitInvocation probe;
  probe.args = {"--version"};
  probe.deadline = std::chrono::seconds(30);
  probe.dir_fd = root.get();
  auto ran = workspace::run_git_process(probe);
  std::string pinned = "yes";
  if (!root || !ran || !ran->success()) {
    pinned = fmt::format("no ({}) - a job that swaps a pool's folders for links while the "
                         "daemon's git runs can send it elsewhere",
                         ran ? workspace::git_error_text(ran->err) : ran.error().text);
    launch.pinner.clear();
    workspace::set_git_launch(launch);
  }
  MV_INFO(workspace::kTarget, "git for the pools",
          {{"program", launch.git.empty() ? std::string("(none)") : launch.git},
           {"folders pinned", pinned}});
}

}  // namespace merovane::agent::serve
