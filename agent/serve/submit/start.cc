#include "agent/serve/submit/start.h"
#include "agent/serve/log_target.h"

#include <algorithm>

#include <fmt/format.h>

#include "agent/jobs/job_files.h"
#include "agent/serve/members_book.h"
#include "core/sync/blocking.h"
#include "core/text/join.h"
#include "core/log/log.h"

namespace merovane::agent::serve {
namespace {

using proto::error::MachineCode;

constexpr std::size_t kSubmitDetailArgs = 16;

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

/// The last refusals (the working directory, the table's flags), then the job's directory and
/// own home, its environment and its start: on the blocking pool, since they look at and make
/// directories and files and spawn the process. (A named callable: g++ 12 mishandles lambdas
/// with captures made inside a coroutine.)
struct StartCall {
  StartSources sources;
  StartInputs in;
  /// The id's start claim, taken on the loop before the call goes to the pool.
  std::optional<jobs::JobTable::StartClaim> claim;
  Started operator()() {
    jobs::JobTable& table = *sources.jobs;
    if (!claim) {
      return tl::unexpected(Refusal{MachineCode::internal, "job start without its claim"});
    }
    // Held while the start makes the job's directory and home: an exit waits for it (see
    // jobs/start_gate.h). A closed gate is an exit under way: nothing is made.
    jobs::StartGate::Pass pass = table.start_gate.enter();
    if (!pass) {
      in.lease.release();
      claim.reset();
      std::optional<jobs::StartRefusal> stopping = jobs::restarting_refusal(table);
      return tl::unexpected(Refusal{stopping->code, std::move(stopping->message)});
    }
    if (auto bad = cwd_refusal(in.start.cwd.string())) {
      in.lease.release();  // before the refusal reaches the client
      claim.reset();
      return tl::unexpected(std::move(*bad));
    }
    // Nothing is made on disk for a job the table would refuse, nor for one that would run out
    // of descriptors half-way.
    auto closed = jobs::flags_refusal(table);
    if (!closed) closed = jobs::descriptor_refusal(table);
    if (closed) {
      in.lease.release();
      claim.reset();
      return tl::unexpected(Refusal{closed->code, std::move(closed->message)});
    }
    PlainEnvInput env_in;
    // The job's own home, made through the job's directory held open (never by path: the id's
    // last run may have left a link in its place). Only for an id the table does not know: a
    // repeated submission gets its job back and makes nothing.
    if (!table.get(in.job_id)) {
      auto dir = table.open_job_dir(in.job_id);
      if (!dir) {
        in.lease.release();
        claim.reset();
        return tl::unexpected(
            Refusal{MachineCode::internal, "job directory: " + dir.error().text()});
      }
      auto held = std::make_shared<const jobs::JobDir>(std::move(*dir));
      auto home = held->make_subdir(jobs::kJobHomeDir);
      if (!home) {
        MV_WARN(kTarget, "could not create the job's own merovane home",
                {{"job", in.job_id}, {"error", home.error().text()}});
      } else {
        env_in.job_home = home->string();
      }
      in.start.dir = std::move(held);
    }
    env_in.login_env = in.login_env.get();
    env_in.request_env = &in.request_env;
    env_in.cores = in.cores;
    env_in.slots = in.slots;
    env_in.running = table.running_count();
    if (in.workspace) env_in.workspace = &*in.workspace;
    in.start.env = plain_job_env(env_in);
    jobs::JobTable::StartClaim held = std::move(*claim);
    jobs::StartOutcome outcome = jobs::start_job(table, std::move(held), in.start,
                                                 std::move(in.tree_guard), std::move(in.lease));
    if (!outcome) {
      return tl::unexpected(Refusal{outcome.error().code, std::move(outcome.error().message)});
    }
    if (outcome->fresh) {
      append_audit_line(sources.audit, "submit", in.client_id, in.job_id,
                        submit_detail(in.start.argv));
    }
    return std::move(*outcome);
  }
};

}  // namespace

std::string submit_detail(const std::vector<std::string>& argv) {
  std::vector<std::string> head(argv.begin(),
                                argv.begin() + static_cast<std::ptrdiff_t>(
                                                   std::min(argv.size(), kSubmitDetailArgs)));
  std::string detail = core::text::join(head, " ");
  if (argv.size() > kSubmitDetailArgs) {
    detail += fmt::format(" (+{} args)", argv.size() - kSubmitDetailArgs);
  }
  return detail;
}

asio::awaitable<Started> start_stage(const StartSources& sources, StartInputs inputs,
                                     const Peer& peer,
                                     std::vector<QueuedCancel::Withdrawn>& superseded,
                                     StartingNote& starting) {
  std::shared_ptr<const core::roster::Book> book = co_await members_book(sources.files);
  // A start of the same id under way is waited for here, on the loop: the pool's few threads
  // never sit in a wait for one another. Once the claim is ours, the start sees what the
  // earlier one left (its entry, or nothing when it failed).
  std::string claim_id = inputs.job_id;
  jobs::JobTable::StartClaim claim = co_await sources.jobs->claim_start(std::move(claim_id));
  const OwnerRule may_touch{peer, *book};
  if (sources.registry) {
    if (auto owner = sources.registry->refusing_owner(inputs.job_id, may_touch)) {
      inputs.lease.release();
      co_return tl::unexpected(queued_for_another(inputs.job_id, *owner));
    }
  }
  if (starting.stop_asked()) {
    // Cancelled while its pool was reserved and its tree checked: it never runs.
    inputs.lease.release();
    co_return tl::unexpected(
        Refusal{MachineCode::admission_paused, "cancelled before it started"});
  }
  const std::string job_id = inputs.job_id;
  StartCall call{sources, std::move(inputs), std::nullopt};
  call.claim.emplace(std::move(claim));
  Started started = co_await core::sync::run_blocking(std::move(call));
  // The job is in the table now: a cancel from here on finds it there, and one that came
  // meanwhile stops it.
  if (std::optional<StopAsked> asked = starting.end(); asked && started) {
    sources.jobs->stop_job(started->entry, asked->signal, asked->grace_ms);
  }
  // Only a start that happened replaces the owner's queued submission of the id: one refused
  // (its working directory, the table's flags, the descriptors) leaves it waiting. With the job
  // in the table no new record of the id goes in, so none is missed here.
  if (started && sources.registry) {
    superseded = std::move(sources.registry->cancel(job_id, may_touch).withdrawn);
  }
  co_return started;
}

}  // namespace merovane::agent::serve
