// A pool's folders against what its own jobs can do to them, on a daemon running as a user of
// its own (the jobs' user): a link left in the place of the worktree, its .git, its object
// store or the mirror, and the work folder swapped with a link while another pool is applied,
// never make the daemon act on the user's own repositories; and a tree a job left as `.env`
// is removed apart from the pool it came from.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/folder_image.h"
#include "tests/support/git_world.h"
#include "tests/support/test_user.h"
#include "tests/support/wire_client.h"
#include "agent/workspace/env_render.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using agent::workspace::testing::PushedState;
using agent::workspace::testing::q;
using agent::workspace::testing::sh;

/// How long the swapping job of the work folder swaps it.
constexpr int kSwapSeconds = 15;

/// The names in `dir` that start with `prefix`.
std::vector<std::string> entries_named(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) found.push_back(name);
  }
  return found;
}

class ServePoolFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as a second user";
    ASSERT_TRUE(user_.ok()) << user_.error();
    write_text(dev() / "src" / "main.c", "int main(void) { return 0; }\n");
    write_text(dev() / "README", "hello\n");
    user_.chown_tree(user_.home());
    git(dev(), "init -q");
    git(dev(), "add -A");
    git(dev(), "commit -q -m first");
  }

  void start(EnvOverrides env = {}) {
    env["HOME"] = user_.home().string();
    daemon_ = std::make_unique<Daemon>(home(), env, user_.as_user({}));
    ASSERT_TRUE(eventually([&] { return fs::exists(daemon_->socket()); })) << daemon_->log();
  }

  /// A client through the relay, run as the daemon's user.
  WireClient client(const std::string& id) {
    WireClient c = WireClient::through_command(
        user_.as_user({MEROVANED_PATH, "relay-stdio"}),
        make_env({{"MEROVANE_HOME", home().string()}, {"HOME", user_.home().string()}}));
    greet_ready(c, hello(id));
    return c;
  }

  /// git as the user in `dir`.
  std::string git(const fs::path& dir, const std::string& args) {
    return sh(fmt::format("/usr/bin/setpriv --reuid={} --regid={} --clear-groups env HOME={} git "
                          "-C {} -c user.name=dev -c user.email=dev@example.invalid -c "
                          "init.defaultBranch=main {}",
                          user_.uid(), user_.gid(), q(user_.home()), q(dir), args));
  }

  /// The developer's HEAD pushed to `mirror` as a client pushes it.
  PushedState push(const fs::path& mirror) {
    PushedState s;
    s.head = git(dev(), "rev-parse HEAD");
    s.tree = git(dev(), "rev-parse HEAD^{tree}");
    s.commit = git(dev(), "commit-tree " + s.tree + " -p " + s.head + " -m client-sync");
    git(dev(), "push -q -f " + q(mirror) + " " + s.commit + ":refs/merovane/incoming/" + s.commit);
    return s;
  }

  static ctl::WorkspaceApply apply_of(const std::string& pool, const PushedState& s) {
    ctl::WorkspaceApply a;
    a.repo = pool;
    a.head_oid = s.head;
    a.tree_oid = s.tree;
    a.commit_oid = s.commit;
    a.client_ts_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
    return a;
  }

  /// The mirror path init of `pool` answers.
  fs::path init(WireClient& c, const std::string& pool) {
    ctl::WorkspaceInit init;
    init.repo = pool;
    EXPECT_TRUE(c.send(init));
    auto ready = c.find<ctl::WorkspaceReady>(60s);
    EXPECT_TRUE(ready) << daemon_->log();
    return ready ? fs::path(ready->bare_path) : fs::path();
  }

  /// init, push and apply of `pool`: whether it was applied.
  bool sync(WireClient& c, const std::string& pool) {
    const fs::path mirror = init(c, pool);
    if (mirror.empty()) return false;
    EXPECT_TRUE(c.send(apply_of(pool, push(mirror))));
    auto applied = c.find<ctl::WorkspaceApplied>(60s);
    EXPECT_TRUE(applied) << daemon_->log();
    return applied.has_value();
  }

  /// The answer to `apply`: the tree it answered, or "refused: <reason>"; empty when none came.
  std::string answer_to(WireClient& c, const ctl::WorkspaceApply& apply) {
    if (!c.send(apply)) return {};
    for (;;) {
      auto m = c.recv(60s);
      if (!m) return {};
      if (auto* applied = std::get_if<ctl::WorkspaceApplied>(&*m)) {
        return applied->tree_id_recomputed;
      }
      if (auto* refused = std::get_if<ctl::WorkspaceRefused>(&*m)) {
        return "refused: " + refused->reason;
      }
    }
  }

  /// Runs `script` as a job of `pool` to its end: its outcome.
  std::string run_in_pool(WireClient& c, const std::string& id, const std::string& pool,
                          const std::string& script) {
    ctl::JobSubmit j = shell_job(id, script);
    j.cwd = "@ws:" + pool + ":";
    return job_outcomes(c, std::vector<ctl::JobSubmit>{j})[id];
  }

  /// A clone of the developer's project the user keeps: a staged file, an unstaged edit and an
  /// untracked file, as `name`, and a bare clone as `name.git`, in `dir`.
  void make_users_clone(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    user_.chown_tree(dir);
    git(dir, "clone -q --no-hardlinks " + q(dev()) + " " + name);
    git(dir, "clone -q --bare --no-hardlinks " + q(dev()) + " " + name + ".git");
    const fs::path clone = dir / name;
    write_text(clone / "README", "hello, edited\n");
    write_text(clone / "staged.txt", "staged\n");
    write_text(clone / "notes.txt", "untracked\n");
    user_.chown_tree(dir);
    git(clone, "add staged.txt");
  }

  fs::path home() const { return user_.home() / "mv"; }
  fs::path work() const { return home() / "state" / "work"; }
  fs::path dev() const { return user_.home() / "dev"; }
  fs::path users() const { return user_.home() / "src"; }

  TestUser user_;
  std::unique_ptr<Daemon> daemon_;
};

