#include "core/wire/ssh_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/sys/unique_fd.h"

extern char** environ;

namespace merovane::core::wire {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Appends what the non-blocking pipe holds now; returns false at its end (or on an error).
bool drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// The child leads its own process group: whatever it started there (a shell's children) goes
// with it.
void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

void fill_status(ChildRun& run, int status) {
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
}

struct Spawned {
  pid_t pid = -1;
  sys::UniqueFd pidfd;
  sys::UniqueFd out;  // read end of the captured output, non-blocking; may be absent
};

sys::SysResult<Spawned> spawn(const std::vector<std::string>& argv, ChildCapture capture) {
  int fds[2] = {-1, -1};
  sys::UniqueFd read_end, write_end;
  if (capture != ChildCapture::None) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return sys::last_error("pipe2");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (int target : {1, 2}) {
    bool captured = (target == 1 && capture == ChildCapture::Stdout) ||
                    (target == 2 && capture == ChildCapture::Stderr);
    if (captured) {
      posix_spawn_file_actions_adddup2(&actions, write_end.get(), target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
    }
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return tl::unexpected(sys::SysError{"spawn", argv[0], rc});

  Spawned s;
  s.pid = pid;
  s.out = std::move(read_end);
  // The child is ours until reaped, so its pid cannot be reused before this call.
  s.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!s.pidfd) {
    auto err = sys::last_error("pidfd_open", argv[0]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return err;
  }
  return s;
}

}  // namespace

asio::awaitable<sys::SysResult<ChildRun>> run_child(std::vector<std::string> argv,
                                                     ChildCapture capture,
                                                     std::chrono::milliseconds limit) {
  auto spawned = spawn(argv, capture);
  if (!spawned) co_return tl::unexpected(spawned.error());
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pid_wait(ex, spawned->pidfd.release());
  std::optional<asio::posix::stream_descriptor> out;
  if (spawned->out) out.emplace(ex, spawned->out.release());
  asio::steady_timer timer(ex, limit);
  const pid_t pid = spawned->pid;
  // A caller that abandons the wait (its task cancelled or dropped) must not leave the child
  // running or unreaped.
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (reaped) return;
      kill_group(pid);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  } reaper{pid};

  ChildRun run;
  bool exited = false;
  while (!exited) {
    std::variant<std::tuple<std::error_code>, std::tuple<std::error_code>,
                 std::tuple<std::error_code>>
        woke;
    if (out) {
      woke = co_await (pid_wait.async_wait(asio::posix::descriptor_base::wait_read, kTuple) ||
                       timer.async_wait(kTuple) ||
                       out->async_wait(asio::posix::descriptor_base::wait_read, kTuple));
    } else {
      auto two = co_await (pid_wait.async_wait(asio::posix::descriptor_base::wait_read, kTuple) ||
                           timer.async_wait(kTuple));
      if (two.index() == 0) {
        woke.emplace<0>(std::get<0>(two));
      } else {
        woke.emplace<1>(std::get<1>(two));
      }
    }
    switch (woke.index()) {
      case 0:
        exited = true;
        break;
      case 1: {
        auto [ec] = std::get<1>(woke);
        if (ec) break;  // a spurious wake of the timer; its expiry stays set
        kill_group(pid);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaper.reaped = true;
        run.timed_out = true;
        if (out) drain(out->native_handle(), run.output);
        co_return run;
      }
      case 2:
        if (!drain(out->native_handle(), run.output)) out.reset();
        break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaper.reaped = true;
  fill_status(run, status);
  if (out) drain(out->native_handle(), run.output);
  co_return run;
}

sys::SysResult<ChildRun> run_child_blocking(const std::vector<std::string>& argv,
                                            ChildCapture capture,
                                            std::chrono::milliseconds limit) {
  asio::io_context ctx;
  sys::SysResult<ChildRun> result = tl::unexpected(sys::SysError{"spawn", argv.at(0), ECANCELED});
  asio::co_spawn(ctx, run_child(argv, capture, limit),
                 [&](std::exception_ptr e, sys::SysResult<ChildRun> r) {
                   if (!e) result = std::move(r);
                 });
  ctx.run();
  return result;
}

}  // namespace merovane::core::wire
