// The jobs folder and the job directories in it are the daemon's, but a job runs as the daemon's
// user and can put links in their place: nothing the daemon makes, marks or changes the mode of
// may then land in the directory a link leads to. And a start the daemon refuses leaves nothing
// behind that a later daemon could take for a job that died with it.

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/jobs/job_files.h"
#include "agent/serve/serve.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

/// The names in `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t job_dir_mode(const fs::path& dir) {
  struct stat st {};
  EXPECT_EQ(::stat(dir.c_str(), &st), 0) << dir;
  return st.st_mode & 07777;
}

/// A directory of the daemon's user that a job may point a link at: mode 0755, one file.
fs::path users_dir(const TempDir& outside, const std::string& name) {
  const fs::path dir = outside.path() / name;
  write_text(dir / "keep", "the user's own\n");
  fs::permissions(dir, fs::perms(0755));
  return dir;
}

/// The exit code `id` ends with on `c` ("exit N"), its rejection ("rejected: reason"), or the
/// error text it is answered with.
std::string job_end(WireClient& c, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (auto msg = c.recv_before(deadline)) {
    if (auto* ex = std::get_if<ctl::JobExit>(&*msg); ex && ex->job_id == id) {
      return fmt::format("exit {}", ex->status.code.value_or(-1));
    }
    if (auto* no = std::get_if<ctl::JobRejected>(&*msg); no && no->job_id == id) {
      return "rejected: " + no->reason;
    }
    if (auto* err = std::get_if<ctl::Error>(&*msg); err && err->job_id == id) {
      return err->message;
    }
  }
  return "no answer";
}

std::string died_with_restart(const std::string& id) {
  return fmt::format("job {} died with a worker restart - no verdict there; re-running is safe",
                     id);
}

/// What an attach to `id` is answered with: its exit, or the error text.
std::string attached(WireClient& c, const std::string& id) {
  ctl::JobAttach attach;
  attach.job_id = id;
  if (!c.send(attach)) return "no connection";
  return job_end(c, id);
}

TEST(ServeJobDirs, AJobThatPutsALinkInPlaceOfTheJobsFolderSendsNoJobThere) {
  TempDir home;
  TempDir outside;
  const fs::path users = users_dir(outside, "users");
  const fs::path jobs = home.path() / "state" / "jobs";
  {
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    // The job moves the jobs folder (with its own directory) aside and leaves a link to the
    // user's directory in its place.
    ASSERT_TRUE(c.send(shell_job(
        "swap", fmt::format("cd \"$MEROVANE_HOME/../../..\" && mv jobs jobs.moved && ln -s '{}' "
                            "jobs && exit 4",
                            users.string()))));
    ASSERT_EQ(job_end(c, "swap"), "exit 4") << d.log();
    ASSERT_TRUE(fs::is_symlink(jobs));
    ASSERT_TRUE(c.send(shell_job("later", "echo later")));
    EXPECT_EQ(job_end(c, "later"), "exit 0") << d.log();
    // The later job's directory and both records went where the daemon's jobs folder went.
    const fs::path moved = home.path() / "state" / "jobs.moved";
    EXPECT_EQ(slurp(moved / "later" / "out.log"), "later\n");
    EXPECT_TRUE(fs::is_regular_file(moved / "later" / "exit.json"));
    EXPECT_TRUE(fs::is_regular_file(moved / "swap" / "exit.json"));
    EXPECT_EQ(d.stop(), 0);
  }
  EXPECT_EQ(names_in(users), std::vector<std::string>{"keep"});
  EXPECT_EQ(job_dir_mode(users), 0755u);

  // The next daemon does not take the link for its jobs folder: it refuses, naming it.
  Daemon next(home.path());
  EXPECT_FALSE(next.wait_ready());
  EXPECT_NE(next.exit_status(), 0);
  const std::string log = next.log();
  EXPECT_NE(log.find(jobs.string()), std::string::npos) << log;
  EXPECT_NE(log.find("not a directory of its own (a link or a file) - not followed"),
            std::string::npos)
      << log;
  EXPECT_EQ(names_in(users), std::vector<std::string>{"keep"});
  EXPECT_EQ(job_dir_mode(users), 0755u);
}

