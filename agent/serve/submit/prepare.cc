#include "agent/serve/submit/prepare.h"
#include "agent/serve/log_target.h"

#include <fmt/format.h>

#include "agent/host/host_probe.h"
#include "agent/host/login_env.h"
#include "agent/jobs/requirements.h"
#include "agent/serve/members_book.h"
#include "agent/serve/pool_queue.h"
#include "core/log/log.h"
#include "core/sync/blocking.h"
#include "core/sync/long_wait.h"
#include "core/test_overrides.h"
#include "agent/workspace/claims.h"
#include "agent/workspace/env_render.h"
#include "agent/workspace/gc.h"
#include "agent/workspace/pool_name.h"
#include "agent/workspace/repo_path.h"
#include "agent/workspace/pool_folders.h"
#include "agent/workspace/tree_id.h"

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;
using proto::error::MachineCode;

/// The first tool requirement this worker does not meet: the checks run shells and probes for
/// seconds. (A named callable: g++ 12 mishandles lambdas with
/// captures made inside a coroutine.)
struct RequirementCall {
  RequirementCheck check;
  std::vector<std::string> entries;
  jobs::RequirementContext context;
  /// Keeps the descriptor of `context.stop_fd` open while the check runs.
  std::shared_ptr<core::sync::StopSignal> gone;
  std::optional<std::string> operator()() const { return check(entries, context); }
};

/// The pool's `.env` made the render the job names, on the blocking pool.
struct RenderCall {
  std::shared_ptr<workspace::WorkspaceManager> manager;
  std::string pool;
  std::optional<std::string> env_id;
  tl::expected<void, std::string> operator()() const {
    return workspace::render_env(*manager, pool, env_id);
  }
};

/// The worktree's guard tree and its tree id, one after the other (two guard-tree writers of one
/// worktree must not overlap, and the pool's slot keeps other jobs off it).
struct Trees {
  /// Whether the pool has a worktree at all (workspace_init made it).
  bool initialized = false;
  /// Why the pool's folders cannot be used as they stand (a link in the place of one).
  std::optional<workspace::WorkspaceRefusal> foreign;
  tl::expected<std::string, std::string> guard = tl::unexpected(std::string());
  tl::expected<std::string, std::string> current = tl::unexpected(std::string());
};
struct TreesCall {
  std::shared_ptr<workspace::WorkspaceManager> manager;
  workspace::PoolName pool;
  Trees operator()() const {
    Trees t;
    // Never through a link: a job's run in a folder of the user's is what it would become.
    auto held = workspace::hold_pool_worktree(*manager, pool.str());
    t.initialized = held || held.error().code != MachineCode::internal;
    if (!held) {
      t.foreign = std::move(held.error());
      return t;
    }
    // A job's start is a use of the pool: the gc loop ages pools by it.
    workspace::touch_pool(*manager, pool);
    t.guard = workspace::pool_guard_tree(*manager, pool.str());
    t.current = workspace::pool_tree_id(*manager, pool.str());
    return t;
  }
};

/// The guard's probe at the job's end: the guard tree again, bounded like every pool git call,
/// on the pool's folders as they are held then (the job may have left a link in the place of
/// one: the guard then fails, never follows it).
struct GuardProbe {
  std::shared_ptr<workspace::WorkspaceManager> manager;
  std::string pool;
  tl::expected<std::string, std::string> operator()(const std::filesystem::path&) const {
    return workspace::pool_guard_tree(*manager, pool);
  }
};

/// What moved between the guard's two trees, for the reason of a moved tree.
struct GuardMoved {
  std::shared_ptr<workspace::WorkspaceManager> manager;
  std::string pool;
  std::vector<std::string> operator()(const std::filesystem::path&, const std::string& from,
                                      const std::string& to) const {
    return workspace::pool_changed_paths(*manager, pool, from, to, jobs::kMovedPathsShown + 1);
  }
};

/// The limit of each check (the default of RequirementContext unless a test shortens it).
std::chrono::milliseconds requirement_check_limit() {
  static const std::chrono::milliseconds limit =
      core::test_override_ms(core::test_env::kRequirementCheckMs, jobs::RequirementContext{}.probe_timeout);
  return limit;
}

