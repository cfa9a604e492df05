// The state folder holds the daemon's audit log and its jobs folder, and a job of the daemon's
// user can rename it away and leave a link to one of the user's directories in its place: what
// the daemon writes while it serves stays in the folder it opened at its start.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

/// How job `id` ends on `c`: "exit N", "rejected: reason", an error's text, or "no answer".
std::string state_job_end(WireClient& c, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (auto msg = c.recv_before(deadline)) {
    if (auto* ex = std::get_if<ctl::JobExit>(&*msg); ex && ex->job_id == id) {
      return fmt::format("exit {}", ex->status.code.value_or(-1));
    }
    if (auto* no = std::get_if<ctl::JobRejected>(&*msg); no && no->job_id == id) {
      return "rejected: " + no->reason;
    }
    if (auto* err = std::get_if<ctl::Error>(&*msg); err && err->job_id == id) return err->message;
  }
  return "no answer";
}

/// Everything under `dir`, as paths relative to it, sorted.
std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ServeStateFolder, AStateFolderSwappedForALinkWhileServingReceivesNothingMore) {
  TempDir home;
  TempDir outside;
  // The user's own directory, with an audit.log of their own in it.
  const fs::path users = outside.path() / "users";
  const std::string users_words = "the user's own notes, nothing of a daemon\n";
  write_text(users / "audit.log", users_words);
  fs::permissions(users, fs::perms(0755));
  const fs::path state = home.path() / "state";
  const fs::path moved = home.path() / "state.moved";

  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  // The job's own home lies in state/jobs/<id>/merovane-home: four levels up is the home.
  ASSERT_TRUE(c.send(shell_job(
      "swap", fmt::format("cd \"$MEROVANE_HOME/../../../..\" && mv state state.moved && "
                          "ln -s '{}' state && exit 4",
                          users.string()))));
  ASSERT_EQ(state_job_end(c, "swap"), "exit 4") << d.log();
  ASSERT_TRUE(fs::is_symlink(state));

  ASSERT_TRUE(c.send(shell_job("later", "echo later")));
  EXPECT_EQ(state_job_end(c, "later"), "exit 0") << d.log();
  // The jobs folder removed from where the daemon's state went: made again there, not through
  // the link.
  fs::remove_all(moved / "jobs");
  ASSERT_TRUE(c.send(shell_job("last", "echo last")));
  EXPECT_EQ(state_job_end(c, "last"), "exit 0") << d.log();

  EXPECT_EQ(d.stop(), 0);  // every line of the jobs written
  EXPECT_EQ(slurp(users / "audit.log"), users_words);
  EXPECT_EQ(tree_of(users), std::vector<std::string>{"audit.log"});
  struct stat st {};
  ASSERT_EQ(::stat(users.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Everything went where the daemon's state folder went.
  const std::string audit = slurp(moved / "audit.log");
  for (const std::string id : {"swap", "later", "last"}) {
    EXPECT_NE(audit.find(fmt::format("\"event\":\"exit\",\"job\":\"{}\"", id)), std::string::npos)
        << id << "\n" << audit;
  }
  EXPECT_EQ(slurp(moved / "jobs" / "last" / "out.log"), "last\n");
  EXPECT_TRUE(fs::is_regular_file(moved / "jobs" / "last" / "exit.json"));
}

/// Waits until the connection `c` has been served up to here (a list is answered in order).
void served_so_far(WireClient& c) {
  ASSERT_TRUE(c.send(ctl::JobList{}));
  ASSERT_TRUE(c.find<ctl::JobListed>(60s));
}

/// The lines of `text` that are not one whole audit record each (a torn or glued line).
std::vector<std::string> torn_audit_lines(const std::string& text) {
  std::vector<std::string> torn;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("{\"air_id\"", 0) != 0 || line.back() != '}' ||
        count_of(line, "\"air_id\"") != 1) {
      torn.push_back(line);
    }
  }
  return torn;
}

