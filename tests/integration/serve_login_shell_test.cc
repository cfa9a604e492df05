// The real daemon with a login shell it cannot read (a service user's nologin, a profile slower
// than the capture's bound) on a machine with a CUDA toolkit: jobs still start, from the daemon's
// own environment with the toolkit on top, and the daemon says it fell back.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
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
  struct Case {
    const char* name;
    std::string shell;
  };
  const Case cases[] = {
      {"a service user's nologin", "/usr/sbin/nologin"},
      // Past the capture's bound (shortened here), both tries.
      {"a login shell slower than the bound", slow_shell.string()},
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
  }
}

}  // namespace
}  // namespace merovane::testing
