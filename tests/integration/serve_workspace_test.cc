// Workspace requests through the real daemon: init, apply and capture answered by tasks while
// the connection keeps serving, pool names checked before any path is built, the apply's audit
// line and clock check, and an apply that lands after its connection closed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/fabric_services.h"
#include "tests/support/git_world.h"
#include "tests/support/planted.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"
#include "agent/workspace/env_render.h"
#include "core/sync/long_wait.h"

#include <nlohmann/json.hpp>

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
    EnvOverrides env = extra_env_;
    env["PATH"] = (tools_ / "bin").string() + ":" + (path ? path : "");
    if (!config_.empty()) write_text(home_.path() / "config.toml", config_);
    const std::optional<mode_t> kept =
        start_umask_ ? std::optional(::umask(*start_umask_)) : std::nullopt;
    daemon_ = std::make_unique<Daemon>(home_.path(), env);
    if (kept) ::umask(*kept);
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

  /// init, push and apply of the developer's state to `pool`, with `env` as the render.
  PushedState sync(WireClient& c, const std::string& pool, const std::string& env,
                   void (*extra)(ctl::WorkspaceApply&) = nullptr) {
    const fs::path mirror = init(c, pool);
    const PushedState s = push(mirror);
    ctl::WorkspaceApply a = apply_of(pool, s);
    a.env_render = env;
    if (extra) extra(a);
    EXPECT_TRUE(c.send(a));
    last_applied_ = c.find<ctl::WorkspaceApplied>(60s);
    EXPECT_TRUE(last_applied_) << daemon_->log();
    return s;
  }

  /// A job in `cwd` naming the render `env`.
  static ctl::JobSubmit ws_job(std::string id, std::string cwd, std::string script,
                               const std::string& env) {
    ctl::JobSubmit j = shell_job(std::move(id), std::move(script));
    j.cwd = std::move(cwd);
    j.env_id = agent::workspace::env_digest(env);
    return j;
  }

  /// Submits `j` until it starts: when the pool is busy it is queued, dequeued and sent again.
  bool start(WireClient& c, const ctl::JobSubmit& j) {
    if (!c.send(j)) return false;
    const auto by = std::chrono::steady_clock::now() + 60s;
    while (auto m = c.recv_before(by)) {
      if (auto* a = std::get_if<ctl::JobAccepted>(&*m); a && a->job_id == j.job_id) return true;
      if (auto* d = std::get_if<ctl::JobDequeued>(&*m); d && d->job_id == j.job_id) {
        if (!c.send(j)) return false;
      }
      if (auto* r = std::get_if<ctl::JobRejected>(&*m); r && r->job_id == j.job_id) {
        ADD_FAILURE() << r->reason;
        return false;
      }
    }
    ADD_FAILURE() << daemon_->log();
    return false;
  }

  /// A connection through the relay as the gate starts it for `member`.
  WireClient gated(const std::string& member, const std::string& client_id) {
    WireClient c = WireClient::through_gate(home_.path(), member);
    greet_ready(c, hello(client_id));
    return c;
  }

  /// The first answer to a submission of `id`: accepted, queued or rejected.
  std::optional<ctl::Control> answer_to(WireClient& c, const std::string& id) {
    const auto by = std::chrono::steady_clock::now() + 60s;
    while (auto m = c.recv_before(by)) {
      if (auto* a = std::get_if<ctl::JobAccepted>(&*m); a && a->job_id == id) return m;
      if (auto* q = std::get_if<ctl::JobQueued>(&*m); q && q->job_id == id) return m;
      if (auto* r = std::get_if<ctl::JobRejected>(&*m); r && r->job_id == id) return m;
    }
    ADD_FAILURE() << "no answer to the submission of " << id << "\n" << daemon_->log();
    return std::nullopt;
  }

  /// Alice's `id` waiting in the queue of pool "p", which another job holds until `release`
  /// exists, and a second connection of hers to submit it from.
  struct AlicesWait {
    WireClient holder;  ///< the pool's holder
    fs::path release;
    WireClient queuing;
    WireClient starting;
  };
  AlicesWait alices_wait(const std::string& id) {
    WireClient holder = connect_ready(*daemon_);
    sync(holder, "p", "");
    fs::path release = hold_pool(holder, id);
    AlicesWait w{std::move(holder), std::move(release), gated("alice", "alice@mac"),
                 gated("alice", "alice@desk")};
    EXPECT_TRUE(w.queuing.send(ws_job(id, "@ws:p:", "true", "")));
    std::optional<ctl::Control> queued = answer_to(w.queuing, id);
    EXPECT_TRUE(queued && std::holds_alternative<ctl::JobQueued>(*queued));
    return w;
  }

  /// The first rejection or dequeue of `id`.
  std::optional<ctl::Control> answer_or_dequeue(WireClient& c, const std::string& id) {
    const auto by = std::chrono::steady_clock::now() + 60s;
    while (auto m = c.recv_before(by)) {
      if (auto* d = std::get_if<ctl::JobDequeued>(&*m); d && d->job_id == id) return m;
      if (auto* r = std::get_if<ctl::JobRejected>(&*m); r && r->job_id == id) return m;
    }
    return std::nullopt;
  }

  /// The standard output of job `id` once it ended.
  std::string run_to_end(WireClient& c, const std::string& id) {
    auto ex = c.find<ctl::JobExit>(60s);
    EXPECT_TRUE(ex) << daemon_->log();
    if (!ex) return {};
    EXPECT_EQ(ex->job_id, id);
    return slurp(job_dir(home_.path(), id) / "out.log");
  }

  nlohmann::json exit_record(const std::string& id) {
    return nlohmann::json::parse(slurp(job_dir(home_.path(), id) / "exit.json"));
  }

  /// The audit events written for `client` about job `id`, in their order.
  std::vector<std::string> audit_events(const std::string& client, const std::string& id) {
    std::vector<std::string> events;
    std::istringstream lines(slurp(home_.path() / "state" / "audit.log"));
    for (std::string line; std::getline(lines, line);) {
      const nlohmann::json j = nlohmann::json::parse(line);
      if (j.value("client", "") == client && j.value("job", "") == id) {
        events.push_back(j.value("event", ""));
      }
    }
    return events;
  }

  /// Starts a job of `c` that holds pool "p" until the returned file exists.
  fs::path hold_pool(WireClient& c, const std::string& tag) {
    const fs::path release = tools_.path() / ("release-" + tag);
    EXPECT_TRUE(start(c, ws_job("first-" + tag, "@ws:p:", wait_for(release), "")));
    return release;
  }

  /// How often `id` is listed as a job and as a queued one.
  static std::pair<long, long> listed_times(const ctl::JobListed& listed, const std::string& id) {
    return {std::count_if(listed.jobs.begin(), listed.jobs.end(),
                          [&](const proto::jobs::JobRow& r) { return r.job_id == id; }),
            std::count_if(listed.queued.begin(), listed.queued.end(),
                          [&](const proto::jobs::QueuedRow& r) { return r.job_id == id; })};
  }

  /// A submission held in its tool check until the returned descriptor, the writing end of a
  /// FIFO its probe reads, is closed; -1 when the probe never started.
  int hold_in_probe(WireClient& c, ctl::JobSubmit j, const std::string& tag) {
    const fs::path gate = tools_.path() / ("probe-gate-" + tag);
    EXPECT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    j.tool_requires = {"probe:sh -c cat${IFS}" + gate.string()};
    EXPECT_TRUE(c.send(j));
    int writer = -1;
    EXPECT_TRUE(eventually([&] {
      writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer >= 0;
    })) << "the probe never opened its FIFO\n" << daemon_->log();
    return writer;
  }

  /// How many runs of the daemon's git are waiting on the gate now.
  /// The gits the daemon started and that run now, not the stub's own forks on their way to
  /// each `sleep` (one level further down, with the stub's command line until they exec).
  std::size_t held_gits() const {
    const std::string stub = (tools_ / "bin" / "git").string() + '\0';
    return live_children_of(daemon_->pid(), [&](const std::string& cmdline) {
             return cmdline.find(stub) != std::string::npos;
           }).size();
  }

  /// Every process of the git stub, wherever it hangs now: what outlives the daemon.
  std::size_t gits_anywhere() const {
    const std::string stub = (tools_ / "bin" / "git").string();
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string cmdline = slurp(entry.path() / "cmdline");
      n += cmdline.find(stub + '\0') != std::string::npos ? 1 : 0;
    }
    return n;
  }

  /// A script that waits until `file` exists.
  static std::string wait_for(const fs::path& file) {
    return "while [ ! -e " + file.string() + " ]; do sleep 0.02; done";
  }

  Subreaper subreaper_;
  TempDir home_;
  TempDir tools_;
  EnvOverrides extra_env_;  ///< set before SetUp starts the daemon
  std::string config_;      ///< config.toml, when not empty
  std::optional<mode_t> start_umask_;  ///< the mask serve starts under; none: the test's own
  std::unique_ptr<Daemon> daemon_;
  std::optional<ctl::WorkspaceApplied> last_applied_;  ///< the answer to the last `sync`
};

/// The same with serve started under umask 022, the usual one of a user's shell.
class ServeWorkspaceUserUmask : public ServeWorkspace {
 protected:
  void SetUp() override {
    start_umask_ = 022;
    ServeWorkspace::SetUp();
  }
};

/// The same with serve started under umask 027, as a user's shell would start it.
class ServeWorkspaceGroupUmask : public ServeWorkspace {
 protected:
  void SetUp() override {
    start_umask_ = 027;
    ServeWorkspace::SetUp();
  }
};

/// The same with a long SIGTERM grace, for stops that meet requests in flight.
class ServeWorkspaceStop : public ServeWorkspace {
 protected:
  void SetUp() override {
    extra_env_["MEROVANE_EXIT_GRACE_S"] = "60";
    ServeWorkspace::SetUp();
  }
};

/// The same with a one-second SIGTERM grace, for stops whose grace runs out.
class ServeWorkspaceBriefStop : public ServeWorkspace {
 protected:
  void SetUp() override {
    extra_env_["MEROVANE_EXIT_GRACE_S"] = "1";
    ServeWorkspace::SetUp();
  }
  void TearDown() override { open_gate(); }
};

/// The same with a SIGTERM grace shorter than any git the test holds.
class ServeWorkspaceShortGrace : public ServeWorkspace {
 protected:
  void SetUp() override {
    extra_env_["MEROVANE_EXIT_GRACE_S"] = "2";
    ServeWorkspace::SetUp();
  }
};

/// The same with the lease wait and the park set short, and two job slots.
/// The work folder on a file system of its own, mounted before the daemon starts: a test fills
/// it to the last byte.
class ServeWorkspaceSmallDisk : public ServeWorkspace {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<SmallDisk>(home_.path() / "state" / "work", "16m");
    if (!disk_->mounted()) GTEST_SKIP() << disk_->why();
    ServeWorkspace::SetUp();
  }
  void TearDown() override {
    daemon_.reset();  // the daemon holds the folder: it ends before the file system goes
    disk_.reset();
  }
  std::unique_ptr<SmallDisk> disk_;
};