TEST(ServeStateFolder, AFullStateFolderRefusesStartsThatRunNothingAndKeepsTheAuditLogWhole) {
  TempDir home;
  TempDir outside;
  const fs::path state = home.path() / "state";
  SmallDisk disk(state, "16m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why();
  const fs::path mark = outside.path() / "ran";
  {
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    // The log holds a line, and so has room left in its last page when the rest is full.
    ctl::JobCancel first;
    first.job_id = "before-full";
    ASSERT_TRUE(c.send(first));
    served_so_far(c);
    ASSERT_TRUE(disk.fill(state / "filler"));
    ASSERT_TRUE(c.send(shell_job("full", fmt::format("touch '{}'", mark.string()))));
    const std::string refused = state_job_end(c, "full");
    EXPECT_NE(refused.find("start record"), std::string::npos) << refused << "\n" << d.log();
    EXPECT_NE(refused.find("No space left on device"), std::string::npos) << refused;
    // More lines than what is left of the log's last page holds: one is cut by the full disk.
    for (int i = 0; i < 40; ++i) {
      ctl::JobCancel cancel;
      cancel.job_id = fmt::format("{:c>120}", i);
      ASSERT_TRUE(c.send(cancel));
    }
    served_so_far(c);
    fs::remove(state / "filler");
    ctl::JobCancel roomy;
    roomy.job_id = "after-room";
    ASSERT_TRUE(c.send(roomy));
    ASSERT_TRUE(c.send(shell_job("after", "echo after")));
    EXPECT_EQ(state_job_end(c, "after"), "exit 0") << d.log();
    EXPECT_EQ(d.stop(), 0);
    // The lines the full disk took are told of once, and counted once there was room again.
    EXPECT_EQ(count_of(d.log(), "cannot write the audit log"), 1u) << d.log();
    EXPECT_EQ(count_of(d.log(), "the audit log is written again - lines were lost meanwhile"), 1u);
  }
  EXPECT_FALSE(fs::exists(mark)) << "the refused job ran";
  const std::string audit = slurp(state / "audit.log");
  EXPECT_EQ(torn_audit_lines(audit), std::vector<std::string>{}) << audit.size();
  EXPECT_NE(audit.find("\"job\":\"before-full\""), std::string::npos);
  EXPECT_NE(audit.find("\"job\":\"after-room\""), std::string::npos);

  // A restart does not take the refused start for a job that died with its daemon.
  Daemon next(home.path());
  ASSERT_TRUE(next.wait_ready()) << next.log();
  WireClient c = connect_ready(next);
  ctl::JobAttach attach;
  attach.job_id = "full";
  ASSERT_TRUE(c.send(attach));
  const std::string answer = state_job_end(c, "full");
  EXPECT_EQ(answer.find("re-running is safe"), std::string::npos) << answer;
  EXPECT_EQ(next.log().find("previous daemon died"), std::string::npos) << next.log();
}

TEST(ServeStateFolder, AJobsFolderRemovedUnderARunningJobKeepsItsOutputAndItsVerdict) {
  TempDir home;
  TempDir outside;
  const fs::path go = outside.path() / "go";
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  // Far more than 64 writes after the removal, each read by the pump on its own.
  constexpr int kLines = 300;
  ASSERT_TRUE(c.send(shell_job(
      "long", fmt::format("echo before; while [ ! -e '{}' ]; do sleep 0.01; done; i=0; "
                          "while [ $i -lt {} ]; do echo line$i; i=$((i+1)); sleep 0.002; done; "
                          "echo after; exit 5",
                          go.string(), kLines))));
  auto accepted = c.find<ctl::JobAccepted>(60s);
  ASSERT_TRUE(accepted) << d.log();
  ASSERT_TRUE(c.read_until([&] { return c.lane(accepted->out_lane) == "before\n"; }, 60s))
      << d.log();
  // A user's clean-up takes the jobs folder, the running job's directory with it.
  fs::remove_all(home.path() / "state" / "jobs");
  write_text(go, "");

  std::optional<ctl::JobExit> exit;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!exit) {
    auto msg = c.recv_before(deadline);
    ASSERT_TRUE(msg) << "no exit\n" << d.log();
    if (auto* ex = std::get_if<ctl::JobExit>(&*msg); ex && ex->job_id == "long") exit = *ex;
  }
  EXPECT_EQ(exit->status.code, 5);
  EXPECT_EQ(exit->quarantined, std::nullopt) << *exit->quarantined;
  std::string expected = "before\n";
  for (int i = 0; i < kLines; ++i) expected += fmt::format("line{}\n", i);
  expected += "after\n";
  // The rest of the output follows the exit within the bound.
  EXPECT_TRUE(c.read_until([&] { return c.lane(accepted->out_lane).size() >= expected.size(); },
                           20s));
  EXPECT_EQ(c.lane(accepted->out_lane), expected);
  EXPECT_EQ(exit->out_bytes, expected.size());
  EXPECT_EQ(count_of(d.log(), "spool file removed while the job runs"), 1u) << d.log();
}

