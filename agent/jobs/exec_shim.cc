#include "agent/jobs/exec_shim.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "agent/exit_status.h"
#include "agent/jobs/child_spawn.h"
#include "agent/jobs/preparers.h"
#include "core/fs/atomic_file.h"
#include "core/sys/unique_fd.h"

namespace merovane::agent::jobs {
namespace {

constexpr int kExitNotFound = 127;
constexpr long kPollMs = 150;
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

/// Waits up to `ms` for the command to end. A process descriptor (`pidfd`, when the kernel has
/// one) becomes readable the moment the command exits, so its end is seen at once while the
/// parent is still checked every `ms`; without one this is the plain sleep between polls.
void wait_for_exit(int pidfd, long ms) {
  if (pidfd < 0) {
    sleep_ms(ms);
    return;
  }
  pollfd p{pidfd, POLLIN, 0};
  // A recorded SIGTERM cuts the wait short: the caller polls early, which does no harm.
  (void)::poll(&p, 1, static_cast<int>(ms));
}

void install_recorders() {
  struct sigaction sa {};
  sa.sa_handler = record_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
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

}  // namespace

int exec_shim(const std::vector<std::string>& argv, const std::optional<std::string>& prepare_file) {
  if (argv.empty()) {
    fmt::print(stderr, "exec-shim: empty argv\n");
    return kExitUsage;
  }
  if (prepare_file) {
    auto text = core::fs::read_file(*prepare_file);
    tl::expected<PrepareSpec, std::string> spec =
        text ? parse_prepare_spec(*text)
             : tl::expected<PrepareSpec, std::string>(tl::unexpected(text.error().text()));
    if (!spec) {
      fmt::print(stderr, "exec-shim: cannot read the preparers at {}: {}\n", *prepare_file,
                 spec.error());
      return kExitSoftware;
    }
    PrepareVerdict verdict = run_preparers(spec->steps);
    if (verdict.stop_status) return *verdict.stop_status;
  }

  install_recorders();
  const pid_t parent = ::getppid();

  auto child = spawn_inherited(argv);
  if (!child) {
    const int code = child.error().code;
    fmt::print(stderr, "exec-shim: cannot spawn {}: {}\n", argv[0],
               std::generic_category().message(code));
    return code == ENOENT ? kExitNotFound : kExitUnavailable;
  }

  // Opened after the command started, so the command never holds it.
  const core::sys::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *child, 0)));

  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(*child, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return kExitSoftware;
    if (got == *child) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return die_like(WTERMSIG(status));
      continue;
    }
    if (::getppid() != parent) {
      // Nobody is left to record this job: end its whole group rather than let it run unseen.
      ::kill(-::getpid(), SIGTERM);
      sleep_ms(kTermToKillMs);
      ::kill(-::getpid(), SIGKILL);
      (void)wait_child(*child);
      return kExitTempFail;
    }
    wait_for_exit(pidfd.get(), kPollMs);
  }
}

}  // namespace merovane::agent::jobs