/// The first tool requirement this worker does not meet, as a refusal. The checks run programs
/// for up to their limit each: they wait in the requester's line of long waits, never on the
/// threads that job starts need.
asio::awaitable<std::optional<Refusal>> requirement_refusal(const PrepareSources& sources,
                                                           std::vector<std::string> entries,
                                                           const host::LoginEnv& login,
                                                           bool allow_probes, const Peer& peer) {
  RequirementCall call;
  call.check = sources.requirement_check;
  if (!call.check) call.check = jobs::requirement_note;
  call.entries = std::move(entries);
  call.context.workdir = sources.paths.home.string();
  call.context.path = host::env_get(login, "PATH");
  call.context.allow_probes = allow_probes;
  call.context.shell_timeout = requirement_check_limit();
  call.context.probe_timeout = requirement_check_limit();
  // A member's connections share one line, whatever client or air id each names.
  core::sync::Requester requester = peer.requester_key();
  std::optional<Refusal> refusal;
  if (!sources.gone) {
    std::optional<std::string> note =
        co_await core::sync::run_waiting(std::move(requester), std::move(call));
    if (note) refusal = Refusal{MachineCode::cap_missing, std::move(*note)};
    co_return refusal;
  }
  // A connection that goes takes its checks along: a closed client's probes must not hold the
  // turns of everyone else of its line, nor run on to their limit for no one.
  call.gone = sources.gone;
  call.context.stop_fd = sources.gone->fd();
  std::shared_ptr<core::sync::StopSignal> gone = sources.gone;
  std::optional<std::optional<std::string>> ran =
      co_await core::sync::run_waiting_unless(std::move(requester), std::move(gone), std::move(call));
  if (!ran) {
    refusal = Refusal{MachineCode::transient,
                      "the connection closed before the requirement checks ran - nothing started"};
  } else if (sources.gone->stopped()) {
    refusal = Refusal{MachineCode::transient,
                      "the connection closed while the requirement checks ran - nothing started"};
  } else if (*ran) {
    refusal = Refusal{MachineCode::cap_missing, std::move(**ran)};
  }
  co_return refusal;
}

/// A working directory inside a pool's worktree: "@ws:<pool>:<sub>".
struct PoolCwd {
  std::string pool;
  std::string sub;  ///< relative to the worktree; empty for the worktree itself
};
std::optional<PoolCwd> pool_cwd_of(const std::string& cwd) {
  if (!cwd.starts_with("@ws:")) return std::nullopt;
  const std::size_t colon = cwd.find(':', 4);
  if (colon == std::string::npos) return std::nullopt;
  return PoolCwd{cwd.substr(4, colon - 4), cwd.substr(colon + 1)};
}

