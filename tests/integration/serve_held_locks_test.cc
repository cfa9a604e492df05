// Waits that last, on the real daemon and its verbs: a lock someone holds (a job can flock any
// lock file of the home) and requirement probes that do not end. Each is waited on for a bounded
// time, and none delays what does not need it: another client's plain job, a cancel, a verb.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/sync/long_wait.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using proto::error::MachineCode;

/// Far beyond what a loaded machine needs to answer a plain request; only a wedged one waits it.
constexpr auto kAnswered = 20s;

/// An exclusive flock the test itself holds, released when it goes.
class TestHeldLock {
 public:
  explicit TestHeldLock(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~TestHeldLock() { release(); }
  TestHeldLock(const TestHeldLock&) = delete;
  TestHeldLock& operator=(const TestHeldLock&) = delete;
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

/// Whether anyone holds a flock on `path` now (a try that would take it lets go at once).
bool someone_holds(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

/// "flock <path>: held by pid <pid> - gave up after <bound>": the pid of the text, when the text
/// is that; 0 otherwise.
pid_t gave_up_holder(const std::string& text, const fs::path& path, const std::string& bound) {
  const std::string head = "flock " + path.string() + ": held by pid ";
  const std::string tail = " - gave up after " + bound;
  if (text.rfind(head, 0) != 0) return 0;
  const std::size_t end = text.find(tail, head.size());
  if (end == std::string::npos) return 0;
  const std::string digits = text.substr(head.size(), end - head.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return static_cast<pid_t>(std::stol(digits));
}

std::string comm_of(pid_t pid) {
  std::string comm = slurp(fs::path("/proc") / std::to_string(pid) / "comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

TEST(HeldLocks, SetAdmissionGivesUpAtTheBoundWhileOtherRequestsGoOn) {
  TempDir home;
  Daemon d(home.path(), {{"MEROVANE_LOCK_WAIT_MS", "5000"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  const fs::path lock = home.path() / "run" / "state.json.lock";

  // A job of the owner takes the switch's lock and keeps it.
  WireClient owner = connect_ready(d, Ready::kClaimable, "owner@box");
  ASSERT_TRUE(owner.send(job("holder", {"flock", "-x", lock.string(), "sleep", "600"})));
  ASSERT_TRUE(owner.find<ctl::JobAccepted>(kAnswered)) << d.log();
  ASSERT_TRUE(eventually([&] { return someone_holds(lock); }));

  // More set_admission requests than the blocking pool has threads, each on its own connection.
  std::vector<WireClient> askers;
  auto ask_all = [&] {
    for (auto& asker : askers) {
      ctl::SetAdmission pause;
      pause.mode = ctl::Admission::paused;
      pause.reason = "update";
      ASSERT_TRUE(asker.send(pause));
    }
  };
  for (int i = 0; i < 6; ++i) {
    askers.push_back(connect_ready(d, Ready::kClaimable, "asker" + std::to_string(i) + "@x"));
  }
  ask_all();

  // Meanwhile another client's plain job is answered, before any of them gives up.
  WireClient other = connect_ready(d, Ready::kClaimable, "other@box");
  ASSERT_TRUE(other.send(job("plain", {"/bin/true"})));
  ASSERT_TRUE(other.find<ctl::JobAccepted>(kAnswered)) << "a plain job waited behind the lock\n"
                                                        << d.log();
  for (auto& asker : askers) {
    EXPECT_FALSE(asker.find<ctl::Error>(1ms)) << "answered before the plain job";
  }

  // At the bound each hears which lock and whose.
  for (auto& asker : askers) {
    auto err = asker.find<ctl::Error>(kAnswered);
    ASSERT_TRUE(err) << "set_admission went unanswered\n" << d.log();
    EXPECT_EQ(err->code, MachineCode::transient);
    const std::string change = " - the worker's admission did not change";
    ASSERT_TRUE(err->message.ends_with(change)) << err->message;
    const pid_t holder = gave_up_holder(
        err->message.substr(0, err->message.size() - change.size()), lock, "5 s");
    ASSERT_GT(holder, 0) << err->message;
    EXPECT_EQ(comm_of(holder), "flock") << err->message;
  }
  EXPECT_FALSE(fs::exists(home.path() / "state.json"));

  // Asked again, and the holder's owner cancels it: the cancel is not held behind those waits,
  // which then get the lock, well within their bound.
  ask_all();
  ctl::JobCancel cancel;
  cancel.job_id = "holder";
  cancel.signal = ctl::CancelSignal::kill;
  ASSERT_TRUE(owner.send(cancel));
  auto exit = owner.find<ctl::JobExit>(kAnswered);
  ASSERT_TRUE(exit) << "the holder's cancel went unanswered\n" << d.log();
  EXPECT_EQ(exit->job_id, "holder");
  for (auto& asker : askers) {
    const auto by = std::chrono::steady_clock::now() + kAnswered;
    auto msg = asker.recv_before(by);
    while (msg && std::holds_alternative<ctl::Heartbeat>(*msg)) msg = asker.recv_before(by);
    ASSERT_TRUE(msg) << d.log();
    EXPECT_TRUE(std::holds_alternative<ctl::AdmissionChanged>(*msg))
        << "the wait did not end when the holder let go";
  }
}

TEST(HeldLocks, AHeldAuditRotationLockLeavesSubmitsAnswered) {
  TempDir home;
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  const fs::path log = home.path() / "state" / "audit.log";
  const std::uintmax_t big = (8u << 20) + 1;
  {
    std::ofstream(log, std::ios::app).flush();
    fs::resize_file(log, big);
  }
  TestHeldLock held(home.path() / "state" / "audit.log.lock");
  ASSERT_TRUE(held.held());

  WireClient c = connect_ready(d);
  ASSERT_TRUE(c.send(job("audited", {"/bin/true"})));
  ASSERT_TRUE(c.find<ctl::JobAccepted>(kAnswered)) << "the submit waited on the rotation lock\n"
                                                   << d.log();
  // The line still went in; the rotation was left for later.
  EXPECT_FALSE(fs::exists(home.path() / "state" / "audit.log.1"));
  EXPECT_TRUE(eventually([&] {
    const std::string text = slurp(log);
    return text.size() > big && text.find("\"job\":\"audited\"", big) != std::string::npos;
  }));

  // Once the lock is free the next line rotates.
  held.release();
  ASSERT_TRUE(c.send(job("rotates", {"/bin/true"})));
  ASSERT_TRUE(c.find<ctl::JobAccepted>(kAnswered)) << d.log();
  EXPECT_TRUE(eventually([&] { return fs::exists(home.path() / "state" / "audit.log.1"); }));
}

TEST(HeldLocks, VerbsGiveUpAtTheBoundNamingTheLockAndItsHolder) {
  struct Verb {
    const char* lock;
    std::vector<std::string> args;
    const char* unchanged;  ///< what the verb would have written, in the home
  };
  const Verb verbs[] = {
      {"state.json.lock", {"pause", "--now"}, "state.json"},
      {"state.json.lock", {"pause", "10m"}, "state.json"},
      {"state.json.lock", {"resume"}, "state.json"},
      {"config.toml.lock", {"capacity", "slots=2"}, "config.toml"},
      {"ceremony.lease.lock", {"ceremony", "take", "--principal", "p", "--host", "h"}, "run/ceremony.lease"},
      {"wall.lock", {"wall", "open", "--member", "m"}, "run/wall.m"},
  };
  TempDir home;
  const EnvOverrides env = {{"MEROVANE_HOME", home.path().string()},
                            {"HOME", home.path().string()},
                            {"MEROVANE_LOCK_WAIT_MS", "300"},
                            {"MEROVANE_LOCK_NOTICE_MS", "100"},
                            {"NO_COLOR", "1"}};
  for (const Verb& v : verbs) {
    SCOPED_TRACE(v.args.front() + " " + v.args.back());
    const fs::path lock = home.path() / "run" / v.lock;
    TestHeldLock held(lock);
    ASSERT_TRUE(held.held());
    std::vector<std::string> argv = v.args;
    argv.insert(argv.begin(), MEROVANED_PATH);
    RunResult r = run(argv, env, "/dev/null", kAnswered);
    EXPECT_EQ(r.status, 70) << "the verb waited for ever or went on\n" << r.out << r.err;
    const std::string named = "flock " + lock.string() + ": held by pid " +
                              std::to_string(::getpid()) + " - gave up after 0.3 s\n";
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    const std::string waiting = "merovaned: waiting for " + lock.string();
    EXPECT_EQ(r.err.find(waiting), r.err.rfind(waiting)) << "said more than once\n" << r.err;
    EXPECT_NE(r.err.find(waiting), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home.path() / v.unchanged));
  }
}

/// Tells when a file is opened from now on: a verb's first try at its lock opens the lock file.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& file)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    ok_ = fd_ >= 0 && ::inotify_add_watch(fd_, file.c_str(), IN_OPEN) >= 0;
  }
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  bool ok() const { return ok_; }
  /// Whether an open was seen within `limit`.
  bool opened(std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          char events[4096];
          return ::read(fd_, events, sizeof events) > 0;
        },
        limit);
  }

 private:
  int fd_;
  bool ok_ = false;
};

// Most holders let go within milliseconds: a verb says that it waits only once the wait lasts,
// and then once.
TEST(HeldLocks, AVerbSaysItWaitsOnlyOnceTheWaitLasts) {
  struct Hold {
    const char* name;
    const char* notice_ms;
    bool told;  ///< whether the test holds the lock until the verb says it waits
  };
  const Hold holds[] = {
      {"let go of at once", "5000", false},
      {"held past the notice", "200", true},
  };
  for (const Hold& h : holds) {
    SCOPED_TRACE(h.name);
    TempDir home;
    const fs::path lock = home.path() / "run" / "config.toml.lock";
    auto held = std::make_unique<TestHeldLock>(lock);
    ASSERT_TRUE(held->held());
    OpenWatch watch(lock);
    ASSERT_TRUE(watch.ok());
    const std::vector<std::string> env = make_env({{"MEROVANE_HOME", home.path().string()},
                                                   {"HOME", home.path().string()},
                                                   {"MEROVANE_LOCK_WAIT_MS", "60000"},
                                                   {"MEROVANE_LOCK_NOTICE_MS", h.notice_ms},
                                                   {"NO_COLOR", "1"}});
    TempDir scratch;
    const pid_t verb = spawn({MEROVANED_PATH, "capacity", "slots=2"}, env, scratch / "out",
                             scratch / "err");
    ASSERT_GT(verb, 0);
    const std::string waiting = "merovaned: waiting for " + lock.string();
    ASSERT_TRUE(watch.opened(kAnswered)) << "the verb never tried the lock";
    if (h.told) {
      const fs::path err = scratch / "err";
      EXPECT_TRUE(eventually(
          [&] { return slurp(err).find(waiting) != std::string::npos; }, kAnswered));
    } else {
      std::this_thread::sleep_for(100ms);  // how long the lock is held, not a wait for an event
    }
    held.reset();
    EXPECT_EQ(wait_exit(verb, kAnswered), 0) << slurp(scratch / "err");
    const std::string err = slurp(scratch / "err");
    const std::size_t first = err.find(waiting);
    EXPECT_EQ(first != std::string::npos, h.told) << err;
    EXPECT_EQ(first, err.rfind(waiting)) << "said more than once\n" << err;
    EXPECT_TRUE(fs::exists(home.path() / "config.toml"));
  }
}

/// The requirement probes `sleep <seconds>` that `daemon` runs now.
std::set<pid_t> running_probes(pid_t daemon, const std::string& seconds = "600") {
  const std::string probe = "sleep" + std::string(1, '\0') + seconds + std::string(1, '\0');
  const std::vector<pid_t> pids =
      live_children_of(daemon, [&](const std::string& cmdline) { return cmdline == probe; });
  return {pids.begin(), pids.end()};
}

/// One held submission: its connection and the probe that holds it.
struct HeldSubmit {
  WireClient conn;
  std::string seconds;
};

TEST(HeldLocks, OneMembersProbesThatDoNotEndDelayNoOtherMembersJob) {
  TempDir home;
  Daemon d(home.path(), {{"MEROVANE_REQUIREMENT_CHECK_MS", "25000"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  const EnvOverrides roster_env = {{"MEROVANE_HOME", home.path().string()}};
  ASSERT_EQ(run({MEROVANED_PATH, "roster", "add=alice:0a0a0a0a"}, roster_env).status, 0);
  ASSERT_EQ(run({MEROVANED_PATH, "roster", "add=bob:0c0c0c0c"}, roster_env).status, 0);
  ASSERT_EQ(run({MEROVANED_PATH, "roster", "add=carol:0d0d0d0d"}, roster_env).status, 0);
  auto gated = [&](const std::string& member, const std::string& client_id) {
    WireClient c = WireClient::through_gate(home.path(), member);
    greet_ready(c, hello(client_id));
    return c;
  };
  // Each submission on a connection of its own (a connection's requests are handled one after
  // another), each requester's probes told apart by how long they sleep.
  std::vector<HeldSubmit> held;
  auto submit_held = [&](WireClient conn, const std::string& seconds) {
    ctl::JobSubmit s = job("probed" + std::to_string(held.size()), {"/bin/true"});
    s.tool_requires = {"probe: sleep " + seconds};
    EXPECT_TRUE(conn.send(s));
    held.push_back({std::move(conn), seconds});
  };
  // Two members beyond their share, under several client ids each; then the owner under 20
  // client ids, two connections each: far more than any fixed pool of waits has threads.
  for (int i = 0; i < 4; ++i) {
    submit_held(gated("bob", "bob" + std::to_string(i % 2) + "@desk"), "600");
    submit_held(gated("carol", "carol" + std::to_string(i % 2) + "@desk"), "601");
  }
  for (int i = 0; i < 40; ++i) {
    submit_held(connect_ready(d, Ready::kClaimable, "owner" + std::to_string(i % 20) + "@box"),
                "602");
  }
  const std::set<pid_t> bobs = [&] {
    std::set<pid_t> seen;
    EXPECT_TRUE(eventually([&] {
      seen = running_probes(d.pid(), "600");
      return seen.size() >= 2 && running_probes(d.pid(), "601").size() >= 2 &&
             running_probes(d.pid(), "602").size() >= 12;
    })) << d.log();
    return seen;
  }();
  const std::set<pid_t> holding = [&] {
    std::set<pid_t> all = bobs;
    all.merge(running_probes(d.pid(), "601"));
    all.merge(running_probes(d.pid(), "602"));
    return all;
  }();

  // Alice's check is answered while every probe seen running still runs: with others holding
  // all they may, her probe does not wait for any of theirs to end.
  WireClient alice = gated("alice", "alice@laptop");
  ctl::JobSubmit own = job("alices", {"/bin/true"});
  own.tool_requires = {"probe:true"};
  ASSERT_TRUE(alice.send(own));
  ASSERT_TRUE(alice.find<ctl::JobAccepted>(kAnswered)) << d.log();
  std::set<pid_t> still = running_probes(d.pid(), "600");
  still.merge(running_probes(d.pid(), "601"));
  still.merge(running_probes(d.pid(), "602"));
  for (pid_t probe : holding) {
    EXPECT_TRUE(still.count(probe)) << "alice was answered only once probe " << probe << " ended";
  }
  // Nobody ran more than their share meanwhile: a member two, the owner's ids all together
  // their common share.
  EXPECT_EQ(running_probes(d.pid(), "600").size(), 2u);
  EXPECT_EQ(running_probes(d.pid(), "601").size(), 2u);
  EXPECT_LE(running_probes(d.pid(), "602").size(), std::size_t(core::sync::kOwnerWaits));

  // Bob's first two probes end at their own bound; the rest are ended here, so the test does not
  // wait out every turn. Each submission is refused as unmet, once its probe is over.
  std::vector<std::optional<ctl::JobRejected>> rejected(held.size());
  ASSERT_TRUE(eventually(
      [&] {
        for (const char* seconds : {"600", "601", "602"}) {
          for (pid_t probe : running_probes(d.pid(), seconds)) {
            if (!bobs.count(probe)) ::kill(probe, SIGKILL);
          }
        }
        bool all = true;
        for (std::size_t i = 0; i < held.size(); ++i) {
          if (!rejected[i]) rejected[i] = held[i].conn.find<ctl::JobRejected>(5ms);
          all = all && rejected[i];
        }
        return all;
      },
      60s, 50ms))
      << [&] {
           std::string left;
           for (std::size_t i = 0; i < held.size(); ++i) {
             if (!rejected[i]) left += " " + std::to_string(i);
           }
           return left;
         }() << d.log();
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rejected[i]->code, MachineCode::cap_missing);
    const std::string unmet = "requires 'probe: sleep " + held[i].seconds + "' is not met";
    EXPECT_NE(rejected[i]->reason.find(unmet), std::string::npos) << rejected[i]->reason;
  }
  EXPECT_TRUE(eventually([&] { return running_probes(d.pid(), "600").empty(); }));
}

TEST(HeldLocks, ClosedConnectionsLeaveTheOwnersLineAndTheirProbesEnd) {
  // The probes' bound is far beyond the answer's deadline: a new owner id waits for a turn that
  // only a closed connection's probe reaching its bound would give back, and fails there.
  TempDir home;
  Daemon d(home.path(), {{"MEROVANE_REQUIREMENT_CHECK_MS", "60000"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  // More than the owner's turns: twelve ids, two connections each, every one with a probe that
  // does not end; sixteen run and the rest wait in line.
  std::vector<WireClient> held;
  for (int i = 0; i < 24; ++i) {
    WireClient c = connect_ready(d, Ready::kClaimable, "gone" + std::to_string(i % 12) + "@box");
    ctl::JobSubmit s = job("closed" + std::to_string(i), {"/bin/true"});
    s.tool_requires = {"probe: sleep 603"};
    ASSERT_TRUE(c.send(s));
    held.push_back(std::move(c));
  }
  ASSERT_TRUE(eventually([&] {
    return running_probes(d.pid(), "603").size() == std::size_t(core::sync::kOwnerWaits);
  })) << d.log();
  for (auto& c : held) c.close();

  // A new owner id's probe is answered, and the closed connections' probes are gone.
  WireClient fresh = connect_ready(d, Ready::kClaimable, "fresh@box");
  ctl::JobSubmit own = job("fresh", {"/bin/true"});
  own.tool_requires = {"probe:true"};
  ASSERT_TRUE(fresh.send(own));
  ASSERT_TRUE(fresh.find<ctl::JobAccepted>(kAnswered))
      << "the closed connections' waits held the owner's turns\n" << d.log();
  EXPECT_TRUE(eventually([&] { return running_probes(d.pid(), "603").empty(); }, kAnswered))
      << "probes of closed connections ran on";
}

}  // namespace
}  // namespace merovane::testing
