// The work folder swapped for a link to a folder of the user's, while the daemon serves and at
// its next start: workspace requests and pool jobs are refused with words naming the folder, the
// collectors skip their passes, and nothing of the user's folder changes, byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/folder_image.h"
#include "tests/support/git_world.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using agent::workspace::testing::git_in;
using proto::error::MachineCode;

/// Sets the modification time of `p` (not through a link) to long ago.
void age(const fs::path& p) {
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << p;
}

/// The user's own folder, looking to the collectors like a work folder full of old pools: a
/// thesis, a site's checkout with an edit not yet committed and its bare repository, an old
/// backup named like a moved-aside worktree.
void make_users_folder(const fs::path& users) {
  write_text(users / "proj" / "thesis.tex", "\\documentclass{article}\n");
  write_text(users / "proj" / "data.csv", "a,b\n1,2\n");
  git_in(users, "init -q --bare site.git");
  write_text(users / "site" / "index.html", "<p>hello</p>\n");
  git_in(users / "site", "init -q");
  git_in(users / "site", "add -A");
  git_in(users / "site", "commit -q -m site");
  git_in(users / "site", "push -q ../site.git HEAD:refs/heads/main");
  write_text(users / "site" / "index.html", "<p>hello, edited</p>\n");
  write_text(users / "site" / "notes.txt", "untracked\n");
  fs::create_directories(users / "site" / "target");
  write_text(users / "backup.shell-2024" / "old.txt", "kept\n");
  for (const char* name : {"proj", "site", "site.git", "backup.shell-2024", "site/target"}) {
    age(users / name);
  }
}

class ServeWorkFolder : public ::testing::Test {
 protected:
  void start() {
    EnvOverrides env;
    env["MEROVANE_GC_PERIOD_MS"] = "100";
    daemon_.reset();  // its log file goes with it, and the next one's has the same name
    daemon_ = std::make_unique<Daemon>(home_.path(), env);
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }

  /// The answer to a workspace request of `repo`: refused, with words naming the work folder.
  void expect_refused(WireClient& c, const std::string& repo, const std::string& words) {
    auto refused = c.find<ctl::WorkspaceRefused>(60s);
    ASSERT_TRUE(refused) << daemon_->log();
    EXPECT_EQ(refused->repo, repo);
    EXPECT_EQ(refused->code, MachineCode::internal);
    EXPECT_NE(refused->reason.find(work().string()), std::string::npos) << refused->reason;
    EXPECT_NE(refused->reason.find(words), std::string::npos) << refused->reason;
  }

  /// init of "proj", apply of "site" and a job in "site" are all refused; then two passes of the
  /// collectors go by.
  void everything_refused(const std::string& words) {
    WireClient c = connect_ready(*daemon_);
    ctl::WorkspaceInit init;
    init.repo = "proj";
    ASSERT_TRUE(c.send(init));
    expect_refused(c, "proj", words);
    ctl::WorkspaceApply apply;
    apply.repo = "site";
    apply.head_oid = git_in(users() / "site", "rev-parse HEAD");
    apply.tree_oid = git_in(users() / "site", "rev-parse HEAD^{tree}");
    ASSERT_TRUE(c.send(apply));
    expect_refused(c, "site", words);
    ctl::JobSubmit job = shell_job("in-site", "git reset -q --hard; git clean -fdq");
    job.cwd = "@ws:site:";
    const std::string end = job_outcomes(c, std::vector<ctl::JobSubmit>{job})["in-site"];
    ASSERT_TRUE(end.starts_with("rejected: ")) << end << "\n" << daemon_->log();
    EXPECT_NE(end.find(words), std::string::npos) << end;
    const auto passes = [&] {
      std::string log = daemon_->log();
      std::size_t n = 0;
      for (auto at = log.find("gc: the work folder is not usable"); at != std::string::npos;
           at = log.find("gc: the work folder is not usable", at + 1)) {
        ++n;
      }
      return n;
    };
    const std::size_t before = passes();
    ASSERT_TRUE(eventually([&] { return passes() >= before + 2; }, 60s)) << daemon_->log();
  }

  fs::path work() const { return home_.path() / "state" / "work"; }
  fs::path users() const { return outside_.path() / "users"; }

  TempDir home_;
  TempDir outside_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ServeWorkFolder, ALinkInThePlaceOfTheWorkFolderIsRefusedAndItsTargetIsLeftAsItWas) {
  make_users_folder(users());
  write_text(home_.path() / "config.toml", "schema = 1\n\n[gc]\norphan_after_hours = 1\n");
  const auto before = folder_image(users());

  // Swapped while the daemon serves (a job can do it: its worktree lies in the folder).
  start();
  // Made and held while the daemon starts (its socket answers a little earlier).
  ASSERT_TRUE(eventually([&] { return fs::is_directory(fs::symlink_status(work())); }))
      << daemon_->log();
  // Moved out of the state folder: nothing is there to put back (one renamed beside its name is
  // put back, see ServePoolFolders).
  fs::rename(work(), home_.path() / "work.moved");
  fs::create_directory_symlink(users(), work());
  everything_refused("not the folder this worker holds");
  EXPECT_EQ(folder_image(users()), before);

  // Found there at the next start: named, never followed.
  ASSERT_EQ(daemon_->stop(), 0) << daemon_->log();
  start();
  EXPECT_TRUE(eventually([&] {
    return daemon_->log().find("the work folder is not usable - workspace requests are refused") !=
           std::string::npos;
  })) << daemon_->log();
  everything_refused("not a directory of its own (a link or a file) - not followed");
  EXPECT_EQ(folder_image(users()), before);
  EXPECT_TRUE(fs::is_symlink(work()));
}

}  // namespace
}  // namespace merovane::testing
