/*
 * Keeps the records of submissions under locks: running by repository, and waiting, parked and
 * starting by job id. A submission moves from waiting to parked through park_waiting, or leaves
 * through the take functions and withdraw; the token in each record keeps one submission from
 * touching another's record under the same id. Each map has its own mutex. Where two are held,
 * parked_mu_ or running_mu_ is taken before waiting_mu_, and new code must keep that order.
 */
#include "agent/serve/connection_registry.h"

#include <algorithm>
#include <limits>

namespace merovane::agent::serve {
namespace {

/// Takes the record of `job_id` out of `records` when the submission `token` made it; the caller
/// drops it after the lock.
template <class Entry>
std::optional<Entry> take_record(std::mutex& mu, std::map<std::string, Entry>& records,
                                 const std::string& job_id, std::uint64_t token) {
  std::optional<Entry> taken;
  std::lock_guard lock(mu);
  auto it = records.find(job_id);
  // The id alone is not enough: a client that came back may have queued the same id again under a
  // new token, and that record must stay.
  if (it == records.end() || it->second.token != token) return taken;
  taken.emplace(std::move(it->second));
  records.erase(it);
  return taken;
}

}  // namespace

void ConnectionRegistry::put_running(const std::string& repo, RunningEntry entry) {
  std::lock_guard lock(running_mu_);
  running_.insert_or_assign(repo, std::move(entry));
}

void ConnectionRegistry::release_running(const std::string& repo, const std::string& job_id) {
  std::lock_guard lock(running_mu_);
  auto it = running_.find(repo);
  // put_running replaces the entry of a repository. If job B has replaced job A, A's late release
  // finds B's id and leaves the entry alone.
  if (it != running_.end() && it->second.job_id == job_id) running_.erase(it);
}

std::optional<RunningEntry> ConnectionRegistry::running_of(const std::string& repo) const {
  std::lock_guard lock(running_mu_);
  auto it = running_.find(repo);
  if (it == running_.end()) return std::nullopt;
  return it->second;
}

std::uint32_t ConnectionRegistry::queue_position(const std::string& repo) const {
  // Starts at 1, so two waiting records for the repository give 3. A submission that is already
  // recorded counts itself too.
  std::uint64_t n = 1;
  std::lock_guard lock(waiting_mu_);
  for (const auto& [id, e] : waiting_) {
    if (e.repo == repo) ++n;
  }
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<WaitingEntry> ConnectionRegistry::take_waiting(const std::string& job_id,
                                                             std::uint64_t token) {
  return take_record(waiting_mu_, waiting_, job_id, token);
}

bool ConnectionRegistry::park_waiting(const std::string& job_id, std::uint64_t token,
                                      ParkedEntry entry) {
  std::optional<WaitingEntry> record;  // dropped after the locks, as every removed record
  {
    // Both locks are held for the whole move, so nobody holding them sees the job in both maps or
    // in neither.
    std::lock_guard parked(parked_mu_);
    std::lock_guard waiting(waiting_mu_);
    auto it = waiting_.find(job_id);
    // The record was withdrawn or belongs to another submission: nothing is parked, and the entry
    // passed in is dropped on return.
    if (it == waiting_.end() || it->second.token != token) return false;
    record.emplace(std::move(it->second));
    waiting_.erase(it);
    // Who asked, and where to answer, is taken from the waiting record, overwriting what the
    // caller put there.
    entry.requester = record->client;
    entry.token = token;
    entry.owner = record->owner;
    entry.mux = record->mux;
    // try_emplace gives the existing slot or a fresh empty one. Swapping carries the old content
    // out in entry, where a plain assignment would destroy it under both locks.
    std::swap(parked_.try_emplace(job_id).first->second, entry);
  }
  // `entry` holds a reservation parked earlier under the id, if there was one: given back here.
  return true;
}

std::optional<ParkedEntry> ConnectionRegistry::take_parked(const std::string& job_id,
                                                           std::uint64_t token) {
  return take_record(parked_mu_, parked_, job_id, token);
}

// Waiting is searched before parked, the direction in which park_waiting moves a record, so a move
// between the two steps is still caught. Both steps run even if the first finds something.
bool ConnectionRegistry::withdraw(const std::string& job_id, std::uint64_t token) {
  // Each record is dropped as its optional leaves scope, after the lock that guarded it.
  const bool waiting = take_waiting(job_id, token).has_value();
  const bool parked = take_parked(job_id, token).has_value();
  return waiting || parked;
}

std::optional<JobOwner> ConnectionRegistry::queued_owner(const std::string& job_id) const {
  {
    // This lock is released before parked_mu_ is taken; holding both in this order could deadlock
    // with park_waiting. Looking here first also means a job parked in between is found below.
    std::lock_guard lock(waiting_mu_);
    if (auto it = waiting_.find(job_id); it != waiting_.end()) return it->second.owner;
  }
  std::lock_guard lock(parked_mu_);
  if (auto it = parked_.find(job_id); it != parked_.end()) return it->second.owner;
  return std::nullopt;
}

std::uint64_t ConnectionRegistry::begin_start(const std::string& job_id, JobOwner owner) {
  std::lock_guard lock(starting_mu_);
  const std::uint64_t token = next_start_token_++;
  // One id may have several starts under way, each with its own record and token.
  starting_[job_id].push_back(StartingRecord{token, std::move(owner), std::nullopt});
  return token;
}

std::optional<StopAsked> ConnectionRegistry::stop_asked(const std::string& job_id,
                                                        std::uint64_t token) const {
  std::lock_guard lock(starting_mu_);
  auto it = starting_.find(job_id);
  if (it == starting_.end()) return std::nullopt;
  for (const StartingRecord& r : it->second) {
    if (r.token == token) return r.stop;
  }
  // Nothing is returned both for an unknown start and for one that nobody asked to stop.
  return std::nullopt;
}

std::optional<StopAsked> ConnectionRegistry::end_start(const std::string& job_id,
                                                       std::uint64_t token) {
  std::lock_guard lock(starting_mu_);
  auto it = starting_.find(job_id);
  if (it == starting_.end()) return std::nullopt;
  std::optional<StopAsked> asked;
  // The stop request is copied out while the record still exists. Tokens are handed out once each,
  // so at most one record matches.
  std::erase_if(it->second, [&](const StartingRecord& r) {
    if (r.token != token) return false;
    asked = r.stop;
    return true;
  });
  // Without this, ids whose starts are over would stay in the map with empty lists.
  if (it->second.empty()) starting_.erase(it);
  return asked;
}

RegistrySnapshot ConnectionRegistry::snapshot() const {
  RegistrySnapshot s;
  // Both locks are held together, so the two lists show the same moment. Parked and starting jobs
  // are not included.
  std::lock_guard running(running_mu_);
  std::lock_guard waiting(waiting_mu_);
  s.running = running_;
  for (const auto& [job_id, e] : waiting_) {
    s.waiting.emplace(job_id, WaitingView{e.repo, e.argv0, e.client, e.queued_ms, e.token, e.owner});
  }
  return s;
}

}  // namespace merovane::agent::serve
