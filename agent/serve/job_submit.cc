#include "agent/serve/job_submit.h"
#include "agent/util/text.h"
#include "agent/serve/log_target.h"

#include <algorithm>
#include <functional>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/host/host_probe.h"
#include "agent/host/login_env.h"
#include "agent/jobs/job_start.h"
#include "agent/jobs/requirements.h"
#include "agent/serve/admission_check.h"
#include "agent/serve/fabric_loops.h"
#include "agent/serve/limits.h"
#include "agent/serve/members_book.h"
#include "agent/serve/pool_queue.h"
#include "agent/workspace/claims.h"
#include "agent/workspace/env_render.h"
#include "agent/workspace/gc.h"
#include "agent/workspace/manager.h"
#include "agent/workspace/repo_path.h"
#include "agent/workspace/tree_id.h"
#include "agent/serve/serve.h"
#include "agent/util/blocking.h"
#include "core/config/config.h"
#include "core/config/repo_config.h"
#include "core/log/log.h"
#include "core/text/clip.h"

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;
using proto::error::MachineCode;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kSubmitDetailArgs = 16;

/// The first tool requirement this worker does not meet, checked on the blocking pool: the
/// checks run shells and probes for seconds. (A named callable: g++ 12 mishandles lambdas with
/// captures made inside a coroutine.)
struct RequirementCall {
  RequirementCheck check;
  std::vector<std::string> entries;
  jobs::RequirementContext context;
  std::optional<std::string> operator()() const { return check(entries, context); }
};

/// A plain job's working directory must be an absolute path to a directory: an empty or relative
/// one would resolve against the daemon's own working directory.
std::optional<Refusal> cwd_refusal(const std::string& cwd) {
  std::error_code ec;
  const std::filesystem::path path(cwd);
  if (!cwd.empty() && path.is_absolute() && std::filesystem::is_directory(path, ec)) {
    return std::nullopt;
  }
  return Refusal{MachineCode::internal,
                 fmt::format("cwd \"{}\" is not an absolute path to an existing directory on this "
                             "worker - give the job's working directory as one",
                             shown_name(cwd))};
}

/// What the start gives: the job, or the refusal.
using Started = tl::expected<jobs::StartedJob, Refusal>;

/// The last refusals (the working directory, the table's flags), then the job's own home, its
/// environment and its start: on the blocking pool, since they look at and make directories and
/// files and spawn the process.
struct StartCall {
  AuditLog audit;  ///< the "submit" line of a job this call started
  std::string client_id;
  std::shared_ptr<jobs::JobTable> table;
  std::string job_id;
  std::filesystem::path home;
  PlainEnvInput env_in;
  std::shared_ptr<const host::LoginEnv> login_env;
  const ctl::JobSubmit* request = nullptr;  ///< lives in the awaiting submission
  jobs::StartRequest start;
  std::optional<WorkspaceEnv> workspace;    ///< a job in a pool
  std::optional<jobs::TreeGuard> tree_guard;
  jobs::PoolLease lease;                    ///< the pool's reservation; empty for a plain job
  /// The id's start claim, taken on the loop before the call goes to the pool.
  std::optional<jobs::JobTable::StartClaim> claim;
  Started operator()() {
    if (!claim) {
      return tl::unexpected(Refusal{MachineCode::internal, "job start without its claim"});
    }
    if (auto bad = cwd_refusal(start.cwd.string())) {
      lease.release();  // before the refusal reaches the client
      claim.reset();
      return tl::unexpected(std::move(*bad));
    }
    // Nothing is made on disk for a job the table would refuse.
    if (auto closed = jobs::flags_refusal(*table)) {
      lease.release();
      claim.reset();
      return tl::unexpected(Refusal{closed->code, std::move(closed->message)});
    }
    const std::error_code ec = jobs::make_directories(home);
    if (ec) {
      MV_WARN(kTarget, "could not create the job's own merovane home",
              {{"job", job_id}, {"error", ec.message()}});
    } else {
      env_in.job_home = home.string();
    }
    env_in.login_env = login_env.get();
    env_in.request_env = &request->env;
    env_in.running = table->running_count();
    if (workspace) env_in.workspace = &*workspace;
    start.env = plain_job_env(env_in);
    jobs::JobTable::StartClaim held = std::move(*claim);
    jobs::StartOutcome outcome =
        jobs::start_job(*table, std::move(held), start, std::move(tree_guard), std::move(lease));
    if (!outcome) {
      return tl::unexpected(Refusal{outcome.error().code, std::move(outcome.error().message)});
    }
    if (outcome->fresh) {
      append_audit_line(audit, "submit", client_id, job_id, submit_detail(request->argv));
    }
    return std::move(*outcome);
  }
};

}  // namespace

