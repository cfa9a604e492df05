/*
 * Decides whether a submitted job may run here, in two steps: take_admission_snapshot does the
 * waiting and collects the facts, then admission_refusal judges them without any I/O, so one
 * decision rests on one set of values. Ownership of the job id is settled before the request or
 * the host is looked at. know_job amends a snapshot when the id turns out to be in the table after
 * all, and the same check is then run over it. fabric_refusal is a separate step because it has to
 * wait, and rejection turns a Refusal from either into the message for the client.
 */
#include "agent/serve/submit/admission.h"
#include "core/text/join.h"

#include <fmt/format.h>

#include "agent/jobs/job_start.h"
#include "agent/serve/admission.h"
#include "agent/serve/job_id.h"
#include "agent/serve/job_ownership.h"
#include "core/state/home_files.h"
#include "agent/serve/fabric_loops.h"
#include "agent/serve/job_ownership.h"
#include "agent/serve/submit/job_env.h"
#include "agent/serve/limits.h"
#include "agent/serve/members_book.h"
#include "core/sync/blocking.h"
#include "core/text/clip.h"

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;
using proto::error::MachineCode;

// In KiB, 20 * 1024 * 1024. The "20 GB" in disk_refusal's text is written out by hand and has to
// change together with this.
constexpr std::uint64_t kDiskNeededKib = 20971520;  // 20 GiB

/// Arguments and environment entries the kernel would refuse, and environment names that are not
/// names: a name holding "=" ("HOME=/x") would become a second HOME in the job's environment.
std::optional<Refusal> request_shape_refusal(const ctl::JobSubmit& req) {
  // Stops at the first argument that is too long and names it by its index, counted from 0 with
  // the program itself.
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
      // The 1 is for the "=": FOO with the value bar counts as 7 bytes.
      return Refusal{MachineCode::payload_too_big,
                     fmt::format("environment entry {} (\"{}\") holds {} bytes, more than the {} "
                                 "this worker takes - send a shorter one",
                                 i, shown_name(name), name.size() + value.size() + 1,
                                 kMaxArgBytes)};
    }
  }
  return std::nullopt;
}

/// The files of the snapshot, read on the blocking pool. (A named callable: g++ 12 mishandles
/// lambdas with captures made inside a coroutine.)
struct FilesNow {
  // Empty on two levels: the pointer may be null, and the optional behind it may hold no
  // configuration. Readers test both before they use it.
  std::shared_ptr<const std::optional<core::config::ConfigFile>> config;
  std::optional<std::string> veto;
};
struct ReadFiles {
  std::shared_ptr<core::state::HomeFiles> files;
  // Runs on a pool thread, where reading files may block; the result goes back by value to the
  // waiting coroutine.
  FilesNow operator()() const {
    FilesNow now;
    now.veto = veto_text(*files->switch_state.get(), core::state::now_ts());
    now.config = files->config.get();
    return now;
  }
};

}  // namespace

bool AdmissionSnapshot::allow_probes() const {
  return config && *config ? (*config)->contract.allow_probes : true;
}

std::uint64_t AdmissionSnapshot::slots(std::uint32_t cores) const {
  // One slot without a configuration, so a worker that has no readable config.toml is still able
  // to take a job.
  return config && *config ? (*config)->capacity.effective_slots(cores) : 1;
}

// Both references are used after the wait for the members book, so the caller must keep `sources`
// and `s` alive until this finishes. The snapshot's other fields stay as they were;
// admission_refusal does not look at them once `known` is set.
asio::awaitable<void> know_job(const AdmissionSources& sources, AdmissionSnapshot& s,
                               std::shared_ptr<jobs::JobEntry> entry) {
  s.known = std::move(entry);
  // Cleared first, so that a member found for an earlier entry cannot count for this one when it
  // has no air id.
  s.known_air_member.reset();
  if (s.known->air_id) {
    std::shared_ptr<const core::roster::Book> book = co_await members_book(sources.files);
    s.known_air_member = member_of_air(*book, s.known->air_id);
  }
}

