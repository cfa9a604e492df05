// The daemon's life around its jobs: what a new daemon does with what a killed one left behind,
// and the drain on SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/jobs/job_files.h"
#include "agent/jobs/spawn.h"
#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

TEST(ServeLifecycle, SigtermWithoutJobsExitsAtOnceAndNamesTheSender) {
  TempDir home;
  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  // The probe loop measured the host at start: heartbeats carry its figures.
  {
    WireClient c = WireClient::over_socket(d.socket());
    ASSERT_TRUE(c.send(hello()));
    ASSERT_TRUE(c.recv_as<ctl::Welcome>());
    std::optional<ctl::Heartbeat> hb;
    for (int i = 0; i < 10; ++i) {
      hb = c.recv_as<ctl::Heartbeat>();
      if (!hb || (hb->cpu_cores != 0 && hb->merovane_kb != 0)) break;
    }
    ASSERT_TRUE(hb);
    EXPECT_GT(hb->cpu_cores, 0u);
    EXPECT_GT(hb->mem_total, 0u);
    EXPECT_GT(hb->disk_total, 0u);
    EXPECT_GT(hb->merovane_kb, 0u);
  }
  EXPECT_EQ(d.stop(), 0);
  const std::string log = d.log();
  // An empty jobs directory: neither recovery line.
  EXPECT_EQ(log.find("recovered completed results"), std::string::npos) << log;
  EXPECT_EQ(log.find("previous daemon died"), std::string::npos) << log;
  const auto drained = log.find("SIGTERM: draining - no new jobs, waiting for running ones");
  ASSERT_NE(drained, std::string::npos) << log;
  // A stop asked for is the normal end of a service: said at INFO, not as a warning.
  const std::string drain_line =
      log.substr(log.rfind('\n', drained) + 1, drained - log.rfind('\n', drained) - 1);
  EXPECT_NE(drain_line.find("INFO"), std::string::npos) << drain_line;
  EXPECT_EQ(drain_line.find("WARN"), std::string::npos) << drain_line;
  const std::string sender = ::getuid() == 0
                                 ? fmt::format("pid {} as root", ::getpid())
                                 : fmt::format("pid {} uid {}", ::getpid(), ::getuid());
  EXPECT_NE(log.find(sender), std::string::npos) << log;
}

TEST(ServeLifecycle, ANewDaemonReapsVerifiedLeftoversAndRecoversFinishedJobs) {
  Subreaper subreaper;
  TempDir home;
  const fs::path jobs = home.path() / "state" / "jobs";
  // A job group the killed daemon left running: it ignores SIGTERM, so only the kill ends it.
  pid_t leader = start_group(home.path() / "ready", "trap '' TERM; ");
  ASSERT_GT(leader, 0);
  agent::jobs::JobMeta meta;
  meta.job_id = "left";
  meta.argv0 = "cargo";
  meta.client = "laptop";
  meta.started_at_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  meta.pid = static_cast<std::uint32_t>(leader);
  meta.pgid = leader;
  meta.leader_start = agent::jobs::process_start_identity(leader).value_or("");
  write_text(jobs / "left" / "meta.json", agent::jobs::job_meta_json(meta));
  // A job that ended while its daemon lived.
  meta.job_id = "done";
  meta.pid = 1;
  meta.pgid = 1;
  write_text(jobs / "done" / "meta.json", agent::jobs::job_meta_json(meta));
  agent::jobs::ExitRecord exit;
  exit.code = 0;
  exit.wall_ms = 12;
  write_text(jobs / "done" / "exit.json", agent::jobs::exit_record_json(exit));
  write_text(jobs / "done" / "out.log", "all green\n");
  // A record that names another job: not believed, so its group is left alone.
  pid_t bystander = start_group(home.path() / "ready2");
  ASSERT_GT(bystander, 0);
  meta.job_id = "../..";
  meta.pid = static_cast<std::uint32_t>(bystander);
  meta.pgid = bystander;
  meta.leader_start = agent::jobs::process_start_identity(bystander).value_or("");
  write_text(jobs / "forged" / "meta.json", agent::jobs::job_meta_json(meta));

  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  EXPECT_TRUE(eventually([&] { return group_gone(leader); })) << d.log();
  EXPECT_FALSE(group_gone(bystander));
  EXPECT_EQ(d.stop(), 0);
  const std::string log = d.log();
  auto reaped = log.find("reaping verified leftover job group from a previous daemon");
  auto recovered = log.find("recovered completed results from the previous daemon");
  auto victims = log.find("previous daemon died under running jobs - reattaches get the restart story");
  EXPECT_NE(reaped, std::string::npos) << log;
  ASSERT_NE(recovered, std::string::npos) << log;
  ASSERT_NE(victims, std::string::npos) << log;
  EXPECT_LT(recovered, victims) << log;
  EXPECT_NE(log.find("not trusted"), std::string::npos) << log;
  // A fresh verdict outlives the janitor's first sweep.
  EXPECT_TRUE(fs::exists(home.path() / "state" / "jobs" / "done" / "out.log"));
  end_group(bystander);
}

