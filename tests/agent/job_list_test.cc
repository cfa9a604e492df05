/*
 * Checks how fit_job_list makes a job listing small enough to be encoded as one control message.
 * The tests build a JobListed, let the function change it in place, and compare the ListCut it
 * returns with what is left in the list. Long texts are shortened first, and rows go only when
 * that is not enough: queued and old finished ones, never the running ones.
 */
#include "agent/serve/job_list.h"

#include <gtest/gtest.h>

#include "core/wire/codec.h"

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;

ctl::JobRow row(std::string id, std::string state, std::uint64_t started, std::size_t argv0_len) {
  ctl::JobRow r;
  r.job_id = std::move(id);
  r.state = std::move(state);
  r.argv0 = std::string(argv0_len, 'x');
  r.started_at_ms = started;
  return r;
}

// Encoding fails when the listing is too large, so the test can ask whether it fits without
// knowing the limit in bytes.
bool encodes(const ctl::JobListed& listed) {
  std::vector<std::uint8_t> out;
  ctl::Control message = listed;
  return core::wire::codec::encode_control(message, out).has_value();
}

TEST(FitJobList, ASmallListIsLeftAlone) {
  ctl::JobListed listed;
  listed.jobs = {row("a", "running", 1, 10), row("b", "finished", 2, 10)};
  const ctl::JobListed before = listed;
  const ListCut cut = fit_job_list(listed);
  EXPECT_EQ(cut.texts_cut, 0u);
  EXPECT_EQ(cut.rows_left_out, 0u);
  EXPECT_EQ(listed, before);
}

TEST(FitJobList, LongTextsAreCutInEveryRowKind) {
  ctl::JobListed listed;
  listed.jobs = {row("a", "running", 1, 120000)};
  listed.jobs[0].air_id = std::string(5000, 'i');
  ctl::QueuedRow q;
  q.job_id = "q";
  q.repo = "r";
  q.argv0 = std::string(300, 'x');
  q.client = std::string(300000, 'c');
  listed.queued = {q};
  const ListCut cut = fit_job_list(listed);
  // Four texts are longer than 256 bytes, yet the count is 2, which is the number of rows that had
  // a text cut.
  EXPECT_EQ(cut.texts_cut, 2u);
  EXPECT_EQ(cut.rows_left_out, 0u);
  EXPECT_LE(listed.jobs[0].argv0.size(), 256u);
  // Of 120000 bytes 234 are kept, and the mark itself takes 22, which makes 256 together.
  EXPECT_TRUE(listed.jobs[0].argv0.ends_with("... [119766 bytes cut]")) << listed.jobs[0].argv0;
  EXPECT_LE(listed.jobs[0].air_id->size(), 256u);
  EXPECT_LE(listed.queued[0].client.size(), 256u);
  EXPECT_LE(listed.queued[0].argv0.size(), 256u);
  EXPECT_EQ(listed.queued[0].repo, "r");
}

TEST(FitJobList, TooManyRowsLeaveOutQueuedAndOldFinishedOnesFirst) {
  // Rows of ~300 bytes once cut: 5000 of them are well over one frame.
  ctl::JobListed listed;
  for (int i = 0; i < 4000; ++i) {
    listed.jobs.push_back(row("f" + std::to_string(i), "finished", 1000 + i, 1000));
  }
  // The running jobs start at 0 to 499, earlier than any finished one, so dropping rows by age
  // alone would take them first.
  for (int i = 0; i < 500; ++i) {
    listed.jobs.push_back(row("r" + std::to_string(i), "running", i, 1000));
  }
  for (int i = 0; i < 500; ++i) {
    ctl::QueuedRow q;
    q.job_id = "q" + std::to_string(i);
    q.argv0 = std::string(1000, 'x');
    listed.queued.push_back(q);
  }
  ASSERT_FALSE(encodes(listed));
  const ListCut cut = fit_job_list(listed);
  EXPECT_TRUE(encodes(listed));
  EXPECT_GT(cut.rows_left_out, 500u);
  EXPECT_TRUE(listed.queued.empty());
  std::size_t running = 0;
  std::uint64_t oldest_finished = UINT64_MAX;
  for (const auto& r : listed.jobs) {
    if (r.state == "running") ++running;
    if (r.state == "finished") oldest_finished = std::min(oldest_finished, r.started_at_ms);
  }
  EXPECT_EQ(running, 500u);
  // The finished rows kept are the newest, and one more would not have fitted.
  const std::size_t finished_kept = listed.jobs.size() - running;
  // Finished rows start at 1000 to 4999. If the newest 1000 are kept, the oldest of them started
  // at 5000 - 1000 = 4000; a gap among the kept rows would give a smaller number.
  EXPECT_EQ(oldest_finished, 1000 + 4000 - finished_kept);
  EXPECT_EQ(cut.rows_left_out, 500 + (4000 - finished_kept));
  // Kept rows keep their order.
  EXPECT_EQ(listed.jobs.back().job_id, "r499");
}

}  // namespace
}  // namespace merovane::agent::serve