class ServeWorkspaceShort : public ServeWorkspace {
 protected:
  void SetUp() override {
    extra_env_["MEROVANE_WS_LEASE_WAIT_MS"] = "1000";
    extra_env_["MEROVANE_WS_PARK_MS"] = "300";
    config_ = "schema = 1\n\n[capacity]\nslots = 2\n";
    ServeWorkspace::SetUp();
  }
};

/// The same with the git deadline of a workspace task set short.
class ServeWorkspaceHostile : public ServeWorkspace {
 protected:
  static constexpr std::chrono::seconds kCaptureDeadline{20};
  void SetUp() override {
    extra_env_["MEROVANE_WS_GIT_DEADLINE_MS"] =
        std::to_string(std::chrono::milliseconds(kCaptureDeadline).count());
    ServeWorkspace::SetUp();
  }
};

TEST_F(ServeWorkspaceHostile, CapturesOfAHostileEnvFileAreAnsweredAndTheDaemonKeepsServing) {
  // The repository tracks a harmless .env; a job then puts something else in its place.
  write_text(dev() / ".env", "# comments only\n");
  git_in(dev(), "add -f .env");
  git_in(dev(), "commit -q -m env");
  struct Case {
    std::string pool;
    void (*replace)(const fs::path& env);
  };
  const std::vector<Case> cases = {
      {"zero", [](const fs::path& env) { fs::create_symlink("/dev/zero", env); }},
      {"fifo",
       [](const fs::path& env) {
         const std::string fifo = env.string() + "-fifo";
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
         fs::create_symlink(fifo, env);
       }},
      {"big",
       [](const fs::path& env) {
         write_text(env, "");
         ASSERT_EQ(::truncate(env.c_str(), off_t{2} << 30), 0) << "a 2 GiB sparse file";
       }},
  };
  WireClient c = connect_ready(*daemon_);
  for (const auto& k : cases) {
    sync(c, k.pool, "");
    const fs::path env = work() / k.pool / ".env";
    fs::remove(env);
    k.replace(env);
  }
  // Four captures of each: more than the blocking pool has threads.
  constexpr int kEach = 4;
  for (int i = 0; i < kEach; ++i) {
    for (const auto& k : cases) {
      ctl::WorkspaceCapture capture;
      capture.repo = k.pool;
      ASSERT_TRUE(c.send(capture));
    }
  }
  std::map<std::string, int> refused;
  for (std::size_t n = 0; n < kEach * cases.size(); ++n) {
    auto answer = c.find<ctl::WorkspaceRefused>(kCaptureDeadline);
    ASSERT_TRUE(answer) << "answer " << n << " within the capture's deadline\n" << daemon_->log();
    EXPECT_EQ(answer->code, MachineCode::internal);
    EXPECT_EQ(answer->reason,
              "capture: tracked secret: '.env' is COMMITTED to this repo and would ride every "
              "sync (and already lives in git history) - untrack it (git rm --cached '.env'), "
              "rotate the secrets inside, then retry");
    ++refused[answer->repo];
  }
  for (const auto& k : cases) EXPECT_EQ(refused[k.pool], kEach) << k.pool;

  // The daemon still serves: a pool whose .env is the harmless file captures.
  sync(c, "clean", "");
  write_text(work() / "clean" / ".env", "# comments only\n");
  ctl::WorkspaceCapture capture;
  capture.repo = "clean";
  ASSERT_TRUE(c.send(capture));
  auto captured = c.find<ctl::WorkspaceCaptured>(kCaptureDeadline);
  ASSERT_TRUE(captured) << daemon_->log();
  EXPECT_EQ(captured->repo, "clean");
}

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
  const auto pong_by = std::chrono::steady_clock::now() + 30s;
  while (true) {
    auto msg = c.recv_before(pong_by);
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

TEST_F(ServeWorkspace, TheWorkspaceTasksOfClosedConnectionsLeaveTheLineOfALiveRequest) {
  // Git is held; the owner's connections each ask an init of a pool of their own and close. Two
  // of the inits run (the owner's id has two turns at once), the rest wait in its line. A fresh
  // connection's tool probe, in the same line, runs as soon as the two running inits end: the
  // inits of the closed connections never run ahead of it.
  constexpr int kClosed = 12;
  close_gate();
  {
    std::vector<WireClient> leaving;
    for (int i = 0; i < kClosed; ++i) {
      leaving.push_back(connect_ready(*daemon_));
      ctl::WorkspaceInit init;
      init.repo = "gone" + std::to_string(i);
      ASSERT_TRUE(leaving.back().send(init));
      ctl::Ping ping;
      ping.nonce = static_cast<std::uint64_t>(i);
      ASSERT_TRUE(leaving.back().send(ping));
      ASSERT_TRUE(leaving.back().find<ctl::Pong>()) << daemon_->log();
    }
    ASSERT_TRUE(eventually([&] { return held_gits() == 2; })) << daemon_->log();
  }
  WireClient fresh = connect_ready(*daemon_);
  ctl::JobSubmit probe = shell_job("fresh", "true");
  probe.tool_requires = {"probe:true"};
  ASSERT_TRUE(fresh.send(probe));
  open_gate();
  ASSERT_TRUE(fresh.find<ctl::JobAccepted>(60s)) << daemon_->log();
  int ran = 0;
  for (int i = 0; i < kClosed; ++i) {
    std::error_code ec;
    ran += fs::exists(work() / ("gone" + std::to_string(i) + ".git"), ec) ? 1 : 0;
  }
  EXPECT_LE(ran, 2) << "inits of closed connections ran ahead of the live probe";
}

TEST_F(ServeWorkspaceStop, ASigtermWaitsForTheApplyAndCaptureInFlightAndAnswersThem) {
  WireClient c = connect_ready(*daemon_);
  const fs::path mirror = init(c, "p");
  ASSERT_TRUE(c.send(apply_of("p", push(mirror))));
  ASSERT_TRUE(c.find<ctl::WorkspaceApplied>(60s)) << daemon_->log();
  write_text(dev() / "README", "applied while stopping\n");
  const PushedState s = push(mirror);
  close_gate();
  ASSERT_TRUE(c.send(apply_of("p", s)));
  ctl::WorkspaceCapture capture;
  capture.repo = "p";
  ASSERT_TRUE(c.send(capture));
  // Both requests are taken (the pong follows them) while git waits at the gate; no job runs.
  ctl::Ping ping;
  ping.nonce = 11;
  ASSERT_TRUE(c.send(ping));
  ASSERT_TRUE(c.find<ctl::Pong>()) << daemon_->log();
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] {
    return daemon_->log().find("SIGTERM: draining") != std::string::npos;
  })) << daemon_->log();
  open_gate();
  std::optional<ctl::WorkspaceApplied> applied;
  std::optional<ctl::WorkspaceCaptured> captured;
  const auto by = std::chrono::steady_clock::now() + 60s;
  while (!applied || !captured) {
    auto m = c.recv_before(by);
    ASSERT_TRUE(m) << "the stopping daemon left a request unanswered\n" << daemon_->log();
    if (auto* a = std::get_if<ctl::WorkspaceApplied>(&*m)) applied = *a;
    if (auto* k = std::get_if<ctl::WorkspaceCaptured>(&*m)) captured = *k;
    ASSERT_FALSE(std::holds_alternative<ctl::WorkspaceRefused>(*m)) << daemon_->log();
  }
  EXPECT_EQ(applied->tree_id_recomputed, s.tree);
  EXPECT_EQ(captured->repo, "p");
  EXPECT_EQ(daemon_->exit_status(), 0) << daemon_->log();
  EXPECT_EQ(slurp(work() / "p" / "README"), "applied while stopping\n");
}

TEST_F(ServeWorkspaceBriefStop, AStopHeldOnlyByAWorkspaceGitSaysSoWhenItsGraceRunsOut) {
  WireClient c = connect_ready(*daemon_);
  init(c, "p");
  close_gate();
  ctl::WorkspaceCapture capture;
  capture.repo = "p";
  ASSERT_TRUE(c.send(capture));
  ctl::Ping ping;
  ping.nonce = 12;
  ASSERT_TRUE(c.send(ping));
  ASSERT_TRUE(c.find<ctl::Pong>()) << daemon_->log();
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  EXPECT_EQ(daemon_->exit_status(), 0) << daemon_->log();
  const std::string log = daemon_->log();
  const std::size_t at = log.find("SIGTERM drain: its grace ran out");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_TRUE(line.starts_with("SIGTERM drain: its grace ran out with no job running - it was "
                               "held by 1 workspace request(s) (git) "))
      << line;
  EXPECT_NE(line.find(" jobs=0 "), std::string::npos) << line;
  EXPECT_NE(line.find(" workspace_requests=1 "), std::string::npos) << line;
}