// Looks in the job table first, then among the queued jobs and the restart victims, and only then
// at the switch, configuration, presence and disk. The parameters are references held across
// waits, so they must outlive the coroutine.
asio::awaitable<AdmissionSnapshot> take_admission_snapshot(const AdmissionSources& sources,
                                                           const std::string& job_id) {
  AdmissionSnapshot s;
  if (std::shared_ptr<jobs::JobEntry> known = sources.jobs->get(job_id)) {
    co_await know_job(sources, s, std::move(known));
    co_return s;
  }
  if (sources.registry) s.queued_owner = sources.registry->queued_owner(job_id);
  s.victim = sources.jobs->restart_victim(job_id);
  const bool queued_air = s.queued_owner && s.queued_owner->air_id;
  const bool victim_air = s.victim && s.victim->owner && s.victim->owner->air_id;
  // The members book is loaded only when an owner has an air id to look up, and once for both, so
  // the two members come from the same book.
  if (queued_air || victim_air) {
    std::shared_ptr<const core::roster::Book> book = co_await members_book(sources.files);
    if (queued_air) s.queued_air_member = member_of_air(*book, s.queued_owner->air_id);
    if (victim_air) s.victim_air_member = member_of_air(*book, s.victim->owner->air_id);
  }
  // While neither file changed, a look at each is all a submission costs; a changed one is read
  // on the blocking pool.
  std::shared_ptr<const core::state::SwitchState> switch_state = sources.files->switch_state.peek();
  s.config = sources.files->config.peek();
  if (switch_state && s.config) {
    s.veto = veto_text(*switch_state, core::state::now_ts());
  } else {
    // Either file having changed is enough to come here, and both are then taken again, which
    // replaces the configuration peeked at above.
    ReadFiles read{sources.files};
    FilesNow files = co_await core::sync::run_blocking(std::move(read));
    s.veto = std::move(files.veto);
    s.config = std::move(files.config);
  }
  s.presence = sources.presence ? sources.presence->get() : presence::initial_presence_state();
  // Until the first good reading disk_free holds no measurement, so the field stays empty and
  // disk_refusal lets the job pass instead of taking it for a full disk.
  if (sources.gauges && sources.gauges->disk_free_known.load()) {
    s.disk_free_kib = sources.gauges->disk_free.load();
  }
  co_return s;
}

// The first check that fails gives the answer, so their order decides which reason a client sees
// when several apply. The ownership checks come first: another client's job id is refused as such
// even when the request is malformed or the worker is paused.
std::optional<Refusal> admission_refusal(const AdmissionSnapshot& s, const ctl::JobSubmit& req,
                                         const Peer& peer) {
  if (s.known) {
    const jobs::JobEntry& entry = *s.known;
    // The owner of a known job is let through here without the checks below: a veto, a full disk
    // or a present user does not keep it from its own job.
    if (may_touch_job(entry.client, entry.air_id, entry.member, peer, s.known_air_member)) {
      return std::nullopt;
    }
    return Refusal{MachineCode::admission_paused, belongs_to(entry.job_id, owner_name(entry))};
  }
  // A submission of a queued job's id would replace its waiting record, ending the owner's wait
  // without a word to the owner's client.
  if (s.queued_owner && !may_touch_job(*s.queued_owner, peer, s.queued_air_member)) {
    return queued_for_another(req.job_id, *s.queued_owner);
  }
  // A job that died with the previous daemon keeps its directory (its record and output): a
  // re-run replaces them, so only its owner may ask for one.
  if (s.victim) {
    // Without a readable start record there are no names to hold against the peer, so
    // may_touch_job has nothing to work with and the worker's owner decides.
    if (!s.victim->owner) {
      if (!is_worker_owner(peer)) {
        return Refusal{MachineCode::admission_paused,
                       fmt::format("job {} died with a worker restart and its start record cannot "
                                   "be read - only this worker's owner may run it again",
                                   shown_text(req.job_id, kListedTextBytes))};
      }
    } else if (const jobs::JobNames& owner = *s.victim->owner;
               !may_touch_job(owner.client, owner.air_id, owner.member, peer,
                              s.victim_air_member)) {
      return Refusal{MachineCode::admission_paused, belongs_to(req.job_id, owner_name(owner))};
    }
  }
  // Parsed only now, so the refusals above handle an id that may still be malformed; they show it
  // through shown_text, cut to length.
  if (auto id = JobId::parse(req.job_id); !id) return Refusal{id.error().code, id.error().reason};
  if (auto bad = request_shape_refusal(req)) return bad;
  if (s.veto) return Refusal{MachineCode::admission_paused, *s.veto};
  const presence::Verdict& verdict = s.presence.verdict;
  // Applies whether or not presence was sampled, unlike the claimability check further down.
  if (verdict.hard_gate) {
    return Refusal{MachineCode::admission_paused, core::text::join(verdict.reasons, "; ")};
  }
  if (auto disk = disk_refusal(s.disk_free_kib)) return Refusal{MachineCode::disk_full, *disk};
  // Before the first sample claimable says nothing about the user, so it refuses only once
  // `sampled` is set.
  if (s.presence.sampled && !verdict.claimable) {
    return Refusal{MachineCode::worker_present,
                   fmt::format("not claimable: {}", core::text::join(verdict.reasons, "; "))};
  }
  return std::nullopt;
}

