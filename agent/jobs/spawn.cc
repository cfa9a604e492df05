#include "agent/jobs/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "agent/util/text.h"
#include "core/fs/atomic_file.h"

extern char** environ;

namespace merovane::agent::jobs {
namespace {

using core::sys::SysError;
using core::sys::UniqueFd;

/// Owns posix_spawn's attribute and action objects so every return path releases them.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

/// The daemon blocks and ignores signals for its own reasons (a signal thread, SIGPIPE); a job
/// starts with an empty mask and every disposition at its default.
void reset_signals(posix_spawnattr_t& attr, short flags) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK |
                                                     POSIX_SPAWN_SETSIGDEF));
}

struct CArgs {
  explicit CArgs(const std::vector<std::string>& words) {
    ptrs.reserve(words.size() + 1);
    for (const auto& w : words) ptrs.push_back(const_cast<char*>(w.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

/// The program as the job's own PATH finds it (the daemon's PATH is not the job's); a name with a
/// slash is taken as it is.
core::sys::SysResult<std::string> resolve_program(const std::string& program,
                                                  const std::vector<std::string>& env,
                                                  const std::filesystem::path& cwd) {
  if (program.find('/') != std::string::npos) return program;
  std::string_view path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& kv : env) {
    if (kv.rfind("PATH=", 0) == 0) path = std::string_view(kv).substr(5);
  }
  int first_error = ENOENT;
  while (true) {
    auto colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (candidate.is_relative() && !cwd.empty()) candidate = cwd / candidate;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) {
      return candidate.string();
    }
    if (errno == EACCES && first_error == ENOENT) first_error = EACCES;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return tl::unexpected(SysError{"posix_spawn", program, first_error});
}

core::sys::SysResult<SpawnedProcess> launch(const std::vector<std::string>& command,
                                            const SpawnSpec& spec, SpawnSetup& setup) {
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd.c_str());
  const std::vector<std::string> env = job_environment(spec);
  auto program = resolve_program(command[0], env, spec.cwd);
  if (!program) return tl::unexpected(program.error());
  CArgs args(command), envp(env);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attr, args.ptrs.data(),
                         envp.ptrs.data());
  if (rc != 0) return tl::unexpected(SysError{"posix_spawn", command[0], rc});
  SpawnedProcess p;
  p.pid = pid;
  p.pgid = pid;
  p.leader_start = process_start_identity(pid).value_or("");
  return p;
}

}  // namespace

std::vector<std::string> pipe_command(const SpawnSpec& spec) {
  std::vector<std::string> cmd{spec.exe.string(), "exec-shim"};
  if (spec.prepare_path) {
    cmd.push_back("--prepare");
    cmd.push_back(*spec.prepare_path);
  }
  cmd.push_back("--");
  cmd.insert(cmd.end(), spec.argv.begin(), spec.argv.end());
  return cmd;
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

core::sys::SysResult<SpawnedProcess> spawn_pipe_job(const SpawnSpec& spec) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return core::sys::last_error("pipe2");
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return core::sys::last_error("pipe2");
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);
  widen_pipe(out_r.get());
  widen_pipe(err_r.get());

  SpawnSetup setup;
  reset_signals(setup.attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), 2);
  auto p = launch(pipe_command(spec), spec, setup);
  if (!p) return p;
  // Only the child holds the write ends now: the pumps see end of output when it is done.
  out_w.reset();
  err_w.reset();
  p->out = std::move(out_r);
  p->err = std::move(err_r);
  return p;
}

core::sys::SysResult<SpawnedProcess> spawn_pty_job(const SpawnSpec& spec, std::uint16_t cols,
                                                   std::uint16_t rows) {
  UniqueFd controller(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!controller) return core::sys::last_error("posix_openpt");
  if (::grantpt(controller.get()) != 0) return core::sys::last_error("grantpt");
  if (::unlockpt(controller.get()) != 0) return core::sys::last_error("unlockpt");
  char name[128];
  if (int rc = ::ptsname_r(controller.get(), name, sizeof name); rc != 0) {
    return tl::unexpected(SysError{"ptsname_r", "", rc});
  }
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::ioctl(controller.get(), TIOCSWINSZ, &ws) != 0) return core::sys::last_error("ioctl TIOCSWINSZ");
  if (spec.argv.empty()) return tl::unexpected(SysError{"empty argv", "", EINVAL});

  std::vector<std::string> command = spec.prepare_path ? pipe_command(spec) : spec.argv;
  SpawnSetup setup;
  // A new session first; opening the terminal by name then makes it the controlling terminal.
  reset_signals(setup.attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_addopen(&setup.actions, 0, name, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, 0, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, 0, 2);
  auto p = launch(command, spec, setup);
  if (!p) return p;
  p->pty = std::make_shared<UniqueFd>(std::move(controller));
  return p;
}

std::optional<std::string> start_identity_from(std::string_view stat_text,
                                               std::string_view boot_id) {
  if (!util::valid_utf8(stat_text)) return std::nullopt;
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
  auto boot = core::fs::read_file("/proc/sys/kernel/random/boot_id");
  if (!boot) return std::nullopt;
  return start_identity_from(*stat, *boot);
}

}  // namespace merovane::agent::jobs