/// A pool job's part: the pool's reservation (or the queue when it is busy), its render, the
/// tree checks, the working directory in the worktree and what the job's environment adds. Sets
/// `p`'s refusal, queue pool or start inputs; gives the working directory.
asio::awaitable<std::filesystem::path> prepare_pool(const PrepareSources& sources,
                                                    const ctl::JobSubmit& req,
                                                    const AdmissionSnapshot& snap,
                                                    const Peer& peer, PoolCwd where, Prepared& p) {
  const std::string sub = std::move(where.sub);
  std::filesystem::path workdir;
  auto pool_name = workspace::PoolName::parse(where.pool);
  if (!pool_name) {
    p.refusal = Refusal{pool_name.error().code, std::move(pool_name.error().reason)};
    co_return workdir;
  }
  std::string pool = pool_name->str();
  if (!sources.workspaces) {
    p.refusal = Refusal{MachineCode::internal, "workspaces are not available in this build"};
    co_return workdir;
  }
  std::shared_ptr<workspace::WorkspaceManager> manager = sources.workspaces;
  if (auto held = manager->work_folder(); !held) {
    p.refusal = Refusal{held.error().code, std::move(held.error().reason)};
    co_return workdir;
  }
  if (auto drift = workspace::check_env_drift(*manager, pool, req.env_id)) {
    p.refusal = Refusal{MachineCode::env_mismatch, std::move(*drift)};
    co_return workdir;
  }
  // The reservation: one parked for this very request, else the three tried at once. One parked
  // for another owner since the admission stays theirs.
  std::shared_ptr<const core::roster::Book> book = co_await members_book(sources.files);
  const OwnerRule may_touch{peer, *book};
  std::optional<jobs::PoolLease> reservation =
      take_parked(*sources.registry, req.job_id, pool, peer.requester(), may_touch);
  if (!reservation) {
    if (auto claim = workspace::try_claim_job(*manager, pool)) {
      RunningEntryGuard guard = hold_running(sources.registry, pool, req.job_id, peer.air_id, peer.member);
      reservation = reservation_of(std::move(*claim), std::move(guard));
    } else {
      p.queue_pool = std::move(pool);
      co_return workdir;
    }
  }
  RenderCall render{manager, pool, req.env_id};
  tl::expected<void, std::string> rendered = tl::unexpected(std::string());
  try {
    rendered = co_await core::sync::run_blocking(std::move(render));
  } catch (const std::exception& e) {
    rendered = tl::unexpected(fmt::format("env apply task: {}", e.what()));
  }
  if (!rendered) {
    p.refusal = Refusal{MachineCode::env_mismatch, std::move(rendered.error())};
    co_return workdir;
  }
  const std::filesystem::path worktree = manager->worktree_path(pool);
  TreesCall trees{manager, *pool_name};
  Trees found = co_await core::sync::run_blocking(std::move(trees));
  if (!found.initialized) {
    p.refusal = Refusal{MachineCode::internal, pool_not_initialized_text(pool)};
    co_return workdir;
  }
  if (found.foreign) {
    p.refusal = Refusal{found.foreign->code, std::move(found.foreign->reason)};
    co_return workdir;
  }
  if (req.expect_tree && found.current && *req.expect_tree != *found.current) {
    std::string text = fmt::format(
        "the tree changed between your sync and your job ({} -> {}): another sync landed on "
        "this worker - re-run",
        req.expect_tree->substr(0, 8), found.current->substr(0, 8));
    co_await record_audit(sources.audit, "claim-refused", peer.client_id, req.job_id, text);
    p.refusal = Refusal{MachineCode::tree_moved, std::move(text)};
    co_return workdir;
  }
  // A check that cannot run never lets the job pass as checked: the job is refused before it
  // starts, with the reason, and the log keeps it.
  const tl::expected<std::string, std::string>* failed = nullptr;
  std::string_view check;
  if (!found.guard) {
    failed = &found.guard;
    check = "tree guard";
  } else if (req.expect_tree && !found.current) {
    failed = &found.current;
    check = "tree check";
  }
  if (failed) {
    MV_WARN(kTarget, "a pool's tree check could not run - the job was refused",
            {{"job", req.job_id}, {"pool", pool}, {"check", check}, {"error", failed->error()}});
    p.refusal = Refusal{MachineCode::transient,
                        fmt::format("the {} of workspace '{}' could not run ({}) - nothing "
                                    "started; re-run, and see the worker's log if it persists",
                                    check, pool, failed->error())};
    co_return workdir;
  }
  {
    // What the job's end is compared with: the guard tree, computed the same way then, so
    // untracked files that the job leaves alone never count as a move.
    jobs::TreeGuard guard;
    guard.dir = worktree;
    guard.expect_tree = *found.guard;
    guard.probe = GuardProbe{manager, pool};
    guard.moved = GuardMoved{manager, pool};
    p.start.tree_guard = std::move(guard);
  }
  if (sub.empty()) {
    workdir = worktree;
  } else {
    auto valid = workspace::validate_repo_path(worktree, sub);
    if (!valid) {
      p.refusal = Refusal{MachineCode::internal,
                          fmt::format("cwd escapes the workspace: {}", valid.error().text())};
      co_return workdir;
    }
    workdir = *valid;
  }
  workspace::CacheEnv pool_env = workspace::job_cache_env(*manager, pool);
  WorkspaceEnv wenv;
  wenv.cache_rows = std::move(pool_env.rows);
  wenv.jobs_env = std::move(pool_env.keys);
  wenv.worktree = worktree;
  wenv.state = sources.paths.state;
  wenv.incremental = snap.config && *snap.config && (*snap.config)->gc.incremental;
  p.start.workspace = std::move(wenv);
  std::vector<jobs::PrepareStepAbs> steps = workspace::prepare_steps(*manager, pool);
  if (!steps.empty()) p.start.start.prepare = jobs::PrepareSpec{std::move(steps)};
  p.start.start.repo = pool;
  p.start.lease = std::move(*reservation);
  co_return workdir;
}

}  // namespace

asio::awaitable<Prepared> prepare_stage(const PrepareSources& sources,
                                        const ctl::JobSubmit& req, const AdmissionSnapshot& snap,
                                        const Peer& peer) {
  Prepared p;
  std::optional<host::Census> census = sources.census ? sources.census->get() : std::nullopt;
  std::shared_ptr<const host::LoginEnv> login =
      census && census->login_env ? census->login_env : std::make_shared<const host::LoginEnv>();
  if (!req.tool_requires.empty()) {
    std::vector<std::string> entries = req.tool_requires;
    const bool allow_probes = snap.allow_probes();
    p.refusal =
        co_await requirement_refusal(sources, std::move(entries), *login, allow_probes, peer);
    if (p.refusal) co_return p;
  }
  std::filesystem::path workdir = req.cwd;
  if (std::optional<PoolCwd> where = pool_cwd_of(req.cwd)) {
    workdir = co_await prepare_pool(sources, req, snap, peer, std::move(*where), p);
    if (p.refusal || p.queue_pool) co_return p;
  }

  const std::optional<std::uint32_t> cores = host::core_count();
  StartInputs& start = p.start;
  start.job_id = req.job_id;
  start.client_id = peer.client_id;
  start.login_env = login;
  start.cores = cores;
  start.slots = snap.slots(cores.value_or(0));
  start.start.argv = req.argv;
  start.start.cwd = workdir;
  start.start.client = peer.client_id;
  start.start.fabric_requires = req.fabric_requires;
  start.start.air_id = peer.air_id;
  start.start.member = peer.member;
  start.start.pty = req.pty;
  start.start.detach = req.detach;
  co_return p;
}

}  // namespace merovane::agent::serve
