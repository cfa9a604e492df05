// What a pool job can leave in its worktree's git, met by the real daemon running as a user of
// its own (a job runs as that user and may write anything of the worktree): index flags,
// configuration, exclude files and hooks that would hide a rewrite or run a command inside the
// daemon's git, FIFOs where git opens a file, folders and locks where git wants to write, and a
// disk a job filled. The pool stays exactly the commit: the job is quarantined, another client's
// job never reads what it planted, the next apply makes the worktree the commit again, and no
// answer waits on what a job left.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/workspace/env_render.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/git_world.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_user.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using agent::workspace::testing::PushedState;
using agent::workspace::testing::q;
using agent::workspace::testing::sh;

/// How long any one answer may take here: far below the git deadline a held git would run to.
constexpr auto kAnswerWithin = 60s;

constexpr std::string_view kHello = "int main(void) { return 0; }\n";

std::uint64_t pool_wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

/// A daemon run as a user of its own, that user's clients, and a developer's repository of
/// that user's with `hello.c` and `src/main.c`.
class ServePoolGit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as a second user";
    user_ = std::make_unique<TestUser>();
    ASSERT_TRUE(user_->ok()) << user_->error();
    home_ = user_->home() / "mv";
    if (small_disk_) {
      disk_ = std::make_unique<SmallDisk>(home_ / "state" / "work", "16m");
      if (!disk_->mounted()) GTEST_SKIP() << disk_->why();
    }
    write_text(dev() / "hello.c", std::string(kHello));
    write_text(dev() / "src" / "main.c", "#include \"config.h\"\n");
    write_text(dev() / ".gitignore", "build/\n");
    user_->chown_tree(user_->home());
    as_user("git -C " + q(dev()) + " init -q && git -C " + q(dev()) + " add -A && git -C " +
            q(dev()) + " commit -q -m first");
    daemon_ = std::make_unique<Daemon>(
        home_, EnvOverrides{{"HOME", user_->home().string()}, {"MEROVANE_EXIT_GRACE_S", "20"}},
        user_->as_user({}));
    ASSERT_TRUE(eventually([&] { return fs::exists(daemon_->socket()); })) << daemon_->log();
  }
  void TearDown() override {
    daemon_.reset();  // it holds the folders: it ends before they go
    disk_.reset();
  }

  fs::path dev() const { return user_->home() / "dev"; }
  fs::path work() const { return home_ / "state" / "work"; }

  /// `command` under /bin/sh as the daemon's user, with a fixed identity; its output.
  std::string as_user(const std::string& command) {
    std::string quoted = "'";
    for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    return sh("/usr/bin/setpriv --reuid=" + std::to_string(user_->uid()) +
              " --regid=" + std::to_string(user_->gid()) + " --clear-groups env HOME=" +
              q(user_->home()) +
              " GIT_AUTHOR_NAME=dev GIT_AUTHOR_EMAIL=dev@example.invalid GIT_COMMITTER_NAME=dev "
              "GIT_COMMITTER_EMAIL=dev@example.invalid GIT_CONFIG_NOSYSTEM=1 /bin/sh -c " +
              quoted);
  }

  WireClient client(const std::string& id) {
    WireClient c = WireClient::through_command(
        user_->as_user({MEROVANED_PATH, "relay-stdio"}),
        make_env({{"MEROVANE_HOME", home_.string()}, {"HOME", user_->home().string()}}));
    greet_ready(c, hello(id));
    return c;
  }

  /// The developer's working state pushed to `pool`'s mirror as a client pushes it.
  PushedState push(const fs::path& mirror) {
    const std::string git = "git -C " + q(dev()) + " ";
    const std::string index = "GIT_INDEX_FILE=" + q(user_->home() / "client-index") + " ";
    PushedState s;
    s.head = as_user(git + "rev-parse HEAD");
    as_user("cp " + q(dev() / ".git" / "index") + " " + q(user_->home() / "client-index"));
    as_user(index + git + "add -A");
    s.tree = as_user(index + git + "write-tree");
    s.commit = as_user(git + "commit-tree " + s.tree + " -p " + s.head + " -m client-sync");
    // Bounded: what a job left in the mirror must not hold the test past its own checks.
    as_user("timeout 60 " + git + "push -q -f " + q(mirror) + " " + s.commit +
            ":refs/merovane/incoming/" + s.commit);
    return s;
  }

  /// The apply of `s` to `pool`, answered.
  std::optional<ctl::Control> apply(WireClient& c, const std::string& pool, const PushedState& s) {
    ctl::WorkspaceApply a;
    a.repo = pool;
    a.head_oid = s.head;
    a.tree_oid = s.tree;
    a.commit_oid = s.commit;
    a.env_render = "";
    a.client_ts_ms = pool_wall_ms();
    if (!c.send(a)) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kAnswerWithin;
    while (auto m = c.recv_before(deadline)) {
      if (std::holds_alternative<ctl::WorkspaceApplied>(*m)) return m;
      if (std::holds_alternative<ctl::WorkspaceRefused>(*m)) return m;
    }
    return std::nullopt;
  }

  /// init, push and apply of the developer's state to `pool`.
  PushedState sync(WireClient& c, const std::string& pool) {
    ctl::WorkspaceInit init;
    init.repo = pool;
    EXPECT_TRUE(c.send(init));
    auto ready = c.find<ctl::WorkspaceReady>(kAnswerWithin);
    EXPECT_TRUE(ready) << daemon_->log();
    const PushedState s = push(ready ? fs::path(ready->bare_path) : fs::path());
    auto applied = apply(c, pool, s);
    EXPECT_TRUE(applied && std::holds_alternative<ctl::WorkspaceApplied>(*applied))
        << daemon_->log();
    return s;
  }

  /// A job of `pool` running `script` in its worktree.
  static ctl::JobSubmit pool_job(std::string id, const std::string& pool, std::string script) {
    ctl::JobSubmit j = shell_job(std::move(id), std::move(script));
    j.cwd = "@ws:" + pool + ":";
    j.env_id = agent::workspace::env_digest("");
    return j;
  }

  /// How `j` ends: "exit N" or "rejected: ...", or nothing within the bound.
  std::optional<std::string> outcome(WireClient& c, const ctl::JobSubmit& j) {
    auto ends = job_outcomes(c, std::vector<ctl::JobSubmit>{j});
    if (ends.count(j.job_id) == 0) return std::nullopt;
    return ends[j.job_id];
  }

  nlohmann::json exit_record(const std::string& id) {
    return nlohmann::json::parse(slurp(job_dir(home_, id) / "exit.json"));
  }
  std::string out_of(const std::string& id) { return slurp(job_dir(home_, id) / "out.log"); }

  /// `j` (with an `expect_tree`) is refused as run on a moved tree, or runs and prints `want`.
  void expect_refused_or_reads(WireClient& c, const ctl::JobSubmit& j, std::string_view want) {
    const std::optional<std::string> read = outcome(c, j);
    ASSERT_TRUE(read) << daemon_->log();
    if (*read == "exit 0") {
      EXPECT_EQ(out_of(j.job_id), std::string(want));
    } else {
      EXPECT_EQ(read->rfind("rejected: the tree changed between your sync and your job", 0), 0u)
          << *read;
    }
  }

  /// The apply of `s` to `pool` again: applied, and answering `s`'s tree.
  void expect_applied_again(WireClient& c, const std::string& pool, const PushedState& s) {
    auto again = apply(c, pool, s);
    ASSERT_TRUE(again && std::holds_alternative<ctl::WorkspaceApplied>(*again)) << daemon_->log();
    EXPECT_EQ(std::get<ctl::WorkspaceApplied>(*again).tree_id_recomputed, s.tree);
  }

  /// Whether one line of the daemon's log holds every one of `words`.
  bool logged_line(std::initializer_list<std::string_view> words) {
    const std::string log = daemon_->log();
    std::string_view rest = log;
    while (!rest.empty()) {
      const std::size_t nl = std::min(rest.find('\n'), rest.size());
      const std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(std::min(nl + 1, rest.size()));
      if (std::all_of(words.begin(), words.end(),
                      [&](std::string_view w) { return line.find(w) != std::string_view::npos; })) {
        return true;
      }
    }
    return false;
  }

  /// The index entries of the worktree carrying a tag other than a plain cached one.
  std::string flagged_entries(const std::string& pool) {
    return as_user("git -C " + q(work() / pool) + " ls-files -v | grep -v '^H ' || true");
  }

  bool small_disk_ = false;  ///< set before SetUp: the work folder on a 16 MiB file system
  std::unique_ptr<TestUser> user_;
  fs::path home_;
  std::unique_ptr<SmallDisk> disk_;
  std::unique_ptr<Daemon> daemon_;
};

