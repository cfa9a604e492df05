// Every writer of the daemon's files against a link planted where it writes: at
// the fixed names its temporary files once had and at the file itself. The link
// points at a victim file, which must come through untouched, while the
// writer's file holds the new bytes.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/fabric/fabric_state.h"
#include "agent/jobs/preparers.h"
#include "agent/members/members.h"
#include "agent/serve/status_snapshot.h"
#include "agent/workspace/git_runner.h"
#include "agent/workspace/snapshot.h"
#include "agent/workspace/tree_id.h"
#include "core/paths.h"
#include "core/roster/roster.h"
#include "core/wall/key_lines.h"
#include "core/wall/lease.h"
#include "tests/support/git_world.h"
#include "tests/support/temp_dir.h"

namespace merovane::agent {
namespace {

namespace fs = std::filesystem;
using merovane::testing::slurp;
using merovane::testing::TempDir;
using merovane::testing::write_text;

constexpr const char *kVictimText = "victim: must never change\n";

struct Writer {
  std::string name;
  /// Where links are planted, below the case's directory.
  std::vector<std::string> planted;
  /// Writes; an error text on failure.
  std::function<std::string(const fs::path &dir)> write;
  /// The file the writer produced and a piece of what it must now hold.
  std::string written;
  std::string holds;
  /// The links point at a file that does not exist yet (which a writer that
  /// followed them would create) rather than at the victim.
  bool dangling = false;
};

std::string pid_name(std::string_view base) {
  return fmt::format("{}.{}", base, ::getpid());
}

/// A repository with one commit and a tracked file changed in its worktree.
fs::path planted_repo(const fs::path &dir) {
  using workspace::testing::git_in;
  fs::create_directories(dir);
  git_in(dir, "init -q");
  write_text(dir / "a.txt", "one\n");
  git_in(dir, "add -A");
  git_in(dir, "commit -q -m one");
  write_text(dir / "a.txt", "two\n");
  return dir;
}

TEST(PlantedLinks, NoWriterFollowsALinkAtItsTemporaryNameOrItsFile) {
  const std::vector<Writer> writers = {
      {"members book",
       {pid_name("members.toml"), "members.toml"},
       [](const fs::path &dir) -> std::string {
         core::roster::Book book;
         (void)book.add("alice", "0123abcd");
         auto saved = core::roster::save_book(dir, book);
         return saved ? "" : saved.error();
       },
       "members.toml",
       "0123abcd"},
      {"ceremony lease",
       {"run/" + pid_name("ceremony.lease"), "run/ceremony.lease"},
       [](const fs::path &dir) -> std::string {
         core::paths::Paths paths{dir, dir / "state", dir / "logs",
                                  dir / "run"};
         auto written = core::wall::write_ceremony_lease(
             paths, core::wall::new_lease("p1", "h1", 100));
         return written ? "" : written.error();
       },
       "run/ceremony.lease",
       "\"principal\": \"p1\""},
      {"authorized_keys",
       {pid_name(".ssh/merovane-wall"), ".ssh/authorized_keys"},
       [](const fs::path &dir) -> std::string {
         auto written = members::write_key_file(
             dir / ".ssh" / "authorized_keys", "ssh-ed25519 AAAA k\n");
         return written ? "" : written.error();
       },
       ".ssh/authorized_keys",
       "ssh-ed25519 AAAA k"},
      {"fabric assignments",
       {"fabric.json.tmp", "fabric.json"},
       [](const fs::path &dir) -> std::string {
         fabric::FabricFile file{1, {{"aa11", "pg", 47100, 1}}};
         auto written = fabric::write_assignments(dir / "fabric.json", file);
         return written ? "" : written.error();
       },
       "fabric.json",
       "\"service\": \"pg\""},
      {"runtime snapshot",
       {"worker_runtime.json.tmp", "worker_runtime.json"},
       [](const fs::path &dir) -> std::string {
         auto written = serve::write_runtime_snapshot(
             dir / "worker_runtime.json", "{\"a\":1}");
         return written ? "" : written.error().text();
       },
       "worker_runtime.json",
       "{\"a\":1}"},
      {"prepare stamp",
       {"p.prepare/npm.stamp"},
       [](const fs::path &dir) -> std::string {
         jobs::PrepareStepAbs step;
         step.name = "npm";
         step.cwd = dir.string();
         step.run = {"true"};
         step.stamp = (dir / "p.prepare" / "npm.stamp").string();
         auto verdict = jobs::run_preparers({step});
         return verdict.stop_status ? "the preparer stopped the job" : "";
       },
       "p.prepare/npm.stamp",
       " tool=none "},
      {"wall record",
       {"run/wall.m"},
       [](const fs::path &dir) -> std::string {
         write_text(dir / ".ssh" / "authorized_keys",
                    core::wall::forced_command_prefix("m") +
                        " ssh-ed25519 AAAAkey m@host\n");
         core::paths::Paths paths{dir, dir / "state", dir / "logs",
                                  dir / "run"};
         // The verb finds the key file under HOME; the test's own comes back
         // afterwards.
         const char *home = std::getenv("HOME");
         const std::optional<std::string> kept =
             home ? std::optional<std::string>(home) : std::nullopt;
         ::setenv("HOME", dir.c_str(), 1);
         const int status = members::wall_cmd(paths, "open", "m");
         if (kept) {
           ::setenv("HOME", kept->c_str(), 1);
         } else {
           ::unsetenv("HOME");
         }
         return status == 0 ? "" : fmt::format("wall open exited {}", status);
       },
       "run/wall.m",
       "\"member\":\"m\"",
       true},
      {"snapshot index",
       {"r/.git/" + fmt::format("merovane-index-{}", ::getpid())},
       [](const fs::path &dir) -> std::string {
         auto snap = workspace::capture_snapshot(
             dir / "r", {}, {}, workspace::kCaptureFileLimit, std::nullopt);
         return snap ? "" : snap.error().text();
       },
       "",
       ""},
      {"guard index",
       {"r/.git/merovane-guard-index"},
       [](const fs::path &dir) -> std::string {
         return workspace::write_guard_tree(dir / "r") ? "" : "no guard tree";
       },
       "",
       ""},
  };
  for (const auto &w : writers) {
    SCOPED_TRACE(w.name);
    TempDir tmp;
    const fs::path dir = tmp.path();
    planted_repo(dir / "r");
    const fs::path victim = dir / "victim";
    write_text(victim, kVictimText);
    const fs::path absent = dir / "absent";
    for (const auto &p : w.planted) {
      fs::create_directories((dir / p).parent_path());
      fs::create_symlink(w.dangling ? absent : victim, dir / p);
    }
    EXPECT_EQ(w.write(dir), "");
    EXPECT_EQ(slurp(victim), kVictimText);
    EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
    if (w.written.empty())
      continue;
    const fs::path out = dir / w.written;
    EXPECT_FALSE(fs::is_symlink(out));
    EXPECT_NE(slurp(out).find(w.holds), std::string::npos) << slurp(out);
  }
}

} // namespace
} // namespace merovane::agent
