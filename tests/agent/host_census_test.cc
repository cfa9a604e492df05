/*
 * Checks what the agent learns about its host: the login shell's environment, the CUDA toolkit and
 * the environment jobs start from, the machine's figures, directory sizes and tool versions. Most
 * tests build a small world in a temporary directory, with scripts posing as the login shell, nvcc
 * or a tool, and point SHELL or a search list at it. SHELL belongs to the whole process, so the
 * tests that change it put the caller's value back. The directory sizes are compared with du's
 * figure, first on a still tree and then while another thread creates and removes directories in
 * it.
 */
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/deep_tree.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include "agent/host/census.h"
#include "agent/host/host_probe.h"
#include "agent/host/login_env.h"
#include "agent/host/run.h"

namespace merovane::agent::host {
namespace {

namespace fs = std::filesystem;

void write_exec(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The unnamed stream closes at the end of this statement. Linux refuses to execute a file that
  // is still open for writing, so the close must come before a test runs the script.
  std::ofstream(p) << text;
  ::chmod(p.c_str(), 0755);
}

TEST(LoginEnv, ParsesAnEnvDump) {
  using namespace std::string_literals;
  // The s suffix keeps the whole literal; without it the text would end at the first NUL. The last
  // entry has no NUL after it and still counts.
  auto env = parse_env_dump("PATH=/bin:/usr/bin\0_=/usr/bin/env\0BASH_FUNC_f%%=() { :; }\0noequals\0"
                            "A=x=y\0=empty\0A=dup"s);
  // The name ends at the first equals sign, so "A=x=y" holds "x=y". Both entries for A are kept.
  LoginEnv want{{"PATH", "/bin:/usr/bin"}, {"_", "/usr/bin/env"}, {"A", "x=y"}, {"A", "dup"}};
  EXPECT_EQ(env, want);
  // With two entries for A, the lookup gives the first, not "dup".
  EXPECT_EQ(env_get(env, "A"), "x=y");
  EXPECT_EQ(env_get(env, "B"), std::nullopt);
  // What is no variable is named (an exported function is no news); values stay bytes.
  std::vector<std::string> unread;
  // The first entry is a terminal title sequence stuck to the front of SHELL. That leaves no valid
  // name, so the whole entry is reported as unread and SHELL is not set from it.
  env = parse_env_dump("\x1b]0;title\aSHELL=/bin/bash\0noequals\0=empty\0BASH_FUNC_f%%=() { :; }\0"
                       "HIGH=caf\xe9\0"s,
                       &unread);
  EXPECT_EQ(env, (LoginEnv{{"HIGH", "caf\xe9"}}));
  EXPECT_EQ(unread, (std::vector<std::string>{"\x1b]0;title\aSHELL", "noequals", "=empty"}));
}

TEST(LoginEnv, CapturesFromTheShellAndKillsAHungOne) {
  testing::TempDir dir;
  auto good = dir.path() / "good.sh";
  // A login shell whose start-up files read standard input must see its end at once.
  write_exec(good, "#!/bin/sh\nread x\nK=v ARGS=\"$1 $2 $3\" exec /bin/sh -c \"$4\"\n");
  auto hung = dir.path() / "hung.sh";
  write_exec(hung, "#!/bin/sh\nexec sleep 30\n");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const char* old = std::getenv("SHELL");
  std::string saved = old ? old : "";
  ::setenv("SHELL", good.c_str(), 1);
  // The fallback shell is /bin/false, which prints nothing and fails, so a successful capture must
  // have come from SHELL.
  auto env = capture_login_env("/bin/false");
  ASSERT_TRUE(env);
  EXPECT_EQ(env_get(*env, "K"), "v");
  // The script records its first three arguments and runs the fourth, so this pins the order in
  // which the shell gets its options and the command.
  EXPECT_EQ(env_get(*env, "ARGS"), "-l -i -c");
  ::setenv("SHELL", hung.c_str(), 1);
  EXPECT_FALSE(capture_login_env("/bin/false", std::chrono::milliseconds(300)));
  ::unsetenv("SHELL");
  EXPECT_FALSE(capture_login_env("/bin/false"));  // the fallback shell is used
  if (old) ::setenv("SHELL", saved.c_str(), 1);
}

// A profile's helper that hangs (a language manager waiting on a lock) must not outlive the
// shell the capture gave up on: it would hold its lock, and the pipe, for as long as it likes.
TEST(LoginEnv, AHungShellsChildrenGoWithIt) {
  testing::Subreaper adopt;
  testing::TempDir dir;
  const fs::path pid_file = dir.path() / "helper.pid";
  const fs::path shell = dir.path() / "profile-hangs.sh";
  // The pid is written after the helper starts and before the wait, so once the file exists there
  // is a helper to look for.
  write_exec(shell, "#!/bin/sh\nsleep 60 &\necho $! > " + pid_file.string() + "\nwait\n");
  const char* old = std::getenv("SHELL");
  const std::string saved = old ? old : "";
  ::setenv("SHELL", shell.c_str(), 1);
  // The bound grows until the shell got as far as starting its helper on this machine's load.
  for (auto limit = std::chrono::milliseconds(200);
       !fs::exists(pid_file) && limit < std::chrono::seconds(20); limit *= 2) {
    // The script waits on a 60 second sleep, so each try must fail. The limit doubles from 200 ms
    // to 12.8 s, seven tries at most, and stops early once the pid file is there.
    EXPECT_FALSE(capture_login_env("/bin/false", limit));
  }
  // SHELL is restored before the assertions below, since a failing ASSERT leaves the test at once.
  if (old) ::setenv("SHELL", saved.c_str(), 1); else ::unsetenv("SHELL");
  ASSERT_TRUE(fs::exists(pid_file));
  std::ifstream in(pid_file);
  pid_t helper = 0;
  ASSERT_TRUE(in >> helper);
  // Orphans come to this process, so the pid is the helper's until it is reaped here.
  const bool gone = testing::wait_gone(helper, std::chrono::seconds(10));
  if (!gone) {
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
  }
  EXPECT_TRUE(gone) << "the login shell's helper outlived the capture";
}

TEST(LoginEnv, OwnEnvironmentAsCaptured) {
  ::setenv("MV_CENSUS_PROBE", "a=b", 1);
  const LoginEnv env = own_env();
  ::unsetenv("MV_CENSUS_PROBE");
  // The variable is already unset here, so the value can only come from the copy taken before.
  EXPECT_EQ(env_get(env, "MV_CENSUS_PROBE"), "a=b");
  EXPECT_EQ(env_get(env, "PATH"), std::getenv("PATH"));
}

TEST(Census, RustcCapability) {
  EXPECT_EQ(rustc_capability(std::nullopt), "rustc:absent");
  // Only the version word is kept from the full line; a text of one word, as below, is taken as
  // the version itself.
  EXPECT_EQ(rustc_capability("rustc 9.9.9 (sim)"), "rustc:9.9.9");
  EXPECT_EQ(rustc_capability("1.80"), "rustc:1.80");
}

TEST(Census, NvccRelease) {
  EXPECT_EQ(parse_nvcc_release("nvcc: NVIDIA\nCuda compilation tools, release 12.4, V12.4.131\n"),
            "12.4");
  EXPECT_EQ(parse_nvcc_release("no release here\n"), std::nullopt);
}

TEST(Census, CudaToolkitPicksTheGreatestVersion) {
  testing::TempDir dir;
  // 12.4 against 9.2 tells a numeric comparison from a textual one, which would rank "9" above
  // "1".
  write_exec(dir.path() / "cuda-12.4/bin/nvcc", "#!/bin/sh\n");
  write_exec(dir.path() / "cuda-9.2/bin/nvcc", "#!/bin/sh\n");
  fs::create_directories(dir.path() / "cuda-13.0/bin");  // no nvcc: does not qualify
  LoginEnv env = with_cuda_env({}, {}, {dir.path()});
  std::string root = (dir.path() / "cuda-12.4").string();
  LoginEnv want{{"PATH", root + "/bin"}, {"CUDA_HOME", root}, {"CUDA_PATH", root}, {"CUDA_ROOT", root}};
  EXPECT_EQ(env, want);

  LoginEnv with_path{{"PATH", "/usr/bin"}, {"CUDA_HOME", ""}};
  // A root named in the second argument wins over a greater version found under the third: 9.2 is
  // taken although 12.4 is there. Its bin goes in front of the existing PATH.
  auto got = with_cuda_env(with_path, {dir.path() / "cuda-9.2"}, {dir.path()});
  EXPECT_EQ(env_get(got, "PATH"), (dir.path() / "cuda-9.2/bin").string() + ":/usr/bin");

  // When PATH already leads to an nvcc, the environment comes back unchanged: no CUDA variables
  // are added and the greater 12.4 is not preferred.
  LoginEnv reachable{{"PATH", (dir.path() / "cuda-9.2/bin").string()}};
  EXPECT_EQ(with_cuda_env(reachable, {}, {dir.path()}), reachable);
  EXPECT_EQ(with_cuda_env({}, {}, {}), LoginEnv{});
}

// Jobs start from this environment: losing the daemon's PATH to a lone CUDA directory leaves
// them without sh.
TEST(Census, JobBaseEnvKeepsAPathUnderCuda) {
  testing::TempDir dir;
  const fs::path cuda = dir.path() / "cuda";
  write_exec(cuda / "bin/nvcc", "#!/bin/sh\n");
  const std::string bin = (cuda / "bin").string();
  const std::string root = cuda.string();
  // DAEMON_ONLY and LOGIN_ONLY show which environment was the base. A captured login environment
  // replaces the daemon's own and is not merged with it; the daemon's serves only when the capture
  // failed.
  const LoginEnv own{{"PATH", "/usr/bin:/bin"}, {"DAEMON_ONLY", "1"}};
  const LoginEnv login{{"PATH", "/login/bin"}, {"LOGIN_ONLY", "1"}};
  const CudaSearch with_cuda{{cuda}, {}};
  const CudaSearch without{{dir.path() / "none"}, {}};
  struct Case {
    const char* name;
    std::optional<LoginEnv> captured;
    CudaSearch search;
    LoginEnv want;
  };
  const Case cases[] = {
      {"capture failed, CUDA root", std::nullopt, with_cuda,
       {{"PATH", bin + ":/usr/bin:/bin"}, {"DAEMON_ONLY", "1"}, {"CUDA_HOME", root},
        {"CUDA_PATH", root}, {"CUDA_ROOT", root}}},
      {"capture failed, no CUDA", std::nullopt, without, own},
      {"captured, CUDA root", login, with_cuda,
       {{"PATH", bin + ":/login/bin"}, {"LOGIN_ONLY", "1"}, {"CUDA_HOME", root},
        {"CUDA_PATH", root}, {"CUDA_ROOT", root}}},
      {"captured, no CUDA", login, without, login},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(job_base_env(c.captured, own, c.search), c.want) << c.name;
  }
}

TEST(HostProbe, ReadsTheMachine) {
  EXPECT_TRUE(free_kib("/tmp"));
  EXPECT_FALSE(free_kib("/nonexistent/x"));
  EXPECT_TRUE(core_count());
  auto id = boot_id();
  ASSERT_TRUE(id);
  // A UUID in text form has 32 hex digits and 4 hyphens, so a newline left at the end would make
  // it 37.
  EXPECT_EQ(id->size(), 36u);
  testing::TempDir dir;
  std::ofstream(dir.path() / "f") << std::string(8192, 'x');
  auto p = host_probe(dir.path());
  EXPECT_TRUE(p.disk_total_kib && p.mem_total_bytes && p.dir_kib && p.cores);
  EXPECT_FALSE(dir_size_kib(dir.path() / "missing"));
}

// Files of `kib` KiB each, really allocated (not sparse).
void write_kib(const fs::path& p, std::size_t kib) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(kib * 1024, 'x');
}

TEST(DirSize, AgreesWithDuOnASettledTree) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "state";
  write_kib(root / "a" / "one", 40);
  fs::create_hard_link(root / "a" / "one", root / "a" / "one-again");  // counted once
  fs::create_symlink("/usr", root / "link");                           // not followed
  fs::path deep = root / "deep";
  for (int i = 0; i < 40; ++i) deep /= "d";  // deeper than the descriptors held at once
  write_kib(deep / "leaf", 12);
  write_kib(root / "top", 3);
  EXPECT_EQ(dir_size_kib(root), testing::du_sk(root));
  // The starting point may be a plain file as well as a directory.
  EXPECT_EQ(dir_size_kib(root / "top"), testing::du_sk(root / "top"));
  EXPECT_FALSE(dir_size_kib(dir.path() / "missing"));
}