std::filesystem::path job_home(const std::filesystem::path& jobs_dir, std::string_view job_id) {
  return jobs_dir / std::string(job_id) / "merovane-home";
}

bool valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string submit_detail(const std::vector<std::string>& argv) {
  std::vector<std::string> head(argv.begin(),
                                argv.begin() + static_cast<std::ptrdiff_t>(
                                                   std::min(argv.size(), kSubmitDetailArgs)));
  std::string detail = util::join(head, " ");
  if (argv.size() > kSubmitDetailArgs) {
    detail += fmt::format(" (+{} args)", argv.size() - kSubmitDetailArgs);
  }
  return detail;
}

Env plain_job_env(const PlainEnvInput& in) {
  static const Env kNone;
  const Env& login = in.login_env ? *in.login_env : kNone;
  const Env& request = in.request_env ? *in.request_env : kNone;
  const WorkspaceEnv* ws = in.workspace;
  auto is_cache_row = [ws](std::string_view name) {
    return ws != nullptr && std::any_of(ws->cache_rows.begin(), ws->cache_rows.end(),
                                        [&](const auto& row) { return row.first == name; });
  };
  Env asked;
  std::set<std::string, std::less<>> asked_names;
  for (const auto& [name, value] : request) {
    if (core::config::is_reserved_cache_env_key(name) || is_cache_row(name)) continue;
    asked.emplace_back(name, value);
    asked_names.insert(name);
  }
  Env env;
  for (const auto& kv : login) {
    if (!asked_names.contains(kv.first)) env.push_back(kv);
  }
  env.insert(env.end(), asked.begin(), asked.end());
  std::erase_if(env, [&](const auto& kv) {
    return kv.first == "MEROVANE_HOME" || kv.first == "_MEROVANE_SAFEGUARD" ||
           kv.first == "CARGO_TARGET_DIR" || kv.first == "CARGO_INCREMENTAL" ||
           is_cache_row(kv.first);
  });
  env.emplace_back("_MEROVANE_SAFEGUARD", "1");
  if (in.job_home) env.emplace_back("MEROVANE_HOME", *in.job_home);
  std::uint64_t per = 1;
  if (in.cores && *in.cores > 0) {
    const std::uint64_t n = std::max<std::uint64_t>(in.slots, std::uint64_t{in.running} + 1);
    per = std::max<std::uint64_t>(*in.cores / n, 1);
    auto set_unless_given = [&](const std::string& name) {
      const bool given = std::any_of(env.begin(), env.end(),
                                     [&](const auto& kv) { return kv.first == name; });
      if (!given) env.emplace_back(name, std::to_string(per));
    };
    set_unless_given("CARGO_BUILD_JOBS");
    if (ws) {
      for (const auto& name : ws->jobs_env) set_unless_given(name);
    }
  }
  if (ws) {
    env.emplace_back("CARGO_TARGET_DIR", (ws->worktree / "target").string());
    if (!ws->incremental) env.emplace_back("CARGO_INCREMENTAL", "0");
    for (const auto& [name, value] : ws->cache_rows) {
      env.emplace_back(name, core::config::expand_path_template(
                                 value, ws->worktree, ws->worktree, ws->state,
                                 static_cast<unsigned>(std::min<std::uint64_t>(per, UINT32_MAX))));
    }
  }
  return env;
}