/// The log text without its terminal colour sequences.
std::string without_colours(const std::string& log) {
  std::string out;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\x1b') {
      i = log.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    out += log[i];
  }
  return out;
}

TEST(ServeLifecycle, SigtermWaitsForTheRunningJobAdmitsNothingAndExitsZero) {
  Subreaper subreaper;
  TempDir home;
  Daemon d(home.path(), {{"MEROVANE_EXIT_GRACE_S", "60"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  const fs::path go = home.path() / "go";
  {
    WireClient c = connect_ready(d);
    ctl::JobSubmit s = shell_job("slow", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; echo finished");
    s.detach = true;
    ASSERT_TRUE(c.send(s));
    ASSERT_TRUE(c.find<ctl::JobAccepted>()) << d.log();
  }
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] {
    return d.log().find("SIGTERM: draining") != std::string::npos;
  })) << d.log();
  // Draining: nothing new is admitted, and the daemon waits for the job.
  {
    WireClient c = connect_ready(d, Ready::kWelcomed);
    ASSERT_TRUE(c.send(shell_job("late", "echo never")));
    auto refused = c.find<ctl::JobRejected>();
    ASSERT_TRUE(refused) << d.log();
    EXPECT_EQ(refused->code, proto::error::MachineCode::admission_paused);
    EXPECT_EQ(refused->reason, "worker is restarting (drain): finishing running jobs, accepting none");
  }
  // Refused before anything ran: the submission's own home for it may exist, a process never did.
  EXPECT_FALSE(fs::exists(home.path() / "state" / "jobs" / "late" / "meta.json"));
  EXPECT_FALSE(fs::exists(home.path() / "state" / "jobs" / "late" / "out.log"));
  int status = 0;
  EXPECT_EQ(::waitpid(d.pid(), &status, WNOHANG), 0) << "the daemon left while its job ran";
  std::ofstream(go) << "";
  EXPECT_EQ(d.exit_status(), 0) << d.log();
  EXPECT_EQ(slurp(home.path() / "state" / "jobs" / "slow" / "out.log"), "finished\n");
  EXPECT_TRUE(fs::exists(home.path() / "state" / "jobs" / "slow" / "exit.json"));
  const std::string sender = ::getuid() == 0
                                 ? fmt::format("pid {} as root", ::getpid())
                                 : fmt::format("pid {} uid {}", ::getpid(), ::getuid());
  EXPECT_NE(d.log().find(sender), std::string::npos) << d.log();
}

TEST(ServeLifecycle, SigtermLeavesAJobThatOutlastsTheGraceRunningAndUnsignalled) {
  Subreaper subreaper;
  TempDir home;
  Daemon d(home.path(), {{"MEROVANE_EXIT_GRACE_S", "+1"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  const fs::path marks = home.path() / "signals";
  WireClient c = connect_ready(d);
  // On a terminal the job runs without the shim, which would end it with its daemon.
  ctl::JobSubmit s = shell_job(
      "long", "trap 'echo HUP >> " + marks.string() + "' HUP; trap 'echo TERM >> " +
                  marks.string() + "' TERM; echo up; while :; do sleep 0.05; done");
  s.pty = proto::jobs::PtySize{80, 24};
  ASSERT_TRUE(c.send(s));
  auto acc = c.find<ctl::JobAccepted>();
  ASSERT_TRUE(acc) << d.log();
  const pid_t job = static_cast<pid_t>(acc->pid);
  ASSERT_TRUE(c.read_until([&] { return c.lane(acc->out_lane).find("up") != std::string::npos; }));
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.exit_status(), 0) << d.log();
  EXPECT_NE(without_colours(d.log()).find("grace_s=1 "), std::string::npos) << d.log();
  EXPECT_FALSE(group_gone(job));
  // The drain sent nothing; only the terminal's hangup reached the job when its daemon went (its
  // mark shows the job's traps write where the test looks).
  EXPECT_TRUE(eventually([&] { return slurp(marks).find("HUP") != std::string::npos; }))
      << slurp(marks);
  EXPECT_EQ(slurp(marks).find("TERM"), std::string::npos) << slurp(marks);
  end_group(job);
}

TEST(ServeLifecycle, ASecondSigtermEndsTheDrainAtOnce) {
  Subreaper subreaper;
  TempDir home;
  Daemon d(home.path(), {{"MEROVANE_EXIT_GRACE_S", "600"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  WireClient c = connect_ready(d);
  const fs::path go = home.path() / "go";
  ctl::JobSubmit s =
      shell_job("long", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done");
  s.detach = true;
  ASSERT_TRUE(c.send(s));
  auto acc = c.find<ctl::JobAccepted>();
  ASSERT_TRUE(acc) << d.log();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  ASSERT_TRUE(eventually([&] {
    return d.log().find("SIGTERM: draining") != std::string::npos;
  })) << d.log();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.exit_status(), 0) << d.log();
  EXPECT_NE(d.log().find("second SIGTERM during the drain - exiting now"), std::string::npos)
      << d.log();
  std::ofstream(go) << "";
}

TEST(ServeLifecycle, AStopWhoseLogNobodyReadsStillEndsShortlyAfterItsGrace) {
  TempDir home;
  int log_pipe[2];
  ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC), 0);
  // The smallest pipe: a few dozen lines fill it.
  ASSERT_GT(::fcntl(log_pipe[1], F_SETPIPE_SZ, 4096), 0);
  StartOptions options;
  options.env = make_env({{"MEROVANE_HOME", home.path().string()},
                          {"HOME", home.path().string()},
                          {"MEROVANE_ALLOW_SIMULATE", "1"},
                          {"MEROVANE_SIM_SIGNALS", ""},
                          {"NO_COLOR", "1"},
                          {"MEROVANE_EXIT_GRACE_S", "1"}});
  options.stdout_fd = log_pipe[1];
  options.stderr_path = home.path().parent_path() / (home.path().filename().string() + ".err");
  OwnedChild daemon(start_process({MEROVANED_PATH, "serve"}, options));
  ::close(log_pipe[1]);
  // Goes before the daemon's guard stops it: a daemon stuck on a full log would wait out the
  // guard's grace.
  const core::sys::UniqueFd log_reader(log_pipe[0]);
  ASSERT_TRUE(daemon);
  const fs::path socket = daemon_socket(home.path());
  // Connections that end at once cost a log line each, until the pipe is full and every thread
  // that logs waits on it, as under a log reader that stopped reading.
  const bool full = eventually([&] {
    for (int i = 0; i < 10; ++i) {
      const int fd = connect_unix(socket);
      if (fd >= 0) ::close(fd);
    }
    int queued = 0;
    return ::ioctl(log_reader.get(), FIONREAD, &queued) == 0 && queued > 4096 - 200;
  });
  ASSERT_TRUE(full);
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  EXPECT_EQ(daemon.wait(60s), 0);
  EXPECT_NE(slurp(home.path() / "worker_runtime.json").find("\"daemon\":\"stopped\""),
            std::string::npos);
}

TEST(ServeLifecycle, AfterAKilledDaemonLeftoversAreReapedVerdictsReplayAndVictimsAreTold) {
  Subreaper subreaper;
  TempDir home;
  const std::string bytes = "first\n\x01\xff\x00 binary tail"s;
  pid_t survivor = 0;
  {
    Daemon d(home.path());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient c = connect_ready(d);
    // A finished job whose verdict must survive the restart.
    ASSERT_TRUE(c.send(shell_job("done", "printf 'first\\n\\001\\377\\000 binary tail'; exit 4")));
    ASSERT_TRUE(c.find<ctl::JobAccepted>()) << d.log();
    auto ex = c.find<ctl::JobExit>();
    ASSERT_TRUE(ex);
    // A job that outlives its daemon: on a terminal, with no shim to end it, deaf to the hangup.
    ctl::JobSubmit s = shell_job("alive", "trap '' HUP TERM; echo up; while :; do sleep 0.05; done");
    s.pty = proto::jobs::PtySize{80, 24};
    s.detach = true;
    ASSERT_TRUE(c.send(s));
    auto acc = c.find<ctl::JobAccepted>();
    ASSERT_TRUE(acc) << d.log();
    survivor = static_cast<pid_t>(acc->pid);
    ASSERT_TRUE(c.read_until([&] { return c.lane(acc->out_lane).find("up") != std::string::npos; }));
    ::kill(d.pid(), SIGKILL);
    EXPECT_EQ(d.exit_status(), 128 + SIGKILL);
  }
  ASSERT_GT(survivor, 0);
  ASSERT_FALSE(group_gone(survivor)) << "the job died with its daemon";

  Daemon d(home.path());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  EXPECT_TRUE(eventually([&] { return group_gone(survivor); })) << d.log();
  const std::string log = d.log();
  EXPECT_NE(log.find("reaping verified leftover job group from a previous daemon"), std::string::npos)
      << log;

  WireClient c = connect_ready(d);
  ctl::JobAttach attach;
  attach.job_id = "done";
  ASSERT_TRUE(c.send(attach));
  auto attached = c.find<ctl::JobAttached>();
  ASSERT_TRUE(attached) << d.log();
  auto ex = c.find<ctl::JobExit>();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->status.code, 4);
  ASSERT_TRUE(c.read_until([&] { return c.lane(attached->out_lane).size() >= ex->out_bytes; }));
  EXPECT_EQ(c.lane(attached->out_lane), bytes);
  EXPECT_EQ(ex->out_bytes, bytes.size());

  attach.job_id = "alive";
  ASSERT_TRUE(c.send(attach));
  auto err = c.find<ctl::Error>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, proto::error::MachineCode::unknown_job);
  EXPECT_EQ(err->message,
            "job alive died with a worker restart - no verdict there; re-running is safe");
}

}  // namespace
}  // namespace merovane::testing
