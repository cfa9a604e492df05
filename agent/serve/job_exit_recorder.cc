/*
 * Waits in a coroutine of its own until a started job's verdict settles, then writes one audit
 * line with its exit status, wall time and the bytes written to each output.
 */
#include "agent/serve/job_exit_recorder.h"

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "agent/serve/job_messages.h"
#include "core/log/log.h"

namespace merovane::agent::serve {
namespace {

asio::awaitable<void> job_exit_recorder(std::shared_ptr<jobs::JobEntry> entry, AuditLog audit,
                                        std::string client_id) {
  for (;;) {
    // Read before the check, so an outcome published between the check and the wait already counts
    // as a change from `seen`.
    const std::uint64_t seen = entry->outcome->version();
    if (has_outcome(*entry->outcome)) break;
    co_await entry->outcome->wait_change(seen);
  }
  std::optional<jobs::JobOutcome> outcome = entry->outcome->get();
  // A channel closed without an outcome also ends the loop; such a job gets no exit line.
  if (!outcome) co_return;
  const std::string detail =
      fmt::format("{} wall_ms={} out={} err={}", exit_status_text(*outcome), outcome->wall_ms,
                  entry->out->written.load(), entry->err->written.load());
  co_await record_audit(audit, "exit", client_id, entry->job_id, detail);
}

}  // namespace

void spawn_job_exit_recorder(const asio::any_io_executor& ex,
                             std::shared_ptr<jobs::JobEntry> entry, AuditLog audit,
                             std::string client_id) {
  asio::co_spawn(ex, job_exit_recorder(std::move(entry), std::move(audit), std::move(client_id)),
                 core::telemetry::log_panics());
}

}  // namespace merovane::agent::serve
