/*
 * Holds one short exchange with the daemon over its Unix socket: connect, handshake, one request,
 * then control messages until the caller's judge accepts one. ask_local runs it on the calling
 * thread in an io_context of its own, so its callers see a plain blocking function. connect_local
 * does the connecting and the handshake, and ask_body adds the request and the wait for the
 * answer. A Watchdog bounds both waits by closing the shared stream, and its shared flag tells the
 * coroutine afterwards whether the daemon was found stopped.
 */
#include "agent/verbs/local_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "core/build.h"
#include "core/fs/held_dir.h"
#include "core/sys/process_state.h"
#include "core/sys/unique_fd.h"
#include "core/text/utf8.h"
#include "core/wire/asio_stream.h"
#include "core/wire/handshake.h"

namespace merovane::agent::verbs {
namespace {

using UnixSocket = asio::local::stream_protocol::socket;

/// The range the local verbs speak: exactly what their messages belong to.
constexpr proto::version::ProtoRange kLocalVerbRange{1, 1};

/// The watchdog of a wait for the daemon: one that accepts and never answers would hold the verb
/// for ever, and a stopped one answers nobody until it is let go on. Closing the stream ends the
/// multiplexer's reader, which ends the wait. Looks at the listener's process every so often
/// until the deadline.
struct Watchdog {
  // The timer takes a copy of this object for each wait, so what the copies and the waiting
  // coroutine have in common sits behind shared pointers.
  std::shared_ptr<core::wire::ByteStream> stream;
  std::shared_ptr<asio::steady_timer> timer;
  std::chrono::steady_clock::time_point deadline;
  std::optional<pid_t> peer;
  std::shared_ptr<bool> stopped;

  static constexpr std::chrono::milliseconds kLook{200};

  // Sleeps for 200 ms or for what is left, whichever is shorter: with 50 ms left it wakes after
  // 50. A deadline already past gives a negative wait, which fires at once and closes the stream.
  void arm() const {
    const auto left = deadline - std::chrono::steady_clock::now();
    timer->expires_after(std::min<std::chrono::steady_clock::duration>(left, kLook));
    timer->async_wait(*this);
  }
  void operator()(const asio::error_code& ec) const {
    // A cancelled wait arrives here with an error and does not arm again, which is how the
    // watchdog ends once the coroutine has its result.
    if (ec) return;
    if (peer && process_stopped(*peer)) {
      *stopped = true;
      stream->close();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      stream->close();
      return;
    }
    arm();
  }
};

// The stream may come back already closed and the timer unarmed; the caller's next read or write
// then fails, and cancelling the idle timer does no harm. When `daemon` is given, a listener with
// another pid is given up without setting the stopped flag.
Watchdog watch_for(asio::any_io_executor ex, std::shared_ptr<core::wire::ByteStream> stream,
                   std::chrono::milliseconds limit, std::optional<pid_t> peer,
                   std::optional<pid_t> daemon = std::nullopt) {
  Watchdog w{std::move(stream), std::make_shared<asio::steady_timer>(ex),
             std::chrono::steady_clock::now() + limit, peer, std::make_shared<bool>(false)};
  // Stopped already, or another program than the daemon: given up before any wait.
  if (peer && process_stopped(*peer)) {
    *w.stopped = true;
    w.stream->close();
    return w;
  }
  if (peer && daemon && *peer != *daemon) {
    w.stream->close();
    return w;
  }
  w.arm();
  return w;
}

/// The process that listens on the socket connected as `fd`.
std::optional<pid_t> listener_pid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // For a connected stream socket the kernel reports the process that called listen. The pid is 0
  // when that process is not visible from this pid namespace, hence the test for a positive one.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
    return std::nullopt;
  }
  return cred.pid;
}

asio::awaitable<void> ask_body(std::string socket_path, std::string client_id,
                               proto::control::Control request,
                               std::function<bool(const proto::control::Control&)> judge,
                               std::chrono::milliseconds limit, std::shared_ptr<LocalAnswer> out,
                               LocalConnect* missed, std::optional<pid_t> daemon) {
  auto ex = co_await asio::this_coro::executor;
  // The limit is used twice, once for the handshake and once for the answer: with 5 s, the two
  // waits together may take about 10 s.
  LocalConnect reached = co_await connect_local(socket_path, client_id, limit, daemon);
  if (reached.reach != LocalReach::kWelcomed) {
    *out = reached.reach == LocalReach::kNoDaemon ? LocalAnswer::kNoDaemon : LocalAnswer::kNoAnswer;
    if (missed) *missed = std::move(reached);
    co_return;
  }
  LocalConnection& conn = *reached.connection;
  *out = LocalAnswer::kNoAnswer;
  // Fills the caller's report when a welcomed connection yields no answer. It uses the same reach
  // as a failed handshake, so the pid and the stopped flag carry the detail.
  const auto ended = [&](bool stopped) {
    if (!missed) return;
    missed->reach = LocalReach::kNoHandshake;
    missed->peer_pid = reached.peer_pid;
    missed->peer_stopped = stopped;
  };
  if (!co_await conn.mux.send_control(std::move(request))) {
    ended(false);
    co_return;
  }
  // Armed only after the request has gone out, and without the daemon's pid, since connect_local
  // has already compared it.
  const Watchdog watchdog = watch_for(ex, conn.stream, limit, reached.peer_pid);
  while (true) {
    std::optional<core::wire::ControlItem> item = co_await conn.incoming.control.receive();
    // An ended stream gives no item, and an item may hold an error in place of a message; either
    // ends the wait. Closing by the watchdog comes out here too.
    if (!item || !*item) break;
    // Messages the judge turns down are skipped, and they do not push the deadline back.
    if (judge(**item)) {
      *out = LocalAnswer::kAnswered;
      break;
    }
  }
  // Both steps let io.run() return: a pending timer or an open stream's reader would keep the
  // context busy.
  watchdog.timer->cancel();
  conn.stream->close();
  // Read after the loop, when the watchdog has had its chance to set the flag.
  if (*out != LocalAnswer::kAnswered) ended(*watchdog.stopped);
}

}  // namespace

