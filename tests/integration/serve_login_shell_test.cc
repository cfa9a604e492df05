// The real daemon with a login shell it cannot read (a service user's nologin, a profile slower
// than the capture's bound) on a machine with a CUDA toolkit: jobs still start, from the daemon's
// own environment with the toolkit on top, and the daemon says it fell back.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wire_client.h"

namespace merovane::testing {
namespace {

void write_login_stub(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
}

TEST(ServeLoginShell, JobsStartFromTheDaemonsEnvironmentWhenTheLoginShellCannotBeRead) {
  Subreaper adopt;
  TempDir tools;
  const fs::path cuda = tools / "cuda";
  write_login_stub(cuda / "bin" / "nvcc",
                   "[ \"$1\" = --version ] && echo 'Cuda compilation tools, release 12.4, V12.4.1'");
  const fs::path slow_shell = tools / "slow-profile.sh";
  write_login_stub(slow_shell, "exec sleep 60");
  const fs::path failing = tools / "exits-3.sh";
  write_login_stub(failing, "exit 3");
  const fs::path silent = tools / "prints-nothing.sh";
  write_login_stub(silent, "exit 0");
  // A shell gone wrong that gives more than any environment a program can be started with.
  const fs::path endless = tools / "gives-9-mib.sh";
  write_login_stub(endless, "head -c 9437184 /dev/zero >&3");
  struct Case {
    const char* name;
    std::string shell;
    std::string why;  ///< what the warning says of it
  };
  const Case cases[] = {
      {"a service user's nologin", "/usr/sbin/nologin",
       "/usr/sbin/nologin exited with status 1"},
      // Past the capture's bound (shortened here), both tries.
      {"a login shell slower than the bound", slow_shell.string(),
       slow_shell.string() + " did not answer within 0.3 s"},
      {"a login shell that fails", failing.string(), failing.string() + " exited with status 3"},
      {"a login shell that prints nothing", silent.string(),
       silent.string() + " printed no environment that could be read"},
      {"a login shell giving more than the daemon reads", endless.string(),
       endless.string() + " gave an environment of 9437184 bytes, past the 8 MiB the daemon reads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::exists(c.shell));
    TempDir home;
    Daemon d(home.path(), {{"SHELL", c.shell},
                           {"PATH", "/usr/bin:/bin"},
                           {"MEROVANE_LOGIN_SHELL_MS", "300"},
                           {"MEROVANE_CUDA_ROOTS", cuda.string()},
                           {"CUDA_HOME", std::nullopt},
                           {"CUDA_PATH", std::nullopt},
                           {"CUDA_ROOT", std::nullopt}});
    ASSERT_TRUE(d.wait_ready()) << d.log();
    WireClient client = WireClient::over_socket(d.socket());
    ASSERT_TRUE(client.send(hello("tester@elsewhere")));
    auto welcome = client.recv_as<ctl::Welcome>();
    ASSERT_TRUE(welcome) << d.log();
    EXPECT_NE(std::find(welcome->caps.begin(), welcome->caps.end(), "cuda:12.4"),
              welcome->caps.end());
    bool claimable = false;
    for (int i = 0; i < 50 && !claimable; ++i) {
      auto hb = client.recv_as<ctl::Heartbeat>();
      ASSERT_TRUE(hb);
      claimable = hb->claimable;
    }
    ASSERT_TRUE(claimable);

    // "sh" found on PATH, as a user's jobs name their programs.
    ASSERT_TRUE(client.send(job("ok", {"sh", "-c", "echo ok; echo \"$PATH\"; echo \"$CUDA_HOME\""})));
    auto accepted = client.find<ctl::JobAccepted>();
    ASSERT_TRUE(accepted) << d.log();
    auto exited = client.find<ctl::JobExit>();
    ASSERT_TRUE(exited);
    ASSERT_TRUE(client.read_until(
        [&] { return client.lane(accepted->out_lane).size() >= exited->out_bytes; }));
    EXPECT_EQ(exited->status.code, 0) << client.lane(accepted->err_lane);
    EXPECT_EQ(client.lane(accepted->out_lane),
              "ok\n" + (cuda / "bin").string() + ":/usr/bin:/bin\n" + cuda.string() + "\n");
    EXPECT_EQ(count_of(d.log(), "login env resolution failed - jobs inherit the daemon environment"),
              1u)
        << d.log();
    EXPECT_NE(d.log().find("why=" + c.why + "\n"), std::string::npos) << d.log();
  }
}

/// A login shell that starts a helper in its own group, writes the helper's pid to `pid_file`,
/// then waits on it (a profile stuck on a helper that loops).
void write_stuck_shell(const fs::path& shell, const fs::path& pid_file) {
  write_login_stub(shell, "sleep 600 &\necho $! > '" + pid_file.string() + ".tmp'\nmv '" +
                              pid_file.string() + ".tmp' '" + pid_file.string() + "'\nwait");
}

pid_t pid_in(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(ServeLoginShell, AStopWhileTheCensusWaitsOnTheLoginShellEndsItsWholeGroup) {
  Subreaper adopt;
  TempDir tools;
  TempDir home;
  const fs::path shell = tools / "stuck.sh";
  const fs::path helper_pid = tools / "helper.pid";
  write_stuck_shell(shell, helper_pid);
  Daemon d(home.path(), {{"SHELL", shell.string()}, {"MEROVANE_LOGIN_SHELL_MS", "600000"}});
  ASSERT_TRUE(d.wait_ready()) << d.log();
  ASSERT_TRUE(eventually([&] { return fs::exists(helper_pid); })) << d.log();
  const pid_t helper = pid_in(helper_pid);
  ASSERT_GT(helper, 0);
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  EXPECT_EQ(d.exit_status(), 0) << d.log();
  // Orphans come to this process: the pid is the helper's until it is reaped here.
  const bool gone = wait_gone(helper, std::chrono::seconds(10));
  if (!gone) {
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
  }
  EXPECT_TRUE(gone) << "the login shell's helper outlived the daemon\n" << d.log();
  // No job runs on this daemon: nothing falls back to the daemon's own environment.
  EXPECT_EQ(count_of(d.log(), "login env resolution failed"), 0u) << d.log();
  EXPECT_EQ(count_of(d.log(), "stopped while reading the login shell's environment - no job runs"),
            1u)
      << d.log();
}

TEST(ServeLoginShell, TheStatusSnapshotSaysNothingOfServingBeforeClientsAreWelcomed) {
  // The census waits on the login shell, and no client is welcomed meanwhile: no snapshot may
  // call the daemon serving. Once the shell answers, the snapshot comes.
  Subreaper adopt;
  TempDir tools;
  TempDir home;
  const fs::path shell = tools / "held.sh";
  const fs::path started = tools / "started";
  const fs::path release = tools / "release";
  write_login_stub(shell, ": > '" + started.string() + "'\nwhile [ ! -e '" + release.string() +
                              "' ]; do sleep 0.02; done\nexec /bin/sh \"$@\"");
  Daemon d(home.path(), {{"SHELL", shell.string()},
                         {"MEROVANE_LOGIN_SHELL_MS", "600000"},
                         {"MEROVANE_LOG", "info,merovaned::serve=debug"}});
  const std::shared_ptr<void> released(nullptr, [&](void*) { std::ofstream(release) << ""; });
  ASSERT_TRUE(d.wait_ready()) << d.log();
  ASSERT_TRUE(eventually([&] { return fs::exists(started); })) << d.log();
  const fs::path snapshot = home.path() / "worker_runtime.json";
  // A status pass that comes while the shell runs says starting, never serving.
  const std::string pass = "runtime snapshot says starting until the census is over";
  ASSERT_TRUE(eventually([&] { return d.log().find(pass) != std::string::npos; })) << d.log();
  EXPECT_EQ(slurp(snapshot).find("\"daemon\":\"serving\""), std::string::npos) << slurp(snapshot);
  EXPECT_NE(slurp(snapshot).find("\"daemon\":\"starting\""), std::string::npos) << slurp(snapshot);
  std::ofstream(release) << "";
  WireClient c = connect_ready(d, Ready::kWelcomed);
  EXPECT_TRUE(eventually([&] {
    return slurp(snapshot).find("\"daemon\":\"serving\"") != std::string::npos;
  })) << slurp(snapshot);
}

}  // namespace
}  // namespace merovane::testing
