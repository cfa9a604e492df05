#include "agent/jobs/spawn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "core/fs/atomic_file.h"
#include "core/text/utf8.h"

extern char** environ;

namespace merovane::agent::jobs {
namespace {

using core::sys::SysError;
using core::sys::UniqueFd;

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
  auto child = core::sys::launch(options);
  if (!child) return tl::unexpected(child.error());
  SpawnedProcess p;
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

std::vector<std::string> pipe_command(const SpawnSpec& spec) {
  return wrapped(spec.exe.string(), spec, Preparers::run, Watch::child);
}

std::vector<std::string> job_environment(const SpawnSpec& spec) {
  std::vector<std::string> out;
  std::map<std::string, size_t, std::less<>> index;
  auto set = [&](std::string_view name, std::string_view value) {
    std::string kv = std::string(name) + "=" + std::string(value);
    auto it = index.find(name);
    if (it != index.end()) {
      out[it->second] = std::move(kv);
    } else {
      index.emplace(std::string(name), out.size());
      out.push_back(std::move(kv));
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

/// A job's output pipe holds this much: a job that prints fast keeps running while its pump
/// stores the previous bursts, instead of stalling every 64 KiB (the default) until the pump's
/// task gets a thread again.
constexpr int kJobPipeBytes = 1 << 20;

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
  if (!spec.umask) return spec.argv;
  // Only a program of ours can set the job's mask between the spawn and the job's own start.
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
  options.group = core::sys::ProcessGroup::new_group;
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

std::optional<std::string> process_start_identity(pid_t pid) {
  auto stat = core::fs::read_file("/proc/" + std::to_string(pid) + "/stat");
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
