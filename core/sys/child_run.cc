#include "core/sys/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

namespace merovane::core::sys {

namespace {

using RunClock = std::chrono::steady_clock;

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

/// Writes what the socket takes now; false once everything is written or the child stopped
/// reading (what it did not take is dropped: its exit status tells the rest).
bool feed_some(int fd, std::string_view& pending) {
  while (!pending.empty()) {
    ssize_t w = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (w < 0) return false;
    pending.remove_prefix(static_cast<std::size_t>(w));
  }
  return false;
}

}  // namespace

bool CapturedOutput::drain(int fd) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      const std::size_t room = cap - std::min(cap, kept.size());
      kept.append(buf, std::min(room, got));
      dropped += got - std::min(room, got);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void kill_group(Child& child) {
  // ESRCH: already gone; EINVAL: it leads no group. Either way the reap that follows settles it.
  auto group = child.signal_group(SIGKILL);
  auto leader = child.signal(SIGKILL);
  (void)group;
  (void)leader;
}

namespace {

/// Kills the child's group and reaps the child before its end. What it wrote before the kill is
/// kept; a descendant holding the pipes is not waited for.
void end_early(Child& child, const UniqueFd& out, const UniqueFd& err, const UniqueFd& side,
               ChildOutcome& outcome) {
  kill_group(child);
  (void)wait_child(child);
  if (out) outcome.out.drain(out.get());
  if (err) outcome.err.drain(err.get());
  if (side) outcome.side.drain(side.get());
}

}  // namespace

SysResult<ChildOutcome> run_to_end(ChildRunOptions options) {
  UniqueFd feed, child_in;
  if (options.input) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return last_error("socketpair");
    }
    feed = UniqueFd(pair[0]);
    child_in = UniqueFd(pair[1]);
    options.launch.in = Stdio::given(child_in.get());
  }
  UniqueFd side, side_child;
  if (options.collect_side) {
    int pair[2];
    if (::pipe2(pair, O_CLOEXEC) != 0) return last_error("pipe2");
    side = UniqueFd(pair[0]);
    side_child = UniqueFd(pair[1]);
    options.launch.pass.insert(options.launch.pass.begin(), side_child.get());
  }
  auto started = launch(options.launch);
  child_in.reset();
  side_child.reset();
  if (!started) return tl::unexpected(started.error());
  Child child = std::move(*started);
  // Told as soon as it runs, and told of its reaping on every way out.
  const pid_t group = child.pgid();
  if (options.on_started) options.on_started(group);
  struct ReapedNote {
    const std::function<void(pid_t)>& note;
    pid_t group;
    ~ReapedNote() {
      if (note) note(group);
    }
  } reaped_note{options.on_reaped, group};

  ChildOutcome outcome;
  outcome.out.cap = options.out_cap;
  outcome.err.cap = options.err_cap;
  outcome.side.cap = options.side_cap;
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  if (out) set_nonblocking(out.get());
  if (err) set_nonblocking(err.get());
  if (side) set_nonblocking(side.get());
  std::string_view pending;
  if (feed) {
    set_nonblocking(feed.get());
    pending = *options.input;
    if (pending.empty()) feed.reset();
  }

  bool exited = false;
  for (;;) {
    if (exited && (options.end == RunEnd::at_exit || (!out && !err && !side))) break;
    std::array<pollfd, 6> fds{};
    nfds_t n = 0;
    // Once ended, the process descriptor stays readable: it is watched no more.
    const int pid_at = exited ? -1 : static_cast<int>(n);
    if (!exited) fds[n++] = pollfd{child.pidfd(), POLLIN, 0};
    const int out_at = out ? static_cast<int>(n) : -1;
    if (out) fds[n++] = pollfd{out.get(), POLLIN, 0};
    const int err_at = err ? static_cast<int>(n) : -1;
    if (err) fds[n++] = pollfd{err.get(), POLLIN, 0};
    const int side_at = side ? static_cast<int>(n) : -1;
    if (side) fds[n++] = pollfd{side.get(), POLLIN, 0};
    const int feed_at = feed ? static_cast<int>(n) : -1;
    if (feed) fds[n++] = pollfd{feed.get(), POLLOUT, 0};
    const int stop_at = options.stop_fd >= 0 ? static_cast<int>(n) : -1;
    if (options.stop_fd >= 0) fds[n++] = pollfd{options.stop_fd, POLLIN, 0};
    int timeout = -1;
    if (options.deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*options.deadline - RunClock::now());
      if (left.count() <= 0) {
        outcome.timed_out = true;
        end_early(child, out, err, side, outcome);
        return outcome;
      }
      timeout = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    int ready = ::poll(fds.data(), n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      auto failed = last_error("poll");
      kill_group(child);
      (void)wait_child(child);
      return failed;
    }
    if (ready == 0) continue;
    if (stop_at >= 0 && fds[stop_at].revents != 0) {
      outcome.stopped = true;
      end_early(child, out, err, side, outcome);
      return outcome;
    }
    if (out_at >= 0 && fds[out_at].revents != 0 && !outcome.out.drain(out.get())) out.reset();
    if (err_at >= 0 && fds[err_at].revents != 0 && !outcome.err.drain(err.get())) err.reset();
    if (side_at >= 0 && fds[side_at].revents != 0 && !outcome.side.drain(side.get())) {
      side.reset();
    }
    if (feed_at >= 0 && fds[feed_at].revents != 0 && !feed_some(feed.get(), pending)) {
      feed.reset();
    }
    if (pid_at >= 0 && fds[pid_at].revents != 0) exited = true;
  }
  // Whatever the child wrote before it ended is in the pipes now.
  if (out) outcome.out.drain(out.get());
  if (err) outcome.err.drain(err.get());
  if (side) outcome.side.drain(side.get());
  // The leader is a zombie until the reap below: the group id cannot be anyone else's yet.
  if (options.end_group_at_exit && child.pgid() > 0) (void)child.signal_group(SIGKILL);
  auto status = wait_child(child);
  if (!status) return tl::unexpected(status.error());
  outcome.wait_status = *status;
  return outcome;
}

}  // namespace merovane::core::sys
