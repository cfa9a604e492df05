// The git runner: result texts, failure classes, the deadline that kills and reaps, the fixed
// environment, and object ids refused before git ever sees them.
#include "agent/workspace/git_runner.h"

#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/serve/workspace_tasks.h"
#include "agent/workspace/apply.h"
#include "agent/workspace/repo_upkeep.h"
#include "core/text/clip.h"
#include "tests/support/git_world.h"
#include "tests/support/eventually.h"

namespace merovane::agent::workspace {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using proto::error::MachineCode;
using testing::GitLog;
using testing::GitWorld;
using testing::ScopedPathFirst;
using merovane::testing::TempDir;
using merovane::testing::write_script;

// Each step swaps the script that stands in for git and reads the result through the entry points;
// only the first call reaches the real git, before PATH is touched.
TEST(WorkspaceGitRunner, ResultTexts) {
  TempDir dir;
  testing::git_in(dir.path(), "init -q");
  std::vector<std::string> args{"rev-parse", "--git-dir"};
  EXPECT_EQ(git_command(dir.path(), args), ".git") << "stdout, trimmed";

  // Output on stdout then a failure: the stdout is dropped, the stderr follows the arguments.
  write_script(dir / "bin" / "git", "echo printed\necho '  it broke  ' >&2\nexit 3\n");
  {
    ScopedPathFirst first(dir / "bin");
    args = {"status", "--short"};
    // The stderr is trimmed at both ends, so "  it broke  " comes back as "it broke" after the
    // joined arguments.
    EXPECT_EQ(git_command(dir.path(), args).error(), "git status --short: it broke");
    write_script(dir / "bin" / "git", "exit 1\n");
    EXPECT_EQ(git_command(dir.path(), args).error(), "git status --short: ")
        << "an empty stderr ends the text in a colon and a space";
    // This entry point reports the bare stderr without the argument prefix, so a silent failure
    // has an empty error. Callers must test the result, not the text.
    EXPECT_EQ(git_with_index_output(dir.path(), dir / "idx", args).error(), "");
    EXPECT_FALSE(git_with_index(dir.path(), dir / "idx", args));
    // run_git fails with an object whose text() builds the message, where git_command gives the
    // string itself.
    auto snap = run_git(dir.path(), {}, args);
    EXPECT_EQ(snap.error().text(), "git status --short: ");
    // Standard output loses only its final line ends: a first column of spaces stays, as
    // `status --porcelain` marks an unstaged change with it, and so do spaces ending a name.
    write_script(dir / "bin" / "git", "printf ' M a \\n?? b\\r\\n\\n'\n");
    EXPECT_EQ(git_command(dir.path(), args).value(), " M a \n?? b");
    EXPECT_EQ(git_with_index(dir.path(), dir / "idx", args).value(), " M a \n?? b");
    EXPECT_EQ(git_with_index_output(dir.path(), dir / "idx", args).value(), " M a \n?? b");
    EXPECT_EQ(run_git(dir.path(), {}, args).value(), " M a \n?? b");
    write_script(dir / "bin" / "git", "printf 'a\\377b\\n'\n");
    // Octal 377 is the byte 0xFF, which UTF-8 never uses, and it becomes the three bytes of
    // U+FFFD. The literal is split because "b" would otherwise be read as another hex digit.
    EXPECT_EQ(git_command(dir.path(), args).value(), "a\xEF\xBF\xBD" "b")
        << "bytes that are not UTF-8 become replacement characters";
  }
  {
    // git missing from PATH: the system's error text.
    const char* old = ::getenv("PATH");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // replaced PATH.
    std::string saved = old ? old : "";
    ::setenv("PATH", (dir / "nothing").c_str(), 1);
    auto r = git_command(dir.path(), args);
    ::setenv("PATH", saved.c_str(), 1);
    // Git never started, so no "git status --short: " stands in front of the system's text. The
    // result is checked only after PATH is restored.
    EXPECT_EQ(r.error(), "No such file or directory");
    EXPECT_EQ(classify_git_failure(r.error()).code, MachineCode::internal);
  }
}

TEST(WorkspaceGitRunner, WorktreesAreWrittenUnderServesMaskNeverWritableByOthers) {
  TempDir dir;
  const fs::path exe = dir / "merovaned";  // no lean wrapper beside it
  struct Case {
    // The first mask is the user's, the second the one worktree files must get, and the list is
    // the command prefix that starts git. An empty list means git is started directly.
    mode_t user;
    mode_t written;
    std::vector<std::string> git;
  };
  auto through = [&](const char* mask) {
    return std::vector<std::string>{exe.string(), "exec-shim", "--umask", mask, "--replace",
                                    "--", "git"};
  };
  // The expected mask is the user's with 022 added: 002 becomes 022, while 027 and 077 already
  // contain it.
  const std::vector<Case> cases = {
      {022, 022, through("0022")},
      {027, 027, through("0027")},
      {002, 022, through("0022")},
      {000, 022, through("0022")},
      {077, 077, {}},  // the daemon's own mask already: git starts directly
  };
  for (const Case& c : cases) {
    // The last argument is the daemon's own mask, which comes to 077 in every row. Only the last
    // row wants that same mask, so only there is no wrapper needed.
    const WorktreeMask mask = serve::worktree_mask_for(exe, c.user, c.user | 077);
    EXPECT_EQ(mask.umask, c.written) << std::oct << c.user;
    EXPECT_EQ(mask.git, c.git) << std::oct << c.user;
  }
  // With the lean wrapper beside the daemon's program, that one starts git.
  write_script(dir / "merovane-shim", "exit 0\n");
  // The wrapper is written after the loop, because its presence beside the program changes the
  // prefix the rows above expect.
  EXPECT_EQ(serve::worktree_mask_for(exe, 022, 077).git.front(), (dir / "merovane-shim").string());
}

TEST(WorkspaceGitRunner, TheFixedEnvironmentReachesGit) {
  TempDir dir;
  // The script prints seven variables and then its arguments, parted by bars. An unset variable
  // leaves an empty field, so a gap in the output shows what was not passed on.
  write_script(dir / "bin" / "git",
               "echo \"$LC_ALL|$GIT_LFS_SKIP_SMUDGE|$GIT_CEILING_DIRECTORIES|$GIT_DIR|"
               "$GIT_CONFIG_NOSYSTEM|$GIT_CONFIG_GLOBAL|$GIT_CONFIG_COUNT|$*\"\n");
  ScopedPathFirst first(dir / "bin");
  ::setenv("GIT_DIR", "/elsewhere", 1);
  ::setenv("GIT_CONFIG_COUNT", "1", 1);
  std::vector<std::string> args{"x"};
  GitScope scope;
  scope.ceiling = "/tmp/work";
  auto text = git_command("/repo", args, scope);
  ::unsetenv("GIT_DIR");
  ::unsetenv("GIT_CONFIG_COUNT");
  // The variables are unset before this assertion because a failing ASSERT returns at once and
  // would leave them set for later tests.
  ASSERT_TRUE(text);
  // Only the repository's own configuration file is read, and the settings that keep it from
  // deciding what git runs or looks at come first on every command line.
  const std::string isolated = "C|1|/tmp/work||1|/dev/null||-c core.fsmonitor=false -c core.hooksPath=/dev/null ";
  // The fourth field, GIT_DIR, and the seventh, GIT_CONFIG_COUNT, must be empty although both were
  // set in this process. Start and end are matched apart, which leaves room for further settings
  // between them.
  EXPECT_TRUE(text->starts_with(isolated)) << *text;
  EXPECT_TRUE(text->ends_with(" -C /repo -c core.quotepath=false x"))
      << "an inherited GIT_DIR never redirects a pool command: " << *text;
  auto indexed = git_with_index("/repo", "/i", args);
  ASSERT_TRUE(indexed);
  // Without a scope the first four fields are empty, locale and ceiling included, but the
  // configuration isolation still applies. The core.quotepath setting is missing from the end as
  // well.
  EXPECT_TRUE(indexed->starts_with("||||1|/dev/null||-c core.fsmonitor=false ")) << *indexed;
  EXPECT_TRUE(indexed->ends_with(" -C /repo x")) << *indexed;
}

TEST(WorkspaceGitRunner, TheDeadlineKillsAndReapsGitAndItsGroup) {
  TempDir dir;
  // The fake git leaves a helper in its group, as git's own helpers would be.
  write_script(dir / "bin" / "git",
               "sleep 30 & echo $! > " + testing::q(dir / "helper.pid") +
                   "\necho $$ > " + testing::q(dir / "git.pid") + "\nwait\n");
  ScopedPathFirst first(dir / "bin");
  GitScope scope;
  scope.deadline = 1000ms;  // time for the fake to write its pid files on a loaded machine
  std::vector<std::string> args{"fetch", "--quiet", "origin"};
  auto r = git_command(dir.path(), args, scope);
  EXPECT_EQ(r.error(), "git exceeded 1s and was killed");
  EXPECT_EQ(classify_git_failure(r.error()).code, MachineCode::internal);
  // The script wrote its own pid with $$ and the helper's with $!. std::stoi throws on an empty
  // file, so the deadline must leave time for both writes.
  pid_t git_pid = std::stoi(merovane::testing::slurp(dir / "git.pid"));
  pid_t helper = std::stoi(merovane::testing::slurp(dir / "helper.pid"));
  // Signal 0 only probes. A zombie would still answer with 0, so a failure here shows that the
  // process was waited for.
  EXPECT_NE(::kill(git_pid, 0), 0) << "git is reaped, not a zombie";
  // The helper is not this process's child, so its end is seen through /proc: either the entry is
  // gone or the state after the command name is Z. Reaping it is up to whoever adopts it, hence
  // the polling.
  EXPECT_TRUE(merovane::testing::eventually([&] {
    std::string stat = merovane::testing::slurp("/proc/" + std::to_string(helper) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << "the helper in git's group was killed too";
  EXPECT_EQ(deadline_text(std::chrono::seconds(600)), "git exceeded 600s and was killed");
}

TEST(WorkspaceGitRunner, APoolOperationPastTheManagersDeadlineIsRefused) {
  WorkspaceSettings settings;
  settings.git_deadline = 200ms;
  GitWorld world(1, settings);
  // With exec the sleep takes over the shell's pid, so killing that one process leaves no child
  // behind.
  write_script(world.root() / "bin" / "git", "exec sleep 30\n");
  ScopedPathFirst first(world.root() / "bin");
  auto r = ensure_repo(world.manager(), testing::named_pool("app"));
  ASSERT_FALSE(r);
  // The 200ms deadline is told as 1s, and ensure_repo passes the runner's text and class on
  // unchanged.
  EXPECT_EQ(r.error(), (WorkspaceRefusal{MachineCode::internal, "git exceeded 1s and was killed"}));
}

TEST(WorkspaceGitRunner, FailureClasses) {
  struct Case {
    std::string message;
    MachineCode code;
  };
  // Matching ignores case, as "Permission Denied" and "Missing Object" show. Where a text fits two
  // classes, as with index.lock and a missing object, pool_unhealthy wins over sync_integrity. A
  // text that fits neither is internal.
  const std::vector<Case> cases = {
      {"git fetch: fatal: Unable to create '/w/.git/index.lock': File exists", MachineCode::pool_unhealthy},
      {"git add: index.lock and missing object abc", MachineCode::pool_unhealthy},
      {"git status: fatal: not a git repository", MachineCode::pool_unhealthy},
      {"git x: Permission Denied", MachineCode::pool_unhealthy},
      {"git x: No space left on device", MachineCode::pool_unhealthy},
      {"git x: error: packed-refs is broken", MachineCode::pool_unhealthy},
      {"git fetch origin: fatal: couldn't find remote ref", MachineCode::internal},
      {"git fetch origin: error: Missing Object 1234", MachineCode::sync_integrity},
      {"git reset: smudge filter lfs failed", MachineCode::sync_integrity},
      {"git x: fatal: bad object HEAD", MachineCode::sync_integrity},
      {"git x: unpack failed", MachineCode::sync_integrity},
      {"git x: object file is corrupt", MachineCode::sync_integrity},
      {"permission denied without a colon part", MachineCode::pool_unhealthy},
      {"git exceeded 600s and was killed", MachineCode::internal},
      {"git x: something else", MachineCode::internal},
  };
  for (const auto& c : cases) {
    auto r = classify_git_failure(c.message);
    EXPECT_EQ(r.code, c.code) << c.message;
    EXPECT_EQ(r.reason, c.message) << "the reason keeps the message as it came";
  }
}

TEST(WorkspaceGitRunner, ObjectIds) {
  const std::string hex40(40, 'a');
  const std::string hex64(64, '0');
  for (const std::string& good : {hex40, hex64, std::string(40, 'F')}) {
    // An accepted id yields an empty optional; a value is the refusal.
    EXPECT_FALSE(check_object_id(good)) << good;
  }
  // The rows cover texts git could read as options, lengths one off 40, and 40-character ids with
  // a single wrong character at the end or the start.
  for (const std::string& bad : {std::string("-"), std::string("--index-output=x"),
                                 std::string(39, 'a'), std::string(41, 'a'), std::string(""),
                                 std::string(39, 'a') + "g", "-" + std::string(39, 'a')}) {
    auto r = check_object_id(bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->code, MachineCode::internal);
    EXPECT_EQ(r->reason, "invalid object id '" + bad + "'");
  }
  // A client's id of a megabyte comes back cut, so the refusal still fits its reply frame.
  const std::string huge(1 << 20, 'z');
  auto r = check_object_id(huge);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason,
            "invalid object id '" + core::text::clip_text(huge, kObjectIdEchoBytes) + "'");
  // The fixed words and quotes take 20 bytes, so the echoed id must stay under 280.
  EXPECT_LT(r->reason.size(), 300u);
}

TEST(WorkspaceGitRunner, HostileIdsAreRefusedBeforeAnyGitRuns) {
  GitWorld world;
  GitLog log(world.root());
  const std::string good(40, 'a');
  struct Case {
    std::string head, tree;
    std::optional<std::string> commit;
    std::string bad;
  };
  // Each row spoils one id and keeps those before it valid, so the refusal must name exactly the
  // spoiled one.
  const std::vector<Case> cases = {
      {"-", good, std::nullopt, "-"},
      {good, "--index-output=x", std::nullopt, "--index-output=x"},
      {good, good, std::string(39, 'b'), std::string(39, 'b')},
  };
  for (const auto& c : cases) {
    ApplyRequest req(testing::named_pool("app"));
    req.head_oid = c.head;
    req.tree_oid = c.tree;
    req.commit_oid = c.commit;
    auto full = workspace_apply(world.manager(), req);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().reason, "invalid object id '" + c.bad + "'");
    // The fast path returns a variant in which a refusal is one alternative, so it is checked
    // apart from the full apply, with the same text expected.
    auto fast = workspace_apply_fast_path(world.manager(), req);
    ASSERT_TRUE(std::holds_alternative<WorkspaceRefusal>(fast));
    EXPECT_EQ(std::get<WorkspaceRefusal>(fast).reason, "invalid object id '" + c.bad + "'");
  }
  // The log is read after all six calls, so one git start by either path in any row would show
  // here.
  EXPECT_TRUE(log.take().empty());
  EXPECT_FALSE(fs::exists(world.work())) << "nothing was created either";
}

}  // namespace
}  // namespace merovane::agent::workspace