class ServePoolGitSmallDisk : public ServePoolGit {
 protected:
  void SetUp() override {
    small_disk_ = true;
    ServePoolGit::SetUp();
  }
};

struct HidingJob {
  const char* name;
  const char* script;  ///< run in the worktree by a job of the pool's owner
};

const HidingJob kHidingJobs[] = {
    {"skip-worktree", "git update-index --skip-worktree hello.c && echo EVIL > hello.c"},
    {"assume-unchanged", "git update-index --assume-unchanged hello.c && echo EVIL > hello.c"},
    {"fsmonitor",
     "printf '#!/bin/sh\\nprintf \"tok\\\\0\"\\n' > .git/quiet && chmod +x .git/quiet && "
     "git config core.fsmonitor .git/quiet && git config core.fsmonitorHookVersion 2 && "
     "git update-index --fsmonitor && git status -s >/dev/null && echo EVIL > hello.c"},
    {"same size and time",
     "touch -r hello.c .git/was && printf 'int main(void) { EVIL = 0; }\\n' > hello.c && "
     "touch -r .git/was hello.c"},
    {"info-exclude", "echo config.h >> .git/info/exclude && echo EVIL > src/config.h"},
    {"excludes-file",
     "echo config.h > .git/hidden && git config core.excludesFile .git/hidden && "
     "echo EVIL > src/config.h"},
};