TEST_F(ServeWorkspace, AWorkspaceJobRunsInItsWorktreeWithThePoolsEnvironment) {
  WireClient c = connect_ready(*daemon_);
  write_text(dev() / "sub" / "keep.txt", "x\n");
  const std::string env = "GREETING=hello from {workspace}\n";
  sync(c, "p", env, [](ctl::WorkspaceApply& a) {
    a.cache_env.push_back(ctl::CacheEnvRow{"MY_CACHE", "{tree}/cache-{jobs}"});
    a.jobs_env.push_back("MY_JOBS");
  });
  const fs::path tree = work() / "p";
  ASSERT_TRUE(start(c, ws_job("j1", "@ws:p:",
                              "cat .env; echo \"T=$CARGO_TARGET_DIR\"; echo \"I=$CARGO_INCREMENTAL\"; "
                              "echo \"B=$CARGO_BUILD_JOBS\"; echo \"J=$MY_JOBS\"; "
                              "echo \"C=$MY_CACHE\"; pwd",
                              env)));
  const std::string out = run_to_end(c, "j1");
  EXPECT_NE(out.find("GREETING=hello from " + tree.string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("T=" + (tree / "target").string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("I=0\n"), std::string::npos) << out;
  const auto b = out.find("B=");
  ASSERT_NE(b, std::string::npos) << out;
  const std::string per = out.substr(b + 2, out.find('\n', b) - b - 2);
  EXPECT_FALSE(per.empty());
  EXPECT_NE(out.find("J=" + per + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("C=" + tree.string() + "/cache-" + per + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(tree.string() + "\n"), std::string::npos) << out;
  EXPECT_FALSE(exit_record("j1")["quarantined"].is_string()) << exit_record("j1").dump();

  ASSERT_TRUE(start(c, ws_job("j2", "@ws:p:sub", "pwd", env)));
  EXPECT_EQ(run_to_end(c, "j2"), (tree / "sub").string() + "\n");
}

TEST_F(ServeWorkspace, AnApplyRewritesWhateverAJobLeftAtTheEnvFileAndNeverWaitsOnIt) {
  // The repository ignores its .env, as most do: only the apply's own env step replaces what a
  // job left there.
  write_text(dev() / ".gitignore", ".env\n");
  git_in(dev(), "add .gitignore");
  git_in(dev(), "commit -q -m ignore-env");
  TempDir outside;
  const fs::path sparse = sparse_file(outside.path() / "sparse");
  // With a render, and without one from the older per-pool env file.
  const std::string render = "GREETING=hi\n";
  write_text(home_.path() / "env" / "legacy.env", "LEGACY=1\n");  // the pool "legacy"
  struct Pool {
    const char* name;
    std::optional<std::string> render;
    std::string env;  // what .env must hold after an apply
  };
  const Pool pools[] = {{"legacy", std::nullopt, "LEGACY=1\n"}, {"rendered", render, render}};
  WireClient c = connect_ready(*daemon_);
  for (const Pool& pool : pools) {
    SCOPED_TRACE(pool.name);
    const PushedState s = push(init(c, pool.name));
    ctl::WorkspaceApply a = apply_of(pool.name, s);
    a.env_render = pool.render;
    const fs::path env_file = work() / pool.name / ".env";
    auto apply = [&] {
      a.client_ts_ms = wall_ms();
      EXPECT_TRUE(c.send(a));
      auto applied = c.find<ctl::WorkspaceApplied>(60s);
      EXPECT_TRUE(applied) << daemon_->log();
      struct stat st {};
      EXPECT_EQ(::lstat(env_file.c_str(), &st), 0);
      // Read only when it is a plain file: the test must not wait on a pipe either.
      EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(file_text(env_file), pool.env);
      }
    };
    apply();
    for (const PlantCase& p : kPlants) {
      // An emptied or cut render is not told from a whole one by its digest: the legacy file's
      // bytes are compared.
      if (pool.render && (p.plant == Plant::empty || p.plant == Plant::cut)) continue;
      SCOPED_TRACE(p.name);
      plant_at(env_file, p.plant, sparse);
      apply();
    }
    SCOPED_TRACE("huge");
    std::error_code ec;
    fs::remove_all(env_file, ec);
    sparse_file(env_file);
    apply();
  }
  // What the links pointed at is untouched.
  EXPECT_EQ(fs::file_size(sparse), std::uintmax_t{3} << 30);
}

TEST_F(ServeWorkspace, TheTreeGuardIgnoresUntrackedFilesAndCatchesAnEditedOne) {
  WireClient c = connect_ready(*daemon_);
  write_text(dev() / "untracked-at-dev.txt", "new\n");  // arrives untracked in the worktree
  const PushedState s = sync(c, "p", "");
  write_text(work() / "p" / "scratch.txt", "made by hand\n");
  ASSERT_TRUE(start(c, ws_job("plain", "@ws:p:", "true", "")));
  run_to_end(c, "plain");
  EXPECT_TRUE(exit_record("plain")["quarantine_code"].is_null()) << exit_record("plain").dump();

  ASSERT_TRUE(start(c, ws_job("edit", "@ws:p:", "echo edited >> README", "")));
  run_to_end(c, "edit");
  EXPECT_EQ(exit_record("edit")["quarantine_code"], "tree_moved") << exit_record("edit").dump();

  // An expectation from an earlier sync: refused before the job starts, with both short ids.
  ctl::JobSubmit late = ws_job("late", "@ws:p:", "true", "");
  late.expect_tree = std::string(40, 'f');
  std::optional<ctl::JobRejected> rej;
  ASSERT_TRUE(c.send(late));
  const auto by = std::chrono::steady_clock::now() + 60s;
  while (auto m = c.recv_before(by)) {
    if (auto* d = std::get_if<ctl::JobDequeued>(&*m); d && d->job_id == "late") c.send(late);
    if (auto* r = std::get_if<ctl::JobRejected>(&*m); r && r->job_id == "late") {
      rej = *r;
      break;
    }
  }
  ASSERT_TRUE(rej) << daemon_->log();
  EXPECT_EQ(rej->code, MachineCode::tree_moved);
  EXPECT_EQ(rej->reason.rfind("the tree changed between your sync and your job (ffffffff -> ", 0),
            0u)
      << rej->reason;
  EXPECT_NE(slurp(home_.path() / "state" / "audit.log").find("claim-refused"), std::string::npos);
  (void)s;
}

TEST_F(ServeWorkspace, WorkspaceJobsRefuseBadNamesDriftAndEscapingDirectories) {
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "A=1\n");
  init(c, "bare");  // a pool no render was ever applied to
  fs::create_symlink("/tmp", work() / "p" / "out");
  struct Case {
    std::string cwd;
    std::optional<std::string> env_id;
    MachineCode code;
    std::string reason_start;
  };
  const std::string good = agent::workspace::env_digest("A=1\n");
  const std::vector<Case> cases = {
      {"@ws:..:x", good, MachineCode::internal, "invalid repo name '..'"},
      {"@ws:.GIT:", good, MachineCode::internal, "invalid repo name '.GIT'"},
      {"@ws:a/b:", good, MachineCode::internal, "invalid repo name 'a/b'"},
      {"@ws:p:../x", good, MachineCode::internal, "cwd escapes the workspace: "},
      {"@ws:p:out", good, MachineCode::internal, "cwd escapes the workspace: "},
      {"@ws:p:", std::string("000000000000"), MachineCode::env_mismatch,
       "env drift: job rendered 000000000000 but the workspace holds " + good +
           " - run `merovane sync` (or just re-run)"},
      {"@ws:bare:", good, MachineCode::env_mismatch,
       "env drift: the workspace has no recorded render - run `merovane sync` (or just re-run)"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cwd);
    ctl::JobSubmit j = ws_job("bad" + std::to_string(++n), k.cwd, "true", "");
    j.env_id = k.env_id;
    ASSERT_TRUE(c.send(j));
    auto rej = c.find<ctl::JobRejected>(60s);
    ASSERT_TRUE(rej) << daemon_->log();
    EXPECT_EQ(rej->code, k.code);
    EXPECT_EQ(rej->reason.rfind(k.reason_start, 0), 0u) << rej->reason;
  }
  // A refused job leaves its pool free: the next one starts at once.
  EXPECT_TRUE(start(c, ws_job("ok", "@ws:p:", "true", "A=1\n")));
}

TEST_F(ServeWorkspaceShort, ASecondJobOfAPoolQueuesAndStartsOnItsParkedReservation) {
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "");
  const fs::path release = tools_.path() / "release-first";
  ASSERT_TRUE(start(c, ws_job("first", "@ws:p:", wait_for(release), "")));
  ASSERT_TRUE(c.send(ws_job("second", "@ws:p:", "echo second", "")));
  auto queued = c.find<ctl::JobQueued>();
  ASSERT_TRUE(queued) << daemon_->log();
  EXPECT_EQ(queued->job_id, "second");
  EXPECT_EQ(queued->position, 1u);
  EXPECT_EQ(queued->ahead_job_id, "first");
  EXPECT_NE(slurp(home_.path() / "state" / "audit.log").find("queued"), std::string::npos);
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    auto hb = c.recv_as<ctl::Heartbeat>();
    ASSERT_TRUE(hb);
    for (const auto& r : hb->repos) {
      if (r.ident == "p" && r.running == 1 && r.queued == 1) seen = true;
    }
  }
  EXPECT_TRUE(seen) << "heartbeat repos never showed p running 1 queued 1";

  // The first ends; the second is dequeued and resubmitted on its reservation.
  write_text(release, "");
  auto dq = c.find<ctl::JobDequeued>(60s);
  ASSERT_TRUE(dq) << daemon_->log();
  EXPECT_EQ(dq->job_id, "second");
  ASSERT_TRUE(c.send(ws_job("second", "@ws:p:", "echo second", "")));
  auto acc = c.find<ctl::JobAccepted>(60s);
  ASSERT_TRUE(acc) << daemon_->log();
  EXPECT_EQ(acc->job_id, "second");
}

TEST_F(ServeWorkspaceShort, AJobQueuedWhenTheDaemonStopsHearsThatItWillNotStart) {
  // The pool's job runs on through the drain; the one queued behind it can never start on this
  // daemon, and its client is told so before the daemon ends, not left with job_queued.
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "");
  const fs::path release = hold_pool(c, "stop");
  ASSERT_TRUE(c.send(ws_job("second", "@ws:p:", "echo second", "")));
  ASSERT_TRUE(c.find<ctl::JobQueued>()) << daemon_->log();
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] {
    return daemon_->log().find("SIGTERM: draining") != std::string::npos;
  })) << daemon_->log();
  write_text(release, "");
  std::optional<ctl::JobRejected> refused;
  const auto by = std::chrono::steady_clock::now() + 30s;
  while (auto m = c.recv_before(by)) {
    if (auto* r = std::get_if<ctl::JobRejected>(&*m); r && r->job_id == "second") refused = *r;
  }
  ASSERT_TRUE(refused) << daemon_->log();
  EXPECT_EQ(refused->code, MachineCode::admission_paused);
  EXPECT_EQ(refused->reason, "worker is restarting (drain): finishing running jobs, accepting none");
  EXPECT_EQ(daemon_->exit_status(), 0) << daemon_->log();
}

TEST_F(ServeWorkspaceShort, AnIgnoredDequeueIsReleasedAndACancelledWaiterIsNeverDequeued) {
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "");
  const fs::path release = tools_.path() / "release";
  ASSERT_TRUE(start(c, ws_job("first", "@ws:p:", wait_for(release), "")));
  ASSERT_TRUE(c.send(ws_job("cancelled", "@ws:p:", "true", "")));
  ASSERT_TRUE(c.find<ctl::JobQueued>());
  ASSERT_TRUE(c.send(ws_job("ignored", "@ws:p:", "true", "")));
  auto q2 = c.find<ctl::JobQueued>();
  ASSERT_TRUE(q2);
  EXPECT_EQ(q2->position, 2u);
  ctl::JobCancel cancel;
  cancel.job_id = "cancelled";
  ASSERT_TRUE(c.send(cancel));
  auto rej = c.find<ctl::JobRejected>();
  ASSERT_TRUE(rej);
  EXPECT_EQ(rej->reason, "cancelled while queued");
  write_text(release, "");
  // Only the job still waiting is dequeued.
  auto dq = c.find<ctl::JobDequeued>(60s);
  ASSERT_TRUE(dq) << daemon_->log();
  EXPECT_EQ(dq->job_id, "ignored");
  // Not taken up within the (short) park: the pool is free again for a new job.
  EXPECT_TRUE(eventually(
      [&] {
        ctl::JobSubmit probe = ws_job("after-" + std::to_string(std::rand()), "@ws:p:", "true", "");
        if (!c.send(probe)) return false;
        const auto by = std::chrono::steady_clock::now() + 20s;
        while (auto m = c.recv_before(by)) {
          if (std::holds_alternative<ctl::JobAccepted>(*m)) return true;
          if (auto* q = std::get_if<ctl::JobQueued>(&*m)) {
            ctl::JobCancel drop;
            drop.job_id = q->job_id;
            c.send(drop);
            return false;
          }
          EXPECT_FALSE(std::holds_alternative<ctl::JobDequeued>(*m) &&
                       std::get<ctl::JobDequeued>(*m).job_id == "cancelled");
        }
        return false;
      },
      30s, 100ms))
      << daemon_->log();
}

