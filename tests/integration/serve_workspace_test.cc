// Workspace requests through the real daemon: init, apply and capture answered by tasks while
// the connection keeps serving, pool names checked before any path is built, the apply's audit
// line and clock check, and an apply that lands after its connection closed.
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/git_world.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using agent::workspace::testing::git_in;
using agent::workspace::testing::PushedState;
using agent::workspace::testing::q;
using agent::workspace::testing::sh;
using proto::error::MachineCode;

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

/// A daemon whose git waits while a gate file exists, and a developer's repository.
class ServeWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    write_script(tools_ / "bin" / "git",
                 "while [ -e " + gate().string() + " ]; do sleep 0.02; done\nexec " +
                     sh("command -v git") + " \"$@\"\n");
    const char* path = std::getenv("PATH");
    daemon_ = std::make_unique<Daemon>(
        home_.path(), EnvOverrides{{"PATH", (tools_ / "bin").string() + ":" + (path ? path : "")}});
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
    write_text(dev() / "src" / "main.rs", "fn main() {}\n");
    write_text(dev() / "README", "hello\n");
    git_in(dev(), "init -q");
    git_in(dev(), "add -A");
    git_in(dev(), "commit -q -m first");
  }

  fs::path gate() const { return tools_ / "gate-closed"; }
  void close_gate() { write_text(gate(), ""); }
  void open_gate() { fs::remove(gate()); }
  fs::path dev() const { return tools_ / "dev"; }
  fs::path work() const { return home_.path() / "state" / "work"; }

  /// The developer's working state pushed to `mirror` as a client pushes it.
  PushedState push(const fs::path& mirror) {
    PushedState s;
    s.head = git_in(dev(), "rev-parse HEAD");
    const fs::path index = tools_ / "client-index";
    fs::copy_file(dev() / ".git" / "index", index, fs::copy_options::overwrite_existing);
    const std::string env = "GIT_INDEX_FILE=" + q(index) + " ";
    sh(env + "git -C " + q(dev()) + " add -A");
    s.tree = sh(env + "git -C " + q(dev()) + " write-tree");
    s.commit = git_in(dev(), "commit-tree " + s.tree + " -p " + s.head + " -m client-sync");
    git_in(dev(), "push -q -f " + q(mirror) + " " + s.commit + ":refs/merovane/incoming/" +
                      s.commit);
    return s;
  }

  static ctl::WorkspaceApply apply_of(const std::string& pool, const PushedState& s) {
    ctl::WorkspaceApply a;
    a.repo = pool;
    a.head_oid = s.head;
    a.tree_oid = s.tree;
    a.commit_oid = s.commit;
    a.client_ts_ms = wall_ms();
    return a;
  }

  /// init of `pool` answered workspace_ready; its mirror path.
  fs::path init(WireClient& c, const std::string& pool) {
    ctl::WorkspaceInit init;
    init.repo = pool;
    EXPECT_TRUE(c.send(init));
    auto ready = c.find<ctl::WorkspaceReady>(60s);
    EXPECT_TRUE(ready) << daemon_->log();
    if (!ready) return {};
    EXPECT_EQ(ready->repo, pool);
    return ready->bare_path;
  }

  Subreaper subreaper_;
  TempDir home_;
  TempDir tools_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ServeWorkspace, InitPushApplyThenTwoCapturesEachAnswered) {
  WireClient c = connect_ready(*daemon_);
  const fs::path mirror = init(c, "p");
  EXPECT_EQ(mirror, work() / "p.git");
  EXPECT_TRUE(fs::is_directory(work() / "p"));
  // An existing pool is answered again, at once.
  EXPECT_EQ(init(c, "p"), mirror);

  write_text(dev() / "README", "changed\n");
  write_text(dev() / "new.txt", "new\n");
  const PushedState s = push(mirror);
  ASSERT_TRUE(c.send(apply_of("p", s)));
  auto applied = c.find<ctl::WorkspaceApplied>(60s);
  ASSERT_TRUE(applied) << daemon_->log();
  EXPECT_EQ(applied->repo, "p");
  EXPECT_EQ(applied->tree_id_recomputed, s.tree);
  EXPECT_EQ(applied->head_oid, s.head);
  EXPECT_EQ(slurp(work() / "p" / "README"), "changed\n");

  // The audit line: 12 characters of each id, and no render given.
  const std::string audit = slurp(home_.path() / "state" / "audit.log");
  EXPECT_NE(audit.find("workspace-apply"), std::string::npos) << audit;
  EXPECT_NE(audit.find("repo=p head=" + s.head.substr(0, 12) + " tree=" + s.tree.substr(0, 12) +
                       " env_render=false"),
            std::string::npos)
      << audit;

  ctl::WorkspaceCapture capture;
  capture.repo = "p";
  ASSERT_TRUE(c.send(capture));
  ASSERT_TRUE(c.send(capture));
  auto first = c.find<ctl::WorkspaceCaptured>(60s);
  auto second = c.find<ctl::WorkspaceCaptured>(60s);
  ASSERT_TRUE(first && second) << daemon_->log();
  EXPECT_EQ(first->tree_oid, s.tree);
  EXPECT_EQ(second->tree_oid, s.tree);
  EXPECT_EQ(first->head_oid, s.head);
  EXPECT_EQ(first->commit_oid.size(), 40u);
  EXPECT_EQ(second->commit_oid.size(), 40u);
}

