#include "agent/serve/job_submit.h"

#include <algorithm>
#include <functional>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/host/host_probe.h"
#include "agent/host/login_env.h"
#include "agent/jobs/requirements.h"
#include "agent/serve/admission.h"
#include "agent/serve/serve.h"
#include "core/config/config.h"
#include "core/log/log.h"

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

template <class T>
asio::awaitable<T> call_blocking(std::function<T()> work) {
  co_return work();
}

/// Runs `work` on the serve's blocking pool (or inline without one) and gives its result; the
/// connection's own tasks (heartbeats) go on meanwhile. (Named locals throughout: g++ 12 mishandles
/// temporaries inside co_await expressions.)
template <class T>
asio::awaitable<T> on_blocking_pool(const ServeShared& shared, std::function<T()> work) {
  if (!shared.blocking) co_return work();
  asio::awaitable<T> task = call_blocking<T>(std::move(work));
  T result = co_await asio::co_spawn(*shared.blocking, std::move(task), asio::use_awaitable);
  co_return result;
}

/// The job id names a directory: one plain name.
bool plain_directory_name(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

/// The refusals of the arm before the job is started, in their order.
asio::awaitable<std::optional<Refusal>> admission_refusal(const ctl::JobSubmit& req,
                                                          const ServeShared& shared) {
  if (!plain_directory_name(req.job_id)) {
    co_return Refusal{MachineCode::internal, fmt::format("invalid job id '{}'", req.job_id)};
  }
  auto paths = core::paths::Paths::resolve_daemon();
  if (!paths) {
    co_return Refusal{MachineCode::internal,
                      fmt::format("cannot read the worker switch ({}) - failing closed",
                                  paths.error().text())};
  }
  if (auto veto = local_veto_text(*paths)) co_return Refusal{MachineCode::admission_paused, *veto};
  auto presence_now = [&shared] {
    return shared.presence ? shared.presence->get() : presence::initial_presence_state();
  };
  if (auto p = presence_now(); p.verdict.hard_gate) {
    co_return Refusal{MachineCode::admission_paused, join(p.verdict.reasons, "; ")};
  }
  if (auto disk = disk_refusal(shared.gauges ? shared.gauges->disk_free.load() : 0)) {
    co_return Refusal{MachineCode::disk_full, *disk};
  }
  if (auto p = presence_now(); p.sampled && !p.verdict.claimable) {
    co_return Refusal{MachineCode::worker_present,
                      fmt::format("not claimable: {}", join(p.verdict.reasons, "; "))};
  }
  if (!req.fabric_requires.empty()) {
    // This worker keeps no fabric services: every required one is missing.
    co_return Refusal{MachineCode::fabric_down,
                      fmt::format("fabric service '{}' is not Up ({}) - the Air owns it; local "
                                  "fallback is the fastest path",
                                  req.fabric_requires.front(), "not offered on this worker")};
  }
  co_return std::nullopt;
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

asio::awaitable<bool> submit_job(ctl::JobSubmit req, const MuxHandle& mux, DispatchContext& ctx,
                                 const Peer& peer, ConnJobs& conn) {
  ServeShared& shared = *ctx.shared;
  auto ex = co_await asio::this_coro::executor;
  auto reject = [&req](MachineCode code, std::string reason) {
    ctl::JobRejected rej;
    rej.job_id = req.job_id;
    rej.code = code;
    rej.reason = std::move(reason);
    return ctl::Control(std::move(rej));
  };

  if (auto known = shared.jobs->get(req.job_id)) {
    // A known id answers with its job, and its lanes replay the output from the start: only a
    // connection that may attach to the job may have that.
    if (!may_touch_job(known->client, known->air_id, known->member, peer, std::nullopt)) {
      ctl::Control rej = reject(MachineCode::admission_paused,
                                fmt::format("job {} belongs to {} - attach to it from there",
                                            req.job_id, known->client));
      co_return co_await send_reply(mux, std::move(rej));
    }
    LanePair lanes = conn.lanes_for(req.job_id);
    MV_DEBUG(kTarget, "idempotent resubmit (known id)", {{"job", req.job_id}});
    ctl::JobAccepted acc;
    acc.job_id = req.job_id;
    acc.pid = known->pid;
    acc.pgid = known->pgid;
    acc.out_lane = lanes.first;
    acc.err_lane = lanes.second;
    acc.started_at_ms = known->started_at_ms;
    if (!co_await send_reply(mux, std::move(acc))) co_return false;
    if (!conn.streams(req.job_id)) start_streams(ex, mux, conn, known, lanes, 0, 0);
    co_return true;
  }

  std::optional<Refusal> refusal = co_await admission_refusal(req, shared);
  if (refusal) {
      ctl::Control rej = reject(refusal->code, std::move(refusal->reason));
      co_return co_await send_reply(mux, std::move(rej));
    }

  // A configuration that cannot be loaded counts as none: the defaults below.
  auto config = core::config::load(shared.paths);
  jobs::RequirementContext rctx;
  rctx.workdir = shared.paths.home.string();
  std::optional<host::Census> census = shared.census ? shared.census->get() : std::nullopt;
  if (census && census->login_env) rctx.path = host::env_get(*census->login_env, "PATH");
  rctx.allow_probes = config ? config->contract.allow_probes : true;
  if (!req.tool_requires.empty()) {
    std::function<std::optional<std::string>()> check = [entries = req.tool_requires, rctx] {
      return jobs::requirement_note(entries, rctx);
    };
    std::optional<std::string> note =
        co_await on_blocking_pool<std::optional<std::string>>(shared, std::move(check));
    if (note) {
      ctl::Control rej = reject(MachineCode::cap_missing, std::move(*note));
      co_return co_await send_reply(mux, std::move(rej));
    }
  }

  const std::optional<std::uint32_t> cores = host::core_count();
  const std::uint64_t slots = config ? config->capacity.effective_slots(cores.value_or(0)) : 1;

  std::string cwd = req.cwd;
  if (cwd.starts_with("@ws:") && cwd.find(':', 4) != std::string::npos) {
    const std::string pool = cwd.substr(4, cwd.find(':', 4) - 4);
    if (!valid_pool_name(pool)) {
      {
      ctl::Control rej = reject(MachineCode::internal, fmt::format("invalid repo name '{}'", pool));
      co_return co_await send_reply(mux, std::move(rej));
    }
    }
    // This worker keeps no workspaces: no render is recorded for any pool, and no pool can be
    // reserved.
    if (req.env_id) {
      {
      ctl::Control rej = reject(MachineCode::env_mismatch,
                      "env drift: the workspace has no recorded render - run `merovane sync` (or "
                      "just re-run)");
      co_return co_await send_reply(mux, std::move(rej));
    }
    }
    {
      ctl::Control rej = reject(MachineCode::internal, "workspaces are not available in this build");
      co_return co_await send_reply(mux, std::move(rej));
    }
  }

  PlainEnvInput env_in;
  static const Env kNoLogin;
  env_in.login_env = census && census->login_env ? census->login_env.get() : &kNoLogin;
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
  Env env = plain_job_env(env_in);
  (void)env;

  // Starting the process comes with job execution.
  {
      ctl::Control rej = reject(MachineCode::internal, "job submission is not available in this build");
      co_return co_await send_reply(mux, std::move(rej));
    }
}

}  // namespace merovane::agent::serve