TEST_F(ServeWorkspaceShort, AQueuedJobIsCancelledOnlyByItsOwnerAndItsClientHearsIt) {
  WireClient owner = connect_ready(*daemon_, Ready::kClaimable, "owner@mac");
  sync(owner, "p", "");
  const fs::path release = tools_.path() / "release";
  ASSERT_TRUE(start(owner, ws_job("first", "@ws:p:", wait_for(release), "")));
  ASSERT_TRUE(owner.send(ws_job("waiting", "@ws:p:", "true", "")));
  ASSERT_TRUE(owner.find<ctl::JobQueued>());

  // A client of another machine is refused, and the job stays queued.
  WireClient stranger = connect_ready(*daemon_, Ready::kClaimable, "bob@pc");
  ctl::JobCancel cancel;
  cancel.job_id = "waiting";
  ASSERT_TRUE(stranger.send(cancel));
  auto refused = stranger.find<ctl::JobRejected>();
  ASSERT_TRUE(refused) << daemon_->log();
  EXPECT_EQ(refused->reason,
            "job waiting belongs to owner@mac - cancel it from there, or `merovaned pause --now` "
            "at the worker");
  // Nor does its submission of the same id take the owner's place in the queue.
  ASSERT_TRUE(stranger.send(ws_job("waiting", "@ws:p:", "true", "")));
  auto taken = stranger.find<ctl::JobRejected>();
  ASSERT_TRUE(taken) << daemon_->log();
  EXPECT_EQ(taken->reason,
            "job waiting belongs to owner@mac - it waits in this worker's queue for them");
  // An attach to it tells the same, no more and no less: not "unknown job".
  ctl::JobAttach attach_waiting;
  attach_waiting.job_id = "waiting";
  ASSERT_TRUE(stranger.send(attach_waiting));
  auto not_theirs = stranger.find<ctl::Error>();
  ASSERT_TRUE(not_theirs) << daemon_->log();
  EXPECT_EQ(not_theirs->code, MachineCode::admission_paused);
  EXPECT_EQ(not_theirs->message,
            "job waiting belongs to owner@mac - it waits in this worker's queue for them");

  // The owner's other connection withdraws it: both it and the connection that queued the job
  // are told, so the queuing client does not wait for a dequeue that never comes.
  WireClient other = connect_ready(*daemon_, Ready::kClaimable, "owner2@mac");
  ASSERT_TRUE(other.send(cancel));
  auto withdrawn = other.find<ctl::JobRejected>();
  ASSERT_TRUE(withdrawn) << daemon_->log();
  EXPECT_EQ(withdrawn->reason, "cancelled while queued");
  auto told = owner.find<ctl::JobRejected>();
  ASSERT_TRUE(told) << daemon_->log();
  EXPECT_EQ(told->job_id, "waiting");
  EXPECT_EQ(told->reason, "cancelled while queued");
  write_text(release, "");
  ASSERT_TRUE(owner.find<ctl::JobExit>(60s));
}

TEST_F(ServeWorkspaceShort, AQueueNamesMembersByMemberWhateverTheirHellosClaim) {
  // Alice runs the pool's job under a bare client id and no air id; bob queues behind her as
  // the owner's host. The queue answer and the job list name both by member.
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "");
  WireClient alice = gated("alice", "ci-runner");
  WireClient bob = gated("bob", "owner@mac");
  const fs::path release = tools_.path() / "release";
  ASSERT_TRUE(start(alice, ws_job("alices", "@ws:p:", wait_for(release), "")));
  ASSERT_TRUE(bob.send(ws_job("bobs", "@ws:p:", "true", "")));
  auto queued = bob.find<ctl::JobQueued>();
  ASSERT_TRUE(queued) << daemon_->log();
  EXPECT_EQ(queued->ahead_job_id, "alices");
  EXPECT_EQ(queued->ahead_member, "alice");
  ASSERT_TRUE(c.send(ctl::JobList{}));
  auto listed = c.find<ctl::JobListed>();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->queued.size(), 1u);
  EXPECT_EQ(listed->queued[0].client, "member bob");
  EXPECT_EQ(listed->queued[0].ahead_member, "alice");
  write_text(release, "");
  ASSERT_TRUE(alice.find<ctl::JobExit>(60s));
}

TEST_F(ServeWorkspace, ASubmissionHeldInItsChecksNeverTakesTheQueuePlaceOfAnotherMember) {
  // Alice's submission passes admission while nothing is queued under its id, then its tool
  // check holds it (the probe reads a FIFO until the test closes the writing end). Meanwhile bob
  // queues the same id for the busy pool; alice's submission goes on either while bob still
  // waits, or once his reservation is parked. Either way the records under the id are bob's.
  struct Case {
    const char* name;
    bool parked;  ///< bob is dequeued before alice's submission goes on
  };
  const Case cases[] = {{"bob waiting", false}, {"bob parked", true}};
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "");
  WireClient alice = gated("alice", "alice@mac");
  WireClient bob = gated("bob", "bob@pc");
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string tag = std::to_string(++n);
    const std::string id = "shared" + tag;
    const fs::path release = tools_.path() / ("release" + tag);
    ASSERT_TRUE(start(c, ws_job("first" + tag, "@ws:p:", wait_for(release), "")));

    const fs::path probe_gate = tools_.path() / ("probe-gate" + tag);
    ASSERT_EQ(::mkfifo(probe_gate.c_str(), 0600), 0);
    ctl::JobSubmit held = ws_job(id, "@ws:p:", "true", "");
    held.tool_requires = {"probe:sh -c cat${IFS}" + probe_gate.string()};
    ASSERT_TRUE(alice.send(held));
    int writer = -1;
    ASSERT_TRUE(eventually([&] {
      writer = ::open(probe_gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer >= 0;
    })) << "the probe never opened its FIFO\n" << daemon_->log();

    ASSERT_TRUE(bob.send(ws_job(id, "@ws:p:", "true", "")));
    std::optional<ctl::Control> bobs = answer_to(bob, id);
    ASSERT_TRUE(bobs && std::holds_alternative<ctl::JobQueued>(*bobs));
    if (k.parked) {
      write_text(release, "");
      ASSERT_TRUE(bob.find<ctl::JobDequeued>(60s)) << daemon_->log();
    }

    ::close(writer);
    std::optional<ctl::Control> alices = answer_to(alice, id);
    ASSERT_TRUE(alices);
    auto* refused = std::get_if<ctl::JobRejected>(&*alices);
    ASSERT_TRUE(refused) << "alice's submission was not refused (answer " << alices->index()
                         << ")";
    EXPECT_EQ(refused->code, MachineCode::admission_paused);
    EXPECT_EQ(refused->reason,
              "job " + id + " belongs to member bob - it waits in this worker's queue for them");

    // The refusal is audited as one, and alice's submission was never "queued".
    EXPECT_EQ(audit_events("alice@mac", id), std::vector<std::string>{"submit-refused"});
    EXPECT_EQ(audit_events("bob@pc", id), std::vector<std::string>{"queued"});

    // Bob keeps his place: the pool frees (if it had not), he is dequeued and his job starts.
    if (!k.parked) {
      write_text(release, "");
      ASSERT_TRUE(bob.find<ctl::JobDequeued>(60s)) << daemon_->log();
    }
    ASSERT_TRUE(bob.send(ws_job(id, "@ws:p:", "true", "")));
    std::optional<ctl::Control> started = answer_to(bob, id);
    ASSERT_TRUE(started && std::holds_alternative<ctl::JobAccepted>(*started));
    ASSERT_TRUE(bob.find<ctl::JobExit>(60s)) << daemon_->log();
  }
}

TEST_F(ServeWorkspace, ACancelWhileAPoolJobsStartIsPreparedEndsItBeforeItRuns) {
  // The job's submission holds its pool and waits in the git of its tree checks (the gate), not
  // yet in the job table and not queued either. A cancel from another connection of its owner
  // then ends it there: it never runs and its client is told; another machine's cancel is
  // refused, and the job runs once the gate opens.
  struct Case {
    const char* name;
    std::string canceller;
    bool ends;
  };
  const Case cases[] = {{"its owner's other connection", "tester@elsewhere", true},
                        {"another machine's client", "bob@pc", false}};
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "");
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string id = "held" + std::to_string(++n);
    const fs::path ran = tools_.path() / ("ran-" + id);
    close_gate();
    ASSERT_TRUE(c.send(ws_job(id, "@ws:p:", "touch " + ran.string(), "")));
    ASSERT_TRUE(eventually([&] { return held_gits() > 0; }, 30s)) << daemon_->log();
    WireClient other = connect_ready(*daemon_, Ready::kWelcomed, k.canceller);
    ctl::JobCancel cancel;
    cancel.job_id = id;
    cancel.signal = proto::jobs::CancelSignal::interrupt;
    cancel.grace_ms = 5000;
    ASSERT_TRUE(other.send(cancel));
    // Requests of a connection are served in order: once the ping is answered, so is the cancel.
    ASSERT_TRUE(other.send(ctl::Ping{}));
    std::optional<ctl::JobRejected> refused_cancel;
    bool ponged = false;
    const auto by = std::chrono::steady_clock::now() + 30s;
    while (!ponged) {
      std::optional<ctl::Control> m = other.recv_before(by);
      ASSERT_TRUE(m) << daemon_->log();
      ponged = std::holds_alternative<ctl::Pong>(*m);
      if (auto* r = std::get_if<ctl::JobRejected>(&*m)) refused_cancel = *r;
    }
    open_gate();
    std::optional<ctl::Control> answer = answer_to(c, id);
    ASSERT_TRUE(answer);
    if (k.ends) {
      auto* refused = std::get_if<ctl::JobRejected>(&*answer);
      ASSERT_TRUE(refused) << "the cancelled job was answered with " << answer->index();
      EXPECT_EQ(refused->code, MachineCode::admission_paused);
      EXPECT_EQ(refused->reason, "cancelled before it started");
      EXPECT_FALSE(refused_cancel) << refused_cancel->reason;
      // Nothing of it runs later either: the next job of the pool starts, runs and ends first.
      ASSERT_TRUE(start(c, ws_job("after-" + id, "@ws:p:", "true", "")));
      ASSERT_TRUE(c.find<ctl::JobExit>(60s)) << daemon_->log();
      EXPECT_FALSE(fs::exists(ran));
    } else {
      ASSERT_TRUE(refused_cancel) << daemon_->log();
      EXPECT_EQ(refused_cancel->reason,
                "job " + id + " belongs to tester@elsewhere - cancel it from there, or "
                "`merovaned pause --now` at the worker");
      ASSERT_TRUE(std::holds_alternative<ctl::JobAccepted>(*answer)) << answer->index();
      auto ended = c.find<ctl::JobExit>(60s);
      ASSERT_TRUE(ended) << daemon_->log();
      EXPECT_EQ(ended->status.code, 0);
      EXPECT_TRUE(fs::exists(ran));
    }
  }
}