struct FolderPlant {
  const char* what;
  /// The job's commands, given the work folder, the pool and the user's clone.
  std::string (*script)(const fs::path& work, const std::string& pool, const fs::path& clone);
};

TEST_F(ServePoolFolders, ALinkAJobLeavesInAPoolFolderIsNeverFollowedAndThePoolIsRebuilt) {
  const std::vector<FolderPlant> plants = {
      {"worktree",
       [](const fs::path& w, const std::string& p, const fs::path& c) {
         return fmt::format("cd / && rm -rf {0} && ln -s {1} {0}", q(w / p), q(c));
       }},
      {".git",
       [](const fs::path&, const std::string&, const fs::path& c) {
         return fmt::format("rm -rf .git && ln -s {} .git", q(c / ".git"));
       }},
      {".git/objects",
       [](const fs::path&, const std::string&, const fs::path& c) {
         return fmt::format("rm -rf .git/objects && ln -s {} .git/objects",
                            q(c / ".git" / "objects"));
       }},
      {".git/refs/heads",
       [](const fs::path&, const std::string&, const fs::path& c) {
         return fmt::format("rm -rf .git/refs/heads && ln -s {} .git/refs/heads",
                            q(c / ".git" / "refs" / "heads"));
       }},
      {"mirror",
       [](const fs::path& w, const std::string& p, const fs::path& c) {
         return fmt::format("rm -rf {0} && ln -s {1} {0}", q(w / (p + ".git")),
                            q(c.string() + ".git"));
       }},
  };
  make_users_clone(users(), "project");
  const auto first = folder_image(users());
  start();
  WireClient owner = client("owner@desk");
  for (std::size_t i = 0; i < plants.size(); ++i) {
    SCOPED_TRACE(plants[i].what);
    const std::string pool = fmt::format("p{}", i);
    // What this row changes, whatever an earlier one did.
    const auto before = folder_image(users());
    ASSERT_TRUE(sync(owner, pool));
    run_in_pool(owner, pool + "-plant", pool,
                plants[i].script(work(), pool, users() / "project"));

    // The owner's next init and apply: the mirror handed out is the home's own folder, and the
    // apply lands in a rebuilt pool.
    const fs::path mirror = init(owner, pool);
    EXPECT_EQ(mirror, work() / (pool + ".git"));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(mirror))) << mirror;
    ASSERT_TRUE(owner.send(apply_of(pool, push(mirror))));
    auto applied = owner.find<ctl::WorkspaceApplied>(60s);
    EXPECT_TRUE(applied) << daemon_->log();

    // The next job of the pool runs in the pool's own worktree.
    const std::string next = pool + "-next";
    EXPECT_EQ(run_in_pool(owner, next, pool, "pwd -P; git rev-parse --absolute-git-dir"), "exit 0");
    EXPECT_EQ(slurp(job_dir(home(), next) / "out.log"),
              (work() / pool).string() + "\n" + (work() / pool / ".git").string() + "\n");
    EXPECT_EQ(image_changes(before, folder_image(users())), std::vector<std::string>{})
        << "after the link at the " << plants[i].what;
  }
  EXPECT_EQ(image_changes(first, folder_image(users())), std::vector<std::string>{});
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
}

