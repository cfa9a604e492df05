// What a peer may make the daemon keep, and what the daemon does with oversized texts that are
// already stored: refusals with their exact words, and a worker that stays reachable whatever
// state.json and the job table hold.
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/state/switch_state.h"
#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using proto::error::MachineCode;

core::paths::Paths paths_of(const fs::path& home) {
  return {home, home / "state", home / "logs", home / "run"};
}

/// Heartbeats arrive on a fresh connection in sequence from 1 until one carries the worker-local
/// veto (the sampler reads state.json once a second); that one's reasons, or none when the
/// connection ended or no veto came within ten heartbeats.
std::optional<std::vector<std::string>> veto_heartbeat(const Daemon& d) {
  WireClient c = connect_ready(d, Ready::kWelcomed);
  for (std::uint64_t seq = 1; seq <= 10; ++seq) {
    auto hb = c.recv_as<ctl::Heartbeat>(std::chrono::seconds(10));
    if (!hb) return std::nullopt;
    EXPECT_EQ(hb->seq, seq);
    if (!hb->reasons.empty() && (hb->reasons.front().starts_with("worker-local switch") ||
                                 hb->reasons.front().starts_with("paused by "))) {
      return hb->reasons;
    }
  }
  return std::nullopt;
}

class ServeLimits : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void start() {
    daemon_ = std::make_unique<Daemon>(home_.path());
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }
  TempDir home_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ServeLimits, PeersCannotStoreHugeNamesOrReasons) {
  // A hello with a huge client id is refused before the welcome, and the connection ends.
  {
    WireClient c = WireClient::over_socket(daemon_->socket());
    ASSERT_TRUE(c.send(hello(std::string(300000, 'c'))));
    auto err = c.recv_as<ctl::Error>();
    ASSERT_TRUE(err) << daemon_->log();
    EXPECT_EQ(err->code, MachineCode::payload_too_big);
    EXPECT_EQ(err->message,
              "the client id holds 300000 bytes, more than the 256 this worker takes - send a "
              "shorter one");
    EXPECT_FALSE(c.recv());
    EXPECT_TRUE(c.eof());
  }
  {
    WireClient c = WireClient::over_socket(daemon_->socket());
    ASSERT_TRUE(c.send(hello("tester@elsewhere", std::string(257, 'a'))));
    auto err = c.recv_as<ctl::Error>();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message,
              "the air id holds 257 bytes, more than the 256 this worker takes - send a shorter "
              "one");
  }
  // A pause with a huge reason is refused and changes nothing; the connection stays.
  WireClient c = connect_ready(*daemon_, Ready::kWelcomed);
  ctl::SetAdmission pause;
  pause.mode = ctl::Admission::paused;
  pause.reason = std::string(600000, 'r');
  ASSERT_TRUE(c.send(pause));
  auto err = c.find<ctl::Error>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, MachineCode::payload_too_big);
  EXPECT_EQ(err->message,
            "the admission reason holds 600000 bytes, more than the 1024 this worker takes - send "
            "a shorter one");
  EXPECT_EQ(core::state::load(paths_of(home_.path())).state.mode, core::state::Mode::kOn);
  // The largest names and reason a peer may send still make heartbeats.
  WireClient big = connect_ready(*daemon_, Ready::kWelcomed, std::string(256, 'c'));
  pause.reason = std::string(1024, 'r');
  ASSERT_TRUE(big.send(pause));
  ASSERT_TRUE(big.find<ctl::AdmissionChanged>());
  auto reasons = veto_heartbeat(*daemon_);
  ASSERT_TRUE(reasons) << daemon_->log();
  ASSERT_FALSE(reasons->empty());
  // A reason this worker stored itself comes back whole, remedy included.
  EXPECT_NE(reasons->front().find(std::string(1024, 'r') + " (from " + std::string(256, 'c')),
            std::string::npos);
  EXPECT_TRUE(reasons->front().ends_with(" - lifted by its holder (an open from their client, or "
                                         "`merovaned resume` through a member's own key) or by "
                                         "`merovaned resume` at the worker"))
      << reasons->front();
}