TEST_F(ServeWorkspace, GitHeldForOthersKeepsNoMembersCheckWaiting) {
  // Every init's git waits while the gate is closed, each in the turn of who asked: two members
  // far beyond their share, and the owner under 20 client ids.
  close_gate();
  const std::shared_ptr<void> open_at_end(nullptr, [this](void*) { open_gate(); });
  std::vector<std::pair<WireClient, int>> askers;  ///< each with the inits it sent
  int pools = 0;
  auto init_pools = [&](WireClient c, int n) {
    for (int i = 0; i < n; ++i) {
      ctl::WorkspaceInit init;
      init.repo = "s" + std::to_string(pools++);
      EXPECT_TRUE(c.send(init));
    }
    askers.emplace_back(std::move(c), n);
  };
  init_pools(gated("bob", "bob@pc"), 8);
  init_pools(gated("carol", "carol@pc"), 8);
  for (int i = 0; i < 20; ++i) {
    const std::string id = "owner" + std::to_string(i) + "@box";
    init_pools(connect_ready(*daemon_, Ready::kClaimable, id), 2);
  }
  // As many held as any fixed pool of waits would have threads.
  ASSERT_TRUE(eventually([&] { return held_gits() >= 16; })) << daemon_->log();

  WireClient alice = gated("alice", "alice@mac");
  ctl::JobSubmit own = job("alices", {"/bin/true"});
  own.tool_requires = {"probe:true"};
  ASSERT_TRUE(alice.send(own));
  ASSERT_TRUE(alice.find<ctl::JobAccepted>(20s)) << "alice's check waited for others' git\n"
                                                 << daemon_->log();
  // Nobody ran more than their share: two per member, the owner's ids their common share.
  EXPECT_LE(held_gits(), 2 * std::size_t(core::sync::kWaitsPerRequester) +
                             std::size_t(core::sync::kOwnerWaits));

  // Once git goes on, every init is answered.
  open_gate();
  for (auto& [conn, n] : askers) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(conn.find<ctl::WorkspaceReady>(60s)) << daemon_->log();
    }
  }
}

TEST_F(ServeWorkspace, AnIdRunningForOneMemberIsNeverQueuedForAnother) {
  // The same id from two members while the pool is busy, in both orders of one race: one
  // submission is held in its tool check (past its admission) while the other takes the id, as
  // a running plain job or as a queued pool job. When the held one goes on it is refused by the
  // first owner's name; the id is listed once, and its owner's cancel acts on it.
  struct Case {
    const char* name;
    bool bob_held;  ///< bob's pool job is held while alice starts the id; else the other way
  };
  const Case cases[] = {{"bob held, alice starts", true}, {"alice held, bob queues", false}};
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "");
  WireClient alice = gated("alice", "alice@mac");
  WireClient bob = gated("bob", "bob@pc");
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string tag = "race" + std::to_string(++n);
    const std::string id = "shared-" + tag;
    const fs::path release = hold_pool(c, tag);

    const ctl::JobSubmit alices = job(id, {"/bin/sleep", "30"});
    const ctl::JobSubmit bobs = ws_job(id, "@ws:p:", "true", "");
    WireClient& held = k.bob_held ? bob : alice;
    WireClient& first = k.bob_held ? alice : bob;
    const int writer = hold_in_probe(held, k.bob_held ? bobs : alices, tag);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(first.send(k.bob_held ? alices : bobs));
    std::optional<ctl::Control> took = answer_to(first, id);
    ASSERT_TRUE(took);
    ASSERT_EQ(took->index(),
              k.bob_held ? ctl::Control(ctl::JobAccepted{}).index()
                         : ctl::Control(ctl::JobQueued{}).index());
    ::close(writer);
    std::optional<ctl::Control> refused = answer_to(held, id);
    ASSERT_TRUE(refused);
    auto* rej = std::get_if<ctl::JobRejected>(&*refused);
    ASSERT_TRUE(rej) << "the held submission was not refused (answer " << refused->index() << ")";
    EXPECT_EQ(rej->code, MachineCode::admission_paused);
    EXPECT_EQ(rej->reason,
              k.bob_held
                  ? "job " + id + " belongs to member alice - attach to it from there"
                  : "job " + id +
                        " belongs to member bob - it waits in this worker's queue for them");

    // The id once, as the first owner has it.
    ASSERT_TRUE(bob.send(ctl::JobList{}));
    auto listed = bob.find<ctl::JobListed>();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed_times(*listed, id),
              (std::pair<long, long>(k.bob_held ? 1 : 0, k.bob_held ? 0 : 1)));

    // The owner's cancel acts on what the id is: the running job ends, the queued one goes.
    ctl::JobCancel cancel;
    cancel.job_id = id;
    cancel.signal = ctl::CancelSignal::kill;
    ASSERT_TRUE(first.send(cancel));
    if (k.bob_held) {
      auto ended = first.find<ctl::JobExit>(60s);
      ASSERT_TRUE(ended) << daemon_->log();
      EXPECT_EQ(ended->job_id, id);
    } else {
      auto withdrawn = first.find<ctl::JobRejected>();
      ASSERT_TRUE(withdrawn) << daemon_->log();
      EXPECT_EQ(withdrawn->reason, "cancelled while queued");
    }
    write_text(release, "");
    ASSERT_TRUE(c.find<ctl::JobExit>(60s)) << daemon_->log();
  }
}

TEST_F(ServeWorkspace, AStartOfAQueuedIdEndsItsOwnersWaitForIt) {
  // Alice's id waits for the busy pool on one connection; from another she starts it as a plain
  // job. The newer submission replaces her wait, as a newer queued one would: the id is listed
  // once, as her running job, and the connection that queued it hears its wait is over.
  AlicesWait w = alices_wait("mine");
  ASSERT_FALSE(HasFailure());
  WireClient& c = w.holder;
  const fs::path& release = w.release;
  WireClient& queuing = w.queuing;
  WireClient& starting = w.starting;
  ASSERT_TRUE(starting.send(job("mine", {"/bin/sleep", "30"})));
  std::optional<ctl::Control> started = answer_to(starting, "mine");
  ASSERT_TRUE(started && std::holds_alternative<ctl::JobAccepted>(*started));
  auto told = queuing.find<ctl::JobRejected>();
  ASSERT_TRUE(told) << daemon_->log();
  EXPECT_EQ(told->job_id, "mine");
  EXPECT_EQ(told->reason, "cancelled while queued");

  ASSERT_TRUE(starting.send(ctl::JobList{}));
  auto listed = starting.find<ctl::JobListed>();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed_times(*listed, "mine"), (std::pair<long, long>(1, 0)));
  // The pool frees and nothing of the withdrawn wait comes back for the id.
  ctl::JobCancel cancel;
  cancel.job_id = "mine";
  cancel.signal = ctl::CancelSignal::kill;
  ASSERT_TRUE(starting.send(cancel));
  ASSERT_TRUE(starting.find<ctl::JobExit>(60s)) << daemon_->log();
  write_text(release, "");
  ASSERT_TRUE(c.find<ctl::JobExit>(60s)) << daemon_->log();
  ASSERT_TRUE(queuing.send(ctl::JobList{}));
  auto after = queuing.find<ctl::JobListed>();
  ASSERT_TRUE(after);
  EXPECT_EQ(listed_times(*after, "mine").second, 0);
}

TEST_F(ServeWorkspace, ARefusedStartOfAQueuedIdLeavesItsOwnersWaitInPlace) {
  // Alice's id waits for the busy pool on one connection; from another she starts it as a plain
  // job the worker refuses (its working directory is missing). Only a start that happened
  // replaces her wait: the wait stays, and is dequeued when the pool frees.
  AlicesWait w = alices_wait("kept");
  ASSERT_FALSE(HasFailure());
  WireClient& queuing = w.queuing;
  WireClient& starting = w.starting;
  ctl::JobSubmit nowhere = job("kept", {"/bin/true"});
  nowhere.cwd = (tools_.path() / "missing").string();
  ASSERT_TRUE(starting.send(nowhere));
  std::optional<ctl::Control> refused = answer_to(starting, "kept");
  ASSERT_TRUE(refused);
  auto* rej = std::get_if<ctl::JobRejected>(&*refused);
  ASSERT_TRUE(rej) << "the start was not refused (answer " << refused->index() << ")";
  EXPECT_EQ(rej->reason.rfind("cwd \"", 0), 0u) << rej->reason;

  ASSERT_TRUE(starting.send(ctl::JobList{}));
  auto listed = starting.find<ctl::JobListed>();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed_times(*listed, "kept"), (std::pair<long, long>(0, 1)));
  write_text(w.release, "");
  ASSERT_TRUE(w.holder.find<ctl::JobExit>(60s)) << daemon_->log();
  // The first thing the queuing connection hears of its wait again is its end: the pool is free.
  std::optional<ctl::Control> next = answer_or_dequeue(queuing, "kept");
  ASSERT_TRUE(next) << daemon_->log();
  EXPECT_TRUE(std::holds_alternative<ctl::JobDequeued>(*next)) << "answer " << next->index();
}

TEST_F(ServeWorkspaceShort, AFullApplyWaitsForARunningJobAndGivesUpBusyWhileTheFastOneAnswers) {
  WireClient c = connect_ready(*daemon_);
  const PushedState s = sync(c, "p", "");
  const fs::path release = tools_.path() / "release";
  ASSERT_TRUE(start(c, ws_job("runner", "@ws:p:", wait_for(release), "")));
  // The worktree already holds this state: answered beside the job.
  ctl::WorkspaceApply same = apply_of("p", s);
  same.env_render = "";
  ASSERT_TRUE(c.send(same));
  auto fast = c.find<ctl::WorkspaceApplied>(60s);
  ASSERT_TRUE(fast) << daemon_->log();
  EXPECT_EQ(fast->tree_id_recomputed, s.tree);
  // A new state needs the exclusive lease the job holds.
  write_text(dev() / "README", "newer\n");
  const PushedState newer = push(work() / "p.git");
  ctl::WorkspaceApply next = apply_of("p", newer);
  next.env_render = "";
  ASSERT_TRUE(c.send(next));
  auto busy = c.find<ctl::WorkspaceRefused>(60s);
  ASSERT_TRUE(busy) << daemon_->log();
  EXPECT_EQ(busy->code, MachineCode::admission_paused);
  EXPECT_EQ(busy->reason, "workspace busy for 10 minutes - try again");
  write_text(release, "");
  ASSERT_TRUE(c.find<ctl::JobExit>(60s));
  next.client_ts_ms = wall_ms();
  ASSERT_TRUE(c.send(next));
  auto landed = c.find<ctl::WorkspaceApplied>(60s);
  ASSERT_TRUE(landed) << daemon_->log();
  EXPECT_EQ(landed->tree_id_recomputed, newer.tree);
}

TEST_F(ServeWorkspaceShort, WithTwoSlotsAThirdPoolWaitsWhileAPlainJobStillStarts) {
  WireClient c = connect_ready(*daemon_);
  for (const char* pool : {"p", "q", "r"}) sync(c, pool, "");
  const fs::path release = tools_.path() / "release";
  ASSERT_TRUE(start(c, ws_job("in-p", "@ws:p:", wait_for(release), "")));
  ASSERT_TRUE(start(c, ws_job("in-q", "@ws:q:", wait_for(release), "")));
  ASSERT_TRUE(c.send(ws_job("in-r", "@ws:r:", "true", "")));
  auto queued = c.find<ctl::JobQueued>(60s);
  ASSERT_TRUE(queued) << daemon_->log();
  EXPECT_EQ(queued->job_id, "in-r");
  EXPECT_EQ(queued->position, 1u);
  EXPECT_FALSE(queued->ahead_job_id) << "nothing runs in r itself";
  ASSERT_TRUE(c.send(shell_job("plain", "true")));
  auto acc = c.find<ctl::JobAccepted>(60s);
  ASSERT_TRUE(acc) << daemon_->log();
  EXPECT_EQ(acc->job_id, "plain");
  write_text(release, "");
  auto dq = c.find<ctl::JobDequeued>(60s);
  ASSERT_TRUE(dq) << daemon_->log();
  EXPECT_EQ(dq->job_id, "in-r");
}