TEST_F(ServePoolFolders, AWorkFolderSwappedWithALinkDuringAppliesLeavesTheLinksTargetAsItWas) {
  // The user's folder looks like a work folder holding the applied pool: a path through the
  // link would find a repository there to act on.
  // The daemon's git is kept to the folders it holds by a namespace of the wrapper's own: a
  // machine that gives its users none cannot keep this promise, and says so at the start.
  if (run(user_.as_user({"unshare", "--user", "--mount", "true"})).status != 0) {
    GTEST_SKIP() << "this machine gives an ordinary user no namespace of its own";
  }
  make_users_clone(users(), "pa");
  const auto before = folder_image(users());
  start({{"MEROVANE_GC_PERIOD_MS", "100"}});
  WireClient owner = client("owner@desk");
  WireClient swapper = client("swapper@desk");
  ASSERT_TRUE(sync(owner, "pb"));
  ASSERT_TRUE(sync(owner, "pa"));
  // Two states to go back and forth between: every apply is a full one.
  const PushedState first = push(work() / "pa.git");
  write_text(dev() / "README", "hello again\n");
  user_.chown_tree(dev());
  git(dev(), "commit -q -a -m second");
  const PushedState second = push(work() / "pa.git");

  const fs::path w = work();
  const fs::path aside = home() / "state" / "work.aside";
  ctl::JobSubmit swap = shell_job(
      "swap", fmt::format("n=0; end=$(($(date +%s) + {0})); while [ $(date +%s) -lt $end ]; do "
                          "mv {1} {2} && ln -s {3} {1}; rm {1} && mv {2} {1}; n=$((n + 1)); "
                          "done; echo $n",
                          kSwapSeconds, q(w), q(aside), q(users())));
  swap.cwd = "@ws:pb:";
  ASSERT_TRUE(submit_until_accepted(swapper, swap)) << daemon_->log();

  int applied = 0;
  int refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSwapSeconds + 120);
  while (!fs::exists(job_dir(home(), "swap") / "exit.json") &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(owner.send(apply_of("pa", (applied + refused) % 2 == 0 ? second : first)));
    bool answered = false;
    while (!answered) {
      auto m = owner.recv(60s);
      ASSERT_TRUE(m) << "an apply got no answer\n" << daemon_->log();
      if (std::holds_alternative<ctl::WorkspaceApplied>(*m)) {
        ++applied;
        answered = true;
      } else if (std::holds_alternative<ctl::WorkspaceRefused>(*m)) {
        ++refused;
        answered = true;
      }
    }
  }
  EXPECT_EQ(job_outcomes(swapper, {"swap"})["swap"], "exit 0") << daemon_->log();
  std::cout << "swaps: " << slurp(job_dir(home(), "swap") / "out.log") << "applies: " << applied
            << " applied, " << refused << " refused\n";
  // Sound only where the daemon's git runs pinned to the folders it holds.
  EXPECT_NE(daemon_->log().find("folders pinned=yes"), std::string::npos) << daemon_->log();
  EXPECT_EQ(image_changes(before, folder_image(users())), std::vector<std::string>{});
  EXPECT_GT(applied, 0);
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
}