TEST(ServeJobDirs, AJobThatSwapsItsDirectoryForALinkGetsNothingWrittenThroughIt) {
  Subreaper adopt;
  ASSERT_TRUE(adopt.ok());
  TempDir home;
  TempDir outside;
  const fs::path empty = users_dir(outside, "empty");
  const fs::path moved = outside.path() / "moved";
  const fs::path go = outside.path() / "go";
  {
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    // Its directory goes to the user's side, and a link to a directory of the user's stands in
    // its place; then the same id is submitted again.
    ASSERT_TRUE(c.send(shell_job(
        "again", fmt::format("cd \"$MEROVANE_HOME/../..\" && mv again '{}/again' && ln -s '{}' "
                             "again; exit 5",
                             outside.path().string(), empty.string()))));
    ASSERT_EQ(job_end(c, "again"), "exit 5") << d.log();
    ASSERT_TRUE(fs::is_symlink(job_dir(home.path(), "again")));
    ASSERT_TRUE(c.send(shell_job("again", "exit 6")));
    auto known = c.find<ctl::JobAccepted>(60s);  // the known job, answered again
    ASSERT_TRUE(known) << d.log();
    EXPECT_EQ(known->job_id, "again");
    EXPECT_EQ(names_in(empty), std::vector<std::string>{"keep"});

    // A job that moves its directory away and links to it, and is still running when its
    // daemon is killed.
    ASSERT_TRUE(c.send(shell_job(
        "gone", fmt::format("cd \"$MEROVANE_HOME/../..\" && mv gone '{0}' && ln -s '{0}' gone && "
                            "while [ ! -e '{1}' ]; do sleep 0.05; done",
                            moved.string(), go.string()))));
    ASSERT_TRUE(eventually([&] { return fs::is_symlink(job_dir(home.path(), "gone")); }))
        << d.log();
    ASSERT_TRUE(eventually([&] { return fs::exists(moved / "meta.json"); })) << d.log();
    ::kill(d.pid(), SIGKILL);
    EXPECT_EQ(d.exit_status(), 128 + SIGKILL);
  }
  auto meta = agent::jobs::load_job_meta(moved);
  ASSERT_TRUE(meta.has_value()) << meta.error().text;
  const std::vector<std::string> moved_before = names_in(moved);
  {
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    // A re-run of the id is refused at its link, and writes nothing where it leads.
    ASSERT_TRUE(c.send(shell_job("again", "exit 7")));
    const std::string answer = job_end(c, "again");
    EXPECT_NE(answer.find("not a directory of its own"), std::string::npos) << answer;
    EXPECT_EQ(d.stop(), 0);
  }
  EXPECT_EQ(names_in(empty), std::vector<std::string>{"keep"});
  EXPECT_EQ(job_dir_mode(empty), 0755u);
  // No restart mark, no home, no record went where the link of the dead job leads.
  EXPECT_EQ(names_in(moved), moved_before);
  write_text(go, "");
  EXPECT_TRUE(eventually([&] { return group_gone(meta->pgid); }, 30s));
}

TEST(ServeJobDirs, RefusedStartsLeaveNothingAndAreNotToldAsDeathsAfterARestart) {
  TempDir home;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(fmt::format("refused-{}", i));
  {
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    for (const std::string& id : ids) {
      // A terminal job's program that cannot be run is refused by the start itself, after the
      // job's directory and its own home were made.
      ctl::JobSubmit submit = job(id, {"/nonexistent/program"});
      submit.pty = ctl::PtySize{80, 24};
      ASSERT_TRUE(c.send(submit));
      const std::string answer = job_end(c, id);
      EXPECT_EQ(answer.rfind("rejected: cannot run '/nonexistent/program' on this worker", 0), 0u)
          << answer;
    }
    ASSERT_TRUE(c.send(shell_job("kept", "exit 3")));
    EXPECT_EQ(job_end(c, "kept"), "exit 3") << d.log();
    EXPECT_EQ(d.stop(), 0);
  }
  for (const std::string& id : ids) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(job_dir(home.path(), id)))) << id;
  }
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d, Ready::kWelcomed);
  EXPECT_EQ(attached(c, "kept"), "exit 3");
  for (const std::string& id : ids) {
    EXPECT_NE(attached(c, id), died_with_restart(id));
  }
  EXPECT_EQ(d.stop(), 0);
  EXPECT_EQ(d.log().find("previous daemon died under running jobs"), std::string::npos)
      << d.log();
}

