#include "agent/jobs/spawn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>

#include "agent/jobs/shim_core.h"

#include "core/fs/atomic_file.h"
#include "core/text/utf8.h"

extern char** environ;

namespace merovane::agent::jobs {
namespace {

using core::sys::SysError;
using core::sys::UniqueFd;

/// Waits until the wrapper started with `--frozen` has stopped itself, or ended (a wrapper that
/// could not hold). Only then may the job be seen by the thaw, whose SIGCONT would otherwise
/// reach a wrapper not yet stopped and leave it stopped for good. The stop is observed, not
/// consumed, and the process stays unreaped.
void wait_for_hold(const core::sys::Child& child) {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd()), &info,
                  WSTOPPED | WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
}

/// Starts `command` as the job's process with the job's directory and environment (the one in
/// `options` when the caller made it already).
core::sys::SysResult<SpawnedProcess> launch(std::vector<std::string> command,
                                            const SpawnSpec& spec,
                                            core::sys::LaunchOptions options) {
  options.argv = std::move(command);
  options.cwd = spec.cwd.string();
  // The job's own PATH finds its program (the daemon's PATH is not the job's).
  if (!options.env) options.env = job_environment(spec);
  options.signals = core::sys::SignalState::reset;
  UniqueFd go_read, go_write;
  if (spec.await_go) {
    // A socket pair rather than a pipe: the go byte is sent without a SIGPIPE when the wrapper
    // is gone already.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return core::sys::last_error("socketpair");
    }
    go_read.reset(ends[0]);
    go_write.reset(ends[1]);
    options.pass.push_back(go_read.get());
  }
  auto child = core::sys::launch(options);
  if (!child) return tl::unexpected(child.error());
  if (spec.frozen) wait_for_hold(*child);
  SpawnedProcess p;
  p.go = std::move(go_write);
  p.pid = child->pid();
  p.pgid = child->pgid();
  p.leader_start = process_start_identity(p.pid).value_or("");
  p.out = child->take_stdout();
  p.err = child->take_stderr();
  p.child = std::make_shared<core::sys::Child>(std::move(*child));
  return p;
}

enum class Preparers { run, none };
enum class Watch { child, replace };

/// `program exec-shim [--umask U] [--prepare P] [--replace] -- argv...`.
std::vector<std::string> wrapped(std::string program, const SpawnSpec& spec, Preparers preparers,
                                 Watch watch) {
  std::vector<std::string> cmd{std::move(program), "exec-shim"};
  if (spec.umask) {
    cmd.push_back("--umask");
    cmd.push_back(fmt::format("{:04o}", *spec.umask));
  }
  if (preparers == Preparers::run && spec.prepare_path) {
    cmd.push_back("--prepare");
    cmd.push_back(*spec.prepare_path);
  }
  if (watch == Watch::replace) cmd.push_back("--replace");
  if (spec.frozen) cmd.push_back("--frozen");
  if (spec.await_go) cmd.push_back("--await-go");
  cmd.push_back("--");
  cmd.insert(cmd.end(), spec.argv.begin(), spec.argv.end());
  return cmd;
}

/// Whether the job's program would start: found on the job's search path and executable.
core::sys::SysResult<void> check_runnable(const SpawnSpec& spec,
                                          const std::vector<std::string>& env) {
  const std::string cwd = spec.cwd.string();
  auto path = core::sys::find_program(spec.argv.front(), core::sys::search_path_of(env), cwd);
  if (!path) return tl::unexpected(path.error());
  const std::string full = path->front() == '/' || cwd.empty() ? *path : cwd + "/" + *path;
  if (::access(full.c_str(), X_OK) != 0) {
    return tl::unexpected(SysError{"posix_spawn", spec.argv.front(), errno});
  }
  return {};
}

}  // namespace

