#pragma once

// A pseudo-terminal held by the test, for programs started as a person starts them in a
// terminal: the program leads a new session whose controlling terminal it is, so it is in the
// terminal's foreground, and what it starts in other process groups is not. Keys typed go
// through the terminal's line discipline ("\x03" is Ctrl-C: SIGINT to the foreground group);
// closing the terminal hangs it up (SIGHUP to the session leader). Everything the program
// writes there is collected. Header-only.
//
//   Terminal tty;
//   ASSERT_TRUE(tty.start({MEROVANED_PATH, "doctor"}, make_env(overrides)));
//   EXPECT_EQ(tty.wait_exit(std::chrono::seconds(20)), 0) << tty.output();

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/sys/process.h"
#include "core/sys/unique_fd.h"
#include "tests/support/process.h"

namespace merovane::testing {

class Terminal {
 public:
  Terminal() = default;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  /// Hangs up and kills a program still running, and reaps it.
  ~Terminal() {
    hang_up();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  /// Starts `argv` (searched on this process's PATH when it holds no slash) with the whole
  /// environment `env` on a new terminal of 80x24; false when either could not be made.
  bool start(const std::vector<std::string>& argv, std::vector<std::string> env) {
    auto pty = core::sys::open_pty(80, 24);
    if (!pty || argv.empty() || pipe2(stop_, O_CLOEXEC) != 0) return false;
    controller_ = std::move(pty->controller);
    core::sys::LaunchOptions launch;
    launch.argv = argv;
    if (argv[0].find('/') == std::string::npos) {
      auto found = core::sys::find_program(argv[0], core::sys::search_path_of(std::nullopt));
      if (!found) return false;
      launch.argv[0] = *found;
    }
    launch.env = std::move(env);
    // A new session first; opening the terminal by name then makes it the controlling one.
    launch.group = core::sys::ProcessGroup::new_session;
    launch.in = core::sys::Stdio::terminal(pty->secondary);
    launch.out = core::sys::Stdio::terminal(pty->secondary);
    launch.err = core::sys::Stdio::terminal(pty->secondary);
    auto child = core::sys::launch(launch);
    if (!child) return false;
    pid_ = child->pid();
    child->detach();
    reader_ = std::thread([this] { read_until_hang_up(); });
    return true;
  }

  pid_t pid() const { return pid_; }
  /// For a program the caller reaped itself: nothing is left to end.
  void forget() { pid_ = -1; }

  /// Types `keys` at the terminal.
  bool type(std::string_view keys) {
    std::lock_guard lock(mu_);
    if (!controller_) return false;
    return ::write(controller_.get(), keys.data(), keys.size()) ==
           static_cast<ssize_t>(keys.size());
  }

  /// Closes the terminal, as a window closed: its session leader is sent SIGHUP. Output written
  /// after this is not collected.
  void hang_up() {
    if (reader_.joinable()) {
      char one = 'x';
      (void)!::write(stop_[1], &one, 1);
      reader_.join();
    }
    std::lock_guard lock(mu_);
    controller_.reset();
    for (int& fd : stop_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  /// What the program wrote to the terminal so far (with the terminal's "\r\n" line ends).
  std::string output() const {
    std::lock_guard lock(mu_);
    return output_;
  }

  /// Waits up to `limit` for the program to end, and for what it wrote to be collected; its
  /// status number (see status_number), or -1 when it still runs.
  int wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    const int status = testing::wait_exit(pid_, limit);
    if (status >= 0) {
      status_ = status;
      pid_ = -1;
      // The terminal ends once nothing holds its other side: what is left in it is read first.
      std::unique_lock lock(mu_);
      read_all_.wait_until(lock, until, [this] { return read_ended_; });
    }
    return status;
  }

 private:
  void read_until_hang_up() {
    struct Ended {
      Terminal* t;
      ~Ended() {
        std::lock_guard lock(t->mu_);
        t->read_ended_ = true;
        t->read_all_.notify_all();
      }
    } ended{this};
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      fd = controller_.get();
    }
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // EIO: nothing holds the terminal's other side any more (the program and what it started
      // there have ended).
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }

  mutable std::mutex mu_;
  core::sys::UniqueFd controller_;  ///< under mu_
  std::string output_;              ///< under mu_
  bool read_ended_ = false;         ///< under mu_: the reader has stopped
  std::condition_variable read_all_;
  int stop_[2] = {-1, -1};
  std::thread reader_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace merovane::testing