TEST_F(ServeWorkspace, AClientClockAheadIsRefusedWithTheMeasuredSkew) {
  WireClient c = connect_ready(*daemon_);
  const fs::path mirror = init(c, "p");
  const PushedState s = push(mirror);
  ctl::WorkspaceApply a = apply_of("p", s);
  a.client_ts_ms = wall_ms() + 3000;
  ASSERT_TRUE(c.send(a));
  auto refused = c.find<ctl::WorkspaceRefused>(60s);
  ASSERT_TRUE(refused) << daemon_->log();
  EXPECT_EQ(refused->code, MachineCode::clock_skew);
  // The skew is measured on arrival, a little after the client read its clock; the sign is gone.
  const auto at = refused->reason.find("worker clock is ");
  ASSERT_EQ(at, 0u) << refused->reason;
  const std::uint64_t skew = std::stoull(refused->reason.substr(16));
  EXPECT_GT(skew, 2000u) << refused->reason;
  EXPECT_LE(skew, 3000u) << refused->reason;
}

TEST_F(ServeWorkspace, BadPoolNamesAreRefusedBeforeAnyPathIsBuilt) {
  WireClient c = connect_ready(*daemon_);
  const TempDir outside;
  const std::vector<std::string> names = {"../x", outside.path().string(), "a/b", ".GIT",
                                          "p.git", ""};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string reason = "invalid repo name '" + name + "'";
    ctl::WorkspaceInit init;
    init.repo = name;
    ASSERT_TRUE(c.send(init));
    auto r = c.find<ctl::WorkspaceRefused>();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->repo, name);
    EXPECT_EQ(r->code, MachineCode::internal);
    EXPECT_EQ(r->reason, reason);

    PushedState none{std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c')};
    ASSERT_TRUE(c.send(apply_of(name, none)));
    r = c.find<ctl::WorkspaceRefused>();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, reason);

    ctl::WorkspaceCapture capture;
    capture.repo = name;
    ASSERT_TRUE(c.send(capture));
    r = c.find<ctl::WorkspaceRefused>();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, reason);
  }
  EXPECT_FALSE(fs::exists(home_.path() / "state" / "x"));
  EXPECT_FALSE(fs::exists(home_.path() / "state" / "x.git"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(outside.path().string() + ".git"));
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(work(), ec) || fs::is_empty(work()));
}

TEST_F(ServeWorkspace, TheConnectionServesWhileInitRunsAndAnApplyLandsAfterItsClientLeft) {
  WireClient c = connect_ready(*daemon_);
  close_gate();
  ctl::WorkspaceInit init;
  init.repo = "p";
  ASSERT_TRUE(c.send(init));
  ctl::Ping ping;
  ping.nonce = 7;
  ASSERT_TRUE(c.send(ping));
  // The pong comes while git is held at the gate, so before the init's answer.
  while (true) {
    auto msg = c.recv(30s);
    ASSERT_TRUE(msg) << daemon_->log();
    ASSERT_FALSE(std::holds_alternative<ctl::WorkspaceReady>(*msg));
    if (auto* pong = std::get_if<ctl::Pong>(&*msg)) {
      EXPECT_EQ(pong->nonce, 7u);
      break;
    }
  }
  open_gate();
  auto ready = c.find<ctl::WorkspaceReady>(60s);
  ASSERT_TRUE(ready) << daemon_->log();

  write_text(dev() / "README", "from the leaving client\n");
  const PushedState s = push(ready->bare_path);
  close_gate();
  ASSERT_TRUE(c.send(apply_of("p", s)));
  // The apply is under way (held at the gate) when the client goes.
  ASSERT_TRUE(c.send(ping));
  ASSERT_TRUE(c.find<ctl::Pong>());
  c.close();
  open_gate();
  EXPECT_TRUE(eventually(
      [&] {
        std::error_code ec;
        return fs::exists(work() / "p" / "README", ec) &&
               slurp(work() / "p" / "README") == "from the leaving client\n";
      },
      60s, 50ms))
      << daemon_->log();
  EXPECT_EQ(git_in(work() / "p", "rev-parse HEAD"), s.head);
}

}  // namespace
}  // namespace merovane::testing
