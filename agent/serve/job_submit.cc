#include "agent/serve/job_submit.h"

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
#include "agent/serve/admission.h"
#include "agent/serve/limits.h"
#include "agent/serve/serve.h"
#include "agent/util/blocking.h"
#include "core/config/config.h"
#include "core/log/log.h"
#include "core/text/clip.h"

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;
using proto::error::MachineCode;
using Env = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kTarget = "merovaned::serve";
constexpr std::uint64_t kDiskNeededKib = 20971520;  // 20 GiB
constexpr std::size_t kSubmitDetailArgs = 16;

/// A refusal of the arm: the job_rejected it answers with.
struct Refusal {
  MachineCode code;
  std::string reason;
};

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

/// The first tool requirement this worker does not meet, checked on the blocking pool: the
/// checks run shells and probes for seconds. (A plain function: g++ 12 mishandles lambdas with
/// captures made inside a coroutine.)
asio::awaitable<std::optional<std::string>> requirement_note_off_loop(
    std::vector<std::string> entries, jobs::RequirementContext context) {
  return util::run_blocking([entries = std::move(entries), context = std::move(context)] {
    return jobs::requirement_note(entries, context);
  });
}

/// A name as a refusal shows it: NUL bytes visible, a long one cut.
std::string shown_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return core::text::clip_text(out, kListedTextBytes);
}

/// Arguments and environment entries the kernel would refuse, and environment names that are not
/// names: a name holding "=" ("HOME=/x") would become a second HOME in the job's environment.
std::optional<Refusal> request_shape_refusal(const ctl::JobSubmit& req) {
  for (std::size_t i = 0; i < req.argv.size(); ++i) {
    if (auto too_long = oversize_refusal(fmt::format("argument {}", i), req.argv[i], kMaxArgBytes)) {
      return Refusal{MachineCode::payload_too_big, std::move(*too_long)};
    }
  }
  for (std::size_t i = 0; i < req.env.size(); ++i) {
    const auto& [name, value] = req.env[i];
    if (!valid_env_name(name)) {
      return Refusal{MachineCode::internal,
                     fmt::format("environment entry {} is named \"{}\": a name must not be empty "
                                 "or hold \"=\" or NUL - rename the variable",
                                 i, shown_name(name))};
    }
    // The entry reaches the job as one "name=value" string.
    if (name.size() + value.size() + 1 > kMaxArgBytes) {
      return Refusal{MachineCode::payload_too_big,
                     fmt::format("environment entry {} (\"{}\") holds {} bytes, more than the {} "
                                 "this worker takes - send a shorter one",
                                 i, shown_name(name), name.size() + value.size() + 1,
                                 kMaxArgBytes)};
    }
  }
  return std::nullopt;
}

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

/// The refusals of the arm before the job is started, in their order.
presence::PresenceState presence_now(const ServeShared& shared) {
  return shared.presence ? shared.presence->get() : presence::initial_presence_state();
}