TEST_F(ServeWorkspace, AContractPreparerRunsOnceThenItsStampHolds) {
  WireClient c = connect_ready(*daemon_);
  const fs::path count = tools_.path() / "prepared";
  static std::string script;
  script = "echo ran >> " + count.string();
  sync(c, "p", "", [](ctl::WorkspaceApply& a) {
    ctl::PrepareStep step;
    step.name = "gen";
    step.run = {"/bin/sh", "-c", script};
    a.prepare.push_back(step);
  });
  for (const char* id : {"one", "two"}) {
    ASSERT_TRUE(start(c, ws_job(id, "@ws:p:", "true", "")));
    run_to_end(c, id);
  }
  EXPECT_EQ(slurp(count), "ran\n");
}

TEST_F(ServeWorkspaceGroupUmask, PreparersAndTheJobRunUnderServesUmaskTheStampUnderItsOwn) {
  WireClient c = connect_ready(*daemon_);
  static std::string script;
  script = "umask > " + (tools_.path() / "prep-umask").string() + "; touch " +
           (tools_.path() / "prepared").string();
  sync(c, "p", "", [](ctl::WorkspaceApply& a) {
    ctl::PrepareStep step;
    step.name = "gen";
    step.run = {"/bin/sh", "-c", script};
    a.prepare.push_back(step);
  });
  ASSERT_TRUE(start(c, ws_job("made", "@ws:p:", "umask; touch made; stat -c %a made", "")));
  EXPECT_EQ(run_to_end(c, "made"), "0027\n640\n");
  EXPECT_EQ(slurp(tools_.path() / "prep-umask"), "0027\n");
  struct stat st {};
  ASSERT_EQ(::stat((tools_.path() / "prepared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::vector<fs::path> stamps;
  for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
    if (entry.path().filename() == "gen.stamp") stamps.push_back(entry.path());
  }
  ASSERT_EQ(stamps.size(), 1u);
  ASSERT_EQ(::stat(stamps[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << stamps[0];
}

TEST_F(ServeWorkspaceShort, AParkedReservationServesOnlyItsOwnPool) {
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "");
  sync(c, "q", "");
  const fs::path release_first = tools_.path() / "release-first";
  const fs::path release_q = tools_.path() / "release-q";
  ASSERT_TRUE(start(c, ws_job("first", "@ws:p:", wait_for(release_first), "")));
  ASSERT_TRUE(c.send(ws_job("moved", "@ws:p:", "true", "")));
  ASSERT_TRUE(c.find<ctl::JobQueued>(60s));
  write_text(release_first, "");
  ASSERT_TRUE(c.find<ctl::JobDequeued>(60s)) << daemon_->log();
  // The same id now names another pool: it claims q itself, and p's reservation goes back.
  ASSERT_TRUE(start(c, ws_job("moved", "@ws:q:", wait_for(release_q), "")));
  ASSERT_TRUE(c.send(ws_job("next-in-p", "@ws:p:", "true", "")));
  auto next = c.recv_as<ctl::JobAccepted>(60s);
  EXPECT_TRUE(next) << "p should be free while the job runs in q";
  write_text(release_q, "");
}

/// The load a heartbeat of `c` shows for pool `pool` (zero when it shows none), the first
/// heartbeat for which `until` holds; none when no such heartbeat came.
template <class Until>
std::optional<ctl::RepoLoad> pool_load(WireClient& c, const std::string& pool,
                                                  Until until) {
  for (int i = 0; i < 60; ++i) {
    auto hb = c.recv_as<ctl::Heartbeat>(20s);
    if (!hb) return std::nullopt;
    ctl::RepoLoad load;
    load.ident = pool;
    for (const auto& r : hb->repos) {
      if (r.ident == pool) load = r;
    }
    if (until(load)) return load;
  }
  return std::nullopt;
}

TEST_F(ServeWorkspace, ClosingAConnectionWithdrawsOnlyTheQueuedRecordsItMade) {
  // The client resubmits a queued job on a new connection while the old one is still open (it
  // has not noticed the old one is dead): the old connection's end must not take the new
  // submission's waiting record or parked reservation with it.
  struct Case {
    const char* name;
    bool parked;  ///< the new submission is dequeued (parked) before the old connection closes
  };
  const Case cases[] = {{"the new submission waits", false},
                        {"the new submission is parked", true}};
  {
    WireClient setup = connect_ready(*daemon_);
    sync(setup, "p", "");
  }
  int round = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string n = std::to_string(round++);
    const fs::path release = tools_.path() / ("release-" + n);
    WireClient old_conn = connect_ready(*daemon_);
    WireClient new_conn = connect_ready(*daemon_);
    ASSERT_TRUE(start(old_conn, ws_job("first-" + n, "@ws:p:", wait_for(release), "")));
    const ctl::JobSubmit dup = ws_job("dup-" + n, "@ws:p:", "true", "");
    ASSERT_TRUE(old_conn.send(dup));
    ASSERT_TRUE(old_conn.find<ctl::JobQueued>(60s)) << daemon_->log();
    ASSERT_TRUE(new_conn.send(dup));
    ASSERT_TRUE(new_conn.find<ctl::JobQueued>(60s)) << daemon_->log();
    // A job of the old connection's own, queued behind: once it is withdrawn, the teardown has
    // passed the duplicate id too.
    ASSERT_TRUE(old_conn.send(ws_job("own-" + n, "@ws:p:", "true", "")));
    ASSERT_TRUE(old_conn.find<ctl::JobQueued>(60s)) << daemon_->log();
    if (k.parked) {
      write_text(release, "");
      auto dq = new_conn.find<ctl::JobDequeued>(60s);
      ASSERT_TRUE(dq) << daemon_->log();
      EXPECT_EQ(dq->job_id, dup.job_id);
    }
    ASSERT_TRUE(pool_load(new_conn, "p", [](const auto& l) { return l.queued >= 1; }));
    old_conn.close();
    auto after = pool_load(new_conn, "p", [&](const auto& l) {
      return l.queued < (k.parked ? 1u : 2u);
    });
    ASSERT_TRUE(after) << daemon_->log();
    // The new submission's record is still there: waiting, or parked (shown as running).
    if (k.parked) {
      EXPECT_EQ(after->running, 1u) << "the parked reservation was given back";
    } else {
      EXPECT_EQ(after->queued, 1u) << "the waiting record was withdrawn";
      write_text(release, "");
      auto dq = new_conn.find<ctl::JobDequeued>(60s);
      ASSERT_TRUE(dq) << daemon_->log();
      EXPECT_EQ(dq->job_id, dup.job_id);
    }
    ASSERT_TRUE(new_conn.send(dup));
    auto acc = new_conn.recv_as<ctl::JobAccepted>(60s);
    ASSERT_TRUE(acc) << daemon_->log();
    EXPECT_EQ(acc->job_id, dup.job_id);
    ASSERT_TRUE(new_conn.find<ctl::JobExit>(60s));
  }
}

TEST_F(ServeWorkspace, BackToBackJobsOfOnePoolNeverQueueBehindThemselves) {
  // The next job goes out the moment job_exit of the last one is read: the pool is already free.
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "");
  for (int i = 0; i < 20; ++i) {
    const std::string id = "next-" + std::to_string(i);
    ASSERT_TRUE(c.send(ws_job(id, "@ws:p:", "true", "")));
    std::optional<ctl::Control> answer;
    const auto by = std::chrono::steady_clock::now() + 60s;
    while ((answer = c.recv_before(by)) && std::holds_alternative<ctl::Heartbeat>(*answer)) {
    }
    ASSERT_TRUE(answer) << daemon_->log();
    ASSERT_TRUE(std::holds_alternative<ctl::JobAccepted>(*answer))
        << "job " << i << " was answered with " << ctl::control_tag(*answer);
    auto ex = c.find<ctl::JobExit>(60s);
    ASSERT_TRUE(ex) << daemon_->log();
    EXPECT_EQ(ex->job_id, id);
  }
}

/// One client of the stress test: submits jobs on the shared pool; a queued one is cancelled,
/// abandoned with its connection, or resubmitted once dequeued. True when every step was answered.
bool churn(const Daemon& d, int who, int rounds) {
  auto connect = [&] {
    WireClient c = WireClient::over_socket(d.socket());
    greet_ready(c, hello("stress" + std::to_string(who) + "@elsewhere"), Ready::kWelcomed);
    return c;
  };
  WireClient c = connect();
  for (int k = 0; k < rounds; ++k) {
    const std::string id = "s" + std::to_string(who) + "-" + std::to_string(k);
    ctl::JobSubmit j = shell_job(id, "true");
    j.cwd = "@ws:p:";
    j.env_id = agent::workspace::env_digest("");
    if (!c.send(j)) return false;
    bool done = false;
    const auto by = std::chrono::steady_clock::now() + 60s;
    while (!done) {
      auto m = c.recv_before(by);
      if (!m) return false;
      if (std::holds_alternative<ctl::JobAccepted>(*m)) {
        if (!c.find<ctl::JobExit>(60s)) return false;
        done = true;
      } else if (std::holds_alternative<ctl::JobQueued>(*m)) {
        if ((who + k) % 3 == 0) {
          ctl::JobCancel cancel;
          cancel.job_id = id;
          if (!c.send(cancel) || !c.find<ctl::JobRejected>(60s)) return false;
          done = true;
        } else if ((who + k) % 3 == 1) {
          c.close();
          c = connect();
          done = true;
        }  // else: wait for the dequeue
      } else if (auto* dq = std::get_if<ctl::JobDequeued>(&*m); dq && dq->job_id == id) {
        if (!c.send(j)) return false;
      } else if (auto* rej = std::get_if<ctl::JobRejected>(&*m); rej && rej->job_id == id) {
        done = true;  // its park ran out before the resubmission arrived
      }
    }
  }
  return true;
}

TEST_F(ServeWorkspaceShort, ManyClientsSubmittingCancellingAndLeavingEndWithoutAHang) {
  {
    WireClient c = connect_ready(*daemon_);
    sync(c, "p", "");
  }
  std::atomic<int> finished{0};
  std::vector<std::thread> clients;
  for (int who = 0; who < 8; ++who) {
    clients.emplace_back([&, who] {
      if (churn(*daemon_, who, 6)) ++finished;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(finished.load(), 8) << daemon_->log();
  // Nothing is left holding the pool: a new job starts at once, and the heartbeat shows no load.
  WireClient c = connect_ready(*daemon_);
  EXPECT_TRUE(eventually(
      [&] {
        auto hb = c.recv_as<ctl::Heartbeat>();
        return hb && hb->repos.empty();
      },
      30s, 10ms))
      << daemon_->log();
  EXPECT_TRUE(start(c, ws_job("last", "@ws:p:", "true", "")));
}

/// A request whose arm waits for seconds (a requirement probe, git under the pool's claim, a
/// probe pass over a hung service), sent with a ping right behind it.
struct SlowRequest {
  std::string name;
  enum class Kind { probe, git, fabric_status } kind;
};

std::ostream& operator<<(std::ostream& out, const SlowRequest& r) { return out << r.name; }

constexpr std::string_view kSlowAir = "aa11aa11aa11";

class ServeSlowRequest : public ServeWorkspace, public ::testing::WithParamInterface<SlowRequest> {
 protected:
  void SetUp() override {
    // The band's lowest port is the one the offer gets.
    port_ = free_port();
    extra_env_["MEROVANE_FABRIC_BAND"] = std::to_string(port_) + "-" + std::to_string(port_ + 1);
    // The hung service's probe is the request's wait.
    config_ = "schema = 1\n\n[fabric]\nprobe_timeout_ms = 5000\n";
    ServeWorkspace::SetUp();
  }
  // A failed row must not leave the daemon's git waiting at the gate while it drains.
  void TearDown() override { open_gate(); }

  /// The first probe of the service is answered (its fabric_up pass), every later one hangs.
  ConnectionBehaviour answer_once_then_hang() {
    return [this](int fd) {
      if (probes_.fetch_add(1) == 0) {
        const std::string no_tls = "N";
        (void)::send(fd, no_tls.data(), no_tls.size(), MSG_NOSIGNAL);
        return;
      }
      hold_until_closed(fd);
    };
  }

  std::uint16_t port_ = 0;
  std::atomic<int> probes_{0};
};

TEST_P(ServeSlowRequest, HeartbeatsKeepTheirCadenceAndAPingIsAnsweredAfterTheRequest) {
  const SlowRequest& row = GetParam();
  WireClient c = WireClient::over_socket(daemon_->socket());
  ASSERT_TRUE(c.ok());
  greet_ready(c, hello("tester@elsewhere", std::string(kSlowAir)));
  std::unique_ptr<OddListener> service;
  ctl::Control request;
  std::optional<ctl::JobSubmit> job;  // the job whose job_exit must follow
  switch (row.kind) {
    case SlowRequest::Kind::probe: {
      ctl::JobSubmit j = shell_job("slow", "echo done");
      j.tool_requires = {"probe:sleep 5"};
      request = j;
      break;
    }
    case SlowRequest::Kind::git: {
      sync(c, "p", "");
      close_gate();  // the submission's git calls wait until the test opens it
      request = ws_job("slow", "@ws:p:", "echo done", "");
      break;
    }
    case SlowRequest::Kind::fabric_status: {
      ctl::FabricOffer o;
      o.air_id = std::string(kSlowAir);
      o.services = {proto::fabric::FabricService{"db", proto::fabric::FabricProbe::postgres(), false}};
      ASSERT_TRUE(c.send(o));
      auto assigned = c.find<ctl::FabricAssigned>();
      ASSERT_TRUE(assigned) << daemon_->log();
      ASSERT_EQ(assigned->bindings.size(), 1u);
      ASSERT_EQ(assigned->bindings[0].port, port_);
      service = std::make_unique<OddListener>(answer_once_then_hang(), port_);
      ctl::FabricUp u;
      u.air_id = std::string(kSlowAir);
      u.names = {"db"};
      ASSERT_TRUE(c.send(u));
      ASSERT_TRUE(c.find<ctl::FabricState>(60s)) << daemon_->log();
      request = ctl::FabricStatus{};
      job = shell_job("after", "echo done");
      break;
    }
  }
  ASSERT_TRUE(c.send(request));
  ctl::Ping ping;
  ping.nonce = 1;
  ASSERT_TRUE(c.send(ping));
  if (job) {
    ASSERT_TRUE(c.send(*job));
  }

  const std::string exit_id = job ? job->job_id : "slow";
  std::vector<std::uint64_t> beats;  // ts_ms of the heartbeats before the request's answer
  bool answered = false, ponged = false, exited = false;
  const auto by = std::chrono::steady_clock::now() + 60s;
  while (!(answered && ponged && exited)) {
    auto msg = c.recv_before(by);
    ASSERT_TRUE(msg) << "the connection ended: answered=" << answered << " ponged=" << ponged
                     << " exited=" << exited << "\n" << daemon_->log();
    if (auto* hb = std::get_if<ctl::Heartbeat>(&*msg)) {
      if (!answered) beats.push_back(hb->ts_ms);
      if (row.kind == SlowRequest::Kind::git && beats.size() == 4) open_gate();
    } else if (auto* rej = std::get_if<ctl::JobRejected>(&*msg)) {
      FAIL() << rej->reason;
    } else if (std::holds_alternative<ctl::JobAccepted>(*msg) ||
               std::holds_alternative<ctl::FabricState>(*msg)) {
      if (!answered) {
        if (auto* acc = std::get_if<ctl::JobAccepted>(&*msg)) {
          EXPECT_EQ(acc->job_id, "slow");
        }

        answered = true;
      }
    } else if (auto* pong = std::get_if<ctl::Pong>(&*msg)) {
      EXPECT_TRUE(answered) << "the ping overtook the request";
      EXPECT_EQ(pong->nonce, 1u);
      ponged = true;
    } else if (auto* ex = std::get_if<ctl::JobExit>(&*msg)) {
      EXPECT_EQ(ex->job_id, exit_id);
      exited = true;
    }
  }
  // The request waited for seconds, and the heartbeats went on meanwhile.
  ASSERT_GE(beats.size(), 4u);
  for (std::size_t i = 1; i < beats.size(); ++i) {
    EXPECT_LE(beats[i] - beats[i - 1], 1500u) << "heartbeat " << i;
  }
  // The connection stays.
  ping.nonce = 2;
  ASSERT_TRUE(c.send(ping));
  auto pong = c.recv_as<ctl::Pong>();
  ASSERT_TRUE(pong) << daemon_->log();
  EXPECT_EQ(pong->nonce, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ServeSlowRequest,
    ::testing::Values(SlowRequest{"RequirementProbe", SlowRequest::Kind::probe},
                      SlowRequest{"GitUnderThePoolsClaim", SlowRequest::Kind::git},
                      SlowRequest{"FabricStatusOfAHungService", SlowRequest::Kind::fabric_status}),
    [](const ::testing::TestParamInfo<SlowRequest>& info) { return info.param.name; });

/// The permission bits of `p` (not following a link); -1 when it cannot be read.
int mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST_F(ServeWorkspaceUserUmask, CheckedOutFilesHaveAClonesModesWhileTheDaemonsOwnStayOwnerOnly) {
  write_script(dev() / "tools" / "run.sh", "echo run\n");
  git_in(dev(), "add -A");
  git_in(dev(), "commit -q -m tools");
  // Uncommitted: a new directory and file, and a change to a tracked one.
  write_text(dev() / "notes" / "new.txt", "new\n");
  write_text(dev() / "README", "changed\n");
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "TOKEN=1\n");
  const fs::path tree = work() / "p";

  // What the same files get in a clone made under the same mask.
  const fs::path plain = tools_.path() / "plain";
  sh("umask 022 && git clone -q " + q(dev()) + " " + q(plain));
  write_text(plain / "notes" / "new.txt", "new\n");
  write_text(plain / "README", "changed\n");
  int compared = 0;
  for (auto it = fs::recursive_directory_iterator(plain); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path rel = fs::relative(it->path(), plain);
    EXPECT_EQ(mode_of(tree / rel), mode_of(it->path())) << rel;
    ++compared;
  }
  EXPECT_EQ(compared, 7) << "README, src, src/main.rs, tools, tools/run.sh, notes, notes/new.txt";
  EXPECT_EQ(mode_of(tree / "tools" / "run.sh"), 0755);
  EXPECT_EQ(mode_of(tree / "README"), 0644);
  EXPECT_EQ(mode_of(tree), 0755) << "the worktree as a clone has it";

  // A file that a later full apply rewrites keeps the clone's mode too.
  write_text(dev() / "src" / "main.rs", "fn main() { run() }\n");
  sync(c, "p", "TOKEN=1\n");
  EXPECT_EQ(slurp(tree / "src" / "main.rs"), "fn main() { run() }\n");
  EXPECT_EQ(mode_of(tree / "src" / "main.rs"), 0644);

  // The daemon's own: its state, the work directory, the mirror, the rendered secrets.
  for (const fs::path& own : {home_.path() / "state", work(), work() / "p.git"}) {
    EXPECT_EQ(mode_of(own), 0700) << own;
  }
  EXPECT_EQ(mode_of(tree / ".env"), 0600);
}

TEST_F(ServeWorkspace, TheApplysStatusKeepsTheColumnsOfAnUnstagedFirstChange) {
  // README sorts first: its line must keep the space that marks it unstaged.
  write_text(dev() / "README", "changed\n");
  write_text(dev() / "zz-new.txt", "new\n");
  WireClient c = connect_ready(*daemon_);
  const PushedState s = sync(c, "p", "");
  ASSERT_TRUE(last_applied_);
  // The rendered .env is not ignored by this repository: it lists as untracked.
  EXPECT_EQ(last_applied_->status_porcelain, " M README\n?? .env\n?? zz-new.txt");
  // The same request again is answered by the fast path, from its own status run.
  ctl::WorkspaceApply again = apply_of("p", s);
  again.env_render = "";
  ASSERT_TRUE(c.send(again));
  auto fast = c.find<ctl::WorkspaceApplied>(60s);
  ASSERT_TRUE(fast) << daemon_->log();
  EXPECT_EQ(fast->status_porcelain, " M README\n?? .env\n?? zz-new.txt");
}

TEST_F(ServeWorkspace, AMovedTreeNamesTheFirstPathsTheJobRewrote) {
  write_text(dev() / "Cargo.lock", "# locked\n");
  for (char n = 'a'; n <= 'g'; ++n) write_text(dev() / "many" / std::string(1, n), "x\n");
  git_in(dev(), "add -A");
  git_in(dev(), "commit -q -m lock");
  WireClient c = connect_ready(*daemon_);
  struct Case {
    std::string id;
    std::string script;
    std::string moved;  ///< what follows the reason's fixed text
  };
  const std::vector<Case> cases = {
      {"lock", "echo '# updated' >> Cargo.lock", "; moved: Cargo.lock"},
      {"many", "for f in g f e d c b a; do echo y > many/$f; done",
       "; moved: many/a, many/b, many/c, many/d, many/e, ..."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    // Each job starts from a fresh sync, as a re-run would.
    sync(c, "p", "");
    ASSERT_TRUE(start(c, ws_job(k.id, "@ws:p:", k.script, "")));
    auto ex = c.find<ctl::JobExit>(60s);
    ASSERT_TRUE(ex) << daemon_->log();
    ASSERT_TRUE(ex->quarantined);
    const std::string fixed = "; the verdict is QUARANTINED - re-run";
    EXPECT_EQ(ex->quarantined->rfind("tree moved during the job (", 0), 0u) << *ex->quarantined;
    const auto at = ex->quarantined->find(fixed);
    ASSERT_NE(at, std::string::npos) << *ex->quarantined;
    EXPECT_EQ(ex->quarantined->substr(at + fixed.size()), k.moved);
    EXPECT_EQ(exit_record(k.id)["quarantined"], *ex->quarantined);
  }
}

/// A C project built by make: a header every unit includes, three units, objects ignored.
void write_c_project(const fs::path& dir) {
  write_text(dir / ".gitignore", "*.o\napp\n");
  write_text(dir / "app.h", "#define GREETING \"hello\"\n");
  for (const char* unit : {"a", "b", "main"}) {
    const std::string body = std::string(unit) == "main"
                                 ? "#include <stdio.h>\n#include \"app.h\"\nint main(void) { "
                                   "puts(GREETING); return 0; }\n"
                                 : "#include \"app.h\"\nint " + std::string(unit) +
                                       "(void) { return 1; }\n";
    write_text(dir / (std::string(unit) + ".c"), body);
  }
  write_text(dir / "Makefile",
             "app: a.o b.o main.o\n\tcc -o app a.o b.o main.o\n"
             "%.o: %.c app.h\n\t@echo compile $<\n\tcc -c -o $@ $<\n");
}

/// The units a make run compiled, in its order.
std::vector<std::string> compiled(const std::string& make_output) {
  std::vector<std::string> units;
  std::istringstream in(make_output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("compile ", 0) == 0) units.push_back(line.substr(8));
  }
  return units;
}

TEST_F(ServeWorkspace, AnApplyRewritesOnlyChangedFilesSoMakeRebuildsOnlyThem) {
  write_c_project(dev());
  git_in(dev(), "add -A");
  git_in(dev(), "commit -q -m c-project");
  // An uncommitted change to the header every unit includes.
  write_text(dev() / "app.h", "#define GREETING \"hello, edited\"\n");
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "");
  ASSERT_TRUE(start(c, ws_job("build1", "@ws:p:", "make", "")));
  const std::string first = run_to_end(c, "build1");
  EXPECT_EQ(compiled(first), (std::vector<std::string>{"a.c", "b.c", "main.c"})) << first;
  const fs::path header = work() / "p" / "app.h";
  struct stat before {};
  ASSERT_EQ(::stat(header.c_str(), &before), 0);

  // Next only one unit changes: the header, unchanged since, must not be written again.
  write_text(dev() / "b.c", "#include \"app.h\"\nint b(void) { return 2; }\n");
  sync(c, "p", "");
  struct stat after {};
  ASSERT_EQ(::stat(header.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(slurp(header), "#define GREETING \"hello, edited\"\n");
  ASSERT_TRUE(start(c, ws_job("build2", "@ws:p:", "make && ./app", "")));
  const std::string second = run_to_end(c, "build2");
  EXPECT_EQ(compiled(second), std::vector<std::string>{"b.c"}) << second;
  EXPECT_NE(second.find("hello, edited\n"), std::string::npos) << second;
  EXPECT_FALSE(exit_record("build2")["quarantined"].is_string()) << exit_record("build2").dump();
  // The worktree ends as the full sequence leaves it: the changes unstaged, the objects ignored.
  ASSERT_TRUE(last_applied_);
  EXPECT_EQ(last_applied_->status_porcelain, " M app.h\n M b.c\n?? .env");
}

TEST_F(ServeWorkspace, AStopDuringAJobsTreeCheckAnswersItAndLeavesNoGitRunning) {
  // A pool job whose tree check waits in git (a large repository) when SIGTERM comes: the
  // daemon waits for the check, refuses the job with the restarting text having run nothing,
  // and no git of it outlives the daemon.
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "");
  const fs::path mark = tools_.path() / "ws-ran";
  close_gate();
  const std::shared_ptr<void> open_at_end(nullptr, [this](void*) { open_gate(); });
  ASSERT_TRUE(c.send(ws_job("ws-held", "@ws:p:", "echo ran > " + mark.string(), "")));
  ASSERT_TRUE(eventually([&] { return held_gits() > 0; })) << daemon_->log();
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] {
    return daemon_->log().find("SIGTERM: draining") != std::string::npos;
  })) << daemon_->log();
  open_gate();
  std::optional<ctl::Control> answer = answer_to(c, "ws-held");
  ASSERT_TRUE(answer);
  auto* refused = std::get_if<ctl::JobRejected>(&*answer);
  ASSERT_TRUE(refused) << daemon_->log();
  EXPECT_EQ(refused->code, MachineCode::admission_paused);
  EXPECT_EQ(refused->reason, "worker is restarting (drain): finishing running jobs, accepting none");
  EXPECT_EQ(daemon_->exit_status(), 0) << daemon_->log();
  EXPECT_EQ(gits_anywhere(), 0u);
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(ServeWorkspaceShortGrace, AGitStillRunningWhenTheGraceRunsOutEndsWithTheDaemon) {
  // A pool job's tree check held in git past the whole grace: the daemon ends it, with its
  // group, before it exits itself.
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "");
  close_gate();
  const std::shared_ptr<void> open_at_end(nullptr, [this](void*) { open_gate(); });
  ASSERT_TRUE(c.send(ws_job("ws-held", "@ws:p:", "true", "")));
  ASSERT_TRUE(eventually([&] { return held_gits() > 0; })) << daemon_->log();
  ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
  EXPECT_EQ(daemon_->exit_status(), 0) << daemon_->log();
  // Killed with their group on the daemon's way out, they may still be dying as it exits; one
  // that was never killed waits at the gate for as long as the test runs.
  EXPECT_TRUE(eventually([&] { return gits_anywhere() == 0; }, 20s))
      << gits_anywhere() << " still running\n"
      << daemon_->log();
}

TEST_F(ServeWorkspace, AnApplysGitOfAKilledDaemonEndsWithIt) {
  // The daemon killed outright while an apply waits in git: no stop of its own runs, and the
  // git, kept to the pool's folders in a namespace of its own, must not wait on for ever.
  if (daemon_->log().find("folders pinned=yes") == std::string::npos) {
    GTEST_SKIP() << "the daemon's git runs unpinned here";
  }
  WireClient c = connect_ready(*daemon_);
  const PushedState s = sync(c, "p", "");
  write_text(dev() / "README", "changed\n");
  const PushedState next = push(work() / "p.git");
  close_gate();
  const std::shared_ptr<void> open_at_end(nullptr, [this](void*) { open_gate(); });
  ASSERT_TRUE(c.send(apply_of("p", next)));
  ASSERT_TRUE(eventually([&] { return held_gits() > 0; })) << daemon_->log();
  ASSERT_EQ(::kill(daemon_->pid(), SIGKILL), 0);
  EXPECT_EQ(daemon_->exit_status(), 128 + SIGKILL);
  EXPECT_TRUE(eventually([&] { return gits_anywhere() == 0; }, 20s))
      << gits_anywhere() << " still running\n"
      << daemon_->log();
}

TEST_F(ServeWorkspace, WhatAKilledGitLeftOfAGuardsIndexNeverTurnsTheGuardOff) {
  // A git killed while it held an index lock (a second stop, a crash, power loss) leaves the
  // lock behind: under the fixed name older daemons used, and under names a later daemon that
  // got the same pid would take.
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "");
  const fs::path dotgit = work() / "p" / ".git";
  write_text(dotgit / "merovane-guard-index.lock", "");
  const std::string ours = "merovane-guard-index-" + std::to_string(daemon_->pid()) + "-";
  for (int n = 0; n < 64; ++n) write_text(dotgit / (ours + std::to_string(n) + ".lock"), "");

  ASSERT_TRUE(start(c, ws_job("edit", "@ws:p:", "echo edited >> README", "")));
  run_to_end(c, "edit");
  EXPECT_EQ(exit_record("edit")["quarantine_code"], "tree_moved") << exit_record("edit").dump();
  // No index file of the checks outlives them.
  for (const auto& e : fs::directory_iterator(dotgit)) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("merovane-") && !name.ends_with(".lock")) << name;
  }
}

