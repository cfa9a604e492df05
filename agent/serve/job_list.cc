#include "agent/serve/job_list.h"

#include <algorithm>
#include <numeric>
#include <vector>

#include "agent/serve/limits.h"
#include "core/log/log.h"
#include "core/text/clip.h"
#include "proto/frame.h"

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;
constexpr std::string_view kListTarget = "merovaned::serve";

bool clip(std::string& text) {
  if (!core::text::needs_clip(text, kListedTextBytes)) return false;
  text = core::text::clip_text(text, kListedTextBytes);
  return true;
}

bool clip(std::optional<std::string>& text) { return text && clip(*text); }

bool fits(const ctl::JobListed& listed) { return fits_one_frame(ctl::Control(listed)); }

/// Once every text is cut, no row's encoding exceeds this (its texts, numbers, flags and field
/// names with their markers). Lists whose rows cannot add up to a frame skip the trial encoding:
/// the writer encodes every reply anyway, and most lists are a few dozen rows.
constexpr std::size_t kListRowBound = 2048;

bool surely_fits(const ctl::JobListed& listed) {
  return (listed.jobs.size() + listed.queued.size() + 1) * kListRowBound < proto::frame::kMaxPayload;
}

bool is_running_row(const ctl::JobRow& row) {
  using Kind = proto::jobs::JobState::Kind;
  const Kind kind = row.parsed_state().kind();
  return kind == Kind::running || kind == Kind::suspended || kind == Kind::cancelling;
}

}  // namespace

ListCut fit_job_list(ctl::JobListed& listed) {
  ListCut cut;
  for (auto& row : listed.jobs) {
    bool any = clip(row.job_id);
    any = clip(row.argv0) || any;
    any = clip(row.repo) || any;
    any = clip(row.air_id) || any;
    cut.texts_cut += any ? 1 : 0;
  }
  for (auto& row : listed.queued) {
    bool any = clip(row.job_id);
    any = clip(row.repo) || any;
    any = clip(row.argv0) || any;
    any = clip(row.ahead_job_id) || any;
    any = clip(row.client) || any;
    any = clip(row.ahead_member) || any;
    cut.texts_cut += any ? 1 : 0;
  }

  if (!surely_fits(listed)) {
    // Every row gets a rank; the rows of the lowest ranks are left out first. Queued rows, then
    // finished jobs from the oldest, then running jobs from the oldest.
    struct Slot {
      bool queued;
      std::size_t index;
      int tier;
      std::uint64_t started;
    };
    std::vector<Slot> slots;
    for (std::size_t i = 0; i < listed.queued.size(); ++i) slots.push_back({true, i, 0, 0});
    for (std::size_t i = 0; i < listed.jobs.size(); ++i) {
      const auto& row = listed.jobs[i];
      slots.push_back({false, i, is_running_row(row) ? 2 : 1, row.started_at_ms});
    }
    std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) {
      return a.tier != b.tier ? a.tier < b.tier : a.started < b.started;
    });
    auto keep_from = [&](std::size_t drop) {
      std::vector<bool> gone_job(listed.jobs.size()), gone_queued(listed.queued.size());
      for (std::size_t i = 0; i < drop; ++i) {
        (slots[i].queued ? gone_queued : gone_job)[slots[i].index] = true;
      }
      ctl::JobListed kept;
      for (std::size_t i = 0; i < listed.jobs.size(); ++i) {
        if (!gone_job[i]) kept.jobs.push_back(listed.jobs[i]);
      }
      for (std::size_t i = 0; i < listed.queued.size(); ++i) {
        if (!gone_queued[i]) kept.queued.push_back(listed.queued[i]);
      }
      return kept;
    };
    // Each try encodes the list once; the first is the whole list.
    const std::size_t lo = fewest_left_out(slots.size(), [&](std::size_t drop) {
      return fits(drop == 0 ? listed : keep_from(drop));
    });
    if (lo > 0) listed = keep_from(lo);
    cut.rows_left_out = lo;
  }
  if (cut.texts_cut > 0 || cut.rows_left_out > 0) {
    MV_WARN(kListTarget, "job list cut to fit one frame",
            {{"rows_with_texts_cut", std::uint64_t{cut.texts_cut}},
             {"rows_left_out", std::uint64_t{cut.rows_left_out}}});
  }
  return cut;
}

}  // namespace merovane::agent::serve