TEST_F(ServeLimits, OutOfDescriptorsTheDaemonWaitsQuietlyAndServesAgainOnceTheyAreFree) {
  // As under `prlimit --nofile=64:64`: 120 clients leave the daemon no descriptor to accept with
  // while the rest wait in the listener's backlog.
  const rlimit tight{64, 64};
  ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
  std::vector<int> held;
  for (int i = 0; i < 120; ++i) {
    const int fd = connect_unix(daemon_->socket());
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
  }
  auto failure_lines = [&] {
    const std::string log = daemon_->log();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("accept failed", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return failure_lines() > 0; })) << daemon_->log();
  const auto cpu_before = cpu_time(daemon_->pid());
  ASSERT_TRUE(cpu_before) << "no processor time of the daemon";
  const auto since = std::chrono::steady_clock::now();
  // At least three seconds of exhaustion, and three more lines than the first: the daemon logs
  // at most one a second, so three lines take that long.
  ASSERT_TRUE(eventually(
      [&] {
        return failure_lines() >= 4 && std::chrono::steady_clock::now() - since >= 3s;
      },
      60s))
      << daemon_->log();
  const auto cpu_after = cpu_time(daemon_->pid());
  ASSERT_TRUE(cpu_after) << "the daemon is gone\n" << daemon_->log();
  const std::size_t lines = failure_lines();
  EXPECT_LT(lines, 100u);
  EXPECT_LT(*cpu_after - *cpu_before, 500ms) << "processor time while out of descriptors";
  std::istringstream log(daemon_->log());
  std::size_t uncounted = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find("accept failed") != std::string::npos && line.find("count") == std::string::npos) {
      ++uncounted;
    }
  }
  EXPECT_EQ(uncounted, 0u) << "each line counts the failures it stands for";
  // Descriptors free again: a new client is served.
  for (int fd : held) ::close(fd);
  WireClient c = connect_ready(*daemon_, Ready::kWelcomed);
  ctl::Ping ping;
  ping.nonce = 7;
  ASSERT_TRUE(c.send(ping));
  auto pong = c.recv_as<ctl::Pong>();
  ASSERT_TRUE(pong) << daemon_->log();
  EXPECT_EQ(pong->nonce, 7u);
}

TEST_F(ServeLimits, AHugeStoredReasonIsCutAndTheWorkerStaysReachableAcrossARestart) {
  // A state.json written before any bound (or by hand): 1.2 MB of reason.
  core::state::SwitchState s;
  s.mode = core::state::Mode::kOff;
  s.reason = "merovane-panic: " + std::string(600000, 'r') + " (from " +
             std::string(300000, 'c') + " as " + std::string(300000, 'c') + ")";
  ASSERT_TRUE(core::state::save_switch_state(paths_of(home_.path()), s));
  for (int round = 0; round < 2; ++round) {
    auto reasons = veto_heartbeat(*daemon_);
    ASSERT_TRUE(reasons) << "round " << round << "\n" << daemon_->log();
    ASSERT_FALSE(reasons->empty());
    const std::string& veto = reasons->front();
    EXPECT_LE(veto.size(), 2048u);
    // A fleet pause's reason, held by the name it ends with: told as that holder's.
    EXPECT_TRUE(veto.starts_with("paused by ccc")) << veto;
    EXPECT_NE(veto.find(": off (merovane-panic: rrr"), std::string::npos) << veto;
    EXPECT_NE(veto.find(" bytes cut]) - lifted by its holder"), std::string::npos) << veto;
    // A submission is refused with the same cut text, not a closed connection.
    WireClient c = connect_ready(*daemon_, Ready::kWelcomed);
    ctl::JobSubmit job;
    job.job_id = "vetoed";
    job.argv = {"true"};
    job.cwd = "/tmp";
    ASSERT_TRUE(c.send(job));
    auto rej = c.find<ctl::JobRejected>();
    ASSERT_TRUE(rej) << daemon_->log();
    EXPECT_EQ(rej->reason, veto);
    // The same home again: the stored reason must not keep the next daemon unreachable either.
    daemon_.reset();
    start();
  }
}

TEST_F(ServeLimits, JobsWithHugeArgumentsStillList) {
  WireClient c = connect_ready(*daemon_);
  // Nine jobs whose first word alone is 120,000 bytes (a path the kernel refuses to run: the
  // jobs end at once, and stay in the table).
  const std::string huge = std::string(119990, '/') + "bin/true";
  for (int i = 0; i < 9; ++i) {
    ctl::JobSubmit job;
    job.job_id = "wide" + std::to_string(i);
    job.argv = {huge};
    job.cwd = "/tmp";
    job.detach = true;
    ASSERT_TRUE(c.send(job));
    ASSERT_TRUE(c.find<ctl::JobAccepted>()) << daemon_->log();
  }
  WireClient fresh = connect_ready(*daemon_, Ready::kWelcomed);
  ASSERT_TRUE(fresh.send(ctl::JobList{}));
  auto listed = fresh.find<ctl::JobListed>();
  ASSERT_TRUE(listed) << daemon_->log();
  ASSERT_EQ(listed->jobs.size(), 9u);
  for (const auto& row : listed->jobs) {
    EXPECT_LE(row.argv0.size(), 256u);
    EXPECT_TRUE(row.argv0.starts_with("////")) << row.argv0;
    EXPECT_TRUE(row.argv0.ends_with(" bytes cut]")) << row.argv0;
  }
  EXPECT_TRUE(fresh.find<ctl::Heartbeat>());
  EXPECT_NE(daemon_->log().find("job list cut to fit one frame"), std::string::npos);
}