Refusal queued_for_another(const std::string& job_id, const JobOwner& owner) {
  return Refusal{MachineCode::admission_paused,
                 fmt::format("job {} belongs to {} - it waits in this worker's queue for them",
                             shown_text(job_id, kListedTextBytes),
                             shown_text(owner_name(owner), kEchoedTextBytes))};
}

std::string belongs_to(std::string_view job_id, std::string_view owner) {
  return fmt::format("job {} belongs to {} - attach to it from there",
                     shown_text(job_id, kListedTextBytes),
                     shown_text(owner, kEchoedTextBytes));
}

// The refusal is taken by value so that its reason can be moved into the message; the code is
// passed on unchanged.
ctl::Control rejection(const std::string& job_id, Refusal refusal) {
  ctl::JobRejected rej;
  rej.job_id = job_id;
  rej.code = refusal.code;
  rej.reason = std::move(refusal.reason);
  return rej;
}

// Parameters are taken by value because the coroutine may still be waiting when the caller's own
// objects are gone. `names` must not be empty: without a fabric the refusal quotes its first
// entry.
asio::awaitable<std::optional<Refusal>> fabric_refusal(std::shared_ptr<fabric::FabricState> fabric,
                                                       std::vector<std::string> names,
                                                       std::optional<std::string> air_id) {
  std::optional<Refusal> refusal;
  if (!fabric) {
    refusal.emplace();
    refusal->code = MachineCode::fabric_down;
    refusal->reason = fmt::format(
        "fabric service '{}' is not Up (not offered on this worker) - the Air owns it; local "
        "fallback is the fastest path",
        shown_name(names.front()));
    co_return refusal;
  }
  // fabric_admission answers with the reason a service is lost, or with nothing when the job may
  // go on.
  std::optional<std::string> lost =
      co_await fabric_admission(std::move(fabric), std::move(names), std::move(air_id));
  if (lost) {
    refusal.emplace();
    refusal->code = MachineCode::fabric_down;
    refusal->reason = std::move(*lost);
  }
  co_return refusal;
}

std::string shown_name(std::string_view name) { return shown_text(name, kListedTextBytes); }

// Exactly 20971520 KiB passes and one less is refused. The text divides by 1048576, the KiB in a
// GiB: a reading of 10485760 is shown as "10.0 GB free".
std::optional<std::string> disk_refusal(std::optional<std::uint64_t> measured) {
  if (!measured || *measured >= kDiskNeededKib) return std::nullopt;
  const std::uint64_t free_kib = *measured;
  return fmt::format(
      "out of disk ({:.1f} GB free, 20 GB needed) - nothing was built; this is not a build failure",
      static_cast<double>(free_kib) / 1048576.0);
}

}  // namespace merovane::agent::serve
