#include "agent/host/run.h"

#include <sys/wait.h>

#include <cstring>

#include "agent/host/number_text.h"
#include "core/sys/child_run.h"
#include "core/text/utf8.h"

extern char** environ;

namespace merovane::agent::host {
namespace {

std::vector<std::string> child_environment(const std::string& path) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "PATH=", 5) == 0) continue;
    env.emplace_back(*e);
  }
  env.push_back("PATH=" + path);
  return env;
}

}  // namespace

tl::expected<RunResult, RunFailure> run_program_or_why(const std::vector<std::string>& argv,
                                                       const RunOptions& options) {
  if (argv.empty()) return tl::unexpected(RunFailure::not_run);
  core::sys::ChildRunOptions run;
  core::sys::LaunchOptions& launch = run.launch;
  launch.argv = argv;
  // A child with a PATH of its own finds its program there, not on the daemon's.
  if (options.path) launch.env = child_environment(*options.path);
  if (options.workdir) launch.cwd = *options.workdir;
  launch.in = core::sys::Stdio::null();
  launch.out = options.capture_stdout ? core::sys::Stdio::pipe() : core::sys::Stdio::null();
  launch.err = core::sys::Stdio::null();
  // A session of its own, without the terminal the daemon may have been started on (a prompt
  // fails at once instead of stopping the helper for good), and so a group of its own, which
  // the deadline kills whole: a shell's hung children go with it.
  launch.group = core::sys::ProcessGroup::new_session;
  if (options.deadline) run.deadline = std::chrono::steady_clock::now() + *options.deadline;
  run.stop_fd = options.stop_fd;
  // The deadline bounds the reap too: a program that closed its output may keep running.
  run.end = core::sys::RunEnd::at_output_end;
  auto ran = core::sys::run_to_end(std::move(run));
  if (ran && ran->timed_out) return tl::unexpected(RunFailure::timed_out);
  if (!ran || !ran->wait_status) return tl::unexpected(RunFailure::not_run);
  RunResult result;
  result.out = std::move(ran->out.kept);
  result.exited = WIFEXITED(*ran->wait_status);
  result.status = result.exited ? WEXITSTATUS(*ran->wait_status) : -1;
  return result;
}

std::optional<RunResult> run_program(const std::vector<std::string>& argv,
                                     const RunOptions& options) {
  auto r = run_program_or_why(argv, options);
  if (!r) return std::nullopt;
  return std::move(*r);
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
                                        std::optional<std::string> path, int stop_fd) {
  argv.push_back("--version");
  RunOptions opts;
  opts.path = std::move(path);
  opts.stop_fd = stop_fd;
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