TEST_F(ServeWorkspace, AGuardThatCannotRunNeverPassesAJobAsChecked) {
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "");
  // The job takes away what the guard reads at its end: its verdict says the tree went
  // unchecked, and the log says why.
  ASSERT_TRUE(start(c, ws_job("unguarded", "@ws:p:", "rm .git/HEAD", "")));
  run_to_end(c, "unguarded");
  const nlohmann::json record = exit_record("unguarded");
  EXPECT_EQ(record["quarantine_code"], "transient") << record.dump();
  EXPECT_EQ(record["quarantined"].get<std::string>().rfind(
                "the tree guard could not run at the job's end (the pool's git cannot be used: "
                ".git/HEAD is missing",
                0),
            0u)
      << record.dump();
  // The log is written apart from the answers: it is waited for.
  const auto logged = [&](const char* words) {
    return eventually([&] { return daemon_->log().find(words) != std::string::npos; });
  };
  EXPECT_TRUE(logged("a job's tree guard could not run at its end")) << daemon_->log();

  // At a start the job is refused before it runs, with the reason, and the log keeps it.
  const fs::path mark = tools_.path() / "unchecked-ran";
  ASSERT_TRUE(c.send(ws_job("unchecked", "@ws:p:", "echo ran > " + mark.string(), "")));
  std::optional<ctl::Control> answer = answer_to(c, "unchecked");
  ASSERT_TRUE(answer);
  auto* refused = std::get_if<ctl::JobRejected>(&*answer);
  ASSERT_TRUE(refused) << daemon_->log();
  EXPECT_EQ(refused->code, MachineCode::transient);
  EXPECT_EQ(refused->reason.rfind("the tree guard of workspace 'p' could not run (the pool's git "
                                  "cannot be used: .git/HEAD is missing",
                                  0),
            0u)
      << refused->reason;
  EXPECT_TRUE(logged("a pool's tree check could not run - the job was refused"))
      << daemon_->log();
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(ServeWorkspaceSmallDisk, AFullWorkDiskRefusesAJobItCannotCheckWithTheReason) {
  WireClient c = connect_ready(*daemon_);
  sync(c, "p", "");
  ASSERT_TRUE(disk_->fill(work() / "filler"));
  // With or without a tree to expect, a job whose checks cannot run does not start.
  for (const bool expect : {false, true}) {
    ctl::JobSubmit j = ws_job(expect ? "expects" : "plain", "@ws:p:", "true", "");
    if (expect) j.expect_tree = std::string(40, 'f');
    ASSERT_TRUE(c.send(j));
    std::optional<ctl::Control> answer = answer_to(c, j.job_id);
    ASSERT_TRUE(answer);
    auto* refused = std::get_if<ctl::JobRejected>(&*answer);
    ASSERT_TRUE(refused) << j.job_id << "\n" << daemon_->log();
    EXPECT_EQ(refused->code, MachineCode::transient) << refused->reason;
    // In the system's words or in git's.
    EXPECT_TRUE(refused->reason.find("No space left on device") != std::string::npos ||
                refused->reason.find("Out of diskspace") != std::string::npos)
        << refused->reason;
  }
}

}  // namespace
}  // namespace merovane::testing
