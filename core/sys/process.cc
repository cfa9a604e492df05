#include "core/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

extern char** environ;

namespace merovane::core::sys {
namespace {

constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

/// The groups led by children of this process that are neither reaped nor detached: what the
/// process ends when it stops. A group id is taken out under the same lock as its leader's
/// reap, so a sweep never signals a group a stranger has formed under the number since.
struct OwnGroups {
  std::mutex mu;
  std::set<pid_t> live;
};

OwnGroups& own_groups() {
  // Never destroyed: a child may be reaped while static objects are torn down.
  static OwnGroups* groups = new OwnGroups;
  return *groups;
}

void forget_group(pid_t pgid) {
  if (pgid <= 0) return;
  std::lock_guard lock(own_groups().mu);
  own_groups().live.erase(pgid);
}

/// glibc 2.36 has no wrapper for it.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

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

struct CWords {
  explicit CWords(const std::vector<std::string>& words) {
    ptrs.reserve(words.size() + 1);
    for (const auto& w : words) ptrs.push_back(const_cast<char*>(w.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

tl::unexpected<SysError> error_of(std::string call, std::string target, int code) {
  return tl::unexpected(SysError{std::move(call), std::move(target), code});
}

/// Adds the actions that set up stream `target` of the child. A pipe's child end is stored in
/// `child_ends` (closed in the parent once the child started), the parent's end in `parent_end`.
SysResult<void> add_stdio(SpawnSetup& setup, int target, const Stdio& stdio, UniqueFd& parent_end,
                          std::vector<UniqueFd>& child_ends) {
  posix_spawn_file_actions_t* fa = &setup.actions;
  int rc = 0;
  switch (stdio.kind) {
    case Stdio::Kind::inherit:
      return {};
    case Stdio::Kind::null:
      rc = posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                            0);
      break;
    case Stdio::Kind::given:
      rc = posix_spawn_file_actions_adddup2(fa, stdio.fd, target);
      break;
    case Stdio::Kind::terminal:
      // The first terminal stream opens it by name (after setsid, so it becomes the controlling
      // terminal); later ones share that descriptor.
      rc = posix_spawn_file_actions_addopen(fa, target, stdio.path.c_str(), O_RDWR, 0);
      break;
    case Stdio::Kind::pipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return last_error("pipe2");
      UniqueFd read_end(fds[0]), write_end(fds[1]);
      const int child_side = target == 0 ? read_end.get() : write_end.get();
      rc = posix_spawn_file_actions_adddup2(fa, child_side, target);
      parent_end = target == 0 ? std::move(write_end) : std::move(read_end);
      child_ends.push_back(target == 0 ? std::move(read_end) : std::move(write_end));
      break;
    }
  }
  if (rc != 0) return error_of("posix_spawn_file_actions", {}, rc);
  return {};
}

}  // namespace

int wait_status_of(int child_code, int child_status) {
  switch (child_code) {
    case CLD_EXITED:
      return (child_status & 0xff) << 8;
    case CLD_KILLED:
      return child_status & 0x7f;
    case CLD_DUMPED:
      return (child_status & 0x7f) | 0x80;
    default:
      // Stopped or continued: not an end, so neither exited nor signalled.
      return 0x7f | ((child_status & 0xff) << 8);
  }
}

std::string search_path_of(const std::optional<std::vector<std::string>>& env) {
  if (env) {
    std::optional<std::string_view> found;
    for (const auto& kv : *env) {
      if (kv.rfind("PATH=", 0) == 0) found = std::string_view(kv).substr(5);
    }
    return std::string(found.value_or(kDefaultSearchPath));
  }
  const char* own = ::getenv("PATH");
  return own != nullptr ? own : std::string(kDefaultSearchPath);
}

SysResult<std::string> find_program(std::string_view name, std::string_view search_path,
                                    std::string_view cwd) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (name.empty()) return error_of("posix_spawn", std::string(name), ENOENT);
  int first_error = ENOENT;
  for (;;) {
    const auto colon = search_path.find(':');
    std::string dir(search_path.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    if (candidate[0] != '/' && !cwd.empty()) candidate = std::string(cwd) + "/" + candidate;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      first_error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    search_path.remove_prefix(colon + 1);
  }
  return error_of("posix_spawn", std::string(name), first_error);
}

SysResult<Child> launch(const LaunchOptions& options) {
  if (options.argv.empty()) return error_of("posix_spawn", "", EINVAL);
  const std::string& program = options.argv[0];
  auto path = find_program(program, search_path_of(options.env), options.cwd);
  if (!path) return tl::unexpected(path.error());

  SpawnSetup setup;
  short flags = 0;
  if (options.signals == SignalState::reset) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  }
  if (options.group == ProcessGroup::new_group) {
    posix_spawnattr_setpgroup(&setup.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else if (options.group == ProcessGroup::new_session) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  if (options.cwd_fd >= 0) {
    // First of the actions: the streams' dups and the closing of the rest must not take it.
    if (int rc = posix_spawn_file_actions_addfchdir_np(&setup.actions, options.cwd_fd); rc != 0) {
      return error_of("posix_spawn_file_actions", options.cwd, rc);
    }
  } else if (!options.cwd.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str()); rc != 0) {
      return error_of("posix_spawn_file_actions", options.cwd, rc);
    }
  }
  UniqueFd ends[3];
  std::vector<UniqueFd> child_ends;
  const Stdio* streams[3] = {&options.in, &options.out, &options.err};
  for (int target = 0; target < 3; ++target) {
    const Stdio& s = *streams[target];
    // A terminal already opened on an earlier stream is shared, not opened again.
    if (s.kind == Stdio::Kind::terminal) {
      bool shared = false;
      for (int earlier = 0; earlier < target && !shared; ++earlier) {
        if (streams[earlier]->kind == Stdio::Kind::terminal && streams[earlier]->path == s.path) {
          if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, earlier, target); rc != 0) {
            return error_of("posix_spawn_file_actions", {}, rc);
          }
          shared = true;
        }
      }
      if (shared) continue;
    }
    auto added = add_stdio(setup, target, s, ends[target], child_ends);
    if (!added) return tl::unexpected(added.error());
  }
  int next_fd = 3;
  for (const int fd : options.pass) {
    // Below 3 it is a standard stream, below next_fd the child's copy of an earlier one.
    if (fd < next_fd) return error_of("posix_spawn_file_actions", {}, EBADF);
    // A descriptor dup'ed onto its own number loses its close-on-exec flag all the same.
    if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, fd, next_fd++); rc != 0) {
      return error_of("posix_spawn_file_actions", {}, rc);
    }
  }
  // Whatever a library or a racing thread opened without close-on-exec stays ours.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, next_fd); rc != 0) {
    return error_of("posix_spawn_file_actions", {}, rc);
  }

  CWords args(options.argv);
  std::optional<CWords> envp;
  if (options.env) envp.emplace(*options.env);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, args.ptrs.data(),
                               envp ? envp->ptrs.data() : environ);
  if (rc != 0) return error_of("posix_spawn", program, rc);
  // Ours until reaped, so the pid cannot name another process before this call.
  UniqueFd pidfd(pidfd_open(pid));
  if (!pidfd) {
    const int code = errno;
    ::kill(pid, SIGKILL);  // cannot fail: the child is ours and unreaped
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return error_of("pidfd_open", program, code);
  }
  const pid_t pgid = options.group == ProcessGroup::inherit ? 0 : pid;
  if (pgid > 0) {
    std::lock_guard lock(own_groups().mu);
    own_groups().live.insert(pgid);
  }
  Child child(pid, pgid, std::move(pidfd));
  child.in_ = std::move(ends[0]);
  child.out_ = std::move(ends[1]);
  child.err_ = std::move(ends[2]);
  return child;
}

