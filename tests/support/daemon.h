#pragma once

// Runs the real merovaned binary (`serve`) on a throw-away home for integration tests, with
// simulated presence signals, and stops it by its pid. Header-only.
//
//   TempDir home;
//   Daemon d(home.path(), {{"MEROVANE_ORPHAN_GRACE_MS", "300"}});
//   ASSERT_TRUE(d.wait_ready()) << d.log();
//   WireClient c = WireClient::over_socket(d.socket());

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/login_shell.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal.h"
#include "tests/support/unix_socket.h"

namespace merovane::testing {

/// The directory of job `id` below a daemon's home.
inline fs::path job_dir(const fs::path& home, const std::string& id) {
  return home / "state" / "jobs" / id;
}

/// The heartbeat period `short_heartbeats` gives a daemon.
inline constexpr std::chrono::milliseconds kShortHeartbeat{100};

/// `extra` with heartbeats every `kShortHeartbeat` instead of every second, for tests that wait
/// for what a heartbeat shows. Tests that count heartbeats as seconds (so many heartbeats for the
/// sampler's first sample, say) keep the daemon's own period.
inline EnvOverrides short_heartbeats(EnvOverrides extra = {}) {
  extra.emplace("MEROVANE_HEARTBEAT_MS", std::to_string(kShortHeartbeat.count()));
  return extra;
}

/// A `merovaned serve` on its own home; stopped with SIGTERM when dropped.
class Daemon {
 public:
  /// `launcher`: words run before the program, as `prlimit --nofile=64:1024` to start it under
  /// given limits.
  explicit Daemon(fs::path home, EnvOverrides extra = {}, std::vector<std::string> launcher = {})
      : home_(std::move(home)) {
    // Beside the home, not in it: a test may look at everything the daemon made in its home.
    log_ = home_.parent_path() / (home_.filename().string() + ".log");
    // Should this test process die before it can stop the daemon (killed at ctest's timeout, or
    // by the kernel for want of memory), the daemon is told at once and ends its jobs.
    launcher.insert(launcher.begin(), {"setpriv", "--pdeathsig", "TERM"});
    // The daemon logs on standard output.
    launcher.push_back(MEROVANED_PATH);
    launcher.push_back("serve");
    pid_ = spawn(launcher, make_env(with_defaults(home_, std::move(extra))), log_,
                 log_.string() + ".err");
  }
  /// The same, started as a person starts it in a terminal: the leader of a new session whose
  /// controlling terminal is `terminal`, in its foreground; its log is what it writes there.
  Daemon(fs::path home, Terminal& terminal, EnvOverrides extra = {})
      : home_(std::move(home)), terminal_(&terminal) {
    if (terminal.start({"setpriv", "--pdeathsig", "TERM", MEROVANED_PATH, "serve"},
                       make_env(with_defaults(home_, std::move(extra))))) {
      pid_ = terminal.pid();
    }
  }
  ~Daemon() {
    stop();
    if (log_.empty()) return;
    std::error_code ec;
    fs::remove(log_, ec);
    fs::remove(log_.string() + ".err", ec);
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const fs::path& home() const { return home_; }
  fs::path socket() const { return daemon_socket(home_); }
  pid_t pid() const { return pid_; }
  /// Everything it logged so far, standard output then standard error.
  std::string log() const {
    if (terminal_ != nullptr) return terminal_->output();
    return slurp(log_) + slurp(log_.string() + ".err");
  }
  /// How many descriptors the daemon holds open now; -1 when it is not running.
  int open_fds() const { return pid_ > 0 ? open_fd_count(pid_) : -1; }

  /// Waits until the socket accepts connections; false when the daemon exited or time ran out.
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    bool ready = eventually(
        [&] {
          int status;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = status_number(status);
            pid_ = -1;
            reaped();
            return true;
          }
          int fd = connect_unix(socket());
          if (fd < 0) return false;
          ::close(fd);
          return true;
        },
        limit, std::chrono::milliseconds(20));
    return ready && pid_ > 0;
  }

