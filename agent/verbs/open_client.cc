#include "agent/verbs/open_client.h"

#include <memory>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include "agent/verbs/local_connection.h"
#include "proto/control/control.h"

namespace merovane::agent::verbs {
namespace {

namespace ctl = proto::control;

/// Ends the wait for the answer: closing the stream ends the reader, which ends the receive.
struct CloseStreamOnExpiry {
  std::shared_ptr<core::wire::ByteStream> stream;
  void operator()(const asio::error_code& ec) const {
    if (!ec) stream->close();
  }
};

asio::awaitable<void> open_body(std::string socket_path, std::string reason,
                                std::chrono::milliseconds limit, std::shared_ptr<DaemonOpen> out) {
  auto ex = co_await asio::this_coro::executor;
  std::string client_id = local_client_id("merovaned-resume");
  LocalConnect reached = co_await connect_local(socket_path, client_id, limit);
  if (reached.reach != LocalReach::kWelcomed) {
    out->kind = reached.reach == LocalReach::kNoDaemon ? DaemonOpen::Kind::kNoDaemon
                                                       : DaemonOpen::Kind::kNoAnswer;
    co_return;
  }
  LocalConnection& conn = *reached.connection;
  ctl::SetAdmission open;
  open.mode = ctl::Admission::open;
  open.reason = std::move(reason);
  ctl::Control message(std::move(open));
  out->kind = DaemonOpen::Kind::kNoAnswer;
  if (!co_await conn.mux.send_control(std::move(message))) co_return;
  asio::steady_timer watchdog(ex);
  watchdog.expires_after(limit);
  watchdog.async_wait(CloseStreamOnExpiry{conn.stream});
  // Heartbeats come before and after the answer; the first answer to the request decides.
  while (true) {
    std::optional<core::wire::ControlItem> item = co_await conn.incoming.control.receive();
    if (!item || !*item) break;
    if (std::holds_alternative<ctl::AdmissionChanged>(**item)) {
      out->kind = DaemonOpen::Kind::kOpened;
      break;
    }
    if (const auto* error = std::get_if<ctl::Error>(&**item)) {
      out->kind = DaemonOpen::Kind::kRefused;
      out->message = error->message;
      break;
    }
  }
  watchdog.cancel();
  conn.stream->close();
}

}  // namespace

DaemonOpen ask_daemon_to_open(const std::filesystem::path& socket, const std::string& reason,
                              std::chrono::milliseconds limit) {
  auto out = std::make_shared<DaemonOpen>();
  out->kind = DaemonOpen::Kind::kNoAnswer;
  try {
    asio::io_context io(1);
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand, open_body(socket.string(), reason, limit, out), asio::detached);
    io.run();
  } catch (...) {
    out->kind = DaemonOpen::Kind::kNoAnswer;
  }
  return *out;
}

}  // namespace merovane::agent::verbs
