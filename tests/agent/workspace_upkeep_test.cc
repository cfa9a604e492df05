// Mirror and worktree upkeep with real git: creation, each repair, the gc settings, the pruning
// of incoming refs, and a worktree that lost its .git inside a home kept in git.
#include "agent/workspace/repo_upkeep.h"

#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log/capture.h"
#include "agent/workspace/pool_git_files.h"
#include "tests/support/git_world.h"

namespace merovane::agent::workspace {
namespace {

namespace fs = std::filesystem;
using testing::git_in;
using testing::GitLog;
using testing::GitWorld;
using merovane::testing::slurp;
using merovane::testing::write_text;

bool logged(const core::telemetry::ScopedCapture& cap, const std::string& text) {
  for (const auto& l : cap.lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

/// The one entry of `dir` whose name starts with `prefix`; empty when there is none.
fs::path aside_of(const fs::path& dir, const std::string& prefix) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) return e.path();
  }
  return {};
}

bool holds_gc_settings(const fs::path& repo) {
  return git_in(repo, "config gc.auto") == "0" && git_in(repo, "config gc.autoPackLimit") == "0" &&
         git_in(repo, "config gc.pruneExpire") == "1.hour.ago";
}

TEST(WorkspaceUpkeep, AMissingPoolIsCreatedWithItsSettings) {
  GitWorld world;
  auto mirror = ensure_repo(world.manager(), testing::named_pool("app"));
  ASSERT_TRUE(mirror) << mirror.error().reason;
  EXPECT_EQ(*mirror, world.work() / "app.git");
  EXPECT_EQ(git_in(*mirror, "rev-parse --is-bare-repository"), "true");
  fs::path wt = world.work() / "app";
  // Named beside the worktree, where the daemon's git starts: never through the work folder's
  // path.
  EXPECT_EQ(git_in(wt, "config remote.origin.url"), "../app.git");
  EXPECT_EQ(fs::canonical(wt / git_in(wt, "config remote.origin.url")), fs::canonical(*mirror));
  EXPECT_TRUE(holds_gc_settings(*mirror));
  EXPECT_TRUE(holds_gc_settings(wt));

  GitLog log(world.root());
  ASSERT_TRUE(ensure_repo(world.manager(), testing::named_pool("app")));
  EXPECT_FALSE(GitLog::ran(log.take(), "config")) << "settings already in place are left alone";

  // Only one of the two marker lines: all three are written again.
  git_in(*mirror, "config --unset gc.pruneExpire");
  ASSERT_TRUE(ensure_repo(world.manager(), testing::named_pool("app")));
  auto lines = log.take();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find(" config gc.") != std::string::npos; }),
            3);
  EXPECT_TRUE(holds_gc_settings(*mirror));
  // The worktree's configuration is the pool's own again, whatever a job made of it.
  git_in(wt, "config --unset gc.pruneExpire");
  git_in(wt, "config core.fsmonitor true");
  ASSERT_TRUE(ensure_repo(world.manager(), testing::named_pool("app")));
  EXPECT_TRUE(holds_gc_settings(wt));
  EXPECT_EQ(slurp(wt / ".git" / "config"), pool_config_text("app"));

  EXPECT_EQ(PoolName::parse("..").error().reason, "invalid repo name '..'");
}

TEST(WorkspaceUpkeep, ABrokenMirrorIsMovedAsideAndMadeAgain) {
  GitWorld world;
  write_text(world.work() / "app.git", "not a repository\n");
  core::telemetry::ScopedCapture cap("merovaned::workspace=info");
  ASSERT_TRUE(ensure_repo(world.manager(), testing::named_pool("app")));
  fs::path aside = aside_of(world.work(), "app.git.broken-");
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(slurp(aside), "not a repository\n");
  EXPECT_TRUE(logged(cap, "bare mirror was not a repository - moved aside, re-initialised"));
  EXPECT_TRUE(logged(cap, aside.string()));
  EXPECT_TRUE(fs::is_regular_file(world.work() / "app.git" / "HEAD"));
}

