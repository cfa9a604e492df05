#pragma once
// The admission stage of a submission: whether this worker takes the job at all. One look at
// everything the decision rests on (an AdmissionSnapshot), then one check over it, used for a new
// job, for a job id the table already knows, and for an id that entered the table while the
// submission was being prepared; then, for a new job that names fabric services, the fabric step.
//
//   AdmissionSnapshot now = co_await take_admission_snapshot(sources, request.job_id);
//   if (auto refusal = admission_refusal(now, request, peer)) reply(rejected(*refusal));
//   else if (now.known) accept(now.known);   // the same job again: only the owner gets it
//
// The refusals of a new job come in a fixed order: the request's own shape (id, arguments,
// environment), the worker-local switch, the presence hard gate, the disk, claimability, then
// the fabric (it probes, so it waits). Tool requirements, the working directory and the table's
// flags follow in the later stages (they need the snapshot's configuration, or come after the
// working directory).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/fabric/fabric_state.h"
#include "agent/jobs/job_table.h"
#include "agent/presence/presence_state.h"
#include "agent/presence/sampler.h"
#include "agent/serve/connection_registry.h"
#include "agent/serve/context.h"
#include "agent/serve/peer.h"
#include "core/config/config.h"
#include "proto/control/control.h"
#include "proto/error_code.h"

namespace merovane::core::state {
struct HomeFiles;
}

namespace merovane::agent::serve {

/// A refusal: the code and reason of the job_rejected that answers it.
struct Refusal {
  proto::error::MachineCode code = proto::error::MachineCode::internal;
  std::string reason;
};

/// What the admission snapshot is taken from.
struct AdmissionSources {
  std::shared_ptr<jobs::JobTable> jobs;
  std::shared_ptr<core::state::HomeFiles> files;  ///< state.json, config.toml, members book
  std::optional<presence::PresenceReceiver> presence;
  std::shared_ptr<HostGauges> gauges;  ///< null: the disk is not measured yet
  /// The queued and parked jobs, whose ids belong to their owners as a started job's does.
  std::shared_ptr<ConnectionRegistry> registry;
};

/// Everything one submission's admission rests on, taken once.
struct AdmissionSnapshot {
  /// The table's entry under the job id, when it knows one: nothing below is taken then.
  std::shared_ptr<jobs::JobEntry> known;
  /// The members book's member of the known job's air id (the ownership rule's second step).
  std::optional<std::string> known_air_member;
  /// The owner of a queued or parked job under the id, and the book's member of its air id.
  std::optional<JobOwner> queued_owner;
  std::optional<std::string> queued_air_member;
  /// The victim of the previous daemon's death under the id, and the book's member of its
  /// owner's air id: its id stays its owner's.
  std::optional<jobs::RestartVictim> victim;
  std::optional<std::string> victim_air_member;
  /// The worker-local switch text of this moment (state.json), if it refuses work.
  std::optional<std::string> veto;
  presence::PresenceState presence;
  std::optional<std::uint64_t> disk_free_kib;  ///< none: not measured yet
  /// config.toml; null when it is missing or cannot be loaded (the defaults apply).
  std::shared_ptr<const std::optional<core::config::ConfigFile>> config;

  /// The configuration's `[contract] allow_probes`, true without one.
  bool allow_probes() const;
  /// The configuration's effective slots for `cores` processors, 1 without one.
  std::uint64_t slots(std::uint32_t cores) const;
};

/// Takes the snapshot for a submission of `job_id`. The files behind it (state.json,
/// config.toml) are read again only when they changed, and then on the blocking pool.
asio::awaitable<AdmissionSnapshot> take_admission_snapshot(const AdmissionSources& sources,
                                                           const std::string& job_id);

/// The snapshot with `entry` as its known job: one that entered the table under the id after the
/// snapshot was taken, whose submission is decided as a known job's.
asio::awaitable<void> know_job(const AdmissionSources& sources, AdmissionSnapshot& snapshot,
                               std::shared_ptr<jobs::JobEntry> entry);

/// The check: for a known job only the ownership rule (its lanes would replay another client's
/// output); for a new one the refusals in their order. None admits the job.
std::optional<Refusal> admission_refusal(const AdmissionSnapshot& snapshot,
                                         const proto::control::JobSubmit& request,
                                         const Peer& peer);

/// The refusal of a submission of `job_id`, whose queued or parked job is `owner`'s.
Refusal queued_for_another(const std::string& job_id, const JobOwner& owner);

/// The reason that refuses a submission of `job_id`, a job of `owner` (owner_name: the member,
/// else the client id): "job {} belongs to {} - attach to it from there".
std::string belongs_to(std::string_view job_id, std::string_view owner);

/// The job_rejected that answers a refusal of `job_id`.
proto::control::Control rejection(const std::string& job_id, Refusal refusal);

/// The fabric step of a new job that names services: each must be up, after a probe of just
/// those. `fabric` is null on a worker without a fabric table.
asio::awaitable<std::optional<Refusal>> fabric_refusal(std::shared_ptr<fabric::FabricState> fabric,
                                                       std::vector<std::string> names,
                                                       std::optional<std::string> air_id);

/// A name as a refusal shows it: control characters visible, a long one cut.
std::string shown_name(std::string_view name);

/// The disk refusal for a free-space reading in KiB: below 20 GiB, none free included; no
/// reading yet passes.
std::optional<std::string> disk_refusal(std::optional<std::uint64_t> free_kib);

}  // namespace merovane::agent::serve