core::sys::SysResult<void> let_go(UniqueFd& go) {
  const UniqueFd end = std::move(go);
  const char byte = 'g';
  ssize_t n = 0;
  do {
    n = ::send(end.get(), &byte, 1, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return core::sys::last_error("send", "the job's go socket");
  return {};
}

std::optional<std::string> unrunnable_program(const SpawnSpec& spec) {
  if (spec.argv.empty()) return std::nullopt;
  const std::vector<std::string> env = job_environment(spec);
  auto runnable = check_runnable(spec, env);
  if (runnable) return std::nullopt;
  // Missing and not executable are the user's to mend; anything stranger (a name the kernel
  // refuses as too long, say) is left to the start itself, which reports it as it meets it.
  const int code = runnable.error().code;
  if (code != ENOENT && code != ENOTDIR && code != EACCES) return std::nullopt;
  return unrunnable_text(spec.argv.front(), code, core::sys::search_path_of(env));
}

std::vector<std::string> pipe_command(const SpawnSpec& spec) {
  return wrapped(spec.exe.string(), spec, Preparers::run, Watch::child);
}

std::vector<std::string> job_environment(const SpawnSpec& spec) {
  std::size_t own = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) ++own;
  std::vector<std::string> out;
  out.reserve(own + 1 + spec.env.size());
  // Keyed by views of names that outlive the call (the environment block, the spawn request):
  // no copy of a name is made for the index.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(out.capacity());
  auto set = [&](std::string_view name, std::string_view value) {
    std::string kv;
    kv.reserve(name.size() + 1 + value.size());
    kv.append(name).push_back('=');
    kv.append(value);
    auto [it, fresh] = index.try_emplace(name, out.size());
    if (fresh) {
      out.push_back(std::move(kv));
    } else {
      out[it->second] = std::move(kv);
    }
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  set("MEROVANE_JOB_COOKIE", spec.cookie);
  for (const auto& [k, v] : spec.env) set(k, v);
  return out;
}

namespace {

/// Best effort: past the system's limits the pipe keeps its default size.
void widen_pipe(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, kJobPipeBytes); }

}  // namespace

std::vector<std::string> shim_command(const SpawnSpec& spec,
                                      const std::filesystem::path& lean_shim) {
  if (spec.prepare_path || lean_shim.empty()) return pipe_command(spec);
  // Preparers need the daemon's libraries; a job without them needs only the wrapper.
  return wrapped(lean_shim.string(), spec, Preparers::none, Watch::child);
}

std::vector<std::string> pty_command(const SpawnSpec& spec, const std::filesystem::path& lean_shim) {
  if (spec.prepare_path) return pipe_command(spec);
  if (!spec.umask && !spec.frozen && !spec.await_go) return spec.argv;
  // Only a program of ours can set the job's mask, or hold it, between the spawn and the job's
  // own start.
  const std::string program = lean_shim.empty() ? spec.exe.string() : lean_shim.string();
  return wrapped(program, spec, Preparers::none, Watch::replace);
}

std::filesystem::path lean_shim_beside(const std::filesystem::path& exe) {
  std::filesystem::path shim = exe.parent_path() / kLeanShimName;
  if (::access(shim.c_str(), X_OK) != 0) return {};
  return shim;
}

core::sys::SysResult<SpawnedProcess> spawn_pipe_job(const SpawnSpec& spec) {
  core::sys::LaunchOptions options;
  options.in = core::sys::Stdio::null();
  options.out = core::sys::Stdio::pipe();
  options.err = core::sys::Stdio::pipe();
  // A session of its own, as under a service manager: a daemon started on a terminal never lends
  // it to a job (a prompt there would stop the job for good, its text would reach the person),
  // nor do the terminal's signals reach it. It leads its group all the same.
  options.group = core::sys::ProcessGroup::new_session;
  auto p = launch(shim_command(spec, lean_shim_beside(spec.exe)), spec, std::move(options));
  if (!p) return p;
  widen_pipe(p->out.get());
  widen_pipe(p->err.get());
  return p;
}

core::sys::SysResult<SpawnedProcess> spawn_pty_job(const SpawnSpec& spec, std::uint16_t cols,
                                                   std::uint16_t rows) {
  auto pty = core::sys::open_pty(cols, rows);
  if (!pty) return tl::unexpected(pty.error());
  if (spec.argv.empty()) return tl::unexpected(SysError{"empty argv", "", EINVAL});

  std::vector<std::string> env = job_environment(spec);
  // A wrapper that becomes the job could only report a missing program on the job's terminal,
  // after the start: it is refused here instead, whether a wrapper comes first or not.
  if (!spec.prepare_path) {
    if (auto runnable = check_runnable(spec, env); !runnable) {
      return tl::unexpected(runnable.error());
    }
  }
  core::sys::LaunchOptions options;
  // A new session first; opening the terminal by name then makes it the controlling terminal.
  options.group = core::sys::ProcessGroup::new_session;
  options.in = core::sys::Stdio::terminal(pty->secondary);
  options.out = core::sys::Stdio::terminal(pty->secondary);
  options.err = core::sys::Stdio::terminal(pty->secondary);
  options.env = std::move(env);
  auto p = launch(pty_command(spec, lean_shim_beside(spec.exe)), spec, std::move(options));
  if (!p) return p;
  p->pty = std::make_shared<UniqueFd>(std::move(pty->controller));
  return p;
}

std::optional<std::string> start_identity_from(std::string_view stat_text,
                                               std::string_view boot_id) {
  if (!core::text::is_valid_utf8(stat_text)) return std::nullopt;
  auto close = stat_text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat_text.substr(close + 1);
  const char* ws = " \t\n\r\v\f";
  std::string_view start_time;
  for (int piece = 0; piece < 20; ++piece) {
    auto b = rest.find_first_not_of(ws);
    if (b == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(b);
    auto e = rest.find_first_of(ws);
    start_time = rest.substr(0, e);
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
  }
  auto b = boot_id.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  auto e = boot_id.find_last_not_of(ws);
  return std::string(start_time) + "@" + std::string(boot_id.substr(b, e - b + 1));
}

namespace {

/// The whole of /proc/<pid>/stat. The record is a few hundred bytes and the kernel hands it over
/// in one read: one open, one read and one close per job start, with no size query first and no
/// second read to find the end, unless the record fills the buffer.
std::optional<std::string> read_proc_stat(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    text.append(buf, static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < sizeof buf) return text;
  }
}

}  // namespace

std::optional<std::string> process_start_identity(pid_t pid) {
  auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  // The boot id cannot change while this program runs: read once, not once per job.
  static const std::optional<std::string> boot = []() -> std::optional<std::string> {
    auto text = core::fs::read_file("/proc/sys/kernel/random/boot_id");
    if (!text) return std::nullopt;
    return std::move(*text);
  }();
  if (!boot) return std::nullopt;
  return start_identity_from(*stat, *boot);
}

}  // namespace merovane::agent::jobs
