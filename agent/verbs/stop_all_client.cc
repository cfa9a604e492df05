#include "agent/verbs/stop_all_client.h"

#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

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
#include "core/text/decimal.h"
#include "core/text/utf8.h"
#include "core/wire/asio_stream.h"
#include "core/wire/handshake.h"
#include "core/wire/mux.h"
#include "proto/control/control.h"
#include "core/test_overrides.h"

namespace merovane::agent::verbs {
namespace {

namespace ctl = proto::control;
using core::wire::ByteStream;
using UnixSocket = asio::local::stream_protocol::socket;

/// The range this client speaks: exactly what the stop-all message belongs to.
constexpr proto::version::ProtoRange kStopAllRange{1, 1};

/// The handshake's watchdog: a daemon that accepts and never answers would hold `pause --now`
/// for ever. Closing the stream ends the multiplexer's reader, which ends the handshake's wait.
struct CloseOnExpiry {
  std::shared_ptr<ByteStream> stream;
  void operator()(const asio::error_code& ec) const {
    if (!ec) stream->close();
  }
};

asio::awaitable<void> stop_all_body(std::string socket_path, std::string reason,
                                    std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  UnixSocket socket(ex);
  asio::local::stream_protocol::endpoint endpoint(socket_path);
  auto [connect_error] =
      co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
  if (connect_error) {
    fmt::print("merovaned: daemon not serving - nothing was running\n");
    std::fflush(stdout);
    co_return;
  }
  auto stream = std::make_shared<core::wire::SocketStream<UnixSocket>>(std::move(socket));
  auto [mux, incoming] = core::wire::mux::spawn(stream);

  asio::steady_timer watchdog(ex);
  watchdog.expires_after(limit);
  watchdog.async_wait(CloseOnExpiry{stream});
  std::string client_id = stop_all_client_id();
  std::string version = core::build::build_id().semver;
  std::optional<std::string> air_id;
  auto agreed = co_await core::wire::handshake::client_hello(mux, incoming, client_id, version,
                                                             air_id, kStopAllRange);
  watchdog.cancel();
  if (!agreed) {
    fmt::print(stderr, "merovaned pause: stop not delivered - running jobs go on\n");
    stream->close();
    co_return;
  }

  ctl::JobStopAll stop;
  stop.reason = std::move(reason);
  ctl::Control message(std::move(stop));
  // The client never reads the daemon's answer, so a message that could not be queued (the
  // connection already gone) ends the same way as one the daemon refused.
  co_await mux.send_control(std::move(message));
  // The writer runs on this thread while the client waits: this is what delivers the message.
  asio::steady_timer wait(ex);
  wait.expires_after(kStopAllSendWait);
  co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  fmt::print("merovaned: running jobs told to stop (verdicts quarantined)\n");
  std::fflush(stdout);
  stream->close();
}

}  // namespace

std::chrono::milliseconds stop_all_handshake_limit() {
  const auto ms =
      core::test_override_ms(core::test_env::kStopAllHandshakeMs, kStopAllHandshakeLimit);
  return ms.count() > 0 ? ms : kStopAllHandshakeLimit;
}

std::string stop_all_client_id() {
  struct utsname u {};
  std::string node = ::uname(&u) == 0 ? core::text::utf8_lossy(u.nodename) : std::string();
  return "merovaned-pause@" + node;
}

void run_stop_all_client(const std::filesystem::path& socket, const std::string& reason,
                         std::chrono::milliseconds handshake_limit) {
  try {
    asio::io_context io(1);
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand, stop_all_body(socket.string(), reason, handshake_limit),
                   asio::detached);
    io.run();
  } catch (...) {
    // A runtime that cannot be built or run: the stop is skipped, as when nothing answers.
  }
}

}  // namespace merovane::agent::verbs
