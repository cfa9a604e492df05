// What a dead job left where a re-run's output goes, made read-only the way a job can (a 0555
// tree, a mode-000 directory inside it), on a daemon running as a user of its own (the test's own
// where it does not run as root): root's moves
// and removals pass every permission check, so only another user shows what a worker's own
// account meets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/jobs/job_files.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/test_user.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;

/// The names in the jobs folder `jobs` that leftovers were moved aside to.
std::vector<std::string> set_aside_in(const fs::path& jobs) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(jobs)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".leftover-being-removed.")) found.push_back(name);
  }
  return found;
}

/// The account a daemon of these tests runs as: a user of its own where the test runs as root
/// (whose moves and removals pass every permission check), else the test's own.
class DaemonAccount {
 public:
  DaemonAccount() {
    if (::geteuid() == 0) user_ = std::make_unique<TestUser>();
  }
  ~DaemonAccount() {
    // What a job left without its owner's rights goes with the test's own folder.
    if (!user_) (void)run({"chmod", "-R", "u+rwx", own_.path().string()});
  }
  std::string error() const { return user_ && !user_->ok() ? user_->error() : std::string(); }
  fs::path home() const { return user_ ? user_->home() : own_.path(); }
  void chown_tree(const fs::path& path) const {
    if (user_) user_->chown_tree(path);
  }
  std::vector<std::string> as_user(const std::vector<std::string>& argv) const {
    return user_ ? user_->as_user(argv) : argv;
  }

 private:
  std::unique_ptr<TestUser> user_;
  TempDir own_;
};

TEST(ServeReadOnlyLeftovers, ReRunsOverReadOnlyTreesStartWithoutRemovingThemAndTheTreesGoLater) {
  DaemonAccount user;
  ASSERT_EQ(user.error(), "");
  const fs::path home = user.home() / "mv";
  const fs::path jobs = home / "state" / "jobs";
  // The removal waits at this gate: what the starts do meanwhile cannot depend on its speed.
  const fs::path gate = user.home() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  std::vector<std::string> dead;
  for (int i = 0; i < 4; ++i) {
    dead.push_back(fmt::format("evil-{}", i));
    agent::jobs::JobMeta meta;
    meta.job_id = dead.back();
    meta.client = "tester@elsewhere";
    write_text(jobs / dead.back() / "meta.json", agent::jobs::job_meta_json(meta));
    const fs::path tree = jobs / dead.back() / "out.log";
    for (int d = 0; d < 300; ++d) fs::create_directories(tree / std::to_string(d));
    write_text(tree / "closed" / "inner" / "file", "x");
  }
  user.chown_tree(user.home());
  for (const std::string& id : dead) {
    const fs::path tree = jobs / id / "out.log";
    ASSERT_EQ(::chmod((tree / "closed").c_str(), 0), 0);
    ASSERT_EQ(::chmod(tree.c_str(), 0555), 0);
  }

  Daemon d(home, {{"MEROVANE_LEFTOVER_GATE", gate.string()}, {"HOME", user.home().string()}},
           user.as_user({}));
  // The daemon speaks only to its own user: the clients come through the relay run as that user.
  const auto client = [&](const std::string& id) {
    WireClient c = WireClient::through_command(
        user.as_user({MEROVANED_PATH, "relay-stdio"}),
        make_env({{"MEROVANE_HOME", home.string()}, {"HOME", user.home().string()}}));
    greet_ready(c, hello(id));
    return c;
  };
  ASSERT_TRUE(eventually([&] { return fs::exists(d.socket()); })) << d.log();
  WireClient owner = client("tester@elsewhere");
  WireClient other = client("other@elsewhere");
  for (const std::string& id : dead) ASSERT_TRUE(owner.send(shell_job(id, "echo again")));
  ASSERT_TRUE(other.send(shell_job("plain", "exit 5")));
  EXPECT_EQ(job_outcomes(other, {"plain"})["plain"], "exit 5") << d.log();
  auto reruns = job_outcomes(owner, dead);
  for (const std::string& id : dead) {
    EXPECT_EQ(reruns[id], "exit 0") << id << "\n" << d.log();
    EXPECT_EQ(slurp(jobs / id / "out.log"), "again\n") << id;
  }
  // Each tree went aside whole, and waits for the remover: no start removed one in its place.
  EXPECT_EQ(set_aside_in(jobs).size(), dead.size());

  // Let the remover go: the reader of the gate is there once a writer may open it.
  ASSERT_TRUE(eventually([&] {
    const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  })) << d.log();
  const std::string failed = "cannot remove a leftover";
  EXPECT_TRUE(eventually(
      [&] { return set_aside_in(jobs).empty() || d.log().find(failed) != std::string::npos; },
      120s));
  EXPECT_TRUE(set_aside_in(jobs).empty()) << d.log();
  EXPECT_EQ(d.log().find(failed), std::string::npos) << d.log();
  EXPECT_EQ(d.stop(), 0) << d.log();
}

TEST(ServeReadOnlyLeftovers, AJobFolderAnEarlierRunLeftWithoutItsOwnersRightsRunsTheIdAgain) {
  DaemonAccount user;
  ASSERT_EQ(user.error(), "");
  const fs::path home = user.home() / "mv";
  const fs::path jobs = home / "state" / "jobs";
  // The modes a job can leave its own folder at: unreadable, unwritable, or both.
  const std::vector<std::pair<std::string, mode_t>> folders = {
      {"m000", 0000}, {"m111", 0111}, {"m311", 0311}, {"m555", 0555}};
  for (const auto& [id, mode] : folders) write_text(jobs / id / "out.log", "the last run\n");
  user.chown_tree(user.home());
  for (const auto& [id, mode] : folders) ASSERT_EQ(::chmod((jobs / id).c_str(), mode), 0) << id;

  Daemon d(home, {{"HOME", user.home().string()}}, user.as_user({}));
  ASSERT_TRUE(eventually([&] { return fs::exists(d.socket()); })) << d.log();
  WireClient c = WireClient::through_command(
      user.as_user({MEROVANED_PATH, "relay-stdio"}),
      make_env({{"MEROVANE_HOME", home.string()}, {"HOME", user.home().string()}}));
  greet_ready(c, hello("tester@elsewhere"));
  std::vector<std::string> ids;
  for (const auto& [id, mode] : folders) {
    ids.push_back(id);
    // The job's own home is there, made in the folder it was given back.
    ASSERT_TRUE(c.send(shell_job(id, "test -d \"$MEROVANE_HOME\" && echo again")));
  }
  auto ends = job_outcomes(c, ids);
  for (const std::string& id : ids) {
    EXPECT_EQ(ends[id], "exit 0") << id << "\n" << d.log();
    EXPECT_EQ(slurp(jobs / id / "out.log"), "again\n") << id;
  }
  EXPECT_EQ(d.log().find("could not create the job's own merovane home"), std::string::npos)
      << d.log();
  EXPECT_EQ(d.stop(), 0) << d.log();
}

}  // namespace
}  // namespace merovane::testing
