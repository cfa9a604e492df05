/*
 * Turns a WorkerRuntimeSnapshot into JSON text and puts that text in place of the old file.
 * RuntimeSnapshotFile runs the two steps under one mutex, held through the file write, and
 * remembers the last snapshot so that the stopping daemon can publish it again in its final phase.
 */
#include "agent/serve/status_snapshot.h"

#include <ctime>

#include "core/fs/atomic_file.h"
#include "proto/json_writer.h"

namespace merovane::agent::serve {

std::string_view run_phase_word(RunPhase phase) {
  switch (phase) {
    case RunPhase::kStarting: return "starting";
    case RunPhase::kServing: return "serving";
    case RunPhase::kDraining: return "draining";
    case RunPhase::kStopped: return "stopped";
  }
  return "serving";
}

// The order of the calls is the order in the file, so a new key has to go in at its sorted place.
// Empty lists come out as [], except drain, which becomes null; starting_since and state_gone are
// left out when unset.
std::string snapshot_json(const WorkerRuntimeSnapshot& s) {
  proto::JsonWriter w;
  w.begin_object();
  w.key("claimable").value(s.claimable);
  w.key("daemon").value(run_phase_word(s.daemon));
  w.key("degraded").value(s.degraded);
  if (s.drain.empty()) {
    w.key("drain").value(std::optional<std::string>());
  } else {
    w.key("drain").begin_array();
    for (const auto& holder : s.drain) w.value(holder);
    w.end_array();
  }
  w.key("fabric").begin_array();
  // Each entry is JSON already; value() would write it as a quoted string.
  for (const auto& entry : s.fabric_json) w.raw(entry);
  w.end_array();
  w.key("hard_gate").value(s.hard_gate);
  w.key("jobs_running").value(s.jobs_running);
  w.key("presence").value(s.presence);
  w.key("queued").begin_array();
  for (const auto& q : s.queued) {
    w.begin_object();
    w.key("ahead").value(q.ahead);
    w.key("job").value(q.job);
    w.key("pool").value(q.pool);
    w.key("position").value(q.position);
    w.end_object();
  }
  w.end_array();
  w.key("queued_jobs").value(s.queued_jobs);
  w.key("reasons").begin_array();
  for (const auto& r : s.reasons) w.value(r);
  w.end_array();
  w.key("schema").value(1);
  if (s.starting_since) w.key("starting_since").value(*s.starting_since);
  if (s.state_gone) w.key("state_gone").value(*s.state_gone);
  w.key("ts").value(s.ts);
  w.key("version").value(s.version);
  w.key("veto").value(s.veto);
  w.end_object();
  return w.take();
}

core::sys::SysResult<void> write_runtime_snapshot(const std::filesystem::path& path,
                                                  std::string_view text) {
  core::fs::AtomicWriteOptions options;
  options.mode = 0600;
  // Rewritten every few seconds; a power cut costs one stale snapshot at most.
  options.durable = false;
  return core::fs::write_file_atomic(path, text, options);
}

core::sys::SysResult<void> RuntimeSnapshotFile::write(const WorkerRuntimeSnapshot& snapshot) {
  std::lock_guard lock(mu_);
  if (stopped_) return {};
  // Kept before the write and whatever its result, so write_stopped has the newest state even when
  // this write fails.
  last_ = snapshot;
  return write_runtime_snapshot(path_, snapshot_json(snapshot));
}

bool RuntimeSnapshotFile::write_stopped(std::chrono::milliseconds bound,
                                        std::uint32_t jobs_running) {
  std::unique_lock lock(mu_, std::defer_lock);
  if (!lock.try_lock_for(bound)) return false;
  // Set before the write, so later passes stay out even if this write fails. A timeout above
  // leaves it false, and passes go on writing.
  stopped_ = true;
  // Without an earlier pass the defaults stand in, with claimable false and an empty version.
  WorkerRuntimeSnapshot s = last_.value_or(WorkerRuntimeSnapshot{});
  s.daemon = RunPhase::kStopped;
  // What runs at the stop, not at the last pass: a drain that ended them all left none.
  s.jobs_running = jobs_running;
  s.starting_since.reset();
  const std::time_t t = std::time(nullptr);
  s.ts = t > 0 ? static_cast<std::uint64_t>(t) : 0;
  return write_runtime_snapshot(path_, snapshot_json(s)).has_value();
}

}  // namespace merovane::agent::serve