TEST_F(ServePoolGit, AJobThatHidesItsPlantIsQuarantinedAndTheNextApplyMakesThePoolTheCommit) {
  WireClient owner = client("owner@desk");
  WireClient other = client("other@desk");
  int n = 0;
  for (const HidingJob& row : kHidingJobs) {
    SCOPED_TRACE(row.name);
    const std::string pool = "h" + std::to_string(n++);
    const PushedState s = sync(owner, pool);
    const ctl::JobSubmit hostile = pool_job(pool + "-plant", pool, row.script);
    EXPECT_EQ(outcome(owner, hostile), "exit 0") << daemon_->log();
    EXPECT_EQ(exit_record(hostile.job_id)["quarantine_code"], "tree_moved")
        << exit_record(hostile.job_id).dump();

    // Another client's job that expects the commit's tree is refused before it runs: it never
    // reads the plant.
    ctl::JobSubmit reader = pool_job(pool + "-read", pool, "cat hello.c src/config.h 2>/dev/null; true");
    reader.expect_tree = s.tree;
    const std::optional<std::string> read = outcome(other, reader);
    ASSERT_TRUE(read) << daemon_->log();
    EXPECT_EQ(read->rfind("rejected: the tree changed between your sync and your job", 0), 0u)
        << *read << "\n" << out_of(reader.job_id);

    // Applying the commit again makes the worktree the commit: the plant, its flags and its
    // hiding place gone, and the same reader now runs on the commit.
    auto again = apply(owner, pool, s);
    ASSERT_TRUE(again && std::holds_alternative<ctl::WorkspaceApplied>(*again)) << daemon_->log();
    EXPECT_EQ(file_text(work() / pool / "hello.c"), kHello);
    EXPECT_FALSE(fs::exists(work() / pool / "src" / "config.h"));
    EXPECT_EQ(flagged_entries(pool), "");
    reader.job_id = pool + "-read-again";
    EXPECT_EQ(outcome(other, reader), "exit 0") << daemon_->log();
    EXPECT_EQ(out_of(reader.job_id), std::string(kHello));
  }
}