// A job of the daemon's user puts something else under the audit log's name: the daemon says
// so in its own log, once, and its lines go to a fresh log where nothing of anyone's is lost by
// that; a directory holding files stays, and the lines it costs are told of once.
TEST(ServeStateFolder, WhatAJobPutsInPlaceOfTheAuditLogIsToldOfAndAFreshLogTakesItsPlace) {
  struct Case {
    const char* name;
    const char* plant;  // run by a job in the state folder; $U is the user's file
    const char* told;
    bool lands;
  };
  const Case cases[] = {
      {"fifo", "mkfifo audit.log", "a FIFO", true},
      {"link", "ln -s \"$U\" audit.log", "a symbolic link", true},
      {"empty directory", "mkdir audit.log", "a directory", true},
      {"directory holding a file", "mkdir audit.log && echo data > audit.log/kept",
       "cannot write the audit log", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    TempDir outside;
    const fs::path users = outside.path() / "notes.txt";
    write_text(users, "the user's own\n");
    const fs::path audit = home.path() / "state" / "audit.log";
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c1 = connect_ready(d);
    // The daemon's own audit line of this job may land between the removal and the plant: the
    // job tries again, as a job that means it would.
    ctl::JobSubmit plant = shell_job(
        "plant", fmt::format("cd \"$MEROVANE_HOME/../../..\" && for try in $(seq 20); do "
                             "rm -f audit.log && {} && exit 0; sleep 0.05; done; exit 1",
                             c.plant));
    plant.env = {{"U", users.string()}};
    ASSERT_TRUE(c1.send(plant));
    ASSERT_EQ(state_job_end(c1, "plant"), "exit 0") << d.log();
    for (const std::string id : {"one", "two"}) {
      ASSERT_TRUE(c1.send(shell_job(id, "exit 0")));
      ASSERT_EQ(state_job_end(c1, id), "exit 0") << d.log();
    }
    EXPECT_EQ(d.stop(), 0);  // every line of the jobs written
    EXPECT_EQ(slurp(users), "the user's own\n");
    const std::string log = d.log();
    if (c.lands) {
      EXPECT_EQ(count_of(log, "a fresh log took its place"), 1u) << log;
      EXPECT_NE(log.find(c.told), std::string::npos) << log;
      // A FIFO left there would hold the read below.
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(audit)));
      const std::string lines = slurp(audit);
      EXPECT_NE(lines.find("\"event\":\"exit\",\"job\":\"two\""), std::string::npos) << lines;
    } else {
      EXPECT_EQ(count_of(log, c.told), 1u) << log;
      EXPECT_EQ(slurp(audit / "kept"), "data\n");
    }
  }
}

}  // namespace
}  // namespace merovane::testing
