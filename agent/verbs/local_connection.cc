#include "agent/verbs/local_connection.h"

#include <fcntl.h>
#include <sys/utsname.h>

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
#include "core/sys/unique_fd.h"
#include "core/text/utf8.h"
#include "core/wire/asio_stream.h"
#include "core/wire/handshake.h"

namespace merovane::agent::verbs {
namespace {

using UnixSocket = asio::local::stream_protocol::socket;

/// The range the local verbs speak: exactly what their messages belong to.
constexpr proto::version::ProtoRange kLocalVerbRange{1, 1};

/// The handshake's watchdog: a daemon that accepts and never answers would hold the verb for
/// ever. Closing the stream ends the multiplexer's reader, which ends the handshake's wait.
struct CloseOnExpiry {
  std::shared_ptr<core::wire::ByteStream> stream;
  void operator()(const asio::error_code& ec) const {
    if (!ec) stream->close();
  }
};

asio::awaitable<void> ask_body(std::string socket_path, std::string client_id,
                               proto::control::Control request,
                               std::function<bool(const proto::control::Control&)> judge,
                               std::chrono::milliseconds limit, std::shared_ptr<LocalAnswer> out) {
  auto ex = co_await asio::this_coro::executor;
  LocalConnect reached = co_await connect_local(socket_path, client_id, limit);
  if (reached.reach != LocalReach::kWelcomed) {
    *out = reached.reach == LocalReach::kNoDaemon ? LocalAnswer::kNoDaemon : LocalAnswer::kNoAnswer;
    co_return;
  }
  LocalConnection& conn = *reached.connection;
  *out = LocalAnswer::kNoAnswer;
  if (!co_await conn.mux.send_control(std::move(request))) co_return;
  asio::steady_timer watchdog(ex);
  watchdog.expires_after(limit);
  watchdog.async_wait(CloseOnExpiry{conn.stream});
  while (true) {
    std::optional<core::wire::ControlItem> item = co_await conn.incoming.control.receive();
    if (!item || !*item) break;
    if (judge(**item)) {
      *out = LocalAnswer::kAnswered;
      break;
    }
  }
  watchdog.cancel();
  conn.stream->close();
}

}  // namespace

LocalAnswer ask_local(const std::filesystem::path& socket, const std::string& client_id,
                      proto::control::Control request,
                      std::function<bool(const proto::control::Control&)> judge,
                      std::chrono::milliseconds limit) {
  auto out = std::make_shared<LocalAnswer>(LocalAnswer::kNoAnswer);
  try {
    asio::io_context io(1);
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand,
                   ask_body(socket.string(), client_id, std::move(request), std::move(judge),
                            limit, out),
                   asio::detached);
    io.run();
  } catch (...) {
    *out = LocalAnswer::kNoAnswer;
  }
  return *out;
}

std::string local_client_id(std::string_view verb) {
  struct utsname u {};
  std::string node = ::uname(&u) == 0 ? core::text::utf8_lossy(u.nodename) : std::string();
  return std::string(verb) + "@" + node;
}

asio::awaitable<LocalConnect> connect_local(std::string socket_path, std::string client_id,
                                            std::chrono::milliseconds handshake_limit) {
  auto ex = co_await asio::this_coro::executor;
  LocalConnect out;
  const std::filesystem::path socket_file(socket_path);
  core::sys::UniqueFd folder(::open(socket_file.parent_path().c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ELOOP || errno == ENOTDIR) {
      out.reach = LocalReach::kNotFollowed;
      out.why = core::fs::subdir_open_error(socket_file.parent_path(), errno).text();
    }
    co_return out;
  }
  UnixSocket socket(ex);
  asio::local::stream_protocol::endpoint endpoint(
      fmt::format("/proc/self/fd/{}/{}", folder.get(), socket_file.filename().string()));
  auto [connect_error] =
      co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
  folder.reset();
  if (connect_error) co_return out;
  auto stream = std::make_shared<core::wire::SocketStream<UnixSocket>>(std::move(socket));
  auto [mux, incoming] = core::wire::mux::spawn(stream);

  asio::steady_timer watchdog(ex);
  watchdog.expires_after(handshake_limit);
  watchdog.async_wait(CloseOnExpiry{stream});
  std::string version = core::build::build_id().semver;
  std::optional<std::string> air_id;
  auto agreed = co_await core::wire::handshake::client_hello(mux, incoming, client_id, version,
                                                             air_id, kLocalVerbRange);
  watchdog.cancel();
  if (!agreed) {
    stream->close();
    out.reach = LocalReach::kNoHandshake;
    co_return out;
  }
  out.reach = LocalReach::kWelcomed;
  out.connection = LocalConnection{stream, std::move(mux), std::move(incoming)};
  co_return out;
}

}  // namespace merovane::agent::verbs