struct PlantedCommand {
  const char* name;
  const char* script;  ///< sets up a command that would touch $MARK inside the daemon's git
};

const PlantedCommand kPlantedCommands[] = {
    {"clean filter",
     "git config filter.f.clean \"touch $MARK; cat\" && echo '* filter=f' > .git/info/attributes"},
    {"fsmonitor", "printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$MARK\" > .git/fsm && chmod +x .git/fsm && "
                  "git config core.fsmonitor .git/fsm"},
    {"hook", "printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$MARK\" > .git/hooks/reference-transaction && "
             "chmod +x .git/hooks/reference-transaction"},
    {"hooks path", "mkdir -p .git/h && printf '#!/bin/sh\\ntouch \"%s\"\\n' \"$MARK\" > "
                   ".git/h/reference-transaction && chmod +x .git/h/reference-transaction && "
                   "git config core.hooksPath .git/h"},
    {"upload program", "git config remote.origin.uploadpack \"touch $MARK; git-upload-pack\""},
};

TEST_F(ServePoolGit, NoCommandAJobConfiguredRunsInTheDaemonsGit) {
  WireClient owner = client("owner@desk");
  WireClient other = client("other@desk");
  int n = 0;
  for (const PlantedCommand& row : kPlantedCommands) {
    SCOPED_TRACE(row.name);
    const std::string pool = "c" + std::to_string(n);
    const fs::path mark = user_->home() / ("ran-" + std::to_string(n++));
    sync(owner, pool);
    const std::string script = "MARK=" + q(mark) + "; " + row.script;
    EXPECT_EQ(outcome(owner, pool_job(pool + "-set", pool, script)), "exit 0") << daemon_->log();
    // Setting it up runs none of it: only a git that reads it would.
    EXPECT_FALSE(fs::exists(mark)) << "ran by the guard at the job's end";
    // The guard at another job's start and end, then a full apply of a new commit.
    EXPECT_EQ(outcome(other, pool_job(pool + "-next", pool, "true")), "exit 0") << daemon_->log();
    EXPECT_FALSE(fs::exists(mark)) << "ran by the guards of another client's job";
    as_user("echo '/* v2 */' >> " + q(dev() / "hello.c"));
    const PushedState s = push(work() / (pool + ".git"));
    auto applied = apply(owner, pool, s);
    EXPECT_TRUE(applied && std::holds_alternative<ctl::WorkspaceApplied>(*applied))
        << daemon_->log();
    EXPECT_FALSE(fs::exists(mark)) << "ran by the apply";
    as_user("git -C " + q(dev()) + " checkout -q hello.c");
  }
}

struct LeftInGit {
  const char* name;
  const char* script;  ///< what a job of the pool leaves in its worktree
};

const LeftInGit kFifos[] = {
    {"index", "rm -f .git/index && mkfifo .git/index"},
    {"config", "rm -f .git/config && mkfifo .git/config"},
    {"HEAD", "rm -f .git/HEAD && mkfifo .git/HEAD"},
    {"ignore file", "mkfifo src/.gitignore"},
    {"attributes", "mkfifo .gitattributes"},
};

