// The daemon at its descriptor limit: it starts with the most the system lets it have, a start
// that would leave too few descriptors is refused at once and makes nothing, and a leftover of
// any depth under a job's name costs its re-run no more descriptors than a shallow one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/jobs/job_files.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

/// `prlimit` words that start the daemon under a soft and a hard descriptor limit.
std::vector<std::string> under_limit(int soft, int hard) {
  return {"/usr/bin/prlimit", fmt::format("--nofile={}:{}", soft, hard)};
}

/// The "Max open files" soft and hard figures of process `pid`, as /proc shows them.
std::string open_files_limit(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/limits", pid));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream words(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    words >> soft >> hard;
    return soft + " " + hard;
  }
  return "none";
}

/// What the daemon answered to each of `ids` on `c`: "accepted", "exit <code>" once it ended, or
/// the reason of a refusal; until each has an end or a refusal, or `limit` ran out.
std::map<std::string, std::string> answers_of(WireClient& c, const std::vector<std::string>& ids,
                                              std::chrono::seconds limit) {
  std::map<std::string, std::string> got;
  auto settled = [&] {
    std::size_t n = 0;
    for (const auto& [id, what] : got) n += what != "accepted" ? 1 : 0;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (settled() < ids.size()) {
    auto msg = c.recv_before(deadline);
    if (!msg) break;
    if (auto* ok = std::get_if<ctl::JobAccepted>(&*msg)) {
      got[ok->job_id] = "accepted";
    } else if (auto* ex = std::get_if<ctl::JobExit>(&*msg)) {
      got[ex->job_id] = fmt::format("exit {}", ex->status.code.value_or(-1));
    } else if (auto* rej = std::get_if<ctl::JobRejected>(&*msg)) {
      got[rej->job_id] = rej->reason;
    } else if (auto* err = std::get_if<ctl::Error>(&*msg); err && err->job_id) {
      got[*err->job_id] = err->message;
    }
  }
  return got;
}

TEST(ServeDescriptorLimits, TheDaemonStartsWithItsSoftLimitRaisedToTheHardOneAndSaysSo) {
  TempDir home;
  Daemon d(home.path(), {}, under_limit(256, 4096));
  ASSERT_TRUE(d.wait_ready()) << d.log();
  // Raised before the first connection is served, which may be a little after the socket
  // takes connections into its backlog.
  EXPECT_TRUE(eventually([&] { return open_files_limit(d.pid()) == "4096 4096"; }))
      << open_files_limit(d.pid());
  EXPECT_TRUE(eventually([&] {
    const std::string log = d.log();
    return log.find("descriptor limit") != std::string::npos &&
           log.find("limit=4096") != std::string::npos && log.find("was=256") != std::string::npos;
  })) << d.log();
}

TEST(ServeDescriptorLimits, AStartThatWouldLeaveTooFewDescriptorsIsRefusedAtOnceAndMakesNothing) {
  TempDir home;
  TempDir scratch;
  const fs::path go = scratch.path() / "go";
  // Soft and hard alike: nothing to raise.
  Daemon d(home.path(), {}, under_limit(128, 128));
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  // Jobs that run until told: each one holds its descriptors while the next ones start.
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back(fmt::format("held-{}", i));
    ASSERT_TRUE(c.send(shell_job(ids.back(),
                                 fmt::format("while [ ! -e {} ]; do sleep 0.2; done", go.string()))));
  }
  std::map<std::string, std::string> answers;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (answers.size() < ids.size() && std::chrono::steady_clock::now() < deadline) {
    auto msg = c.recv_before(deadline);
    if (!msg) break;
    if (auto* ok = std::get_if<ctl::JobAccepted>(&*msg)) answers[ok->job_id] = "accepted";
    if (auto* rej = std::get_if<ctl::JobRejected>(&*msg)) answers[rej->job_id] = rej->reason;
    if (auto* err = std::get_if<ctl::Error>(&*msg); err && err->job_id) {
      answers[*err->job_id] = err->message;
    }
  }
  ASSERT_EQ(answers.size(), ids.size()) << d.log();
  std::vector<std::string> started;
  std::size_t refused = 0;
  for (const auto& [id, answer] : answers) {
    SCOPED_TRACE(id);
    if (answer == "accepted") {
      started.push_back(id);
      continue;
    }
    ++refused;
    EXPECT_TRUE(answer.starts_with("worker at its descriptor limit: ")) << answer;
    EXPECT_TRUE(answer.ends_with(" of 128 in use")) << answer;
    // Refused before anything was made for it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(job_dir(home.path(), id))));
  }
  EXPECT_GT(refused, 0u) << "40 running jobs fit in 128 descriptors?";
  EXPECT_GT(started.size(), 0u);
  // Every job that started ends and is told of.
  write_text(go, "");
  auto exits = answers_of(c, started, 60s);
  for (const std::string& id : started) EXPECT_EQ(exits[id], "exit 0") << id << "\n" << d.log();
  // With the descriptors free again, the next start goes on.
  ASSERT_TRUE(c.send(shell_job("after", "exit 4")));
  EXPECT_EQ(answers_of(c, {"after"}, 60s)["after"], "exit 4") << d.log();
  EXPECT_EQ(d.log().find("exit record write failed"), std::string::npos) << d.log();
}

/// Builds at `dir`/`name` a chain of directories `depth` levels deep, through descriptors (the
/// path would outgrow PATH_MAX), a file at its bottom.
void deep_tree(const fs::path& dir, const std::string& name, int depth) {
  fs::create_directories(dir / name);
  int fd = ::open((dir / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  const int file = ::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ::close(file);
  ::close(fd);
}

TEST(ServeDescriptorLimits, ADeepLeftoverAtADeadJobsOutputDoesNotBlockItsRerunNorOtherJobs) {
  TempDir home;
  // The job was running when its daemon died, and had put a 1,100-level tree where its output
  // goes.
  agent::jobs::JobMeta meta;
  meta.job_id = "deep";
  meta.client = "tester@elsewhere";
  write_text(job_dir(home.path(), "deep") / "meta.json", agent::jobs::job_meta_json(meta));
  write_text(job_dir(home.path(), "deep") / "err.log", "last run\n");
  deep_tree(job_dir(home.path(), "deep"), "out.log", 1100);
  Daemon d(home.path(), {}, under_limit(128, 128));
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  WireClient other = connect_ready(d, Ready::kClaimable, "other@elsewhere");
  // The re-run, with other clients' jobs starting around it.
  std::vector<std::string> others;
  for (int i = 0; i < 4; ++i) {
    others.push_back(fmt::format("other-{}", i));
    ASSERT_TRUE(other.send(shell_job(others.back(), "exit 5")));
  }
  ASSERT_TRUE(c.send(shell_job("deep", "echo fresh")));
  for (int i = 4; i < 8; ++i) {
    others.push_back(fmt::format("other-{}", i));
    ASSERT_TRUE(other.send(shell_job(others.back(), "exit 5")));
  }
  EXPECT_EQ(answers_of(c, {"deep"}, 60s)["deep"], "exit 0") << d.log();
  auto exits = answers_of(other, others, 60s);
  for (const std::string& id : others) EXPECT_EQ(exits[id], "exit 5") << id;
  const fs::path out = job_dir(home.path(), "deep") / "out.log";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(out)));
  EXPECT_EQ(slurp(out), "fresh\n");
}

}  // namespace
}  // namespace merovane::testing