namespace {

/// What the steps after the admission check give the start: the call, the refusal, or the pool
/// the job must wait for.
struct Prepared {
  std::optional<Refusal> refusal;
  std::optional<std::string> queue_pool;
  StartCall start;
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
  std::optional<std::string> guard;
  std::optional<std::string> current;
};
struct TreesCall {
  std::shared_ptr<workspace::WorkspaceManager> manager;
  workspace::PoolName pool;
  Trees operator()() const {
    // A job's start is a use of the pool: the gc loop ages pools by it.
    workspace::touch_pool(*manager, pool);
    Trees t;
    t.guard = workspace::pool_guard_tree(*manager, pool.str());
    t.current = workspace::pool_tree_id(*manager, pool.str());
    return t;
  }
};

/// The guard's probe at the job's end: the guard tree again, bounded like every pool git call.
struct GuardProbe {
  workspace::GitScope scope;
  std::optional<std::string> operator()(const std::filesystem::path& dir) const {
    return workspace::write_guard_tree(dir, scope);
  }
};

/// Requirements and a workspace working directory (the steps after the admission check); the
/// inputs of the start.
asio::awaitable<Prepared> prepare_start(const ctl::JobSubmit& req, const AdmissionSnapshot& snap,
                                        ServeShared& shared, const AuditLog& audit,
                                        const Peer& peer) {
  Prepared p;
  std::optional<host::Census> census = shared.census ? shared.census->get() : std::nullopt;
  std::shared_ptr<const host::LoginEnv> login =
      census && census->login_env ? census->login_env : std::make_shared<const host::LoginEnv>();
  if (!req.tool_requires.empty()) {
    RequirementCall call;
    call.check = shared.requirement_check;
    if (!call.check) call.check = jobs::requirement_note;
    call.entries = req.tool_requires;
    call.context.workdir = shared.paths.home.string();
    call.context.path = host::env_get(*login, "PATH");
    call.context.allow_probes = snap.allow_probes();
    std::optional<std::string> note = co_await util::run_blocking(std::move(call));
    if (note) {
      p.refusal = Refusal{MachineCode::cap_missing, std::move(*note)};
      co_return p;
    }
  }

  const std::string& cwd = req.cwd;
  std::filesystem::path workdir = cwd;
  if (cwd.starts_with("@ws:") && cwd.find(':', 4) != std::string::npos) {
    const std::size_t colon = cwd.find(':', 4);
    auto pool_name = workspace::PoolName::parse(cwd.substr(4, colon - 4));
    std::string sub = cwd.substr(colon + 1);
    if (!pool_name) {
      p.refusal = Refusal{pool_name.error().code, std::move(pool_name.error().reason)};
      co_return p;
    }
    std::string pool = pool_name->str();
    if (!shared.workspaces) {
      p.refusal = Refusal{MachineCode::internal, "workspaces are not available in this build"};
      co_return p;
    }
    std::shared_ptr<workspace::WorkspaceManager> manager = shared.workspaces;
    if (auto drift = workspace::check_env_drift(*manager, pool, req.env_id)) {
      p.refusal = Refusal{MachineCode::env_mismatch, std::move(*drift)};
      co_return p;
    }
    // The reservation: one parked for this very request, else the three tried at once.
    std::optional<jobs::PoolLease> reservation =
        take_parked(*shared.registry, req.job_id, pool, peer.requester());
    if (!reservation) {
      if (auto claim = workspace::try_claim_job(*manager, pool)) {
        RunningEntryGuard guard = hold_running(shared.registry, pool, req.job_id, peer.air_id);
        reservation = reservation_of(std::move(*claim), std::move(guard));
      } else {
        p.queue_pool = std::move(pool);
        co_return p;
      }
    }
    RenderCall render{manager, pool, req.env_id};
    tl::expected<void, std::string> rendered = tl::unexpected(std::string());
    try {
      rendered = co_await util::run_blocking(std::move(render));
    } catch (const std::exception& e) {
      rendered = tl::unexpected(fmt::format("env apply task: {}", e.what()));
    }
    if (!rendered) {
      p.refusal = Refusal{MachineCode::env_mismatch, std::move(rendered.error())};
      co_return p;
    }
    const std::filesystem::path worktree = manager->worktree_path(pool);
    TreesCall trees{manager, *pool_name};
    Trees found = co_await util::run_blocking(std::move(trees));
    if (req.expect_tree && found.current && *req.expect_tree != *found.current) {
      std::string text = fmt::format(
          "the tree changed between your sync and your job ({} -> {}): another sync landed on "
          "this worker - re-run",
          req.expect_tree->substr(0, 8), found.current->substr(0, 8));
      co_await record_audit(audit, "claim-refused", peer.client_id, req.job_id, text);
      p.refusal = Refusal{MachineCode::tree_moved, std::move(text)};
      co_return p;
    }
    if (found.guard) {
      // What the job's end is compared with: the guard tree, computed the same way then, so
      // untracked files that the job leaves alone never count as a move.
      jobs::TreeGuard guard;
      guard.dir = worktree;
      guard.expect_tree = *found.guard;
      guard.probe = GuardProbe{workspace::pool_scope(*manager)};
      p.start.tree_guard = std::move(guard);
    }
    if (sub.empty()) {
      workdir = worktree;
    } else {
      auto valid = workspace::validate_repo_path(worktree, sub);
      if (!valid) {
        p.refusal = Refusal{MachineCode::internal,
                            fmt::format("cwd escapes the workspace: {}", valid.error().text())};
        co_return p;
      }
      workdir = *valid;
    }
    workspace::CacheEnv pool_env = workspace::job_cache_env(*manager, pool);
    WorkspaceEnv wenv;
    wenv.cache_rows = std::move(pool_env.rows);
    wenv.jobs_env = std::move(pool_env.keys);
    wenv.worktree = worktree;
    wenv.state = shared.paths.state;
    wenv.incremental = snap.config && *snap.config && (*snap.config)->gc.incremental;
    p.start.workspace = std::move(wenv);
    std::vector<jobs::PrepareStepAbs> steps = workspace::prepare_steps(*manager, pool);
    if (!steps.empty()) p.start.start.prepare = jobs::PrepareSpec{std::move(steps)};
    p.start.start.repo = pool;
    p.start.lease = std::move(*reservation);
  }

  const std::optional<std::uint32_t> cores = host::core_count();
  StartCall& call = p.start;
  call.audit = audit;
  call.client_id = peer.client_id;
  call.table = shared.jobs;
  call.job_id = req.job_id;
  call.home = job_home(shared.paths.jobs_dir(), req.job_id);
  call.login_env = login;
  call.request = &req;
  call.env_in.cores = cores;
  call.env_in.slots = snap.slots(cores.value_or(0));
  call.start.argv = req.argv;
  call.start.cwd = workdir;
  call.start.client = peer.client_id;
  call.start.fabric_requires = req.fabric_requires;
  call.start.air_id = peer.air_id;
  call.start.member = peer.member;
  call.start.pty = req.pty;
  call.start.detach = req.detach;
  co_return p;
}

/// The fabric step: the job's own services must be up, after a probe of just those.
asio::awaitable<std::optional<Refusal>> fabric_refusal(const ServeShared& shared,
                                                       const ctl::JobSubmit& req, const Peer& peer) {
  std::optional<std::string> air = peer.air_id;
  std::vector<std::string> names = req.fabric_requires;
  std::optional<Refusal> refusal;
  if (!shared.fabric) {
    refusal.emplace();
    refusal->code = MachineCode::fabric_down;
    refusal->reason = fmt::format(
        "fabric service '{}' is not Up (not offered on this worker) - the Air owns it; local "
        "fallback is the fastest path",
        shown_name(names.front()));
    co_return refusal;
  }
  std::shared_ptr<fabric::FabricState> state = shared.fabric;
  std::optional<std::string> lost =
      co_await fabric_admission(std::move(state), std::move(names), std::move(air));
  if (lost) {
    refusal.emplace();
    refusal->code = MachineCode::fabric_down;
    refusal->reason = std::move(*lost);
  }
  co_return refusal;
}

ctl::Control rejected(const std::string& job_id, MachineCode code, std::string reason) {
  ctl::JobRejected rej;
  rej.job_id = job_id;
  rej.code = code;
  rej.reason = std::move(reason);
  return rej;
}

/// job_accepted for a job on its lanes, then its streams from offset 0 unless this connection
/// already streams it.
asio::awaitable<bool> accept(const MuxHandle& mux, ConnJobs& conn,
                             std::shared_ptr<jobs::JobEntry> entry, LanePair lanes,
                             std::vector<proto::jobs::Note> notes) {
  ctl::JobAccepted acc;
  acc.job_id = entry->job_id;
  acc.pid = entry->pid;
  acc.pgid = entry->pgid;
  acc.out_lane = lanes.first;
  acc.err_lane = lanes.second;
  acc.started_at_ms = entry->started_at_ms;
  acc.notes = std::move(notes);
  ctl::Control message = std::move(acc);
  // A job detached earlier on this connection streams again from 0: its old chunks must not
  // trail the reply.
  const bool restream = !conn.streams(entry->job_id);
  if (restream && !co_await conn.stop_and_drain(entry->job_id, mux)) co_return false;
  if (!co_await send_reply(mux, std::move(message))) co_return false;
  if (restream) {
    auto ex = co_await asio::this_coro::executor;
    start_streams(ex, mux, conn, std::move(entry), lanes, 0, 0);
  }
  co_return true;
}

/// The job waits for its pool: its waiting record, job_queued with its place and who is ahead,
/// then the waiter that will hold the pool for it.
asio::awaitable<bool> queue_job(const ctl::JobSubmit& req, std::string pool, const MuxHandle& mux,
                                DispatchContext& ctx, const Peer& peer, ConnJobs& conn) {
  ServeShared& shared = *ctx.shared;
  const std::uint64_t token = next_queue_token();
  conn.queued.push_back(ConnJobs::Queued{req.job_id, token});
  co_await record_audit(ctx.audit, "queued", peer.client_id, req.job_id, pool);
  ctl::JobQueued queued;
  queued.job_id = req.job_id;
  queued.position = queue_position(*shared.registry, pool);
  std::optional<std::string> ahead_air;
  {
    const std::uint64_t now = now_ms();
    std::lock_guard lock(shared.registry->running_mu);
    if (auto it = shared.registry->running.find(pool); it != shared.registry->running.end()) {
      queued.ahead_job_id = it->second.job_id;
      queued.since_ms = now > it->second.since_ms ? now - it->second.since_ms : 0;
      ahead_air = it->second.air_id;
    }
  }
  if (ahead_air) {
    std::shared_ptr<const core::roster::Book> book = co_await members_book(shared);
    queued.ahead_member = member_of_air(*book, ahead_air);
  }

  WaitingEntry record;
  record.repo = pool;
  record.argv0 = req.argv.empty() ? std::string() : req.argv.front();
  record.client = peer.requester();
  record.queued_ms = now_ms();
  record.token = token;
  record.cancel = std::make_shared<CancelSender>();
  QueuedJob job;
  job.repo = std::move(pool);
  job.job_id = req.job_id;
  job.token = token;
  job.requester = peer.requester();
  job.air_id = peer.air_id;
  job.manager = shared.workspaces;
  job.registry = shared.registry;
  job.mux = mux;
  job.cancel = record.cancel->receiver();
  job.park = shared.park;
  // The record goes in before job_queued goes out: a client that resubmits the id (on another
  // connection) once it read job_queued makes the newer record, never one this overwrites.
  std::optional<WaitingEntry> older;
  {
    std::lock_guard lock(shared.registry->waiting_mu);
    auto it = shared.registry->waiting.find(req.job_id);
    if (it != shared.registry->waiting.end()) {
      older.emplace(std::move(it->second));
      it->second = std::move(record);
    } else {
      shared.registry->waiting.emplace(req.job_id, std::move(record));
    }
  }
  older.reset();  // cancels the waiter of an older submission of the id
  ctl::Control message = std::move(queued);
  // Unsent, the connection ends and its teardown withdraws the record.
  if (!co_await send_reply(mux, std::move(message))) co_return false;
  // Only now, so that job_dequeued never overtakes job_queued.
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, queued_job_waiter(std::move(job)), core::telemetry::log_panics());
  co_return true;
}

}  // namespace