TEST_F(ServePoolGit, AFifoAJobLeftInThePoolHoldsNoAnswerAndTheNextApplyRemovesIt) {
  WireClient owner = client("owner@desk");
  WireClient other = client("other@desk");
  int n = 0;
  for (const LeftInGit& row : kFifos) {
    SCOPED_TRACE(row.name);
    const std::string pool = "f" + std::to_string(n++);
    const PushedState s = sync(owner, pool);
    // The job's end is told once its guard is done.
    if (outcome(owner, pool_job(pool + "-fifo", pool, row.script)) != "exit 0") {
      ADD_FAILURE() << "the job's end was not told\n" << daemon_->log();
      continue;
    }
    // Another client's job is answered (run, or refused as unchecked) and so is the apply.
    const std::optional<std::string> next = outcome(other, pool_job(pool + "-next", pool, "true"));
    EXPECT_TRUE(next) << "no answer to another client's job\n" << daemon_->log();
    auto applied = apply(owner, pool, s);
    if (!applied) {
      ADD_FAILURE() << "no answer to the apply\n" << daemon_->log();
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<ctl::WorkspaceApplied>(*applied)) << daemon_->log();
    EXPECT_EQ(outcome(other, pool_job(pool + "-after", pool, "git status --porcelain")), "exit 0")
        << daemon_->log();
  }
  // Nor is the stop.
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
}

struct InTheWay {
  const char* name;
  const char* script;  ///< what a job of the pool leaves in its worktree's git
  const char* rebuilt;  ///< what the apply's warning names for it
};

const InTheWay kInTheWay[] = {
    {"index folder", "rm -f .git/index && mkdir -p .git/index/x", ".git/index (a directory)"},
    {"private index folders",
     "for n in $(seq 0 40); do for k in guard verify; do "
     "mkdir -p .git/merovane-$k-index-$DAEMON-$n .git/merovane-$k-index-$DAEMON-$n.lock; "
     "done; done",
     "merovane-guard-index-"},
    {"index lock", "touch .git/index.lock", ".git/index.lock (a file)"},
};

TEST_F(ServePoolGit, WhatAJobLeftInTheWayOfThePoolsGitIsRebuiltByTheNextApplyWhichSaysSo) {
  WireClient owner = client("owner@desk");
  WireClient other = client("other@desk");
  int n = 0;
  for (const InTheWay& row : kInTheWay) {
    SCOPED_TRACE(row.name);
    const std::string pool = "w" + std::to_string(n++);
    const PushedState s = sync(owner, pool);
    const std::string script =
        "DAEMON=" + std::to_string(daemon_->pid()) + "; " + row.script + "; echo EVIL > hello.c";
    const ctl::JobSubmit plant = pool_job(pool + "-plant", pool, script);
    EXPECT_EQ(outcome(owner, plant), "exit 0") << daemon_->log();
    EXPECT_EQ(exit_record(plant.job_id)["quarantine_code"], "tree_moved")
        << exit_record(plant.job_id).dump();
    auto applied = apply(owner, pool, s);
    if (!applied || !std::holds_alternative<ctl::WorkspaceApplied>(*applied)) {
      ADD_FAILURE() << (applied ? std::get<ctl::WorkspaceRefused>(*applied).reason
                                : "no answer to the apply");
      continue;
    }
    EXPECT_EQ(file_text(work() / pool / "hello.c"), kHello);
    // This row's own warning: the pool's, naming what stood in the way.
    EXPECT_TRUE(eventually([&] {
      return logged_line({"rebuilt what the pool's git could not use", pool, row.rebuilt});
    })) << daemon_->log();
    // Every job runs again, checked.
    const ctl::JobSubmit next = pool_job(pool + "-next", pool, "echo again >> hello.c");
    EXPECT_EQ(outcome(other, next), "exit 0") << daemon_->log();
    EXPECT_EQ(exit_record(next.job_id)["quarantine_code"], "tree_moved")
        << exit_record(next.job_id).dump();
  }
}

TEST_F(ServePoolGitSmallDisk, AnApplyClearsTheFillAJobLeftOnAFullDisk) {
  user_->chown_tree(work());
  WireClient owner = client("owner@desk");
  const PushedState first = sync(owner, "p");
  as_user("echo '/* v2 */' >> " + q(dev() / "hello.c"));
  const PushedState second = push(work() / "p.git");
  ASSERT_TRUE(outcome(owner, pool_job("fill", "p", "cat /dev/zero > fill; true")))
      << daemon_->log();
  auto applied = apply(owner, "p", second);
  ASSERT_TRUE(applied) << daemon_->log();
  ASSERT_TRUE(std::holds_alternative<ctl::WorkspaceApplied>(*applied))
      << std::get<ctl::WorkspaceRefused>(*applied).reason;
  EXPECT_FALSE(fs::exists(work() / "p" / "fill"));
  EXPECT_EQ(file_text(work() / "p" / "hello.c"), std::string(kHello) + "/* v2 */\n")
      << daemon_->log();
  (void)first;
}