LocalAnswer ask_local(const std::filesystem::path& socket, const std::string& client_id,
                      proto::control::Control request,
                      std::function<bool(const proto::control::Control&)> judge,
                      std::chrono::milliseconds limit, LocalConnect* missed,
                      std::optional<pid_t> daemon) {
  auto out = std::make_shared<LocalAnswer>(LocalAnswer::kNoAnswer);
  try {
    asio::io_context io(1);
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand,
                   ask_body(socket.string(), client_id, std::move(request), std::move(judge),
                            limit, out, missed, daemon),
                   asio::detached);
    // Blocks until no work is left, so the coroutine may write through the caller's `missed`
    // pointer while this runs.
    io.run();
  } catch (...) {
    *out = LocalAnswer::kNoAnswer;
  }
  return *out;
}

bool process_stopped(pid_t pid) { return core::sys::process_stopped(pid); }

std::string local_client_id(std::string_view verb) {
  struct utsname u {};
  // The node name is any bytes the host was given, so it is made valid UTF-8 first. If uname
  // fails, the id ends at the "@", as in "gc@".
  std::string node = ::uname(&u) == 0 ? core::text::utf8_lossy(u.nodename) : std::string();
  return std::string(verb) + "@" + node;
}

asio::awaitable<LocalConnect> connect_local(std::string socket_path, std::string client_id,
                                            std::chrono::milliseconds handshake_limit,
                                            std::optional<pid_t> daemon) {
  auto ex = co_await asio::this_coro::executor;
  LocalConnect out;
  const std::filesystem::path socket_file(socket_path);
  // The folder is opened first and the socket reached through that descriptor, so the folder
  // checked is the folder used. O_NOFOLLOW refuses a symlink only in the last part of the folder's
  // path.
  core::sys::UniqueFd folder(::open(socket_file.parent_path().c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    // A symlink or a non-directory in the folder's place gets its own reach and a reason in words;
    // other errors, such as a missing folder, are passed on as a plain connect error.
    if (errno == ELOOP || errno == ENOTDIR) {
      out.reach = LocalReach::kNotFollowed;
      out.why = core::fs::subdir_open_error(socket_file.parent_path(), errno).text();
    } else {
      out.connect_error = errno;
    }
    co_return out;
  }
  UnixSocket socket(ex);
  // The path through /proc also stays short however deep the folder lies, which matters because a
  // Unix socket address holds only about a hundred bytes.
  asio::local::stream_protocol::endpoint endpoint(
      fmt::format("/proc/self/fd/{}/{}", folder.get(), socket_file.filename().string()));
  auto [connect_error] =
      co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
  // Not to be closed before the connect has finished, since the address leads through this
  // descriptor.
  folder.reset();
  if (connect_error) {
    out.connect_error = connect_error.value();
    co_return out;
  }
  // Must be read before the socket is moved into the stream on the next line.
  out.peer_pid = listener_pid(socket.native_handle());
  auto stream = std::make_shared<core::wire::SocketStream<UnixSocket>>(std::move(socket));
  auto [mux, incoming] = core::wire::mux::spawn(stream);

  const Watchdog watchdog = watch_for(ex, stream, handshake_limit, out.peer_pid, daemon);
  std::string version = core::build::build_id().semver;
  std::optional<std::string> air_id;
  auto agreed = co_await core::wire::handshake::client_hello(mux, incoming, client_id, version,
                                                             air_id, kLocalVerbRange);
  // Stopped on success as well, or it would later close a connection that is by then in the
  // caller's hands.
  watchdog.timer->cancel();
  if (!agreed) {
    stream->close();
    out.reach = LocalReach::kNoHandshake;
    out.peer_stopped = *watchdog.stopped;
    co_return out;
  }
  out.reach = LocalReach::kWelcomed;
  // The stream is handed over along with the multiplexer, so that the caller can close it when
  // done.
  out.connection = LocalConnection{stream, std::move(mux), std::move(incoming)};
  co_return out;
}

}  // namespace merovane::agent::verbs