TEST_F(ServeLimits, MalformedSubmissionsAreRefusedWithTheirWords) {
  struct Case {
    std::string name;
    std::string job_id;
    std::vector<std::string> argv;
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> env;
    MachineCode code;
    std::string reason;
    bool terminal = false;
  };
  const std::string nul_name("A\0B", 3);
  const std::vector<std::pair<std::string, std::string>> no_bin = {{"PATH", "/nonexistent/mv-bin"}};
  const std::vector<Case> cases = {
      {"name with =", "e1", {"true"}, "/tmp", {{"PATH", "/bin"}, {"HOME=/x", "y"}},
       MachineCode::internal,
       "environment entry 1 is named \"HOME=/x\": a name must not be empty or hold \"=\" or NUL - "
       "rename the variable"},
      {"empty name", "e2", {"true"}, "/tmp", {{"", "y"}}, MachineCode::internal,
       "environment entry 0 is named \"\": a name must not be empty or hold \"=\" or NUL - "
       "rename the variable"},
      {"name with NUL", "e3", {"true"}, "/tmp", {{nul_name, "y"}}, MachineCode::internal,
       "environment entry 0 is named \"A\\0B\": a name must not be empty or hold \"=\" or NUL - "
       "rename the variable"},
      {"huge env entry", "e4", {"true"}, "/tmp", {{"BIG", std::string(131069, 'v')}},
       MachineCode::payload_too_big,
       "environment entry 0 (\"BIG\") holds 131073 bytes, more than the 131072 this worker takes "
       "- send a shorter one"},
      {"empty cwd", "c1", {"true"}, "", {}, MachineCode::internal,
       "cwd \"\" is not an absolute path to an existing directory on this worker - give the "
       "job's working directory as one"},
      {"relative cwd", "c2", {"true"}, "tmp", {}, MachineCode::internal,
       "cwd \"tmp\" is not an absolute path to an existing directory on this worker - give the "
       "job's working directory as one"},
      {"missing cwd", "c3", {"true"}, "/nonexistent/mv-dir", {}, MachineCode::internal,
       "cwd \"/nonexistent/mv-dir\" is not an absolute path to an existing directory on this "
       "worker - give the job's working directory as one"},
      {"file as cwd", "c4", {"true"}, "/etc/hostname", {}, MachineCode::internal,
       "cwd \"/etc/hostname\" is not an absolute path to an existing directory on this worker - "
       "give the job's working directory as one"},
      {"workspace without a sub-path", "c5", {"true"}, "@ws:pool", {}, MachineCode::internal,
       "cwd \"@ws:pool\" is not an absolute path to an existing directory on this worker - give "
       "the job's working directory as one"},
      {"workspace never initialized", "w1", {"true"}, "@ws:nosuchpool:", {}, MachineCode::internal,
       "workspace 'nosuchpool' is not initialized on this worker - make it first: workspace_init "
       "for 'nosuchpool', push your commit to the bare repository it answers with, then "
       "workspace_apply it"},
      // A program that cannot run: one answer in a pipe and on a terminal.
      {"missing program in a pipe", "m1", {"mv-no-such-program"}, "/tmp", no_bin,
       MachineCode::cap_missing,
       "cannot run 'mv-no-such-program' on this worker: no program of that name on the job's "
       "PATH (/nonexistent/mv-bin)"},
      {"missing program on a terminal", "m2", {"mv-no-such-program"}, "/tmp", no_bin,
       MachineCode::cap_missing,
       "cannot run 'mv-no-such-program' on this worker: no program of that name on the job's "
       "PATH (/nonexistent/mv-bin)",
       true},
      {"missing program by path in a pipe", "m3", {"/nonexistent/mv-program"}, "/tmp", {},
       MachineCode::cap_missing, "cannot run '/nonexistent/mv-program' on this worker: no such file"},
      {"missing program by path on a terminal", "m4", {"/nonexistent/mv-program"}, "/tmp", {},
       MachineCode::cap_missing, "cannot run '/nonexistent/mv-program' on this worker: no such file",
       true},
      {"long job id", std::string(129, 'j'), {"true"}, "/tmp", {}, MachineCode::payload_too_big,
       "the job id holds 129 bytes, more than the 128 this worker takes - send a shorter one"},
      {"huge argument", "a1", {"echo", std::string(131073, 'x')}, "/tmp", {},
       MachineCode::payload_too_big,
       "argument 1 holds 131073 bytes, more than the 131072 this worker takes - send a shorter "
       "one"},
  };
  WireClient c = connect_ready(*daemon_);
  for (const auto& k : cases) {
    ctl::JobSubmit job;
    job.job_id = k.job_id;
    job.argv = k.argv;
    job.cwd = k.cwd;
    job.env = k.env;
    if (k.terminal) job.pty = ctl::PtySize{80, 24};
    ASSERT_TRUE(c.send(job)) << k.name;
    auto rej = c.find<ctl::JobRejected>();
    ASSERT_TRUE(rej) << k.name << "\n" << daemon_->log();
    EXPECT_EQ(rej->job_id, k.job_id) << k.name;
    EXPECT_EQ(rej->code, k.code) << k.name;
    EXPECT_EQ(rej->reason, k.reason) << k.name;
    EXPECT_FALSE(fs::exists(home_.path() / "state" / "jobs" / k.job_id)) << k.name;
  }
  // The connection is still served.
  ctl::Ping ping;
  ping.nonce = 5;
  ASSERT_TRUE(c.send(ping));
  EXPECT_TRUE(c.find<ctl::Pong>());
}

