// Snapshots and capture with real git: reproducible commits the developer fetches back, the
// refusals with their exact texts, exclusion rules and the path check.
#include "agent/workspace/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/workspace/apply.h"
#include "agent/workspace/capture.h"
#include "agent/workspace/repo_path.h"
#include "core/log/capture.h"
#include "tests/support/git_world.h"

namespace merovane::agent::workspace {
namespace {

namespace fs = std::filesystem;

using testing::git_in;
using testing::GitWorld;
using testing::q;
using testing::sh;
using merovane::testing::TempDir;
using merovane::testing::write_text;

void sparse_file(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

/// A standalone repository with one commit.
fs::path repo_with_commit(const TempDir& dir, const std::string& name) {
  fs::path r = dir / name;
  fs::create_directories(r);
  git_in(r, "init -q");
  write_text(r / "README", "hello\n");
  git_in(r, "add -A");
  git_in(r, "commit -q -m one");
  return r;
}

/// The developer's state pushed to `pool` and applied there, as a client syncs it; a refused
/// apply is a test failure.
testing::PushedState apply_dev(GitWorld& world, const std::string& pool) {
  auto state = world.push_state(pool);
  auto applied = workspace_apply(world.manager(), testing::apply_request(pool, state));
  EXPECT_TRUE(applied) << applied.error().reason;
  return state;
}

std::string snapshot_error_text(const fs::path& repo, std::vector<std::string> patterns = {}) {
  auto snap = capture_snapshot(repo, patterns, {}, kCaptureFileLimit, std::nullopt);
  return snap ? std::string("<captured>") : snap.error().text();
}

TEST(WorkspaceSnapshotRules, ExclusionPatterns) {
  struct Case {
    std::string path;
    std::vector<std::string> patterns;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {"build", {"build/"}, true},        {"build/x", {"build/"}, true},
      {"a/build/x", {"build/"}, true},    {"a/build", {"build/"}, true},
      {"abuild/x", {"build/"}, false},    {"build", {"/build/"}, true},
      {"build/x", {"/build/"}, true},     {"a/build/x", {"/build/"}, false},
      {"x.log", {"x.log"}, true},         {"a/x.log", {"x.log"}, true},
      {"ax.log", {"x.log"}, false},       {"a/x.log", {"/x.log"}, false},
      {"merovane-backup-", {"merovane-backup-"}, true},
      {"merovane-backup-1", {"merovane-backup-"}, false},
      {".env", {}, true},                 {"deep/dir/.env.prod", {}, true},
      {".env.example", {}, false},        {"src/main.rs", {"target/"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_excluded(c.path, c.patterns), c.excluded) << c.path;
  }
  for (const char* env : {".env", ".env.local", "config/.env.prod"}) EXPECT_TRUE(is_env_file(env));
  for (const char* not_env : {".env.example", ".env.sample", ".env.template", ".env.dist", ".envrc",
                              "env", "a.env"}) {
    EXPECT_FALSE(is_env_file(not_env)) << not_env;
  }
}

TEST(WorkspaceSnapshotRules, RepoPaths) {
  TempDir dir;
  fs::path root = dir.mkdir("tree");
  struct Case {
    std::string rel;
    std::string reason;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", "empty path"},
      {std::string("a\0b", 3), "NUL byte"},
      {"a\\b", "backslash separator"},
      {"/etc", "absolute path"},
      {"~/x", "absolute path"},
      {"a/./b", "dot component"},
      {"..", "dot component"},
      {"a//b", "empty component"},
      {"a/", "empty component"},
      {"c:", "drive-like component"},
      {"a/b.c", ""},
      {"-rf/x", ""},
  };
  for (const auto& c : cases) {
    auto r = validate_repo_path(root, c.rel);
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << c.rel;
      EXPECT_EQ(*r, root / c.rel);
    } else {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error().text(), "return path rejected: '" + c.rel + "' (" + c.reason +
                                      ") - a path the worker is sent must be relative and stay "
                                      "inside the repository's worktree");
    }
  }
  // A link in the client's tree that leads out of it.
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", root / "out");
  fs::create_directory_symlink(root / "inner", root / "in");
  fs::create_directories(root / "inner");
  auto out = validate_repo_path(root, "out/tree");
  EXPECT_FALSE(validate_repo_path(root, "out")) << "the link itself leads out";
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().detail, "link leaves the root");
  EXPECT_TRUE(validate_repo_path(root, "in/deeper/not-yet")) << "a link that stays inside is fine";
}

TEST(WorkspaceCapture, TwiceGivesOneCommitThatTheDeveloperFetchesWithTheSameTree) {
  GitWorld world;
  world.make_dev({{"a.txt", "one\n"}, {"b.txt", "two\n"}});
  const auto state = apply_dev(world, "app");

  fs::path wt = world.manager().worktree_path("app");
  write_text(wt / "a.txt", "changed on the worker\n");
  write_text(wt / "new/file.txt", "new\n");
  write_text(wt / ":(glob)**", "a file with a pathspec's name\n");
  write_text(wt / ".env", "SECRET=1\n");
  write_text(wt / "sub/.env.local", "SECRET=2\n");
  write_text(wt / "target/debug/big", "warm cache\n");
  write_text(wt / "node_modules/x/index.js", "warm\n");
  std::string index_before = merovane::testing::slurp(wt / ".git" / "index");

  auto first = capture_workspace(world.manager(), testing::named_pool("app"));
  ASSERT_TRUE(first) << first.error().reason;
  auto second = capture_workspace(world.manager(), testing::named_pool("app"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->head_oid, state.head);
  EXPECT_EQ(merovane::testing::slurp(wt / ".git" / "index"), index_before)
      << "the worktree's own index is untouched";

  git_in(world.dev(), "fetch -q " + q(world.manager().mirror_path("app")) +
                          " refs/merovane/outgoing/" + first->commit_oid);
  EXPECT_EQ(git_in(world.dev(), "rev-parse " + first->commit_oid + "^{tree}"), first->tree_oid);
  std::string files = git_in(world.dev(), "ls-tree -r --name-only " + first->commit_oid);
  EXPECT_EQ(files, ":(glob)**\na.txt\nb.txt\nnew/file.txt")
      << "no environment file and no warm cache rides the capture";
  EXPECT_EQ(git_in(world.dev(), "show " + first->commit_oid + ":a.txt"), "changed on the worker");
  EXPECT_EQ(git_in(world.dev(), "log -1 '--format=%an|%ae|%at|%s' " + first->commit_oid),
            "merovane|snapshot@merovane.invalid|0|merovane sync snapshot");
}

TEST(WorkspaceCapture, NothingChangedGivesHeadsTreeOnHead) {
  TempDir dir;
  fs::path r = repo_with_commit(dir, "r");
  // A signing user's configuration must not make snapshots differ (or wait for a passphrase).
  git_in(r, "config commit.gpgSign true");
  auto snap = capture_snapshot(r, {}, {}, kCaptureFileLimit, std::nullopt);
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->tree, git_in(r, "rev-parse HEAD^{tree}"));
  EXPECT_EQ(git_in(r, "rev-parse " + snap->commit + "^"), snap->head);
  EXPECT_EQ(snap->untracked, 0u);
}

TEST(WorkspaceCapture, RefusalsOfRepositoryShapes) {
  TempDir dir;
  // Shallow: a clone of depth one of a history of two.
  fs::path src = repo_with_commit(dir, "src");
  write_text(src / "README", "again\n");
  git_in(src, "commit -q -am two");
  sh("git clone -q --depth 1 file://" + src.string() + " " + q(dir / "shallow"));
  EXPECT_EQ(snapshot_error_text(dir / "shallow"),
            "shallow clone: workers receive history by git push and this clone cannot send it "
            "(the worker's ref wall rejects shallow updates) - run `git fetch --unshallow` (a "
            "full re-clone for promisor/partial clones), then retry");

  fs::path partial = repo_with_commit(dir, "partial");
  git_in(partial, "config remote.origin.promisor true");
  EXPECT_TRUE(snapshot_error_text(partial).starts_with("partial clone: workers receive"));

  fs::path sub = repo_with_commit(dir, "sub");
  git_in(sub, "update-index --add --cacheinfo 160000," + git_in(sub, "rev-parse HEAD") + ",lib");
  EXPECT_EQ(snapshot_error_text(sub),
            "unsupported repo shape: submodule/embedded-repo at 'lib' - it would sync as an EMPTY "
            "directory and the verdict would grade a tree the worker never had; run this repo's "
            "jobs locally (declare the class local in the repo's merovane config) until merovane "
            "grows submodule/embedded-repo support");

  fs::path nested = repo_with_commit(dir, "nested");
  repo_with_commit(dir, "nested/inner");
  EXPECT_TRUE(snapshot_error_text(nested).starts_with(
      "unsupported repo shape: embedded-repo/linked-worktree at 'inner' - "));
  fs::path under = repo_with_commit(dir, "under");
  repo_with_commit(dir, "under/target/inner");
  EXPECT_EQ(snapshot_error_text(under, {"target/"}), "<captured>")
      << "a nested repository under an excluded directory is skipped";

  fs::path empty = dir / "empty";
  fs::create_directories(empty);
  git_in(empty, "init -q");
  EXPECT_TRUE(snapshot_error_text(empty).starts_with("git rev-parse HEAD: "));
}

TEST(WorkspaceCapture, TrackedEnvironmentFiles) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    bool refused;
  };
  const std::vector<Case> cases = {
      {".env.local", "# comment\nAPI_KEY=abc\n", true},
      {".env.local", "# only comments\n\n   \n=not a key\n", false},
      {"config/.env", "  TOKEN = x  \n", true},
      {".env.example", "API_KEY=abc\n", false},
      {".envrc", "export A=1\n", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path r = repo_with_commit(dir, "r" + std::to_string(n++));
    write_text(r / c.name, c.text);
    git_in(r, "add -f -- " + q(c.name));
    git_in(r, "commit -q -m env");
    std::string text = snapshot_error_text(r);
    if (c.refused) {
      EXPECT_EQ(text, "tracked secret: '" + c.name +
                          "' is COMMITTED to this repo and would ride every sync (and already "
                          "lives in git history) - untrack it (git rm --cached '" +
                          c.name + "'), rotate the secrets inside, then retry");
    } else {
      EXPECT_EQ(text, "<captured>") << c.name;
    }
  }
}