Child::Child(pid_t pid, pid_t pgid, UniqueFd pidfd)
    : pid_(pid), pgid_(pgid), pidfd_(std::move(pidfd)) {}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  if (owned()) {
    std::fprintf(stderr, "merovane: child %d was replaced before it was waited for\n",
                 static_cast<int>(pid_));
  }
  std::scoped_lock lock(mu_, other.mu_);
  pid_ = std::exchange(other.pid_, 0);
  pgid_ = std::exchange(other.pgid_, 0);
  pidfd_ = std::move(other.pidfd_);
  in_ = std::move(other.in_);
  out_ = std::move(other.out_);
  err_ = std::move(other.err_);
  reaped_ = std::exchange(other.reaped_, false);
  detached_ = std::exchange(other.detached_, false);
  return *this;
}

Child::~Child() {
  // A dropped child is a zombie (or a process nobody will stop) for the rest of our life: say so
  // loudly rather than lose it silently.
  if (owned()) {
    std::fprintf(stderr, "merovane: child %d was dropped without being waited for or detached\n",
                 static_cast<int>(pid_));
  }
}

bool Child::owned() const {
  std::lock_guard lock(mu_);
  return pid_ > 0 && !reaped_ && !detached_;
}

SysResult<void> Child::signal(int signal) {
  std::lock_guard lock(mu_);
  if (pid_ <= 0 || reaped_ || detached_) return error_of("kill", std::to_string(pid_), ESRCH);
  // Through the descriptor: it names this process even if the pid were somehow reused.
  if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) != 0) {
    return last_error("pidfd_send_signal", std::to_string(pid_));
  }
  return {};
}

