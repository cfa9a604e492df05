#pragma once

// Child processes for tests: starting programs with a chosen environment and standard streams,
// waiting with a deadline, real process groups standing in for jobs, adopting orphans, and what
// /proc says about processes and descriptors. Header-only.
//
//   Subreaper adopt;                                   // orphans of what the test starts come here
//   pid_t g = start_group(dir / "ready", "trap '' TERM; ");
//   ... signal it, or let the code under test do so ...
//   EXPECT_TRUE(eventually([&] { return group_gone(g); }));
//
// Every process a test starts is ended by its pid, never by name.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/fs/dir_reader.h"
#include "core/sys/process.h"
#include "core/sys/unique_fd.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace merovane::testing {

/// Changes to an environment: a value sets the variable, an empty optional removes it.
/// Everything a descriptor gives until the end of its output (EIO, which ends a terminal's
/// controller side, counts as the end).
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

using EnvOverrides = std::map<std::string, std::optional<std::string>>;

/// The environment of this process with `overrides` applied.
inline std::vector<std::string> make_env(const EnvOverrides& overrides = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (overrides.count(key) == 0) env.push_back(kv);
  }
  for (const auto& [k, v] : overrides) {
    if (v) env.push_back(k + "=" + *v);
  }
  return env;
}

/// How `start_process` sets up a program.
struct StartOptions {
  /// The whole environment ("NAME=VALUE"); this process's own when empty.
  std::vector<std::string> env;
  /// Standard input: this descriptor when not -1, else the file at `stdin_path`.
  int stdin_fd = -1;
  std::string stdin_path = "/dev/null";
  /// Standard output: this descriptor when not -1, else the file at `stdout_path` (created or
  /// truncated), else this process's.
  int stdout_fd = -1;
  fs::path stdout_path;
  /// Standard error: the file at `stderr_path` (created or truncated), else this process's.
  fs::path stderr_path;
  /// Lead a new process group (as the daemon starts a job), instead of joining this one.
  bool new_group = false;
};

/// Starts `argv` (searched on this process's PATH when it holds no slash) through the
/// launch API and hands the child to the caller as a bare pid, to wait for with waitpid; -1
/// when it could not start.
inline pid_t start_process(const std::vector<std::string>& argv, const StartOptions& options = {}) {
  if (argv.empty()) return -1;
  using core::sys::Stdio;
  core::sys::LaunchOptions launch;
  launch.argv = argv;
  // A bare name is found on this process's PATH, not on the child's (tests often give the child
  // a PATH of stubs that lacks the program that starts it).
  if (argv[0].find('/') == std::string::npos) {
    auto found = core::sys::find_program(argv[0], core::sys::search_path_of(std::nullopt));
    if (!found) return -1;
    launch.argv[0] = *found;
  }
  launch.env = options.env.empty() ? make_env() : options.env;
  launch.signals = core::sys::SignalState::inherit;
  if (options.new_group) launch.group = core::sys::ProcessGroup::new_group;
  // Files the child's streams go to, opened here and closed once it has its copies.
  std::vector<core::sys::UniqueFd> opened;
  auto file = [&](const std::string& path, int flags) -> std::optional<Stdio> {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    opened.emplace_back(fd);
    return Stdio::given(fd);
  };
  const int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
  std::optional<Stdio> in = options.stdin_fd >= 0 ? Stdio::given(options.stdin_fd)
                                                  : file(options.stdin_path, O_RDONLY);
  std::optional<Stdio> out = options.stdout_fd >= 0       ? Stdio::given(options.stdout_fd)
                             : options.stdout_path.empty() ? Stdio::inherit()
                                                           : file(options.stdout_path, kWrite);
  std::optional<Stdio> err =
      options.stderr_path.empty() ? Stdio::inherit() : file(options.stderr_path, kWrite);
  if (!in || !out || !err) return -1;
  launch.in = std::move(*in);
  launch.out = std::move(*out);
  launch.err = std::move(*err);
  auto child = core::sys::launch(launch);
  if (!child) return -1;
  pid_t pid = child->pid();
  child->detach();
  return pid;
}

/// Starts `argv` with `env`; standard input from `stdin_path`, output to files.
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const fs::path& out_path, const fs::path& err_path,
                   const std::string& stdin_path = "/dev/null") {
  StartOptions o;
  o.env = env;
  o.stdin_path = stdin_path;
  o.stdout_path = out_path;
  o.stderr_path = err_path;
  return start_process(argv, o);
}