asio::awaitable<bool> submit_job(ctl::JobSubmit req, const MuxHandle& mux, DispatchContext& ctx,
                                 const Peer& peer, ConnJobs& conn) {
  ServeShared& shared = *ctx.shared;
  AdmissionSnapshot snap = co_await take_admission_snapshot(shared, req.job_id);
  std::optional<Refusal> refusal = admission_refusal(snap, req, peer);
  if (!refusal && !snap.known && !req.fabric_requires.empty()) {
    refusal = co_await fabric_refusal(shared, req, peer);
  }
  if (!refusal && snap.known) {
    LanePair lanes = conn.lanes_for(req.job_id);
    MV_DEBUG(kTarget, "idempotent resubmit (known id)", {{"job", req.job_id}});
    std::vector<proto::jobs::Note> no_notes;
    co_return co_await accept(mux, conn, std::move(snap.known), lanes, std::move(no_notes));
  }
  Prepared prepared;
  if (!refusal) {
    prepared = co_await prepare_start(req, snap, shared, ctx.audit, peer);
    refusal = std::move(prepared.refusal);
    if (!refusal && prepared.queue_pool) {
      std::string pool = std::move(*prepared.queue_pool);
      co_return co_await queue_job(req, std::move(pool), mux, ctx, peer, conn);
    }
  }
  if (!refusal) {
    // A start of the same id under way is waited for here, on the loop: the pool's few threads
    // never sit in a wait for one another. Once the claim is ours, the start sees what the
    // earlier one left (its entry, or nothing when it failed).
    std::string claim_id = req.job_id;
    jobs::JobTable::StartClaim claim = co_await shared.jobs->claim_start(std::move(claim_id));
    prepared.start.claim.emplace(std::move(claim));
    Started outcome = co_await util::run_blocking(std::move(prepared.start));
    if (!outcome) {
      refusal = std::move(outcome.error());
    } else if (!outcome->fresh) {
      // The id entered the table meanwhile, from another submission: the same check as for a
      // known id.
      snap.known = outcome->entry;
      refusal = admission_refusal(snap, req, peer);
      if (!refusal) {
        MV_DEBUG(kTarget, "idempotent resubmit", {{"job", req.job_id}});
        LanePair lanes = conn.lanes_for(req.job_id);
        std::vector<proto::jobs::Note> no_notes;
        co_return co_await accept(mux, conn, std::move(outcome->entry), lanes, std::move(no_notes));
      }
    } else {
      LanePair lanes = conn.lanes_for(req.job_id);
      auto ex = co_await asio::this_coro::executor;
      spawn_job_exit_recorder(ex, outcome->entry, ctx.audit, peer.client_id);
      co_return co_await accept(mux, conn, std::move(outcome->entry), lanes,
                                std::move(outcome->notes));
    }
  }
  // A reservation taken for the job goes back before the refusal does: the client's next
  // submission must find the pool free.
  prepared.start.lease.release();
  ctl::Control message = rejected(req.job_id, refusal->code, std::move(refusal->reason));
  co_return co_await send_reply(mux, std::move(message));
}

}  // namespace merovane::agent::serve