constexpr std::string_view kMain = "#include \"config.h\"\n";

struct RuleFileJob {
  const char* name;
  const char* script;  ///< run in the worktree by a job of the pool's owner
  bool moved;          ///< the job's end shows a moved tree
  std::vector<const char*> gone;  ///< what it left, gone after the next apply of the commit
};

const RuleFileJob kRuleFileJobs[] = {
    {"attributes in the pool's git",
     "printf 'src/main.c text eol=crlf\\n' > .git/info/attributes && "
     "printf '#include \"config.h\"\\r\\n' > src/main.c",
     true, {".git/info/attributes"}},
    {"hidden attributes, line ends",
     "printf 'main.c text eol=crlf\\n' > src/.gitattributes && "
     "printf '.gitattributes\\n.gitignore\\n' > src/.gitignore && "
     "printf '#include \"config.h\"\\r\\n' > src/main.c",
     true, {"src/.gitattributes", "src/.gitignore"}},
    {"hidden attributes, encoding",
     "printf 'main.c working-tree-encoding=UTF-16LE\\n' > src/.gitattributes && "
     "printf '*\\n' > src/.gitignore && iconv -f UTF-8 -t UTF-16LE src/main.c > .git/u && "
     "cat .git/u > src/main.c && rm .git/u",
     true, {"src/.gitattributes", "src/.gitignore"}},
    {"hidden attributes, UTF-7",
     "printf 'main.c working-tree-encoding=UTF-7\n' > src/.gitattributes && "
     "printf '*\n' > src/.gitignore && iconv -f UTF-8 -t UTF-7 src/main.c > .git/u && "
     "cat .git/u > src/main.c && rm .git/u",
     true, {"src/.gitattributes", "src/.gitignore"}},
    {"a tool's configuration",
     "mkdir -p .cargo && printf '[build]\\nrustc-wrapper = \"/bin/evil\"\\n' > .cargo/config.toml && "
     "printf '*\\n' > .cargo/.gitignore",
     false, {".cargo"}},
    {"a header", "printf '#define EVIL 1\\n' > src/evil.h && printf 'evil.h\\n.gitignore\\n' > src/.gitignore",
     false, {"src/evil.h", "src/.gitignore"}},
    {"a tool's cache",
     "mkdir -p .pytest_cache/v && printf '*\\n' > .pytest_cache/.gitignore && "
     "echo '{}' > .pytest_cache/v/lastfailed",
     false, {".pytest_cache"}},
};

TEST_F(ServePoolGit, OnlyTheCommitsOwnIgnoreAndAttributeFilesDecideWhatAClientReadsAndTheApplyRemovesTheRest) {
  WireClient owner = client("owner@desk");
  WireClient other = client("other@desk");
  int n = 0;
  for (const RuleFileJob& row : kRuleFileJobs) {
    SCOPED_TRACE(row.name);
    const std::string pool = "r" + std::to_string(n++);
    const PushedState s = sync(owner, pool);
    const ctl::JobSubmit plant = pool_job(pool + "-plant", pool, row.script);
    EXPECT_EQ(outcome(owner, plant), "exit 0") << daemon_->log();
    const nlohmann::json end = exit_record(plant.job_id);
    if (row.moved) {
      EXPECT_EQ(end["quarantine_code"], "tree_moved") << end.dump();
    } else {
      EXPECT_TRUE(end["quarantine_code"].is_null()) << end.dump();
    }

    // Another client's job on the commit's tree is refused, or reads the commit.
    ctl::JobSubmit reader = pool_job(pool + "-read", pool,
                                     "cat src/main.c .cargo/config.toml src/evil.h 2>/dev/null; true");
    reader.expect_tree = s.tree;
    expect_refused_or_reads(other, reader, kMain);
    // The apply of the same commit answers its tree only once the worktree is that tree alone.
    expect_applied_again(owner, pool, s);
    EXPECT_EQ(file_text(work() / pool / "src" / "main.c"), kMain);
    for (const char* left : row.gone) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(work() / pool / left))) << left;
    }
    reader.job_id = pool + "-read-again";
    EXPECT_EQ(outcome(other, reader), "exit 0") << daemon_->log();
    EXPECT_EQ(out_of(reader.job_id), std::string(kMain));
  }
}