/// An exit status as a number: the code of a normal exit, 128+N for signal N.
inline int status_number(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/// Waits for the child `pid` at most `limit`; its status number, or -1 on timeout.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  int result = -1;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        result = status_number(status);
        return true;
      },
      limit);
  return result;
}

/// Waits up to `limit` for the descendant `pid` to end, reaping it when it is this process's
/// child (or was handed to it as a subreaper).
inline bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && ::kill(pid, 0) != 0);
      },
      limit);
}

/// What a program that ran to its end said and how it ended.
struct RunResult {
  int status = -1;  ///< see status_number; -1 when it could not start or was killed at the limit
  std::string out, err;
};

/// Ends the child `pid` however it is doing: SIGTERM, up to `grace` for it to exit, then SIGKILL;
/// reaps it either way. Its status number, or -1 when it had to be killed.
inline int stop_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(20)) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGCONT);  // one the test stopped takes its SIGTERM now
  const int status = wait_exit(pid, grace);
  if (status < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return status;
}

/// A child the test started, ended when the guard goes however the test ends (a failed ASSERT
/// returns from the test body at once): see stop_child.
///
///   OwnedChild app(start_process({...}));
///   ASSERT_TRUE(app);
///   ... ASSERT_TRUE(...) ...                   // a failure here still ends the app
///   EXPECT_EQ(app.stop(), 0);
class OwnedChild {
 public:
  OwnedChild() = default;
  explicit OwnedChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(20))
      : pid_(pid), grace_(grace) {}
  ~OwnedChild() { (void)stop(); }
  OwnedChild(OwnedChild&& other) noexcept : pid_(other.release()), grace_(other.grace_) {}
  OwnedChild& operator=(OwnedChild&& other) noexcept {
    if (this != &other) {
      (void)stop();
      grace_ = other.grace_;
      pid_ = other.release();
    }
    return *this;
  }

  pid_t pid() const { return pid_; }
  /// Whether it started and is not yet ended or handed over.
  explicit operator bool() const { return pid_ > 0; }
  /// Ends it now (see stop_child); its status number, -1 when killed or when there was none.
  int stop() { return stop_child(std::exchange(pid_, -1), grace_); }
  /// Waits up to `limit` for it to end by itself; its status number, or -1 when it still runs
  /// (and is still owned).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (pid_ <= 0) return -1;
    const int status = wait_exit(pid_, limit);
    if (status >= 0) pid_ = -1;
    return status;
  }
  /// Hands the child over (the caller reaps it); its pid.
  pid_t release() { return std::exchange(pid_, -1); }

 private:
  pid_t pid_ = -1;
  std::chrono::milliseconds grace_{std::chrono::seconds(20)};
};

