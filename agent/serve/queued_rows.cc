#include "agent/serve/queued_rows.h"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "agent/serve/admission.h"
#include "agent/serve/job_ownership.h"
#include "agent/serve/serve.h"

namespace merovane::agent::serve {

namespace ctl = proto::control;

std::vector<ctl::QueuedRow> queued_rows(const ConnectionRegistry& registry) {
  std::vector<ctl::QueuedRow> rows;
  const std::uint64_t now = now_ms();
  const RegistrySnapshot reg = registry.snapshot();
  for (const auto& [job_id, e] : reg.waiting) {
    ctl::QueuedRow row;
    row.job_id = job_id;
    row.repo = e.repo;
    row.argv0 = e.argv0;
    // Named as refusals name whose a job is: a member by member, whatever its hello claimed.
    row.client = e.owner.member
                     ? owner_name(e.owner)
                     : holder_text(core::sync::Requester::of_client(e.client));
    std::uint64_t ahead = 0;
    for (const auto& [other_id, o] : reg.waiting) {
      // Jobs queued within one millisecond keep the order they came in: the submission's token
      // grows with every queued job.
      const bool earlier = std::tie(o.queued_ms, o.token) < std::tie(e.queued_ms, e.token);
      if (other_id != job_id && o.repo == e.repo && earlier) ++ahead;
    }
    row.position = static_cast<std::uint32_t>(std::min<std::uint64_t>(ahead + 1, UINT32_MAX));
    if (auto it = reg.running.find(e.repo); it != reg.running.end()) {
      row.ahead_job_id = it->second.job_id;
      row.ahead_member = it->second.member;
    }
    row.since_ms = now > e.queued_ms ? now - e.queued_ms : 0;
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return a.repo != b.repo ? a.repo < b.repo : a.position < b.position;
  });
  return rows;
}

}  // namespace merovane::agent::serve