TEST_F(ServeLimits, AnswersThatRepeatLongNamesAreCutAndTheConnectionStays) {
  // A hand-edited members book with names no verb would write; the daemon re-reads it on change.
  const std::string huge_member(600000, 'm'), huge_air(600000, 'a');
  write_text(home_.path() / "members.toml", "[[member]]\nname = \"" + huge_member +
                                                "\"\nair_ids = [\"" + huge_air +
                                                "\"]\n\n[[member]]\nname = \"bob\"\n"
                                                "air_ids = [\"bb22bb22bb22\"]\n");
  struct Case {
    std::string what;
    ctl::Control request;
    /// The answer's texts that repeat the long name; each must be cut.
    std::function<std::vector<std::string>(const ctl::Control&)> texts;
  };
  ctl::WorkspaceInit init;
  init.repo = std::string(900000, 'p');
  ctl::JobAttach attach;
  attach.job_id = std::string(900000, 'j');
  const std::vector<Case> cases = {
      {"workspace_init of a long pool name", init,
       [](const ctl::Control& m) -> std::vector<std::string> {
         const auto* r = std::get_if<ctl::WorkspaceRefused>(&m);
         if (!r) return {};
         return {r->repo, r->reason};
       }},
      {"job_attach of a long job id", attach,
       [](const ctl::Control& m) -> std::vector<std::string> {
         const auto* e = std::get_if<ctl::Error>(&m);
         if (!e || !e->job_id) return {};
         return {*e->job_id, e->message};
       }},
      {"roster_query of a book with long names", ctl::RosterQuery{},
       [](const ctl::Control& m) -> std::vector<std::string> {
         const auto* r = std::get_if<ctl::Roster>(&m);
         if (!r || r->members.size() != 2 || r->members[0].air_ids.size() != 1) return {};
         EXPECT_EQ(r->members[1].name, "bob");
         return {r->members[0].name, r->members[0].air_ids[0]};
       }},
  };
  WireClient c = connect_ready(*daemon_, Ready::kWelcomed);
  std::uint64_t nonce = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(c.send(k.request));
    std::optional<std::vector<std::string>> texts;
    const auto by = std::chrono::steady_clock::now() + 20s;
    while (!texts) {
      auto m = c.recv_before(by);
      ASSERT_TRUE(m) << daemon_->log().substr(0, 4000);
      if (std::holds_alternative<ctl::Heartbeat>(*m)) continue;
      texts = k.texts(*m);
      ASSERT_FALSE(texts->empty()) << "another answer: " << m->index();
    }
    for (const std::string& t : *texts) {
      EXPECT_LE(t.size(), 2048u);
      EXPECT_NE(t.find(" bytes cut]"), std::string::npos) << t.substr(0, 300);
    }
    ctl::Ping ping;
    ping.nonce = ++nonce;
    ASSERT_TRUE(c.send(ping));
    auto pong = c.recv_as<ctl::Pong>();
    ASSERT_TRUE(pong) << daemon_->log().substr(0, 4000);
    EXPECT_EQ(pong->nonce, nonce);
  }
  EXPECT_EQ(daemon_->log().find("cannot be encoded"), std::string::npos);
}

}  // namespace
}  // namespace merovane::testing
