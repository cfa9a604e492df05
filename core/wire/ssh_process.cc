#include "core/wire/ssh_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/sys/child_run.h"
#include "core/sys/process.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::wire {

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kProcTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Keeps the captured output's head in the run, and counts the rest.
bool drain(int fd, ChildRun& run) {
  sys::CapturedOutput capture{kChildOutputCap, std::move(run.output), run.output_dropped};
  bool open = capture.drain(fd);
  run.output = std::move(capture.kept);
  run.output_dropped = capture.dropped;
  return open;
}

void fill_status(ChildRun& run, int status) {
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
}

sys::SysResult<sys::Child> spawn(const std::vector<std::string>& argv, ChildCapture capture) {
  sys::LaunchOptions options;
  options.argv = argv;
  options.in = sys::Stdio::null();
  options.out = capture == ChildCapture::Stdout ? sys::Stdio::pipe() : sys::Stdio::null();
  options.err = capture == ChildCapture::Stderr ? sys::Stdio::pipe() : sys::Stdio::null();
  options.group = sys::ProcessGroup::new_group;
  auto child = sys::launch(options);
  if (!child) return tl::unexpected(sys::SysError{"spawn", argv.empty() ? "" : argv[0], child.error().code});
  return child;
}

/// Kills and reaps a child whose run was abandoned (its task cancelled or dropped): it must not
/// stay running or unreaped.
struct Reaper {
  sys::Child* child;
  ~Reaper() {
    if (!child->owned()) return;
    sys::kill_group(*child);
    (void)sys::wait_child(*child);
  }
};

}  // namespace

asio::awaitable<sys::SysResult<ChildRun>> run_child(std::vector<std::string> argv,
                                                     ChildCapture capture,
                                                     std::chrono::milliseconds limit) {
  auto spawned = spawn(argv, capture);
  if (!spawned) co_return tl::unexpected(spawned.error());
  sys::Child child = std::move(*spawned);
  Reaper reaper{&child};
  sys::UniqueFd captured = capture == ChildCapture::Stderr ? child.take_stderr() : child.take_stdout();
  if (captured) ::fcntl(captured.get(), F_SETFL, ::fcntl(captured.get(), F_GETFL) | O_NONBLOCK);
  auto ex = co_await asio::this_coro::executor;
  sys::UniqueFd pid_copy(::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0));
  if (!pid_copy) co_return sys::last_error("fcntl F_DUPFD_CLOEXEC", argv[0]);
  asio::posix::stream_descriptor pid_wait(ex, pid_copy.release());
  std::optional<asio::posix::stream_descriptor> out;
  if (captured) out.emplace(ex, captured.release());
  asio::steady_timer timer(ex, limit);

  ChildRun run;
  bool exited = false;
  std::optional<int> ended;
  while (!exited) {
    std::variant<std::tuple<std::error_code>, std::tuple<std::error_code>,
                 std::tuple<std::error_code>>
        woke;
    if (out) {
      woke = co_await (pid_wait.async_wait(asio::posix::descriptor_base::wait_read, kProcTuple) ||
                       timer.async_wait(kProcTuple) ||
                       out->async_wait(asio::posix::descriptor_base::wait_read, kProcTuple));
    } else {
      auto two = co_await (pid_wait.async_wait(asio::posix::descriptor_base::wait_read, kProcTuple) ||
                           timer.async_wait(kProcTuple));
      if (two.index() == 0) {
        woke.emplace<0>(std::get<0>(two));
      } else {
        woke.emplace<1>(std::get<1>(two));
      }
    }
    switch (woke.index()) {
      case 0: {
        // Only an ended child ends the wait: a wake of the process descriptor can be stale (the
        // loop recycles the watch of a descriptor closed with an event still pending, such as a
        // socket whose connect failed just before), and a blocking wait for a child that still
        // runs would hold the whole loop.
        auto got = child.try_wait();
        if (got && !*got) break;
        if (got) ended = **got;
        exited = true;
        break;
      }
      case 1: {
        auto [ec] = std::get<1>(woke);
        if (ec) break;  // a spurious wake of the timer; its expiry stays set
        sys::kill_group(child);
        (void)sys::wait_child(child);
        run.timed_out = true;
        if (out) drain(out->native_handle(), run);
        co_return run;
      }
      case 2:
        if (!drain(out->native_handle(), run)) out.reset();
        break;
    }
  }
  if (!ended) {
    auto status = sys::wait_child(child);
    if (status) ended = *status;
  }
  if (ended) fill_status(run, *ended);
  if (out) drain(out->native_handle(), run);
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