TEST(WorkspaceUpkeep, ABrokenWorktreeIsReclonedAndItsWarmTargetCarried) {
  for (bool only_target : {false, true}) {
    GitWorld world;
    fs::path wt = world.work() / "app";
    write_text(wt / "target" / "debug" / "app", "built\n");
    if (!only_target) write_text(wt / "notes.txt", "left behind\n");
    core::telemetry::ScopedCapture cap("merovaned::workspace=info");
    ASSERT_TRUE(ensure_repo(world.manager(), testing::named_pool("app")));
    EXPECT_EQ(slurp(wt / "target" / "debug" / "app"), "built\n");
    EXPECT_TRUE(fs::is_directory(wt / ".git"));
    EXPECT_TRUE(logged(cap, "worktree was not a repository - moved aside, re-cloned"));
    EXPECT_TRUE(logged(cap, "warm target/ carried into the re-cloned worktree"));
    fs::path aside = aside_of(world.work(), "app.shell-");
    if (only_target) {
      EXPECT_TRUE(aside.empty()) << "an emptied aside directory is removed";
    } else {
      ASSERT_FALSE(aside.empty());
      EXPECT_EQ(slurp(aside / "notes.txt"), "left behind\n");
    }
  }
}

TEST(WorkspaceUpkeep, AWorktreeWithoutGitInsideAHomeKeptInGitIsRecloned) {
  GitWorld world;
  ASSERT_TRUE(ensure_repo(world.manager(), testing::named_pool("app")));
  // The home above the work directory is itself a git repository.
  git_in(world.root(), "init -q");
  write_text(world.root() / "dotfile", "home\n");
  git_in(world.root(), "add dotfile");
  git_in(world.root(), "commit -q -m home");
  std::string outer_head = git_in(world.root(), "rev-parse HEAD");
  std::string outer_config = slurp(world.root() / ".git" / "config");
  fs::path wt = world.work() / "app";
  fs::remove_all(wt / ".git");
  write_text(wt / "target" / "x", "warm\n");

  ASSERT_TRUE(ensure_repo(world.manager(), testing::named_pool("app")));
  EXPECT_EQ(git_in(wt, "rev-parse --show-toplevel"), fs::canonical(wt).string());
  EXPECT_EQ(slurp(wt / "target" / "x"), "warm\n");
  EXPECT_EQ(git_in(world.root(), "rev-parse HEAD"), outer_head);
  EXPECT_EQ(slurp(world.root() / ".git" / "config"), outer_config)
      << "the outer repository got no settings";
  EXPECT_EQ(git_in(world.root(), "for-each-ref '--format=%(refname)' refs/merovane"), "");
}

TEST(WorkspaceUpkeep, AStaleIncomingRefFileIsDeleted) {
  GitWorld world;
  ASSERT_TRUE(ensure_repo(world.manager(), testing::named_pool("app")));
  fs::path mirror = world.work() / "app.git";
  std::string empty_tree = git_in(mirror, "hash-object -t tree -w /dev/null");
  write_text(mirror / "refs" / "merovane" / "incoming", empty_tree + "\n");
  ASSERT_TRUE(ensure_repo(world.manager(), testing::named_pool("app")));
  EXPECT_FALSE(fs::exists(mirror / "refs" / "merovane" / "incoming"));
}

void age_file(const fs::path& p, long seconds_ago) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {{now.tv_sec - seconds_ago, 0}, {now.tv_sec - seconds_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(WorkspaceUpkeep, PruningKeepsTheFourNewestAndAnythingYoungerThanAnHour) {
  struct Case {
    long oldest_two_age;  // the other four are newer
    bool deleted;
  };
  for (const Case& c : {Case{7200, true}, Case{1800, false}}) {
    GitWorld world;
    world.make_dev({{"a", "a\n"}});
    ASSERT_TRUE(ensure_repo(world.manager(), testing::named_pool("app")));
    fs::path mirror = world.work() / "app.git";
    fs::path wt = world.work() / "app";
    std::string head = git_in(world.dev(), "rev-parse HEAD");
    git_in(world.dev(), "push -q " + testing::q(mirror) + " HEAD:refs/heads/main");
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
      names.push_back("ref" + std::to_string(i));
      git_in(mirror, "update-ref refs/merovane/incoming/" + names.back() + " " + head);
    }
    git_in(wt, "fetch -q origin +refs/merovane/*:refs/merovane/*");
    // ref0 and ref1 are the oldest; the newest four are newer than them.
    for (int i = 0; i < 6; ++i) {
      long age = i < 2 ? c.oldest_two_age + (2 - i) : (c.deleted ? 4000 : 600) - i;
      age_file(mirror / "refs" / "merovane" / "incoming" / names[i], age);
    }
    prune_incoming_refs(world.manager(), "app");
    for (int i = 0; i < 6; ++i) {
      bool gone = i < 2 && c.deleted;
      EXPECT_EQ(fs::exists(mirror / "refs" / "merovane" / "incoming" / names[i]), !gone) << i;
      EXPECT_EQ(fs::exists(wt / ".git" / "refs" / "merovane" / "incoming" / names[i]), !gone) << i;
    }
  }
}

}  // namespace
}  // namespace merovane::agent::workspace
