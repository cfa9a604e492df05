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
  Started operator()() {
    if (auto bad = cwd_refusal(start.cwd.string())) return tl::unexpected(std::move(*bad));
    // Nothing is made on disk for a job the table would refuse.
    if (auto closed = jobs::flags_refusal(*table)) {
      return tl::unexpected(Refusal{closed->code, std::move(closed->message)});
    }
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    if (ec) {
      MV_WARN(kTarget, "could not create the job's own merovane home",
              {{"job", job_id}, {"error", ec.message()}});
    } else {
      env_in.job_home = home.string();
    }
    env_in.login_env = login_env.get();
    env_in.request_env = &request->env;
    env_in.running = table->running_count();
    start.env = plain_job_env(env_in);
    jobs::StartOutcome outcome =
        jobs::start_job(*table, job_id, start, std::nullopt, jobs::PoolLease{});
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

bool valid_pool_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() == 4) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == ".git") return false;
  }
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-';
  });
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
  Env asked;
  std::set<std::string, std::less<>> asked_names;
  for (const auto& [name, value] : request) {
    if (core::config::is_reserved_cache_env_key(name)) continue;
    asked.emplace_back(name, value);
    asked_names.insert(name);
  }
  Env env;
  for (const auto& kv : login) {
    if (!asked_names.contains(kv.first)) env.push_back(kv);
  }
  env.insert(env.end(), asked.begin(), asked.end());
  std::erase_if(env, [](const auto& kv) {
    return kv.first == "MEROVANE_HOME" || kv.first == "_MEROVANE_SAFEGUARD" ||
           kv.first == "CARGO_TARGET_DIR" || kv.first == "CARGO_INCREMENTAL";
  });
  env.emplace_back("_MEROVANE_SAFEGUARD", "1");
  if (in.job_home) env.emplace_back("MEROVANE_HOME", *in.job_home);
  if (in.cores && *in.cores > 0) {
    const std::uint64_t n = std::max<std::uint64_t>(in.slots, std::uint64_t{in.running} + 1);
    const std::uint64_t per = std::max<std::uint64_t>(*in.cores / n, 1);
    const bool given = std::any_of(env.begin(), env.end(),
                                   [](const auto& kv) { return kv.first == "CARGO_BUILD_JOBS"; });
    if (!given) env.emplace_back("CARGO_BUILD_JOBS", std::to_string(per));
  }
  return env;
}

namespace {

/// What the steps after the admission check give the start: the call, or the refusal.
struct Prepared {
  std::optional<Refusal> refusal;
  StartCall start;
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
  if (cwd.starts_with("@ws:") && cwd.find(':', 4) != std::string::npos) {
    const std::string pool = cwd.substr(4, cwd.find(':', 4) - 4);
    if (!valid_pool_name(pool)) {
      p.refusal = Refusal{MachineCode::internal, fmt::format("invalid repo name '{}'", pool)};
    } else if (req.env_id) {
      // This worker keeps no workspaces: no render is recorded for any pool ...
      p.refusal = Refusal{MachineCode::env_mismatch,
                          "env drift: the workspace has no recorded render - run `merovane "
                          "sync` (or just re-run)"};
    } else {
      // ... and no pool can be reserved.
      p.refusal = Refusal{MachineCode::internal, "workspaces are not available in this build"};
    }
    co_return p;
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
  call.start.cwd = cwd;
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
  }
  if (!refusal) {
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
  ctl::Control message = rejected(req.job_id, refusal->code, std::move(refusal->reason));
  co_return co_await send_reply(mux, std::move(message));
}

}  // namespace merovane::agent::serve
