// Workspace apply with real git: a developer's tree (modified, new and deleted files) lands in
// the worker's worktree as unstaged changes beside warm caches, the env is rendered, the
// contract recorded; a repeated apply answers from the fast path without touching the worktree.
#include "agent/workspace/apply.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/workspace/env_render.h"
#include "agent/workspace/tree_id.h"
#include "agent/workspace/warm.h"
#include "core/log/capture.h"
#include "tests/support/git_world.h"

namespace merovane::agent::workspace {
namespace {

namespace fs = std::filesystem;

using proto::error::MachineCode;
using testing::git_in;
using testing::GitLog;
using testing::GitWorld;
using testing::PushedState;
using merovane::testing::slurp;
using merovane::testing::write_text;

// Fills in only the ids of a pushed state. The render, warm names, skew and the rest stay at their
// defaults, so each test sets just what it examines. The pool is fixed to "app", so the state must
// have been pushed to that pool.
ApplyRequest request_for(const PushedState& s) {
  ApplyRequest r(testing::named_pool("app"));
  r.head_oid = s.head;
  r.tree_oid = s.tree;
  r.commit_oid = s.commit;
  return r;
}

/// Sets a variable for the length of a test.
class ScopedEnv {
 public:
  // The old value is copied into a string before the change, because setenv and unsetenv may
  // invalidate the pointer getenv returned. A null `value` unsets the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the earlier value, or removes the variable if there was none, so a variable that was
  // set but empty comes back empty, not unset.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Borrowed, not copied: the name must outlive the object, which the string literals used here
  // do.
  const char* name_;
  // Empty means the variable did not exist before.
  std::optional<std::string> old_;
};

TEST(WorkspaceApply, BringsTheDevelopersTreeAndAnswersFromTheFastPathNextTime) {
  GitWorld world;
  world.make_dev({{"keep.txt", "keep\n"},
                  {"mod.txt", "old\n"},
                  {"gone.txt", "bye\n"},
                  {".gitignore", "target/\nnode_modules/\n.env\n"}});
  // Simulated refusals need this variable to be "1", so clearing it keeps a value from the
  // surrounding shell out of the test.
  ScopedEnv no_sim("MEROVANE_ALLOW_SIMULATE", nullptr);
  // First sync: the pool is created.
  auto first = world.push_state("app");
  ASSERT_TRUE(workspace_apply(world.manager(), request_for(first)));
  fs::path wt = world.manager().worktree_path("app");
  // Planted after the first apply, since the worktree must exist. The committed .gitignore covers
  // both directories, and the second apply has to leave them in place.
  write_text(wt / "target/debug/app", "built\n");
  write_text(wt / "node_modules/dep/index.js", "dep\n");

  // The developer changes one file, adds one and deletes one, without committing.
  write_text(world.dev() / "mod.txt", "new\n");
  write_text(world.dev() / "added.txt", "added\n");
  fs::remove(world.dev() / "gone.txt");
  auto state = world.push_state("app");
  ApplyRequest req = request_for(state);
  // `{workspace}` is a placeholder that the render replaces with the worktree's path, as the check
  // of .env below spells out.
  req.env_render = "ROOT={workspace}\nTOKEN=s3cret\n";
  GitLog log(world.root());
  auto applied = workspace_apply(world.manager(), req);
  ASSERT_TRUE(applied) << applied.error().reason;
  EXPECT_EQ(applied->tree_id_recomputed, state.tree);
  EXPECT_EQ(applied->head_oid, state.head);
  EXPECT_EQ(git_in(wt, "rev-parse HEAD"), state.head);
  // In porcelain status the first column is the index and the second the worktree, so " M" is an
  // unstaged edit and "M " would be a staged one. The leading space of the first line is the part
  // that trimming git's output would lose.
  EXPECT_EQ(applied->status_porcelain, " D gone.txt\n M mod.txt\n?? added.txt")
      << "the changes show unstaged, the first one too";
  EXPECT_EQ(slurp(wt / "mod.txt"), "new\n");
  EXPECT_EQ(slurp(wt / "target/debug/app"), "built\n");
  EXPECT_EQ(slurp(wt / "node_modules/dep/index.js"), "dep\n");
  EXPECT_EQ(slurp(wt / ".env"), "ROOT=" + wt.string() + "\nTOKEN=s3cret\n");
  struct stat st {};
  ASSERT_EQ(::stat((wt / ".env").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. A render can carry secrets, so only the owner
  // may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The digest is taken of the template as sent, with `{workspace}` still in it, not of the text
  // written to .env.
  EXPECT_EQ(world.manager().current_renders.get("app"), env_digest(*req.env_render));
  // Taken before the repeat, so that the next take speaks for the repeated apply alone.
  auto full_log = log.take();
  for (const char* step : {"fetch", "reset", "clean", "read-tree"}) {
    EXPECT_TRUE(GitLog::ran(full_log, step)) << step;
  }

  // The same request again: the fast path answers, and nothing rewrites the worktree.
  auto again = workspace_apply(world.manager(), req);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *applied);
  auto fast_log = log.take();
  // This check is narrower than the one above: it asks about steps on the worktree's own index,
  // because those are the ones that could disturb it.
  for (const char* step : {"fetch", "reset", "clean", "read-tree"}) {
    EXPECT_FALSE(GitLog::ran_on_own_index(fast_log, step)) << step;
  }
  // Asked directly, the fast path gives one of several alternatives: an outcome, a refusal, or
  // NotApplied, which means that the full apply has to do the work.
  auto fast = workspace_apply_fast_path(world.manager(), req);
  ASSERT_TRUE(std::holds_alternative<ApplyOutcome>(fast));

  // A changed contract on the same tree is not answered by the fast path: it is recorded.
  req.warm = {"dist"};
  req.cache_env = {{"CARGO_HOME", "/c"}};
  EXPECT_TRUE(std::holds_alternative<NotApplied>(workspace_apply_fast_path(world.manager(), req)));
  ASSERT_TRUE(workspace_apply(world.manager(), req));
  // The built-in names come first in a fixed order, and the request's own names follow.
  EXPECT_EQ(warm_paths(world.manager(), "app"),
            (std::vector<std::string>{"target", ".env", "node_modules", ".venv", "dist"}));
  EXPECT_TRUE(std::holds_alternative<ApplyOutcome>(workspace_apply_fast_path(world.manager(), req)));
}

/// The modification time of `p`, in nanoseconds.
std::int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  // No aged file can have this value, so a missing file never passes for an untouched one.
  if (::stat(p.c_str(), &st) != 0) return -1;
  // Widened to 64 bits before the multiplication. A file set by age() gives 1'000'000'000 s *
  // 1'000'000'000 = 10^18 ns, well inside the signed range of about 9.2 * 10^18.
  return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

/// Sets the modification time of `p` to a moment long past: a file written again shows it.
void age(const fs::path& p) {
  // The first entry is the access time, the second the modification time. Whole seconds survive on
  // file systems with coarse timestamps, so the value reads back exactly.
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

TEST(WorkspaceApply, AFullApplyWritesOnlyWhatDiffersAndFallsBackToTheFullResetWhenItMust) {
  GitWorld world;
  world.make_dev({{".gitignore", "target/\nbuild.log\n"}, {"h", "h\n"}, {"a", "a\n"}});
  // Uncommitted on the developer's side: an edit and a new file.
  write_text(world.dev() / "h", "h edited\n");
  write_text(world.dev() / "new.txt", "new\n");
  ASSERT_TRUE(workspace_apply(world.manager(), request_for(world.push_state("app"))));
  const fs::path wt = world.manager().worktree_path("app");
  // All three files get the same moment, so the one value read from "h" below serves for each of
  // them.
  for (const char* name : {"h", "new.txt", "a"}) age(wt / name);
  const std::int64_t aged = mtime_ns(wt / "h");
  write_text(wt / "junk.txt", "left by a build, not ignored\n");
  // Git does not track empty directories and status does not show them, so cleaning has to remove
  // directories as well as files.
  fs::create_directories(wt / "empty" / "sub");
  // This file is spared because .gitignore names it; it is not among the warm names.
  write_text(wt / "build.log", "ignored\n");
  write_text(wt / "target" / "x", "warm\n");

  write_text(world.dev() / "a", "a edited\n");
  const PushedState second = world.push_state("app");
  auto applied = workspace_apply(world.manager(), request_for(second));
  ASSERT_TRUE(applied) << applied.error().reason;
  EXPECT_EQ(mtime_ns(wt / "h"), aged) << "an uncommitted edit the tree keeps is not written";
  EXPECT_EQ(mtime_ns(wt / "new.txt"), aged) << "nor is a new file the tree keeps";
  // The counterpart of the two checks above: "a" did change on the developer's side, so it must
  // have been written.
  EXPECT_NE(mtime_ns(wt / "a"), aged);
  EXPECT_EQ(slurp(wt / "a"), "a edited\n");
  EXPECT_FALSE(fs::exists(wt / "junk.txt"));
  EXPECT_FALSE(fs::exists(wt / "empty"));
  EXPECT_EQ(slurp(wt / "build.log"), "ignored\n");
  EXPECT_EQ(slurp(wt / "target" / "x"), "warm\n");
  EXPECT_EQ(applied->status_porcelain, " M a\n M h\n?? new.txt");
  EXPECT_EQ(applied->tree_id_recomputed, second.tree);
  EXPECT_EQ(git_in(wt, "rev-parse HEAD"), second.head);
  // HEAD and the index stay at the commit while the worktree holds the developer's edits, which is
  // why those edits show as unstaged.
  EXPECT_EQ(git_in(wt, "diff --cached --name-only"), "") << "the index is HEAD's tree";

  // A state the differences cannot be laid over (a merge left half done): the full reset
  // brings the worktree to the same end.
  write_text(wt / ".git" / "MERGE_HEAD", second.head + "\n");
  write_text(world.dev() / "a", "a edited again\n");
  const PushedState third = world.push_state("app");
  // The capture must be in place before the apply, because the fallback shows itself only as a
  // warning while the apply still succeeds.
  core::telemetry::ScopedCapture logs("merovaned::workspace=warn");
  applied = workspace_apply(world.manager(), request_for(third));
  ASSERT_TRUE(applied) << applied.error().reason;
  bool fell_back = false;
  for (const auto& l : logs.lines()) {
    fell_back |= l.find("worktree sync fell back to a full reset") != std::string::npos;
  }
  EXPECT_TRUE(fell_back);
  EXPECT_FALSE(fs::exists(wt / ".git" / "MERGE_HEAD"));
  EXPECT_EQ(slurp(wt / "a"), "a edited again\n");
  EXPECT_EQ(applied->status_porcelain, " M a\n M h\n?? new.txt");
  EXPECT_EQ(applied->tree_id_recomputed, third.tree);
  // The full reset has to spare ignored files just as the lighter path does.
  EXPECT_EQ(slurp(wt / "build.log"), "ignored\n");
}

TEST(WorkspaceApply, CleaningSparesEveryWarmNameEvenWhenGitDoesNotIgnoreIt) {
  GitWorld world;
  // Nothing is ignored: only the warm names keep the builds' caches from `git clean`.
  world.make_dev({{"a", "a\n"}});
  auto first = world.push_state("app");
  ApplyRequest req = request_for(first);
  // "cache/deep" is a nested name: the apply must spare that directory without sparing its parent.
  req.warm = {"dist", "cache/deep"};
  ASSERT_TRUE(workspace_apply(world.manager(), req));
  fs::path wt = world.manager().worktree_path("app");
  const std::vector<fs::path> warm_files = {"target/debug/app", "node_modules/dep/index.js",
                                            ".venv/bin/python", "dist/bundle.js",
                                            "cache/deep/blob"};
  for (const auto& f : warm_files) write_text(wt / f, "warm\n");
  write_text(wt / "stray.txt", "not warm\n");
  // A sibling of the warm "cache/deep". It must go, which shows that "cache" as a whole is not
  // protected.
  write_text(wt / "cache/shallow", "not warm either\n");

  write_text(world.dev() / "a", "changed\n");
  auto second = world.push_state("app");
  ApplyRequest next = request_for(second);
  // The warm names have to be sent again. A request without a contract makes the worker forget the
  // recorded one, and "dist" and "cache/deep" would then lose their protection.
  next.warm = req.warm;
  auto applied = workspace_apply(world.manager(), next);
  ASSERT_TRUE(applied) << applied.error().reason;
  for (const auto& f : warm_files) EXPECT_EQ(slurp(wt / f), "warm\n") << f;
  EXPECT_FALSE(fs::exists(wt / "stray.txt"));
  EXPECT_FALSE(fs::exists(wt / "cache/shallow"));
  EXPECT_EQ(slurp(wt / "a"), "changed\n");
}

TEST(WorkspaceApply, ContractRecordingAndNormalisation) {
  GitWorld world;
  ASSERT_TRUE(ensure_repo(world.manager(), testing::named_pool("app")));
  ApplyRequest req(testing::named_pool("app"));
  // Made-up ids serve here, since the apply is refused for clock skew and the test never needs the
  // objects.
  req.head_oid = std::string(40, 'a');
  req.tree_oid = std::string(40, 'b');
  req.skew_ms = 5000;  // refused later: the contract is recorded first all the same
  // "target/" loses its slash and merges with the built-in "target", and "build//" becomes
  // "build". The absolute path, the empty name, ".", ".git" and the paths with "." or ".." inside
  // are dropped, so only "build" joins the built-in names.
  req.warm = {"target/", "build//", "/abs", "a/../b", "target", ".", ".git", "x/./y", ""};
  // Only CARGO_HOME gets through; HOME and the MEROVANE_ variable are left out of the contract. In
  // the list below, LD_PRELOAD is dropped in the same way and RUST_LOG stays.
  req.cache_env = {{"HOME", "/h"}, {"MEROVANE_X", "1"}, {"CARGO_HOME", "/c"}};
  req.jobs_env = {"LD_PRELOAD", "RUST_LOG"};
  req.prepare = {{"deps", std::nullopt, {"npm", "ci"}, {"package-lock.json"}, std::string("npm")}};
  auto r = workspace_apply(world.manager(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, MachineCode::clock_skew);
  // The comparison is byte for byte: keys sorted, no spaces, and an absent cwd written as null.
  EXPECT_EQ(slurp(world.manager().contract_path("app")),
            R"({"cache_env":[{"key":"CARGO_HOME","value":"/c"}],"jobs_env":["RUST_LOG"],)"
            R"("prepare":[{"cwd":null,"fingerprint":["package-lock.json"],"name":"deps",)"
            R"("run":["npm","ci"],"tool":"npm"}],"warm":["target",".env","node_modules",)"
            R"(".venv","build"]})");

  // A fresh manager (a restarted daemon) reads the same contract back.
  auto fresh = WorkspaceManager::create(world.work(), world.env(), 1);
  EXPECT_EQ(warm_paths(*fresh, "app"),
            (std::vector<std::string>{"target", ".env", "node_modules", ".venv", "build"}));
  EXPECT_EQ(job_cache_env(*fresh, "app"),
            (CacheEnv{{{"CARGO_HOME", "/c"}}, {"RUST_LOG"}}));
  auto steps = prepare_steps(*fresh, "app");
  ASSERT_EQ(steps.size(), 1u);
  // The contract stores null and a relative file name; they are resolved against the worktree when
  // the steps are read back.
  EXPECT_EQ(steps[0].cwd, world.manager().worktree_path("app").string());
  EXPECT_EQ(steps[0].fingerprint,
            std::vector<std::string>{(world.manager().worktree_path("app") / "package-lock.json").string()});
  EXPECT_EQ(steps[0].stamp, (world.work() / "app.prepare" / "deps.stamp").string());

  // An apply without any contract forgets it.
  ApplyRequest plain(testing::named_pool("app"));
  plain.head_oid = req.head_oid;
  plain.tree_oid = req.tree_oid;
  // This apply is refused for skew too, so dropping the old contract, like recording a new one,
  // happens before the refusal.
  plain.skew_ms = 5000;
  (void)workspace_apply(world.manager(), plain);
  EXPECT_FALSE(fs::exists(world.manager().contract_path("app")));
  // What remains are the built-in names.
  EXPECT_EQ(warm_paths(world.manager(), "app").size(), 4u);
}

TEST(WorkspaceApply, ClockSkewAndSimulatedRefusals) {
  GitWorld world;
  world.make_dev({{"a", "a\n"}});
  auto state = world.push_state("app");
  ApplyRequest req = request_for(state);
  // The bound is inclusive: 2000 passes and 2001 is refused.
  req.skew_ms = 2000;
  EXPECT_TRUE(workspace_apply(world.manager(), req)) << "2000 ms itself passes";
  req.skew_ms = 2001;
  auto skewed = workspace_apply(world.manager(), req);
  ASSERT_FALSE(skewed);
  EXPECT_EQ(skewed.error(),
            (WorkspaceRefusal{MachineCode::clock_skew,
                              "worker clock is 2001 ms from the client (bound 2000 ms) - cargo "
                              "fingerprints ride mtimes; fix NTP and retry"}));
  // This state has already been applied, yet the fast path refuses too: it checks the clock itself
  // and does not answer from the earlier result.
  auto fast = workspace_apply_fast_path(world.manager(), req);
  EXPECT_EQ(std::get<WorkspaceRefusal>(fast).code, MachineCode::clock_skew);
  // Back within the bound, so that any refusal below can only come from the simulation.
  req.skew_ms = 0;

  struct Case {
    const char* allow;
    std::string value;
    // Empty means that the setting is ignored and the apply succeeds.
    std::optional<MachineCode> code;
  };
  // A refusal needs the gate to be exactly "1", a code that may be simulated, and an "@" followed
  // by a path that matches this world. "/" and the world's root match; the root with an "x" added
  // does not.
  const std::vector<Case> cases = {
      {"1", "sync_integrity@/", MachineCode::sync_integrity},
      {"1", "pool_unhealthy@" + world.root().string(), MachineCode::pool_unhealthy},
      {"1", "pool_unhealthy@" + world.root().string() + "x", std::nullopt},
      {"1", "internal@/", std::nullopt},
      {"1", "sync_integrity", std::nullopt},
      {"yes", "sync_integrity@/", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv allow("MEROVANE_ALLOW_SIMULATE", c.allow);
    ScopedEnv sim("MEROVANE_SIM_APPLY_REFUSE", c.value.c_str());
    auto r = workspace_apply(world.manager(), req);
    if (c.code) {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().code, *c.code);
      EXPECT_EQ(r.error().reason, "simulated " + c.value.substr(0, c.value.find('@')) +
                                      " refusal (MEROVANE_SIM_APPLY_REFUSE)");
    } else {
      EXPECT_TRUE(r) << c.allow << " " << c.value;
    }
  }
  ScopedEnv allow("MEROVANE_ALLOW_SIMULATE", "1");
  ScopedEnv rustc("MEROVANE_SIM_RUSTC", "rustc 1.99.0 (simulated)");
  // The entry without "=" is skipped, and of the two for "os" the later one wins. The real `uname
  // -s` prints a capitalised name, so "linux" can only be the simulated answer. "none" has no
  // entry and its command fails, hence the empty answer.
  ScopedEnv parity("MEROVANE_SIM_PARITY", "os=plan9;broken;os=linux");
  req.parity = {{"os", {"uname", "-s"}}, {"none", {"false"}}};
  auto r = workspace_apply(world.manager(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rustc_in_tree, "rustc 1.99.0 (simulated)");
  EXPECT_EQ(r->parity, (std::vector<proto::control::ParityAnswer>{{"os", "linux"}, {"none", std::nullopt}}));
}

TEST(WorkspaceApply, EnvStageWithoutARender) {
  GitWorld world;
  world.make_dev({{"a", "a\n"}});
  auto state = world.push_state("app");
  ApplyRequest req = request_for(state);
  req.env_render = "A=1\n";
  ASSERT_TRUE(workspace_apply(world.manager(), req));
  fs::path env_file = world.manager().worktree_path("app") / ".env";
  ASSERT_TRUE(fs::exists(env_file));

  req.env_render.reset();
  // The removal is logged at info level, so the filter is set lower than in the fallback test.
  core::telemetry::ScopedCapture logs("merovaned::workspace=info");
  ASSERT_TRUE(workspace_apply(world.manager(), req));
  EXPECT_FALSE(fs::exists(env_file)) << "a stale render is removed";
  EXPECT_FALSE(world.manager().current_renders.get("app"));
  bool logged = false;
  for (const auto& l : logs.lines()) {
    logged |= l.find("removed a rendered env the job did not carry") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // With no render in the request, the pool's own file in the env directory is used instead.
  write_text(world.env() / "app.env", "LEGACY=1\n");
  ASSERT_TRUE(workspace_apply(world.manager(), req));
  EXPECT_EQ(slurp(env_file), "LEGACY=1\n");
  EXPECT_TRUE(std::holds_alternative<ApplyOutcome>(workspace_apply_fast_path(world.manager(), req)));
}

TEST(WorkspaceApply, ACommitRefMissingFromTheMirrorButKnownToTheWorktreeStillApplies) {
  GitWorld world;
  world.make_dev({{"a", "a\n"}});
  auto state = world.push_state("app");
  ASSERT_TRUE(workspace_apply(world.manager(), request_for(state)));
  // Removes the ref from the mirror only. The first apply already brought the commit to the
  // worktree's repository, where the next one must find it.
  git_in(world.manager().mirror_path("app"), "update-ref -d refs/merovane/incoming/" + state.commit);
  // The edit makes the worktree differ from the requested tree, so the fast path cannot answer and
  // the full apply has to look for the commit.
  write_text(world.manager().worktree_path("app") / "a", "worker edit\n");
  auto r = workspace_apply(world.manager(), request_for(state));
  ASSERT_TRUE(r) << r.error().reason;
  EXPECT_EQ(r->tree_id_recomputed, state.tree);

  ApplyRequest unknown = request_for(state);
  unknown.commit_oid = std::string(40, 'c');
  write_text(world.manager().worktree_path("app") / "a", "again\n");
  auto refused = workspace_apply(world.manager(), unknown);
  ASSERT_FALSE(refused);
  // `cat-file -e` only tests whether an object exists. The refusal's reason opens with the git
  // command that failed.
  EXPECT_TRUE(refused.error().reason.starts_with("git cat-file -e cccc")) << refused.error().reason;
}

TEST(WorkspaceApply, GuardAndPoolTreesSeeWhatTheyShould) {
  GitWorld world;
  world.make_dev({{".gitignore", "target/\n"}, {"a", "a\n"}});
  auto state = world.push_state("app");
  ASSERT_TRUE(workspace_apply(world.manager(), request_for(state)));
  fs::path wt = world.manager().worktree_path("app");
  std::string head_tree = git_in(wt, "rev-parse HEAD^{tree}");
  EXPECT_EQ(write_guard_tree(wt), head_tree);
  EXPECT_EQ(pool_guard_tree(world.manager(), "app"), head_tree);
  EXPECT_EQ(pool_tree_id(world.manager(), "app"), state.tree);
  write_text(wt / "untracked.txt", "u\n");
  write_text(wt / "target/x", "warm\n");
  EXPECT_EQ(write_guard_tree(wt), head_tree) << "the guard tree holds tracked files only";
  // Unlike the guard tree, the pool's tree id counts untracked files, as long as they are not
  // ignored.
  auto with_untracked = pool_tree_id(world.manager(), "app");
  ASSERT_TRUE(with_untracked);
  EXPECT_NE(*with_untracked, state.tree);
  fs::remove(wt / "untracked.txt");
  EXPECT_EQ(pool_tree_id(world.manager(), "app"), state.tree) << "warm caches never count";
  write_text(wt / "a", "edited\n");
  EXPECT_NE(write_guard_tree(wt), head_tree);
  // The guard tree is built through a separate index file, which must not be left behind.
  EXPECT_FALSE(fs::exists(wt / ".git" / "merovane-guard-index"));
  EXPECT_EQ(git_in(wt, "status --porcelain"), " M a") << "the worktree's own index is untouched";
}

TEST(WorkspaceApply, ChangedPathsListTheHeadOfATreesDifferenceAsGitQuotesIt) {
  GitWorld world;
  // "e" is never modified, so it must not appear in any list below.
  world.make_dev({{"a", "a\n"}, {"b\nc", "b\n"}, {"d", "d\n"}, {"e", "e\n"}});
  auto state = world.push_state("app");
  ASSERT_TRUE(workspace_apply(world.manager(), request_for(state)));
  const fs::path wt = world.manager().worktree_path("app");
  const std::string before = git_in(wt, "rev-parse HEAD^{tree}");
  for (const char* name : {"a", "b\nc", "d"}) write_text(wt / name, "moved\n");
  const auto after = write_guard_tree(wt);
  ASSERT_TRUE(after);
  EXPECT_EQ(changed_paths(wt, before, *after, 10),
            (std::vector<std::string>{"a", "\"b\\nc\"", "d"}))
      << "a name with a line break comes quoted, on one line";
  // The limit keeps the first entries in path order: with 2, "d" falls off the end.
  EXPECT_EQ(changed_paths(wt, before, *after, 2), (std::vector<std::string>{"a", "\"b\\nc\""}));
  EXPECT_TRUE(changed_paths(wt, before, before, 10).empty());
  // Passed on to git, a string like this would be read as an option naming an output file, so it
  // must be turned down before it gets there.
  EXPECT_TRUE(changed_paths(wt, "--output=/tmp/x", *after, 10).empty()) << "not an object id";
  // Well formed, but it names no object. Failure gives an empty list just as equal trees do, so
  // callers cannot take an empty list as proof that nothing changed.
  EXPECT_TRUE(changed_paths(wt, std::string(40, '0'), *after, 10).empty()) << "no such tree";
}

}  // namespace
}  // namespace merovane::agent::workspace
