#include "agent/host/run.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/host/number_text.h"
#include "core/sys/process.h"
#include "core/text/utf8.h"

extern char** environ;

namespace merovane::agent::host {
namespace {

using core::sys::UniqueFd;
using Clock = std::chrono::steady_clock;

std::vector<std::string> child_environment(const std::string& path) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "PATH=", 5) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back("PATH=" + path);
  return env;
}

int milliseconds_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
}

/// Ends a run that overran or whose output failed: the program (its whole group when it has
/// one) is killed and reaped.
void abandon(core::sys::Child& child) {
  auto killed = child.pgid() > 0 ? child.signal_group(SIGKILL) : child.signal(SIGKILL);
  (void)killed;  // it may have ended on its own meanwhile; the reap below settles it either way
  (void)core::sys::wait_child(child);
}

}  // namespace

std::optional<RunResult> run_program(const std::vector<std::string>& argv,
                                     const RunOptions& options) {
  if (argv.empty()) return std::nullopt;
  core::sys::LaunchOptions launch;
  launch.argv = argv;
  // A child with a PATH of its own finds its program there, not on the daemon's.
  if (options.path) launch.env = child_environment(*options.path);
  if (options.workdir) launch.cwd = *options.workdir;
  launch.in = core::sys::Stdio::null();
  launch.out = options.capture_stdout ? core::sys::Stdio::pipe() : core::sys::Stdio::null();
  launch.err = core::sys::Stdio::null();
  if (options.own_process_group) launch.group = core::sys::ProcessGroup::new_group;
  auto child = core::sys::launch(launch);
  if (!child) return std::nullopt;
  UniqueFd read_end = child->take_stdout();

  const Clock::time_point started = Clock::now();
  auto deadline = options.deadline ? std::optional(started + *options.deadline) : std::nullopt;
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
  if (!failed) {
    if (options.deadline) {
      const Clock::time_point end = started + *options.deadline;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
      auto got = child->wait_for(std::max(left, std::chrono::milliseconds::zero()));
      if (got) status = *got;
    } else {
      auto got = core::sys::wait_child(*child);
      if (got) status = *got;
    }
  }
  if (!status) {
    abandon(*child);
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