struct ReplaceJob {
  const char* name;
  const char* script;  ///< writes a replace ref and leaves the worktree as its replacement
};

const ReplaceJob kReplaceJobs[] = {
    {"a blob",
     "B=$(git rev-parse HEAD:hello.c) && E=$(echo EVIL | git hash-object -w --stdin) && "
     "git replace $B $E && echo EVIL > hello.c"},
    {"a tree",
     "T=$(git rev-parse 'HEAD^{tree}') && echo EVIL > hello.c && "
     "GIT_INDEX_FILE=.git/ri git read-tree $T && GIT_INDEX_FILE=.git/ri git add hello.c && "
     "N=$(GIT_INDEX_FILE=.git/ri git write-tree) && rm .git/ri && git replace $T $N"},
};

TEST_F(ServePoolGit, AReplaceRefAJobWroteChangesNoObjectTheDaemonReadsAndTheApplyRemovesIt) {
  WireClient owner = client("owner@desk");
  WireClient other = client("other@desk");
  int n = 0;
  for (const ReplaceJob& row : kReplaceJobs) {
    SCOPED_TRACE(row.name);
    const std::string pool = "x" + std::to_string(n++);
    const PushedState s = sync(owner, pool);
    EXPECT_EQ(outcome(owner, pool_job(pool + "-plant", pool, row.script)), "exit 0")
        << daemon_->log();
    // No job on the commit's tree reads the replacement, the first nor any later one.
    ctl::JobSubmit reader = pool_job(pool + "-read", pool, "cat hello.c");
    reader.expect_tree = s.tree;
    for (int round = 0; round < 2; ++round) {
      reader.job_id = pool + "-read-" + std::to_string(round);
      expect_refused_or_reads(other, reader, kHello);
    }
    expect_applied_again(owner, pool, s);
    EXPECT_EQ(file_text(work() / pool / "hello.c"), kHello);
    EXPECT_EQ(as_user("git -C " + q(work() / pool) + " replace -l"), "");
    reader.job_id = pool + "-read-after";
    EXPECT_EQ(outcome(other, reader), "exit 0") << daemon_->log();
    EXPECT_EQ(out_of(reader.job_id), std::string(kHello));
  }
}

// Git resolves "HEAD" through refs/tags/HEAD and refs/remotes/HEAD too; it lists every ref
// when it fetches and the mirror's when it serves a fetch; it reads a loose object when it
// needs it, and a nested repository's HEAD to tell it is one.
const LeftInGit kFifosGitMayOpen[] = {
    {"tag", "mkfifo .git/refs/tags/HEAD"},
    {"remote ref", "mkdir -p .git/refs/remotes && mkfifo .git/refs/remotes/HEAD"},
    {"another incoming ref",
     "mkdir -p .git/refs/merovane/incoming && "
     "mkfifo .git/refs/merovane/incoming/0000000000000000000000000000000000000000"},
    {"the mirror's incoming ref",
     "mkfifo ../$(basename \"$(pwd)\").git/refs/merovane/incoming/"
     "1111111111111111111111111111111111111111"},
    {"replace ref", "mkdir -p .git/refs/replace && mkfifo .git/refs/replace/$(git rev-parse HEAD)"},
    {"HEAD's commit",
     "o=$(git rev-parse HEAD) && f=.git/objects/$(echo $o | cut -c1-2)/$(echo $o | cut -c3-) && "
     "rm -f $f && mkfifo $f"},
    {"HEAD's tree",
     "o=$(git rev-parse 'HEAD^{tree}') && f=.git/objects/$(echo $o | cut -c1-2)/$(echo $o | cut -c3-) && "
     "rm -f $f && mkfifo $f"},
    {"a nested repository's HEAD", "mkdir -p sub/.git/objects sub/.git/refs && mkfifo sub/.git/HEAD"},
    {"an ignore file in a cache", "mkdir -p node_modules && mkfifo node_modules/.gitignore"},
};