SysResult<void> Child::signal_group(int signal) {
  std::lock_guard lock(mu_);
  const std::string target = "-" + std::to_string(pgid_);
  if (pid_ <= 0 || reaped_ || detached_) return error_of("kill", target, ESRCH);
  if (pgid_ <= 0) return error_of("kill", target, EINVAL);
  if (::kill(-pgid_, signal) != 0) return last_error("kill", target);
  return {};
}

SysResult<void> Child::set_group_priority(int nice) {
  std::lock_guard lock(mu_);
  const std::string target = "group " + std::to_string(pgid_);
  if (pid_ <= 0 || reaped_ || detached_) return error_of("setpriority", target, ESRCH);
  if (pgid_ <= 0) return error_of("setpriority", target, EINVAL);
  if (::setpriority(PRIO_PGRP, static_cast<id_t>(pgid_), nice) != 0) {
    return last_error("setpriority", target);
  }
  return {};
}

SysResult<std::optional<int>> Child::wait_impl(Polling polling, Reap reap) {
  // Every look at the child is a non-blocking waitid; a blocking wait sleeps in poll on the
  // process descriptor between looks. So the lock, which a reaping look holds to mark the child
  // reaped together with the reap (a group signal either precedes it, reaching the right group,
  // or is refused), is never held while waiting. And the descriptor may be in non-blocking mode
  // (an event loop watching a duplicate sets that on the shared file), where a "blocking" waitid
  // would return at once with nothing.
  int flags = WEXITED | WNOHANG;
  if (reap == Reap::later) flags |= WNOWAIT;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (pid_ <= 0 || reaped_ || detached_) {
        return error_of("waitid", std::to_string(pid_), ECHILD);
      }
      std::unique_lock<std::mutex> groups;
      if (pgid_ > 0 && reap == Reap::now) groups = std::unique_lock(own_groups().mu);
      siginfo_t info{};
      if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, flags) !=
          0) {
        if (errno == EINTR) continue;
        return last_error("waitid", std::to_string(pid_));
      }
      if (info.si_pid != 0) {
        // Reaped, the child needs its descriptor no more: a finished job that stays listed for
        // hours must not hold one.
        if (reap == Reap::now) {
          reaped_ = true;
          pidfd_.reset();
          if (groups.owns_lock()) own_groups().live.erase(pgid_);
        }
        return std::optional<int>(wait_status_of(info.si_code, info.si_status));
      }
    }
    if (polling == Polling::no_hang) return std::optional<int>();
    pollfd p{pidfd_.get(), POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return last_error("poll", std::to_string(pid_));
  }
}

SysResult<int> Child::wait(Reap reap) {
  auto got = wait_impl(Polling::block, reap);
  if (!got) return tl::unexpected(got.error());
  if (!*got) return error_of("waitid", std::to_string(pid_), EAGAIN);
  return **got;
}

SysResult<std::optional<int>> Child::try_wait(Reap reap) { return wait_impl(Polling::no_hang, reap); }

SysResult<std::optional<int>> Child::wait_for(std::chrono::milliseconds limit, Reap reap) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto got = try_wait(reap);
    if (!got || *got) return got;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::optional<int>();
    pollfd p{pidfd_.get(), POLLIN, 0};
    const int ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    if (::poll(&p, 1, ms) < 0 && errno != EINTR) return last_error("poll", std::to_string(pid_));
  }
}

void Child::detach() {
  std::lock_guard lock(mu_);
  detached_ = true;
  pidfd_.reset();
  forget_group(pgid_);
}

void signal_own_groups(int signal) {
  std::lock_guard lock(own_groups().mu);
  for (pid_t pgid : own_groups().live) ::kill(-pgid, signal);
}

SysResult<int> wait_child(Child& child) { return child.wait(Reap::now); }

SysResult<Pty> open_pty(std::uint16_t cols, std::uint16_t rows) {
  UniqueFd controller(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!controller) return last_error("posix_openpt");
  if (::grantpt(controller.get()) != 0) return last_error("grantpt");
  if (::unlockpt(controller.get()) != 0) return last_error("unlockpt");
  char name[128];
  if (int rc = ::ptsname_r(controller.get(), name, sizeof name); rc != 0) {
    return error_of("ptsname_r", "", rc);
  }
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  if (::ioctl(controller.get(), TIOCSWINSZ, &ws) != 0) return last_error("ioctl TIOCSWINSZ");
  return Pty{std::move(controller), name};
}

}  // namespace merovane::core::sys