/// Starts job "burst" on `d`, lowers the daemon's descriptor limit well below what it holds, and
/// lets the job end (exit 6) by writing `go`: its exit record meets the shortage and waits. The
/// limit the daemon had, to give it back.
std::optional<rlimit> end_a_job_short_of_descriptors(Daemon& d, WireClient& c,
                                                     const fs::path& go) {
  EXPECT_TRUE(c.send(shell_job(
      "burst", fmt::format("while [ ! -e '{}' ]; do sleep 0.02; done; exit 6", go.string()))));
  if (!c.find<ctl::JobAccepted>(60s)) {
    ADD_FAILURE() << d.log();
    return std::nullopt;
  }
  const int held = d.open_fds();
  EXPECT_GT(held, 16);
  rlimit before{};
  if (::prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &before) != 0) return std::nullopt;
  // Half of what it holds: the few the job's end closes (its pipes, spools and directory) and
  // any a passing task held when they were counted never make room for the record.
  rlimit low{static_cast<rlim_t>(held / 2), before.rlim_max};
  if (::prlimit(d.pid(), RLIMIT_NOFILE, &low, nullptr) != 0) return std::nullopt;
  write_text(go, "");
  const bool held_back = eventually(
      [&] {
        const std::string log = d.log();
        return log.find("exit record waits for a free descriptor") != std::string::npos ||
               log.find("exit record write failed") != std::string::npos;
      },
      60s);
  EXPECT_TRUE(held_back) << d.log();
  EXPECT_EQ(d.log().find("exit record write failed"), std::string::npos) << d.log();
  return before;
}

TEST(ServeJobDirs, AnExitRecordShortOfDescriptorsLandsBeforeItsExitIsToldAndOutlivesARestart) {
  TempDir home;
  const fs::path go = home.path() / "go";
  {
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    const std::optional<rlimit> before = end_a_job_short_of_descriptors(d, c, go);
    ASSERT_TRUE(before);
    // While the record cannot be stored the end is not told: everything the daemon sent before
    // the answer to a ping holds no job_exit.
    ctl::Ping ping;
    ping.nonce = 3;
    ASSERT_TRUE(c.send(ping));
    const auto by = std::chrono::steady_clock::now() + 30s;
    while (true) {
      auto msg = c.recv_before(by);
      ASSERT_TRUE(msg) << d.log();
      ASSERT_FALSE(std::holds_alternative<ctl::JobExit>(*msg)) << "told before it was stored";
      if (std::holds_alternative<ctl::Pong>(*msg)) break;
    }
    EXPECT_FALSE(fs::exists(job_dir(home.path(), "burst") / "exit.json"));
    ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &*before, nullptr), 0);
    // Told once the record is stored.
    EXPECT_EQ(job_end(c, "burst"), "exit 6") << d.log();
    EXPECT_TRUE(fs::exists(job_dir(home.path(), "burst") / "exit.json"));
    EXPECT_EQ(d.stop(), 0);
    EXPECT_EQ(d.log().find("exit record write failed"), std::string::npos) << d.log();
  }
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d, Ready::kWelcomed);
  EXPECT_EQ(attached(c, "burst"), "exit 6");
}

TEST(ServeJobDirs, AStopWhoseRuntimeIsHeldEndsAfterItsGraceWithTheHeldRecordWritten) {
  TempDir home;
  const fs::path go = home.path() / "go";
  {
    Daemon d(home.path(), {{"MEROVANE_EXIT_GRACE_S", "3"}, {"MEROVANE_SIM_DRAIN_WEDGE", "1"}});
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    const std::optional<rlimit> before = end_a_job_short_of_descriptors(d, c, go);
    ASSERT_TRUE(before);
    ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
    // Every runtime thread is taken: neither the drain nor the job's own retries run any more,
    // so only the exit itself can store the record once descriptors are free again.
    ASSERT_TRUE(eventually([&] {
      return count_of(d.log(), "runtime thread held for good") == agent::serve::kRuntimeThreads;
    })) << d.log();
    ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &*before, nullptr), 0);
    EXPECT_EQ(d.exit_status(), 0) << d.log();
    const std::string log = d.log();
    EXPECT_NE(log.find("SIGTERM drain did not end by its grace - exiting now"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("exit records not stored at exit"), std::string::npos) << log;
    auto record = agent::jobs::load_exit_record(job_dir(home.path(), "burst"));
    ASSERT_TRUE(record.has_value()) << record.error().text << "\n" << log;
    EXPECT_EQ(record->code, 6);
    EXPECT_NE(slurp(home.path() / "worker_runtime.json").find("\"daemon\":\"stopped\""),
              std::string::npos);
  }
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d, Ready::kWelcomed);
  EXPECT_EQ(attached(c, "burst"), "exit 6");
}