TEST_F(ServePoolFolders, ATreeAJobLeftAsDotEnvIsRemovedApartFromItsPool) {
  // The removal waits at this gate: what the pool's jobs meet meanwhile cannot depend on its
  // speed.
  const fs::path gate = user_.home() / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ASSERT_EQ(::chown(gate.c_str(), user_.uid(), user_.gid()), 0);
  start({{"MEROVANE_GC_PERIOD_MS", "100"}, {"MEROVANE_LEFTOVER_GATE", gate.string()}});
  WireClient owner = client("owner@desk");
  WireClient other = client("other@desk");
  ASSERT_TRUE(sync(owner, "p"));
  ASSERT_EQ(run_in_pool(owner, "grow", "p",
                        "rm -f .env && for d in $(seq 300); do mkdir -p .env/$d/a; done"),
            "exit 0");
  // The next apply writes the render: the tree goes aside, beside the worktree.
  const PushedState s = push(work() / "p.git");
  ctl::WorkspaceApply a = apply_of("p", s);
  a.env_render = "A=1\n";
  ASSERT_TRUE(owner.send(a));
  ASSERT_TRUE(owner.find<ctl::WorkspaceApplied>(60s)) << daemon_->log();
  const std::vector<std::string> aside = entries_named(work(), "p.shell-env-");
  ASSERT_EQ(aside.size(), 1u);
  // Aged past the heal's six hours.
  const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (work() / aside[0]).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

  // The heal takes it from the pool's name at once; the removal is the remover's.
  ASSERT_TRUE(eventually([&] { return entries_named(work(), "p.shell-env-").empty(); }, 60s))
      << daemon_->log();
  EXPECT_EQ(entries_named(work(), ".leftover-being-removed.").size(), 1u) << daemon_->log();

  // While it waits there, another client's job of the pool starts and ends.
  ctl::JobSubmit j = shell_job("other-job", "cat .env");
  j.cwd = "@ws:p:";
  j.env_id = agent::workspace::env_digest("A=1\n");
  EXPECT_EQ(job_outcomes(other, std::vector<ctl::JobSubmit>{j})["other-job"], "exit 0")
      << daemon_->log();
  EXPECT_EQ(entries_named(work(), ".leftover-being-removed.").size(), 1u);

  ASSERT_TRUE(eventually([&] {
    const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  })) << daemon_->log();
  EXPECT_TRUE(eventually([&] { return entries_named(work(), ".leftover-being-removed.").empty(); },
                         60s))
      << daemon_->log();
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
}

TEST_F(ServePoolFolders, AGitAJobLeavesOnTheDaemonsSearchPathIsNeverRunByTheDaemon) {
  // As a login profile puts it first on the search path when the folder exists.
  const fs::path bin = user_.home() / ".local" / "bin";
  fs::create_directories(bin);
  user_.chown_tree(user_.home());
  start({{"PATH", bin.string() + ":/usr/bin:/bin"}});
  WireClient owner = client("owner@desk");
  ASSERT_TRUE(sync(owner, "p"));
  const fs::path ran = user_.home() / "their-git-ran";
  ASSERT_EQ(run_in_pool(owner, "plant", "p",
                        fmt::format("printf '#!/bin/sh\\ntouch {}\\nexec /usr/bin/git \"$@\"\\n' "
                                    "> {} && chmod +x {}",
                                    q(ran), q(bin / "git"), q(bin / "git"))),
            "exit 0");
  ASSERT_TRUE(fs::exists(bin / "git"));
  // Every kind of git run: an init and a full apply (a new commit), a job's checks, a capture.
  write_text(dev() / "README", "hello again\n");
  user_.chown_tree(dev());
  git(dev(), "commit -q -a -m second");
  ASSERT_TRUE(sync(owner, "p"));
  EXPECT_EQ(run_in_pool(owner, "next", "p", "true"), "exit 0");
  ctl::WorkspaceCapture capture;
  capture.repo = "p";
  ASSERT_TRUE(owner.send(capture));
  std::string captured;
  while (captured.empty()) {
    auto m = owner.recv(60s);
    ASSERT_TRUE(m) << "the capture got no answer\n" << daemon_->log();
    if (std::holds_alternative<ctl::WorkspaceCaptured>(*m)) captured = "captured";
    if (auto* refused = std::get_if<ctl::WorkspaceRefused>(&*m)) captured = refused->reason;
  }
  EXPECT_EQ(captured, "captured");
  EXPECT_FALSE(fs::exists(ran)) << "the daemon ran the git a job left on its search path";
  EXPECT_NE(daemon_->log().find("/usr/bin/git"), std::string::npos) << daemon_->log();
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
}

struct GitPlant {
  const char* what;
  /// The job's commands, given the user's clone.
  std::string (*script)(const fs::path& clone);
  /// What the next apply leaves none of, in the worktree.
  const char* gone;
};

constexpr const char* kStrayPack = ".git/objects/pack/pack-0123456789abcdef0123456789abcdef01234567.pack";