/// Runs a program to its end. It leads a process group of its own: at `limit` the whole group is
/// ended (SIGTERM, a moment to go, then SIGKILL), so that what it started in the background (an
/// X server under xvfb-run, a session bus) does not outlive it.
inline RunResult run(const std::vector<std::string>& argv, const EnvOverrides& env_overrides = {},
                     const std::string& stdin_path = "/dev/null",
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  TempDir scratch;
  RunResult r;
  StartOptions o;
  o.env = make_env(env_overrides);
  o.stdin_path = stdin_path;
  o.stdout_path = scratch / "out";
  o.stderr_path = scratch / "err";
  o.new_group = true;
  const pid_t pid = start_process(argv, o);
  if (pid < 0) return r;
  r.status = wait_exit(pid, limit);
  if (r.status < 0) {
    auto group_ended = [pid] {
      while (::waitpid(-pid, nullptr, WNOHANG) > 0) {
      }
      return ::kill(-pid, 0) != 0;
    };
    ::kill(-pid, SIGTERM);
    if (!eventually(group_ended, std::chrono::seconds(5))) ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  r.out = slurp(scratch / "out");
  r.err = slurp(scratch / "err");
  return r;
}

/// Runs a shell command line; its exit code (-1 when it could not run or was signalled).
inline int run_shell(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

/// Makes this process the reaper of its orphaned descendants while it lives, so that processes
/// it started indirectly are seen to end (PID 1 here does not reap).
class Subreaper {
 public:
  Subreaper() : ok_(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
  ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
  /// Whether it took effect.
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

/// Reaps every child of this process that has ended.
inline void reap_ended_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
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

/// Starts `argv` as the leader of a new process group, as the daemon starts a job; its pid.
inline pid_t start_group_leader(const std::vector<std::string>& argv) {
  StartOptions o;
  o.new_group = true;
  return start_process(argv, o);
}

/// Starts `/bin/sh` as the leader of a new process group running `prefix`, then a sleeping child
/// in the same group, and returns its pid once both run (the shell makes `ready`). 0 when it
/// did not come up. The shell makes the file with a builtin: a `touch` not yet reaped when the
/// group is stopped would stay in it as a zombie, which never reads as stopped.
inline pid_t start_group(const fs::path& ready, const std::string& prefix = "") {
  std::string script = prefix + "sleep 60 & : >'" + ready.string() + "'; wait";
  pid_t pid = start_group_leader({"/bin/sh", "-c", script});
  if (pid < 0) return 0;
  if (!eventually([&] { return fs::exists(ready); })) return 0;
  return pid;
}

/// One process as /proc/<pid>/stat shows it.
struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  char state = '?';
  unsigned long long cpu_ticks = 0;    ///< user and system time, in clock ticks
  unsigned long long start_ticks = 0;  ///< when it started, in clock ticks after boot
};

/// /proc/<pid>/stat of one process; nothing when it is gone.
inline std::optional<ProcStat> proc_stat(pid_t pid) {
  std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The command name is in parentheses and may hold spaces or parentheses itself.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat s;
  s.pid = pid;
  int ppid = 0, pgid = 0, sid = 0;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 6, then 14 and 15 (times), then 22 (start).
  if (std::sscanf(text.c_str() + close + 1,
                  " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %llu %llu %*d %*d %*d %*d %*d %*d %llu",
                  &s.state, &ppid, &pgid, &sid, &utime, &stime, &s.start_ticks) != 7) {
    return std::nullopt;
  }
  s.ppid = ppid;
  s.pgid = pgid;
  s.sid = sid;
  s.cpu_ticks = utime + stime;
  return s;
}

/// The processor time process `pid` (all its threads) used so far; nothing when it is gone, which
/// a bound must not pass as zero.
inline std::optional<std::chrono::milliseconds> cpu_time(pid_t pid) {
  auto s = proc_stat(pid);
  if (!s) return std::nullopt;
  return std::chrono::milliseconds(s->cpu_ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

/// Every process now in /proc (zombies included).
inline std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  auto d = core::fs::DirReader::open("/proc");
  if (!d) return out;
  while (auto name = d->next()) {
    const std::string digits(*name);
    char* end = nullptr;
    long pid = std::strtol(digits.c_str(), &end, 10);
    if (end == digits.c_str() || *end != '\0') continue;
    if (auto s = proc_stat(static_cast<pid_t>(pid))) out.push_back(*s);
  }
  return out;
}

/// A process group known by its leader's start as well as its number, which the kernel hands
/// out again once the group is gone (a busy machine does so within minutes).
struct GroupIdentity {
  pid_t pgid = 0;
  unsigned long long leader_start_ticks = 0;  ///< the leader's start, in clock ticks after boot
};

/// True once every process of the group `g` has ended, however its number is used now.
inline bool group_gone(const GroupIdentity& g) {
  if (group_gone(g.pgid)) return true;
  // Some group has the number. Its leader, while one lives, tells ours from a later one (a
  // leader's pid is not handed out again while its group lives, so a leader with another start
  // means ours ended).
  if (auto leader = proc_stat(g.pgid)) return leader->start_ticks != g.leader_start_ticks;
  // A group whose leader is gone: ours when a member started no earlier than our leader and the
  // number had not been handed out anew (which needs a new leader, gone again by now: rare
  // enough to count as ours, erring on the side of a group left behind). A process that adopts
  // orphans also sees every process of its own groups below it, so a member elsewhere (another
  // program's job under the recycled number) is not ours.
  int adopting = 0;
  const bool adopts = ::prctl(PR_GET_CHILD_SUBREAPER, &adopting) == 0 && adopting != 0;
  const std::vector<ProcStat> all = all_processes();
  // No process at all, not even this one: /proc could not be read, and nothing is known gone.
  if (all.empty()) return false;
  std::map<pid_t, pid_t> parent_of;
  for (const auto& p : all) parent_of[p.pid] = p.ppid;
  auto below_us = [&](pid_t pid) {
    for (int hops = 0; pid > 1 && hops < 4096; ++hops) {
      if (pid == ::getpid()) return true;
      auto it = parent_of.find(pid);
      if (it == parent_of.end()) return false;
      pid = it->second;
    }
    return false;
  };
  for (const auto& p : all) {
    if (p.pgid == g.pgid && p.start_ticks >= g.leader_start_ticks && (!adopts || below_us(p.pid))) {
      return false;
    }
  }
  return true;
}

/// The live (not zombie) children of `parent` whose command line passes `wanted`, by pid. Only
/// direct children: a shell script that forks before each command it runs leaves, until the
/// child execs, a second process with the script's own command line, one level further down.
template <typename Wanted>
std::vector<pid_t> live_children_of(pid_t parent, Wanted wanted) {
  std::vector<pid_t> out;
  for (const ProcStat& p : all_processes()) {
    if (p.ppid != parent || p.state == 'Z') continue;
    if (wanted(slurp("/proc/" + std::to_string(p.pid) + "/cmdline"))) out.push_back(p.pid);
  }
  return out;
}

/// The processes that descend from `ancestor` (not itself), by parent links as they are now;
/// nothing when /proc could not be read (which must not pass for "none").
inline std::optional<std::vector<ProcStat>> descendants_of(pid_t ancestor) {
  auto all = all_processes();
  if (all.empty()) return std::nullopt;
  std::vector<pid_t> frontier{ancestor};
  std::vector<ProcStat> out;
  while (!frontier.empty()) {
    pid_t parent = frontier.back();
    frontier.pop_back();
    for (const auto& p : all) {
      if (p.ppid == parent && p.pid != ancestor) {
        out.push_back(p);
        frontier.push_back(p.pid);
      }
    }
  }
  return out;
}

/// Reaps every child of this process that has ended, except `keep` (whose status someone else
/// collects).
inline void reap_ended_children_except(pid_t keep) {
  const pid_t self = ::getpid();
  for (const auto& p : all_processes()) {
    if (p.ppid == self && p.pid != keep) ::waitpid(p.pid, nullptr, WNOHANG);
  }
}

/// What the scheduler says of one thread (/proc/<pid>/task/<tid>/schedstat): nanoseconds it ran
/// and nanoseconds it waited, runnable, for a processor.
struct ThreadSched {
  unsigned long long run_ns = 0;
  unsigned long long wait_ns = 0;
};

/// The scheduler's figures of every thread of process `pid` now, by thread id.
inline std::map<pid_t, ThreadSched> thread_scheds(pid_t pid) {
  std::map<pid_t, ThreadSched> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  auto d = core::fs::DirReader::open(dir);
  if (!d) return out;
  while (auto name = d->next()) {
    const std::string tid(*name);
    ThreadSched t;
    const std::string text = slurp(dir + "/" + tid + "/schedstat");
    if (std::sscanf(text.c_str(), "%llu %llu", &t.run_ns, &t.wait_ns) == 2) {
      out[static_cast<pid_t>(std::atoi(tid.c_str()))] = t;
    }
  }
  return out;
}

/// Between two samples of `thread_scheds`: how long, on average, the threads that had work to do
/// (that ran or waited to) were kept from a processor. What a loaded machine, not the process,
/// added to anything the process did meanwhile.
inline std::chrono::milliseconds mean_run_queue_wait(const std::map<pid_t, ThreadSched>& before,
                                                     const std::map<pid_t, ThreadSched>& after) {
  unsigned long long waited = 0, busy = 0;
  for (const auto& [tid, b] : before) {
    auto a = after.find(tid);
    if (a == after.end()) continue;
    const unsigned long long wait = a->second.wait_ns - b.wait_ns;
    if (a->second.run_ns - b.run_ns + wait == 0) continue;  // asleep throughout
    waited += wait;
    ++busy;
  }
  if (busy == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(waited / busy / 1'000'000);
}

/// The most memory process `pid` ever held at once (VmHWM), in KiB; nothing when /proc does not
/// say (the process is gone, or the line is missing), which a bound must not pass as zero.
inline std::optional<std::uint64_t> peak_rss_kb(pid_t pid) {
  const std::string text = slurp("/proc/" + std::to_string(pid) + "/status");
  const auto at = text.find("\nVmHWM:");
  unsigned long long kb = 0;
  if (at == std::string::npos ||
      std::sscanf(text.c_str() + at + std::char_traits<char>::length("\nVmHWM:"), "%llu", &kb) != 1) {
    return std::nullopt;
  }
  return kb;
}

/// How many descriptors process `pid` holds open; -1 when that cannot be read.
inline int open_fd_count(pid_t pid) {
  auto d = core::fs::DirReader::open("/proc/" + std::to_string(pid) + "/fd");
  if (!d) return -1;
  int n = 0;
  while (d->next()) ++n;
  return n;
}

}  // namespace merovane::testing
