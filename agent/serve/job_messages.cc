/*
 * Turns a job's entry and outcome into the replies and texts that clients and the audit line
 * carry. Nothing here waits or keeps state: the counters are loaded one by one from the entry's
 * spools during the call, so a message built while the job still writes shows that moment only.
 * The exit message and status text need an outcome, which a caller reads after the settled check.
 */
#include "agent/serve/job_messages.h"

#include <fmt/format.h>

#include "agent/serve/limits.h"

namespace merovane::agent::serve {

namespace ctl = proto::control;

std::string pool_not_initialized_text(const std::string& pool) {
  return fmt::format(
      "workspace '{}' is not initialized on this worker - make it first: workspace_init for "
      "'{}', push your commit to the bare repository it answers with, then workspace_apply it",
      pool, pool);
}

std::string no_free_lanes_text(std::string_view job_id, LaneAsk ask,
                               const std::optional<std::string>& freeing) {
  const bool attach = ask == LaneAsk::attach;
  const std::string elsewhere = attach ? "attach to it" : "submit it";
  const std::string head =
      fmt::format("job {} not {}: all {} lane pairs of this connection carry other jobs' output",
                  shown_text(job_id, kListedTextBytes), attach ? "attached" : "started",
                  kLanePairs);
  if (freeing) {
    return fmt::format("{} - job {} has exited and its pair frees once its output has arrived "
                       "here; or {} on another connection",
                       head, shown_text(*freeing, kListedTextBytes), elsewhere);
  }
  return fmt::format("{} - {} on another connection, or detach a job here or wait for one to end",
                     head, elsewhere);
}

ctl::JobAttached job_attached_for(const jobs::JobEntry& entry, LanePair lanes) {
  ctl::JobAttached a;
  a.job_id = entry.job_id;
  a.out_lane = lanes.first;
  a.err_lane = lanes.second;
  // The count of bytes written doubles as the next sequence number: with 4096 bytes in the spool,
  // the stream goes on at 4096.
  a.next_seq_out = entry.out->written.load();
  a.next_seq_err = entry.err->written.load();
  a.truncated_out = entry.out->dropped.load();
  a.truncated_err = entry.err->dropped.load();
  return a;
}

ctl::JobExit job_exit_for(const jobs::JobEntry& entry, const jobs::JobOutcome& outcome) {
  ctl::JobExit e;
  e.job_id = entry.job_id;
  e.status.code = outcome.code;
  e.status.signal = outcome.signal;
  e.status.core_dumped = outcome.core_dumped;
  e.wall_ms = outcome.wall_ms;
  e.out_bytes = entry.out->written.load();
  e.err_bytes = entry.err->written.load();
  e.quarantined = outcome.quarantine;
  e.quarantine_code = outcome.quarantine_code;
  // The note hangs on the quarantine text alone. When no code came with it, the note says
  // tree_moved while the message's own quarantine_code stays empty.
  if (outcome.quarantine) {
    proto::jobs::Note note;
    note.code = e.quarantine_code.value_or(proto::error::MachineCode::tree_moved);
    note.severity = proto::jobs::NoteSeverity::warn;
    note.key = "quarantine";
    note.headline = fmt::format("verdict quarantined: {}", *outcome.quarantine);
    note.count = 1;
    e.notes.push_back(std::move(note));
  }
  e.truncated_out = entry.out->dropped.load();
  e.truncated_err = entry.err->dropped.load();
  return e;
}

std::string exit_status_text(const jobs::JobOutcome& outcome) {
  // Tests whether a code is present, not its value, so a clean end gives "exit=0"; a code wins
  // over a signal if both are set.
  if (outcome.code) return fmt::format("exit={}", *outcome.code);
  if (outcome.signal) return fmt::format("signal={}", *outcome.signal);
  return "unknown";
}

bool has_outcome(const core::sync::Watch<std::optional<jobs::JobOutcome>>& outcome) {
  // Closed counts as settled so that waiters stop, which means true does not promise a value: the
  // caller must still check what it reads.
  return outcome.closed() || outcome.with([](const auto& o) { return o.has_value(); });
}

}  // namespace merovane::agent::serve