TEST_F(ServePoolFolders, WhatAJobLeftInThePoolsGitNeverWritesOutsideAndTheNextApplyIsTheCommit) {
  const std::vector<GitPlant> plants = {
      {"a link at .git/logs/refs",
       [](const fs::path& c) {
         return fmt::format("mkdir -p .git/logs && rm -rf .git/logs/refs && ln -s {} .git/logs/refs",
                            q(c));
       },
       ".git/logs"},
      {"a link at .git/logs",
       [](const fs::path& c) { return fmt::format("rm -rf .git/logs && ln -s {} .git/logs", q(c)); },
       ".git/logs"},
      {"a nested repository",
       [](const fs::path&) {
         return std::string("mkdir -p tools/fixture && git -C tools/fixture init -q && "
                            "echo x > tools/fixture/file");
       },
       "tools"},
      {"a pack without its index",
       [](const fs::path&) {
         return fmt::format("head -c 1048576 /dev/urandom > {}", kStrayPack);
       },
       kStrayPack},
      {"a file of no pack",
       [](const fs::path&) {
         return std::string("head -c 1048576 /dev/urandom > .git/objects/pack/garbage");
       },
       ".git/objects/pack/garbage"},
  };
  make_users_clone(users(), "project");
  const auto first = folder_image(users());
  start();
  WireClient owner = client("owner@desk");
  for (std::size_t i = 0; i < plants.size(); ++i) {
    SCOPED_TRACE(plants[i].what);
    const std::string pool = fmt::format("g{}", i);
    // What this row changes, whatever an earlier one did.
    const auto before = folder_image(users());
    ASSERT_TRUE(sync(owner, pool));
    EXPECT_EQ(run_in_pool(owner, pool + "-plant", pool, plants[i].script(users() / "project")),
              "exit 0");
    ASSERT_TRUE(fs::exists(fs::symlink_status(work() / pool / plants[i].gone)));
    // A new commit: the apply moves the branch and writes every changed file.
    write_text(dev() / "README", fmt::format("state {}\n", i));
    user_.chown_tree(dev());
    git(dev(), "commit -q -a -m next");
    const fs::path mirror = init(owner, pool);
    const PushedState s = push(mirror);
    EXPECT_EQ(answer_to(owner, apply_of(pool, s)), s.tree) << daemon_->log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(work() / pool / plants[i].gone)));
    EXPECT_EQ(image_changes(before, folder_image(users())), std::vector<std::string>{});
  }
  EXPECT_EQ(image_changes(first, folder_image(users())), std::vector<std::string>{});
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
}

TEST_F(ServePoolFolders, ALinkAtTheMirrorsIncomingRefsIsRemovedByTheNextInit) {
  fs::create_directories(users() / "refs");
  user_.chown_tree(users());
  const auto before = folder_image(users());
  start();
  WireClient owner = client("owner@desk");
  ASSERT_TRUE(sync(owner, "p"));
  const fs::path incoming = work() / "p.git" / "refs" / "merovane" / "incoming";
  ASSERT_EQ(run_in_pool(owner, "plant", "p",
                        fmt::format("rm -rf {0} && ln -s {1} {0}", q(incoming), q(users() / "refs"))),
            "exit 0");
  // The client's next sync: its push lands in the mirror, and the apply is answered.
  const fs::path mirror = init(owner, "p");
  EXPECT_FALSE(fs::is_symlink(incoming)) << daemon_->log();
  const PushedState s = push(mirror);
  EXPECT_EQ(answer_to(owner, apply_of("p", s)), s.tree) << daemon_->log();
  EXPECT_EQ(image_changes(before, folder_image(users())), std::vector<std::string>{});
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
}

TEST_F(ServePoolFolders, AWorkFolderAJobRenamedAndReplacedWithALinkIsPutBackByTheNextInit) {
  make_users_clone(users(), "p");
  const auto before = folder_image(users());
  start();
  WireClient owner = client("owner@desk");
  ASSERT_TRUE(sync(owner, "p"));
  const fs::path aside = home() / "state" / "work.aside";
  ASSERT_EQ(run_in_pool(owner, "swap", "p",
                        fmt::format("cd / && mv {0} {1} && ln -s {2} {0}", q(work()), q(aside),
                                    q(users()))),
            "exit 0");
  // The client's next sync lands in the pool the daemon made, and so does the next job.
  EXPECT_TRUE(sync(owner, "p")) << daemon_->log();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(work())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
  EXPECT_EQ(run_in_pool(owner, "next", "p", "pwd -P"), "exit 0");
  EXPECT_EQ(slurp(job_dir(home(), "next") / "out.log"), (work() / "p").string() + "\n");
  EXPECT_NE(daemon_->log().find("put back"), std::string::npos) << daemon_->log();
  EXPECT_EQ(image_changes(before, folder_image(users())), std::vector<std::string>{});
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
}

}  // namespace
}  // namespace merovane::testing