  /// SIGTERM and wait (SIGKILL after 20 s); the exit status.
  int stop() {
    if (pid_ <= 0) return exit_status_;
    exit_status_ = stop_child(std::exchange(pid_, -1));
    reaped();
    return exit_status_;
  }
  /// Ends it without its drain (SIGKILL) or with it (as `stop`), leaving its running jobs behind
  /// either way when the drain's grace is short, and waits for it.
  void end(bool kill9) {
    if (!kill9 || pid_ <= 0) {
      (void)stop();
      return;
    }
    ::kill(pid_, SIGKILL);
    (void)exit_status();
  }
  /// For a daemon the test reaped itself: nothing is left to stop.
  void forget() {
    pid_ = -1;
    reaped();
  }
  /// The whole environment a daemon on `home` is started with, for a test that starts
  /// `merovaned serve` its own way (typed into a shell, say).
  static std::vector<std::string> environment(const fs::path& home, EnvOverrides extra = {}) {
    return make_env(with_defaults(home, std::move(extra)));
  }
  /// The status of a daemon that ends by itself (after a signal the test sent, or after
  /// wait_ready gave false).
  int exit_status() {
    if (pid_ > 0) {
      exit_status_ = wait_exit(pid_);
      pid_ = -1;
      reaped();
    }
    return exit_status_;
  }

 private:
  /// `extra` with what every test daemon is given.
  static EnvOverrides with_defaults(const fs::path& home, EnvOverrides extra) {
    extra["MEROVANE_HOME"] = home.string();
    extra["MEROVANE_ALLOW_SIMULATE"] = "1";
    extra.emplace("MEROVANE_SIM_SIGNALS", "");
    // The start-up census runs the login shell, and no connection is welcomed before it ends: a
    // shell of the test's own (and the test's home) keeps the machine's profile out of every
    // welcome and of every job's environment.
    extra.emplace("SHELL", quick_login_shell());
    extra.emplace("HOME", home.string());
    extra["NO_COLOR"] = "1";
    // Tests that read worker_runtime.json see it follow the daemon within a fraction of a second.
    extra.emplace("MEROVANE_STATUS_PERIOD_MS", "200");
    return extra;
  }

  /// The terminal it was started on no longer owns it.
  void reaped() {
    if (terminal_ != nullptr) terminal_->forget();
  }

  fs::path home_;
  fs::path log_;
  Terminal* terminal_ = nullptr;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

/// Starts a second `serve` on `home`, as a user (or a service manager) would beside a serving
/// daemon, and waits for it: empty when it ended 70 with the words of a held lock, else what it
/// did instead (it is ended at the deadline as one that serves). Its output goes to `logs`.
inline std::string second_serve_refusal(const fs::path& home, const fs::path& logs) {
  OwnedChild second(spawn({MEROVANED_PATH, "serve"},
                          make_env({{"MEROVANE_HOME", home.string()},
                                    {"HOME", home.string()},
                                    {"SHELL", quick_login_shell()},
                                    {"MEROVANE_ALLOW_SIMULATE", "1"},
                                    {"MEROVANE_SIM_SIGNALS", ""}}),
                          logs / "second.out", logs / "second.err"));
  if (!second) return "the second serve did not start";
  const int status = second.wait(std::chrono::seconds(20));
  (void)second.stop();
  const std::string err = slurp(logs / "second.err");
  if (status == 70 && err.find("merovaned: another merovaned holds this home's lock - refusing to "
                               "steal its socket (") != std::string::npos) {
    return "";
  }
  return "the second serve ended " + std::to_string(status) + ":\n" + err +
         slurp(logs / "second.out");
}

/// Whether the daemon's socket takes a connection within `limit` (made again, say).
inline bool socket_answers_within(const Daemon& d, std::chrono::milliseconds limit) {
  return eventually([&] {
    const int fd = connect_unix(d.socket());
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }, limit);
}

}  // namespace merovane::testing
