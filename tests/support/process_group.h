#pragma once
// Real process groups for tests of job groups: a shell leading its own group with a sleeping
// child, standing in for a job. Header-only.
//
//   Subreaper adopt;                                   // orphans of the group come to this test
//   pid_t g = start_group(dir / "ready", "trap '' TERM; ");
//   ... signal it, or let the code under test do so ...
//   EXPECT_TRUE(eventually([&] { return group_gone(g); }));

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace merovane::testing {

/// Polls `cond` every few milliseconds for at most `limit`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

/// Makes this process the reaper of its orphaned descendants while it lives, so that processes
/// of a group it started are seen to end (PID 1 here does not reap).
class Subreaper {
 public:
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
};

/// Starts `/bin/sh` as the leader of a new process group running `prefix`, then a sleeping child
/// in the same group, and returns its pid once both run (the shell touches `ready`). 0 when it
/// did not come up.
inline pid_t start_group(const std::filesystem::path& ready, const std::string& prefix = "") {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    std::string script = prefix + "sleep 60 & touch '" + ready.string() + "'; wait";
    ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  if (pid < 0) return 0;
  ::setpgid(pid, pid);
  if (!eventually([&] { return std::filesystem::exists(ready); })) return 0;
  return pid;
}

/// True once every process of group `pgid` has ended; reaps those that were this process's.
inline bool group_gone(pid_t pgid) {
  while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
  }
  return ::kill(-pgid, 0) != 0 && errno == ESRCH;
}

/// Kills group `pgid` and reaps what of it was this process's.
inline void end_group(pid_t pgid) {
  ::kill(-pgid, SIGKILL);
  eventually([&] { return group_gone(pgid); }, std::chrono::seconds(5));
}

}  // namespace merovane::testing