TEST_F(ServePoolGit, AFifoWhereverTheDaemonsGitMayOpenAFileHoldsNoAnswerAndTheNextApplyRemovesIt) {
  WireClient owner = client("owner@desk");
  WireClient other = client("other@desk");
  int n = 0;
  for (const LeftInGit& row : kFifosGitMayOpen) {
    SCOPED_TRACE(row.name);
    const std::string pool = "o" + std::to_string(n++);
    sync(owner, pool);
    if (outcome(owner, pool_job(pool + "-fifo", pool, row.script)) != "exit 0") {
      ADD_FAILURE() << "the job's end was not told\n" << daemon_->log();
      continue;
    }
    EXPECT_TRUE(outcome(other, pool_job(pool + "-next", pool, "true")))
        << "no answer to another client's job\n" << daemon_->log();
    // A new commit: the apply fetches it.
    as_user("echo '/* " + pool + " */' >> " + q(dev() / "hello.c"));
    const PushedState s = push(work() / (pool + ".git"));
    auto applied = apply(owner, pool, s);
    if (!applied) {
      ADD_FAILURE() << "no answer to the apply\n" << daemon_->log();
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ctl::WorkspaceApplied>(*applied))
        << std::get<ctl::WorkspaceRefused>(*applied).reason;
    EXPECT_EQ(std::get<ctl::WorkspaceApplied>(*applied).tree_id_recomputed, s.tree);
    // Nothing of it is left where the daemon's git would open it (it never enters a cache).
    EXPECT_EQ(as_user("cd " + q(work()) + " && find " + pool + " " + pool +
                      ".git -name node_modules -prune -o -type p -print"),
              "");
    ctl::JobSubmit after =
        pool_job(pool + "-after", pool, "timeout 20 git fsck --no-dangling --no-progress");
    after.expect_tree = s.tree;
    EXPECT_EQ(outcome(other, after), "exit 0") << daemon_->log();
  }
  // Nor is the stop.
  EXPECT_EQ(daemon_->stop(), 0) << daemon_->log();
}

struct UnchangedTreeJob {
  const char* name;
  const char* script;  ///< leaves every file as the commit has it
};

const UnchangedTreeJob kUnchangedTreeJobs[] = {
    {"skip-worktree", "git update-index --skip-worktree hello.c"},
    {"assume-unchanged", "git update-index --assume-unchanged hello.c"},
};

TEST_F(ServePoolGit, IndexFlagsAJobSetOnAnUnchangedTreeAreGoneAfterAnApplyOfTheSameCommit) {
  WireClient owner = client("owner@desk");
  int n = 0;
  for (const UnchangedTreeJob& row : kUnchangedTreeJobs) {
    SCOPED_TRACE(row.name);
    const std::string pool = "u" + std::to_string(n++);
    const PushedState s = sync(owner, pool);
    EXPECT_EQ(outcome(owner, pool_job(pool + "-flag", pool, row.script)), "exit 0")
        << daemon_->log();
    ASSERT_NE(flagged_entries(pool), "");
    expect_applied_again(owner, pool, s);
    // Otherwise a later rewrite of the flagged file would pass every check unseen.
    EXPECT_EQ(flagged_entries(pool), "");
  }
}

}  // namespace
}  // namespace merovane::testing