TEST(DirSize, StaysRightWhileJobDirectoriesComeAndGo) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "state";
  for (int i = 0; i < 16; ++i) write_kib(root / "cache" / std::to_string(i), 256);
  const std::uint64_t settled = testing::du_sk(root);
  // The 16 files of 256 KiB make 4096 KiB. A smaller figure would mean they are not really
  // allocated, and the bounds below would prove little.
  ASSERT_GT(settled, 4000u);

  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::thread churn([&] {
    for (int n = 0; !stop; ++n) {
      // Four names are used in turn, so a walk can meet a directory that was removed and made
      // again.
      const fs::path job = root / "jobs" / std::to_string(n % 4);
      // Errors go into ec because an exception leaving the thread's function would end the whole
      // test program.
      std::error_code ec;
      for (int k = 0; k < 8; ++k) {
        fs::create_directories(job / "w" / std::to_string(k) / "x", ec);
        std::ofstream(job / "w" / std::to_string(k) / "x" / "f") << "tiny";
      }
      fs::remove_all(job, ec);
      ++cycles;
    }
  });
  int measured = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Enough walks, overlapping enough removals, that a walk giving up on a vanished name shows.
  while ((measured < 100 || cycles < 300) && std::chrono::steady_clock::now() < deadline) {
    const auto size = dir_size_kib(root);
    if (!size) {
      // An ASSERT would return here with the thread still joinable, and its destructor would then
      // call std::terminate. Recording the failure and breaking out still reaches the join.
      ADD_FAILURE() << "no figure after " << measured << " walks";
      break;
    }
    // The churned files are tiny, so a tenth either way is room enough: a settled 4200 KiB allows
    // 3780 to 4620.
    EXPECT_GE(*size, settled * 9 / 10);
    EXPECT_LE(*size, settled * 11 / 10);
    ++measured;
  }
  stop = true;
  churn.join();
  // On a slow machine the deadline may end the loop before both targets are met; one good walk is
  // still required.
  EXPECT_GE(measured, 1);
}

TEST(RunProgram, ToolVersionTakesTheFirstLine) {
  testing::TempDir dir;
  // The tool answers only to --version and ends its first line with a carriage return and newline,
  // so the result shows that both are cut off.
  write_exec(dir.path() / "tool", "#!/bin/sh\n[ \"$1\" = --version ] && printf 'tool 1.2\\r\\nmore\\n'\n");
  EXPECT_EQ(tool_version({"tool"}, dir.path().string()), "tool 1.2");
  EXPECT_EQ(tool_version({"tool"}, (dir.path() / "none").string()), std::nullopt);
}

}  // namespace
}  // namespace merovane::agent::host