TEST(WorkspaceCapture, ATrackedEnvironmentFileThatIsNoPlainFileCountsAsASecret) {
  // Each worktree's .env was committed holding only comments; then a job (or the client's tree)
  // put something else in its place. None of it may be read: /dev/zero never ends, a FIFO
  // without a writer never opens, and the rest is not the repository's file to judge.
  TempDir dir;
  const fs::path harmless = dir / "harmless.env";
  write_text(harmless, "# nothing here\n");
  struct Case {
    std::string name;
    void (*replace)(const fs::path& env, const fs::path& harmless);
  };
  const std::vector<Case> cases = {
      {"link to /dev/zero",
       [](const fs::path& env, const fs::path&) { fs::create_symlink("/dev/zero", env); }},
      {"FIFO", [](const fs::path& env, const fs::path&) { ASSERT_EQ(::mkfifo(env.c_str(), 0600), 0); }},
      {"link to a FIFO",
       [](const fs::path& env, const fs::path&) {
         ASSERT_EQ(::mkfifo((env.string() + "-fifo").c_str(), 0600), 0);
         fs::create_symlink(env.string() + "-fifo", env);
       }},
      {"2 GiB file", [](const fs::path& env, const fs::path&) { sparse_file(env, 2ull << 30); }},
      {"link to a harmless file",
       [](const fs::path& env, const fs::path& h) { fs::create_symlink(h, env); }},
  };
  const std::string refusal =
      "tracked secret: '.env' is COMMITTED to this repo and would ride every sync (and already "
      "lives in git history) - untrack it (git rm --cached '.env'), rotate the secrets inside, "
      "then retry";
  int n = 0;
  for (const auto& c : cases) {
    fs::path r = repo_with_commit(dir, "hostile" + std::to_string(n++));
    write_text(r / ".env", "# comments only\n");
    git_in(r, "add -f -- .env");
    git_in(r, "commit -q -m env");
    EXPECT_EQ(snapshot_error_text(r), "<captured>") << "the committed file itself is harmless";
    fs::remove(r / ".env");
    c.replace(r / ".env", harmless);
    EXPECT_EQ(snapshot_error_text(r), refusal) << c.name;
  }
  // A link committed as .env is refused the same way, wherever it points.
  fs::path linked = repo_with_commit(dir, "linked");
  fs::create_symlink(harmless, linked / ".env");
  git_in(linked, "add -f -- .env");
  git_in(linked, "commit -q -m env");
  EXPECT_EQ(snapshot_error_text(linked), refusal);
}