std::optional<Refusal> admission_refusal(const ctl::JobSubmit& req, const ServeShared& shared) {
  if (auto too_long = oversize_refusal("the job id", req.job_id, kMaxJobIdBytes)) {
    return Refusal{MachineCode::payload_too_big, std::move(*too_long)};
  }
  if (auto bad = jobs::job_id_refusal(req.job_id)) return Refusal{bad->code, bad->message};
  if (auto bad = request_shape_refusal(req)) return bad;
  auto paths = core::paths::Paths::resolve_daemon();
  if (!paths) {
    return Refusal{MachineCode::internal,
                      fmt::format("cannot read the worker switch ({}) - failing closed",
                                  paths.error().text())};
  }
  if (auto veto = local_veto_text(*paths)) return Refusal{MachineCode::admission_paused, *veto};
  if (auto p = presence_now(shared); p.verdict.hard_gate) {
    return Refusal{MachineCode::admission_paused, join(p.verdict.reasons, "; ")};
  }
  if (auto disk = disk_refusal(shared.gauges ? shared.gauges->disk_free.load() : 0)) {
    return Refusal{MachineCode::disk_full, *disk};
  }
  if (auto p = presence_now(shared); p.sampled && !p.verdict.claimable) {
    return Refusal{MachineCode::worker_present,
                      fmt::format("not claimable: {}", join(p.verdict.reasons, "; "))};
  }
  if (!req.fabric_requires.empty()) {
    // This worker keeps no fabric services: every required one is missing.
    return Refusal{MachineCode::fabric_down,
                      fmt::format("fabric service '{}' is not Up ({}) - the Air owns it; local "
                                  "fallback is the fastest path",
                                  req.fabric_requires.front(), "not offered on this worker")};
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path job_home(const std::filesystem::path& jobs_dir, std::string_view job_id) {
  return jobs_dir / std::string(job_id) / "merovane-home";
}

std::optional<std::string> disk_refusal(std::uint64_t free_kib) {
  if (free_kib == 0 || free_kib >= kDiskNeededKib) return std::nullopt;
  return fmt::format(
      "out of disk ({:.1f} GB free, 20 GB needed) - nothing was built; this is not a build failure",
      static_cast<double>(free_kib) / 1048576.0);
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

bool is_reserved_cache_env_key(std::string_view name) {
  for (std::string_view exact : {"HOME", "USER", "SHELL", "TMPDIR", "LOGNAME", "CARGO_INCREMENTAL"}) {
    if (name == exact) return true;
  }
  for (std::string_view prefix : {"DYLD_", "LD_", "MEROVANE_", "_MEROVANE_"}) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::string submit_detail(const std::vector<std::string>& argv) {
  std::vector<std::string> head(argv.begin(),
                                argv.begin() + static_cast<std::ptrdiff_t>(
                                                   std::min(argv.size(), kSubmitDetailArgs)));
  std::string detail = join(head, " ");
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
    if (is_reserved_cache_env_key(name)) continue;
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

/// What the steps after the admission checks give the start: the request, or the refusal.
struct Prepared {
  std::optional<Refusal> refusal;
  jobs::StartRequest start;
};

/// Requirements, the working directory and the environment (steps after the admission checks).
asio::awaitable<Prepared> prepare_start(const ctl::JobSubmit& req, ServeShared& shared,
                                        const Peer& peer) {
  Prepared p;
  // A configuration that cannot be loaded counts as none: the defaults below.
  auto config = core::config::load(shared.paths);
  std::optional<host::Census> census = shared.census ? shared.census->get() : std::nullopt;
  std::shared_ptr<const host::LoginEnv> login =
      census && census->login_env ? census->login_env : std::make_shared<const host::LoginEnv>();
  if (!req.tool_requires.empty()) {
    jobs::RequirementContext rctx;
    rctx.workdir = shared.paths.home.string();
    rctx.path = host::env_get(*login, "PATH");
    rctx.allow_probes = config ? config->contract.allow_probes : true;
    std::optional<std::string> note = co_await requirement_note_off_loop(req.tool_requires, rctx);
    if (note) {
      p.refusal = Refusal{MachineCode::cap_missing, std::move(*note)};
      co_return p;
    }
  }

  const std::optional<std::uint32_t> cores = host::core_count();
  const std::uint64_t slots = config ? config->capacity.effective_slots(cores.value_or(0)) : 1;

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

  if (auto bad = cwd_refusal(cwd)) {
    p.refusal = std::move(bad);
    co_return p;
  }

  PlainEnvInput env_in;
  env_in.login_env = login.get();
  env_in.request_env = &req.env;
  const std::filesystem::path home = job_home(shared.paths.jobs_dir(), req.job_id);
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) {
    MV_WARN(kTarget, "could not create the job's own merovane home",
            {{"job", req.job_id}, {"error", ec.message()}});
  } else {
    env_in.job_home = home.string();
  }
  env_in.cores = cores;
  env_in.slots = slots;
  env_in.running = shared.jobs->running_count();

  p.start.argv = req.argv;
  p.start.cwd = cwd;
  p.start.env = plain_job_env(env_in);
  p.start.client = peer.client_id;
  p.start.fabric_requires = req.fabric_requires;
  p.start.air_id = peer.air_id;
  p.start.member = peer.member;
  p.start.pty = req.pty;
  p.start.detach = req.detach;
  co_return p;
}

ctl::Control rejected(const std::string& job_id, MachineCode code, std::string reason) {
  ctl::JobRejected rej;
  rej.job_id = job_id;
  rej.code = code;
  rej.reason = std::move(reason);
  return rej;
}

/// The refusal of a known job to a connection that may not attach to it: its lanes would replay
/// another client's output.
std::optional<Refusal> foreign_job(const jobs::JobEntry& entry, const Peer& peer) {
  if (may_touch_job(entry.client, entry.air_id, entry.member, peer, std::nullopt)) {
    return std::nullopt;
  }
  return Refusal{MachineCode::admission_paused,
                 fmt::format("job {} belongs to {} - attach to it from there", entry.job_id,
                             entry.client)};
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
  std::optional<Refusal> refusal;
  if (auto known = shared.jobs->get(req.job_id)) {
    refusal = foreign_job(*known, peer);
    if (!refusal) {
      LanePair lanes = conn.lanes_for(req.job_id);
      MV_DEBUG(kTarget, "idempotent resubmit (known id)", {{"job", req.job_id}});
      std::vector<proto::jobs::Note> no_notes;
      co_return co_await accept(mux, conn, std::move(known), lanes, std::move(no_notes));
    }
  }
  if (!refusal) refusal = admission_refusal(req, shared);
  Prepared prepared;
  if (!refusal) {
    prepared = co_await prepare_start(req, shared, peer);
    refusal = std::move(prepared.refusal);
  }
  if (!refusal) {
    jobs::StartOutcome outcome =
        jobs::start_job(*shared.jobs, req.job_id, prepared.start, std::nullopt, jobs::PoolLease{});
    if (!outcome) {
      refusal = Refusal{outcome.error().code, std::move(outcome.error().message)};
    } else if (!outcome->fresh) {
      // The id entered the table meanwhile, from another submission.
      refusal = foreign_job(*outcome->entry, peer);
      if (!refusal) {
        MV_DEBUG(kTarget, "idempotent resubmit", {{"job", req.job_id}});
        LanePair lanes = conn.lanes_for(req.job_id);
        std::vector<proto::jobs::Note> no_notes;
        co_return co_await accept(mux, conn, std::move(outcome->entry), lanes, std::move(no_notes));
      }
    } else {
      LanePair lanes = conn.lanes_for(req.job_id);
      append_audit_line(ctx.audit, "submit", peer.client_id, req.job_id, submit_detail(req.argv));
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