TEST(ServeJobDirs, AJobsFolderRemovedWhileServingIsMadeAgainButALinkInItsPlaceIsNot) {
  TempDir home;
  TempDir outside;
  const fs::path users = users_dir(outside, "users");
  const fs::path jobs = home.path() / "state" / "jobs";
  const std::string remade = "the jobs folder was removed while in use - made again";
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d, Ready::kWelcomed);
  ASSERT_TRUE(c.send(shell_job("before", "echo before")));
  ASSERT_EQ(job_end(c, "before"), "exit 0") << d.log();

  // A user's clean-up takes the folder with everything in it: the next starts make it again.
  fs::remove_all(jobs);
  for (const std::string id : {"after", "later"}) {
    ASSERT_TRUE(c.send(shell_job(id, "echo " + id)));
    EXPECT_EQ(job_end(c, id), "exit 0") << d.log();
    EXPECT_EQ(slurp(jobs / id / "out.log"), id + "\n");
    EXPECT_TRUE(fs::is_regular_file(jobs / id / "exit.json"));
  }
  EXPECT_EQ(count_of(d.log(), remade), 1u) << d.log();

  // Gone again, with a link to the user's directory in its place: refused, nothing written
  // there; once the link goes the folder is made again.
  fs::remove_all(jobs);
  fs::create_directory_symlink(users, jobs);
  ASSERT_TRUE(c.send(shell_job("linked", "echo linked")));
  const std::string refused = job_end(c, "linked");
  EXPECT_NE(refused.find("not a directory of its own (a link or a file) - not followed"),
            std::string::npos)
      << refused;
  EXPECT_EQ(names_in(users), std::vector<std::string>{"keep"});
  fs::remove(jobs);
  ASSERT_TRUE(c.send(shell_job("last", "exit 3")));
  EXPECT_EQ(job_end(c, "last"), "exit 3") << d.log();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(jobs)));
  EXPECT_EQ(count_of(d.log(), remade), 2u) << d.log();
  EXPECT_EQ(names_in(users), std::vector<std::string>{"keep"});
}

/// The names in the jobs folder `jobs` that leftovers were moved aside to.
std::vector<std::string> leftovers_in(const fs::path& jobs) {
  std::vector<std::string> found;
  for (const std::string& name : names_in(jobs)) {
    if (name.starts_with(".leftover-being-removed.")) found.push_back(name);
  }
  return found;
}

TEST(ServeJobDirs, LeftoversOfDeadJobsAreRemovedApartFromEveryStartAndAfterARestart) {
  TempDir home;
  TempDir scratch;
  // The removal waits at this gate: what the starts do meanwhile cannot depend on its speed.
  const fs::path gate = scratch.path() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path jobs = home.path() / "state" / "jobs";
  // Jobs that were running when their daemon died, each with a wide tree where its exit record
  // goes.
  std::vector<std::string> dead;
  for (int i = 0; i < 4; ++i) {
    dead.push_back(fmt::format("dead-{}", i));
    agent::jobs::JobMeta meta;
    meta.job_id = dead.back();
    meta.client = "tester@elsewhere";
    write_text(jobs / dead.back() / "meta.json", agent::jobs::job_meta_json(meta));
    const fs::path tree = jobs / dead.back() / "exit.json";
    for (int d = 0; d < 500; ++d) fs::create_directories(tree / std::to_string(d) / "x");
  }
  {
    Daemon d(home.path(), {{"MEROVANE_LEFTOVER_GATE", gate.string()}});
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient owner = connect_ready(d);
    WireClient other = connect_ready(d, Ready::kClaimable, "other@elsewhere");
    for (const std::string& id : dead) ASSERT_TRUE(owner.send(shell_job(id, "echo again")));
    ASSERT_TRUE(other.send(shell_job("plain", "exit 5")));
    // Every job is answered and ends while each leftover still waits for its removal.
    EXPECT_EQ(job_end(other, "plain"), "exit 5") << d.log();
    auto reruns = job_outcomes(owner, dead);
    for (const std::string& id : dead) {
      EXPECT_EQ(reruns[id], "exit 0") << id << "\n" << d.log();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(jobs / id / "exit.json"))) << id;
      EXPECT_EQ(slurp(jobs / id / "out.log"), "again\n") << id;
    }
    EXPECT_EQ(leftovers_in(jobs).size(), dead.size());
    // The stop interrupts the removal.
    EXPECT_EQ(d.stop(), 0);
  }
  ASSERT_EQ(leftovers_in(jobs).size(), dead.size());
  // The next daemon finds what was moved aside and removes it, apart from its starts; the
  // re-runs' results stay.
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  EXPECT_TRUE(eventually([&] { return leftovers_in(jobs).empty(); }, 60s)) << d.log();
  WireClient c = connect_ready(d);
  for (const std::string& id : dead) EXPECT_EQ(attached(c, id), "exit 0") << id;
}

}  // namespace
}  // namespace merovane::testing