TEST(WorkspaceCapture, EveryGitRunOfACaptureSharesTheCapturesDeadline) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::string script;  ///< runs before the real git
    std::chrono::milliseconds deadline;
    std::string refusal_start;
    std::string told;  ///< how the deadline is named
  };
  // A git that never ends where the runs had no deadline of their own (the listing, the
  // staging), and one where every run is quick but all of them together are not. A hanging run
  // is caught by a deadline that leaves the runs before it all the time a busy machine needs:
  // were it short, a slow run before the hanging one would take the deadline in its place.
  const std::vector<Case> cases = {
      {"listing hangs", "case \"$*\" in *--others*) exec sleep 60;; esac\n", 5s,
       "capture: git ls-files --others --exclude-standard -z: git exceeded 5s and was killed",
       "git exceeded 5s and was killed"},
      {"staging hangs", "case \"$*\" in *update-index*) exec sleep 60;; esac\n", 5s,
       "capture: git update-index --add -z --stdin: git exceeded 5s and was killed",
       "git exceeded 5s and was killed"},
      {"every run slow", "case \"$*\" in *clone*|*init*|*fetch*) ;; *) sleep 0.15;; esac\n", 600ms,
       "capture: git ", "git exceeded 1s and was killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The set-up's apply runs under the usual deadline: only the capture is timed, so a busy
    // machine cannot fail the set-up instead of the case.
    GitWorld world(1);
    world.make_dev({{"README", "hello\n"}});
    auto state = world.push_state("app");
    ApplyRequest req = testing::apply_request("app", state);
    ASSERT_TRUE(workspace_apply(world.manager(), req));
    WorkspaceSettings settings;
    settings.git_deadline = c.deadline;
    auto timed = WorkspaceManager::create(world.work(), world.env(), 1, settings);
    write_text(world.manager().worktree_path("app") / "untracked.txt", "u\n");
    merovane::testing::write_script(
        world.root() / "bin" / "git",
        c.script + "exec " + sh("command -v git") + " \"$@\"\n");
    testing::ScopedPathFirst first(world.root() / "bin");
    auto r = capture_workspace(*timed, testing::named_pool("app"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().reason.starts_with(c.refusal_start)) << r.error().reason;
    EXPECT_NE(r.error().reason.find(c.told), std::string::npos) << r.error().reason;
  }
}

TEST(WorkspaceCapture, PayloadLimits) {
  TempDir dir;
  fs::path r = repo_with_commit(dir, "r");
  sparse_file(r / "big.bin", kCaptureFileLimit + 1);
  EXPECT_EQ(snapshot_error_text(r),
            "payload guard: big.bin alone is 1073741825 bytes (limit 1073741824) - refusing to "
            "sync");
  // Exactly the limit passes the per-file guard, and then the budget speaks.
  sparse_file(r / "big.bin", kCaptureFileLimit);
  EXPECT_TRUE(snapshot_error_text(r).starts_with("untracked payload census: 1073741824 bytes"));

  fs::path c = repo_with_commit(dir, "census");
  sparse_file(c / "data/a.bin", 300ull << 20);
  sparse_file(c / "data/b.bin", 250ull << 20);
  sparse_file(c / "top.bin", (10ull << 20) + 5);
  for (const char* d : {"d1", "d2", "d3", "d4"}) sparse_file(c / d / "x", 1ull << 20);
  const std::uint64_t total = (550ull << 20) + (10ull << 20) + 5 + (4ull << 20);
  std::string text = snapshot_error_text(c);
  std::string expected = "untracked payload census: " + std::to_string(total) +
                         " bytes would ride this sync (budget 536870912).\nbiggest directories:\n"
                         "       550 MB  data/\n        10 MB  top.bin/\n";
  ASSERT_TRUE(text.starts_with(expected)) << text;
  EXPECT_TRUE(text.ends_with("]"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 5) << "at most five entries";
  EXPECT_NE(text.find("exclude them in .merovane.toml:  excludes = [\"data/\", \"top.bin/\", \"d"),
            std::string::npos);

  fs::path exact = repo_with_commit(dir, "exact");
  sparse_file(exact / "blob", kPayloadBudget);
  EXPECT_EQ(snapshot_error_text(exact, {"blob"}), "<captured>") << "excluded by name";
}

TEST(WorkspaceCapture, PatternsJoinWarmNamesAndRepositoryExcludes) {
  GitWorld world;
  world.manager().warm_names.set("app", {"target", ".env", "node_modules", ".venv", "dist"});
  std::vector<std::string> excludes{"/generated/", "big.log"};
  auto patterns = capture_patterns(world.manager(), "app", excludes);
  EXPECT_EQ(patterns, (std::vector<std::string>{"target/", ".env", "node_modules/", ".venv/",
                                                "dist/", "/generated/", "big.log"}));
  TempDir dir;
  fs::path r = repo_with_commit(dir, "r");
  for (const char* f : {"dist/app.js", "generated/x.rs", "src/generated/y.rs", "logs/big.log",
                        "keep.txt"}) {
    write_text(r / f, "x\n");
  }
  auto snap = capture_snapshot(r, patterns, {}, kCaptureFileLimit, std::nullopt);
  ASSERT_TRUE(snap);
  EXPECT_EQ(git_in(r, "ls-tree -r --name-only " + snap->commit),
            "README\nkeep.txt\nsrc/generated/y.rs");
  EXPECT_EQ(snap->untracked, 2u);
}

TEST(WorkspaceCapture, TheRepositorysOwnExcludesApplyAndABrokenFileAddsNone) {
  GitWorld world;
  world.make_dev({{"a.txt", "one\n"}, {".merovane.toml", "excludes = [\"scratch/\", \"/top.log\"]\n"}});
  apply_dev(world, "app");
  fs::path wt = world.manager().worktree_path("app");
  for (const char* f : {"scratch/x.bin", "deep/scratch/y.bin", "top.log", "deep/top.log"}) {
    write_text(wt / f, "x\n");
  }
  auto honoured = capture_workspace(world.manager(), testing::named_pool("app"));
  ASSERT_TRUE(honoured) << honoured.error().reason;
  git_in(world.dev(), "fetch -q " + q(world.manager().mirror_path("app")) +
                          " refs/merovane/outgoing/" + honoured->commit_oid);
  EXPECT_EQ(git_in(world.dev(), "ls-tree -r --name-only " + honoured->commit_oid),
            ".merovane.toml\na.txt\ndeep/top.log");

  // A file the reader refuses excludes nothing beyond the built-in names.
  write_text(wt / ".merovane.toml", "excludes = [\"scratch/**\"]\n");
  auto unread = capture_workspace(world.manager(), testing::named_pool("app"));
  ASSERT_TRUE(unread) << unread.error().reason;
  git_in(world.dev(), "fetch -q " + q(world.manager().mirror_path("app")) +
                          " refs/merovane/outgoing/" + unread->commit_oid);
  EXPECT_EQ(git_in(world.dev(), "ls-tree -r --name-only " + unread->commit_oid),
            ".merovane.toml\na.txt\ndeep/scratch/y.bin\ndeep/top.log\nscratch/x.bin\ntop.log");
}

TEST(WorkspaceCapture, ARefusedRepositoryFileIsNamedInOneWarningWithoutItsContent) {
  struct Case {
    const char* name;
    const char* file;       ///< the .merovane.toml; empty: none
    const char* reason;     ///< in the warning; empty: no warning at all
    const char* not_shown;  ///< text of the file the warning must not quote
  };
  const Case cases[] = {
      {"a glob in excludes", "excludes = [\"scratch/**\"]\n", "is a glob", ""},
      {"a syntax error", "excludes = [\"scratch/\"]\ntoken = \"hunter2\" oops\n",
       "TOML parse error at line 2", "hunter2"},
      {"an unknown key", "excludes = [\"scratch/\"]\nsecrets = \"hunter2\"\n", "unknown key",
       "hunter2"},
      {"a file the loader takes", "excludes = [\"scratch/\"]\n", "", ""},
      {"no file", "", "", ""},
  };
  GitWorld world;
  world.make_dev({{"a.txt", "one\n"}});
  apply_dev(world, "app");
  const fs::path wt = world.manager().worktree_path("app");
  const fs::path file = wt / ".merovane.toml";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(file, ec);
    if (*c.file != '\0') write_text(file, c.file);
    core::telemetry::ScopedCapture cap("merovaned::workspace=warn");
    auto captured = capture_workspace(world.manager(), testing::named_pool("app"));
    ASSERT_TRUE(captured) << captured.error().reason;
    const auto lines = cap.lines();
    if (*c.reason == '\0') {
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines.front();
    EXPECT_NE(line.find("capture goes on without its excludes"), std::string::npos) << line;
    EXPECT_NE(line.find(file.string()), std::string::npos) << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    if (*c.not_shown != '\0') {
      EXPECT_EQ(line.find(c.not_shown), std::string::npos) << line;
    }
  }
}

TEST(WorkspaceCapture, RefusesBadNamesAndMissingPools) {
  GitWorld world;
  auto bad = PoolName::parse("a.git");
  EXPECT_EQ(bad.error().reason, "invalid repo name 'a.git'");
  auto missing = capture_workspace(world.manager(), testing::named_pool("app"));
  EXPECT_EQ(missing.error().reason, "workspace 'app' not initialized");
  EXPECT_EQ(missing.error().code, proto::error::MachineCode::internal);
}

}  // namespace
}  // namespace merovane::agent::workspace
