#include "agent/jobs/shim_core.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/exit_status.h"
#include "core/sys/process.h"
#include "core/test_overrides.h"

namespace merovane::agent::jobs {
namespace {

constexpr int kExitNotFound = 127;
constexpr auto kPoll = std::chrono::milliseconds(150);
constexpr long kTermToKillMs = 500;

volatile sig_atomic_t g_stop_signal = 0;

/// The shim outlives a stop sent to its group: its command's own reaction decides the outcome.
void record_signal(int sig) { g_stop_signal = sig; }

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // A recorded SIGTERM interrupts the sleep: sleep the rest, the grace before SIGKILL counts.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void install_recorders() {
  struct sigaction sa {};
  sa.sa_handler = record_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

/// Reads the test's FIFO (kShimGate) to its end: a test holds the shim there, its stop recorders
/// in place and its command not started. Anything but a FIFO there holds nothing.
void pass_shim_gate() {
  const char* gate = std::getenv(core::test_env::kShimGate);
  struct stat st {};
  if (gate == nullptr || ::lstat(gate, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int fd = ::open(gate, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[64];
  ssize_t n = 0;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n > 0 || (n < 0 && errno == EINTR));
  ::close(fd);
}

/// Dies by `sig` as the command did, so the daemon's waiter records the same signal.
int die_like(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  return 128 + sig;
}

/// Sends `sig` to the shim's own group. The group holds at least the shim, so this fails only
/// when the shim does not lead a group (started by hand), and then nothing else can be done:
/// the shim still waits for its command.
void signal_own_group(int sig) {
  if (::kill(-::getpid(), sig) != 0 && errno != ESRCH) {
    std::fprintf(stderr, "exec-shim: cannot signal the job's group: %s\n", std::strerror(errno));
  }
}

/// The status and message of a command that could not be started.
int report_unstartable(const std::string& program, int code) {
  const std::string text =
      unrunnable_text(program, code, core::sys::search_path_of(std::nullopt)) + "\n";
  std::fputs(text.c_str(), stderr);
  return code == ENOENT ? kExitNotFound : kExitUnavailable;
}

/// Replaces the shim with `argv`, looked up on the shim's own search path (the job's); returns
/// only on failure.
int become_command(const std::vector<std::string>& argv, std::optional<mode_t> umask) {
  auto path = core::sys::find_program(argv[0], core::sys::search_path_of(std::nullopt));
  if (!path) return report_unstartable(argv[0], path.error().code);
  std::vector<char*> words;
  words.reserve(argv.size() + 1);
  for (const auto& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  if (umask) ::umask(*umask);
  ::execv(path->c_str(), words.data());
  return report_unstartable(argv[0], errno);
}

}  // namespace

std::string unrunnable_text(std::string_view program, int code, std::string_view search_path) {
  std::string text = "cannot run '";
  text.append(program);
  text.append("' on this worker: ");
  if (code == ENOENT && program.find('/') == std::string_view::npos) {
    text.append("no program of that name on the job's PATH (");
    text.append(search_path);
    text.append(")");
  } else if (code == ENOENT) {
    text.append("no such file");
  } else {
    text.append(std::strerror(code));
  }
  return text;
}

std::optional<mode_t> parse_umask_word(std::string_view word) {
  if (word.empty() || word.size() > 4) return std::nullopt;
  mode_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<mode_t>(c - '0');
  }
  if (value > 0777) return std::nullopt;
  return value;
}

std::string umask_word_error(std::string_view word) {
  return "exec-shim: invalid umask '" + std::string(word) +
         "' - give an octal value from 0 to 0777";
}

core::sys::SysResult<core::sys::Child> launch_with_umask(const core::sys::LaunchOptions& options,
                                                         std::optional<mode_t> umask) {
  if (!umask) return core::sys::launch(options);
  const mode_t own = ::umask(*umask);
  auto child = core::sys::launch(options);
  ::umask(own);
  return child;
}

void shim_hold_if_frozen(const ShimOptions& options) {
  if (options.frozen) ::raise(SIGSTOP);
}

bool shim_await_go(const ShimOptions& options) {
  if (!options.await_go) return true;
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(kGoFd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(kGoFd);
  if (n == 1) return true;
  std::fputs("exec-shim: the job's start was not confirmed - nothing run\n", stderr);
  return false;
}

namespace {

/// Writes `text` to the file `path` of /proc, whole; the error code, 0 when written.
int write_proc_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int code = n == static_cast<ssize_t>(text.size()) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return code;
}

/// Binds the folder `from` at kPinBase/`name`; the error code, 0 when bound. Only the working
/// directory can be bound: the namespace's own copy of it is what the process stands in, while a
/// descriptor still names a mount of the namespace it was opened in.
int bind_pinned(const std::string& from, const std::string& name) {
  const std::string place = std::string(kPinBase) + "/" + name;
  if (::mkdir(place.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  // Recursive: a folder with mounts below it is bound only with them (a namespace of a user of
  // its own may not uncover what they hide).
  if (::mount(from.c_str(), place.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
  return 0;
}

bool pin_failed(const char* step, int code) {
  std::fprintf(stderr, "exec-shim: cannot give the folder a place of its own (%s): %s\n", step,
               std::strerror(code));
  return false;
}

}  // namespace

bool pin_name_ok(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() < 256 &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool shim_pin_folders(const ShimOptions& options) {
  if (options.pin.empty()) return true;
  // The daemon's git ends with the daemon: its stop kills the runs it knows, but one whose
  // start it had not seen through when it exited (a loaded machine) would wait on for ever.
  const pid_t parent = ::getppid();
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // A user namespace of the wrapper's own, with its user as itself: the mounts below need one,
  // and nothing is gained over the files (the command is still the same user, and no more).
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return pin_failed("unshare", errno);
  if (int e = write_proc_file("/proc/self/setgroups", "deny"); e != 0 && e != ENOENT) {
    return pin_failed("setgroups", e);
  }
  if (int e = write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " +
                                                        std::to_string(uid) + " 1\n");
      e != 0) {
    return pin_failed("uid_map", e);
  }
  if (int e = write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " +
                                                        std::to_string(gid) + " 1\n");
      e != 0) {
    return pin_failed("gid_map", e);
  }
  // Nothing of what follows is seen outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return pin_failed("private mounts", errno);
  }
  const std::string base(kPinBase);
  const std::string above = base.substr(0, base.rfind('/'));
  if (::mount("pinned", above.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700,size=64k") != 0) {
    return pin_failed("tmpfs", errno);
  }
  if (::mkdir(base.c_str(), 0700) != 0) return pin_failed("mkdir", errno);
  if (int e = bind_pinned(".", options.pin); e != 0) return pin_failed(options.pin.c_str(), e);
  if (::chdir((base + "/" + options.pin).c_str()) != 0) return pin_failed("chdir", errno);
  // Set after the namespace's credentials, which would clear it, and kept across the exec.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return pin_failed("parent-death signal", errno);
  if (::getppid() != parent) return pin_failed("parent-death signal", ESRCH);
  return true;
}

int shim_empty_argv() {
  std::fputs("exec-shim: empty argv\n", stderr);
  return kExitUsage;
}

int shim_run_command(const std::vector<std::string>& argv, const ShimOptions& shim) {
  if (argv.empty()) return shim_empty_argv();
  if (shim.replace) return become_command(argv, shim.umask);
  install_recorders();
  pass_shim_gate();
  const pid_t parent = ::getppid();
  // A stop sent to the group before the command is in it reaches only the shim: a command not
  // started yet never starts, and one that was being started is handed the signal.
  if (const int early = g_stop_signal; early != 0) return die_like(early);

  core::sys::LaunchOptions options;
  options.argv = argv;
  options.err = core::sys::Stdio::inherit();
  // The command stays in the shim's group, whose signals the shim itself outlives, and keeps
  // what the daemon set up for the job (dispositions included).
  options.signals = core::sys::SignalState::inherit;
  auto child = launch_with_umask(options, shim.umask);
  if (!child) return report_unstartable(argv[0], child.error().code);
  if (const int early = g_stop_signal; early != 0) (void)::kill(child->pid(), early);

  for (;;) {
    auto got = child->wait_for(kPoll);
    if (!got) return kExitSoftware;
    if (*got) {
      const int status = **got;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return die_like(WTERMSIG(status));
      return kExitSoftware;
    }
    if (::getppid() != parent) {
      // Nobody is left to record this job: end its whole group rather than let it run unseen.
      signal_own_group(SIGTERM);
      sleep_ms(kTermToKillMs);
      signal_own_group(SIGKILL);
      (void)core::sys::wait_child(*child);
      return kExitTempFail;
    }
  }
}

}  // namespace merovane::agent::jobs
