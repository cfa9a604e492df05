#include "agent/host/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/host/number_text.h"
#include "core/sys/unique_fd.h"
#include "core/text/utf8.h"

extern char** environ;

namespace merovane::agent::host {
namespace {

using core::sys::UniqueFd;
using Clock = std::chrono::steady_clock;

std::vector<std::string> child_environment(const std::optional<std::string>& path) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (path && std::strncmp(*e, "PATH=", 5) == 0) continue;
    env.emplace_back(*e);
  }
  if (path) env.push_back("PATH=" + *path);
  return env;
}

// posix_spawnp looks a program up on the parent's PATH; a child with a PATH of its own finds it
// there instead.
std::optional<std::string> find_on(std::string_view dirs, const std::string& name) {
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      std::string cand = std::string(dir) + "/" + name;
      if (::access(cand.c_str(), X_OK) == 0) return cand;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

int milliseconds_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
}

// Waits for `pid` to end, until `deadline` when there is one: its wait status, or none when the
// deadline struck first or waiting failed.
std::optional<int> wait_child(pid_t pid, std::optional<Clock::time_point> deadline) {
  int status = 0;
  if (!deadline) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::nullopt;
    }
    return status;
  }
  // A process descriptor turns readable when the child ends, so the wait needs no polling
  // interval; without one (an old kernel), poll waitpid in short steps.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (int step_ms = 1;; step_ms = std::min(step_ms * 2, 20)) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return status;
    if (w < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= *deadline) return std::nullopt;
    if (pidfd) {
      struct pollfd p {pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, milliseconds_left(*deadline));
    } else {
      ::usleep(static_cast<useconds_t>(std::min(step_ms, milliseconds_left(*deadline))) * 1000);
    }
  }
}

}  // namespace

std::optional<RunResult> run_program(const std::vector<std::string>& argv,
                                     const RunOptions& options) {
  if (argv.empty()) return std::nullopt;
  int pipe_fds[2] = {-1, -1};
  if (options.capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return std::nullopt;
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (options.capture_stdout) {
    posix_spawn_file_actions_adddup2(&fa, write_end.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.workdir) posix_spawn_file_actions_addchdir_np(&fa, options.workdir->c_str());
  // The daemon blocks its signals for the signal thread and ignores SIGPIPE: a helper inherits
  // neither, or it could not be stopped nor notice a closed pipe.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  auto env = child_environment(options.path);
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  if (options.path && argv[0].find('/') == std::string::npos) {
    auto found = find_on(*options.path, argv[0]);
    rc = found ? posix_spawn(&pid, found->c_str(), &fa, &attr, cargv.data(), cenv.data()) : ENOENT;
  } else {
    rc = posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::nullopt;
  write_end.reset();

  auto deadline = options.deadline ? std::optional(Clock::now() + *options.deadline) : std::nullopt;
  RunResult result;
  bool failed = false;
  if (read_end) {
    char buf[8192];
    while (true) {
      int timeout = -1;
      if (deadline) {
        if (Clock::now() >= *deadline) {
          failed = true;
          break;
        }
        timeout = std::max(milliseconds_left(*deadline), 1);
      }
      struct pollfd p {read_end.get(), POLLIN, 0};
      int pr = ::poll(&p, 1, timeout);
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) {
        failed = true;
        break;
      }
      if (pr == 0) continue;
      ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = true;
        break;
      }
      if (n == 0) break;
      result.out.append(buf, static_cast<size_t>(n));
    }
  }
  // Reap, still bounded by the deadline: a program that closed its output may keep running.
  std::optional<int> status;
  if (!failed) status = wait_child(pid, deadline);
  if (!status) {
    ::kill(options.own_process_group ? -pid : pid, SIGKILL);
    wait_child(pid, std::nullopt);
    return std::nullopt;
  }
  result.exited = WIFEXITED(*status);
  result.status = result.exited ? WEXITSTATUS(*status) : -1;
  return result;
}

std::optional<std::string> run_capture(const std::string& program,
                                       const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_program(argv);
  if (!r || !r->exited || r->status != 0) return std::nullopt;
  std::string text(trim_ascii(core::text::utf8_lossy(r->out)));
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> tool_version(std::vector<std::string> argv,
                                        std::optional<std::string> path) {
  argv.push_back("--version");
  RunOptions opts;
  opts.path = std::move(path);
  auto r = run_program(argv, opts);
  if (!r || !r->exited || r->status != 0) return std::nullopt;
  std::string text = core::text::utf8_lossy(r->out);
  if (text.empty()) return std::nullopt;
  auto nl = text.find('\n');
  if (nl != std::string::npos) {
    text.resize(nl);
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

}  // namespace merovane::agent::host
