#include "agent/verbs/stop_all_client.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/verbs/daemon_reach.h"
#include "agent/verbs/local_connection.h"
#include "core/test_overrides.h"
#include "proto/control/control.h"

namespace merovane::agent::verbs {
namespace {

namespace ctl = proto::control;

/// Closes the connection when its timer expires: a daemon that welcomed and then says nothing
/// must not hold the verb.
struct StopAllWatchdog {
  std::shared_ptr<core::wire::ByteStream> stream;
  void operator()(const asio::error_code& ec) const {
    if (!ec) stream->close();
  }
};

asio::awaitable<void> stop_all_body(std::string socket_path, std::string reason,
                                    std::chrono::milliseconds limit, const UnreachedWhy* unreached,
                                    std::optional<pid_t> daemon, StopAllOutcome* told) {
  auto ex = co_await asio::this_coro::executor;
  std::string client_id = stop_all_client_id();
  LocalConnect reached = co_await connect_local(socket_path, client_id, limit, daemon);
  if (reached.reach != LocalReach::kWelcomed && *unreached) {
    if (const std::optional<std::string> why = (*unreached)(reached)) {
      fmt::print(stderr,
                 "merovaned pause: the daemon is {} - its running jobs were not told to stop and "
                 "go on\n",
                 unreached_words(*why));
      *told = StopAllOutcome::kUnreached;
      co_return;
    }
  }
  if (reached.reach == LocalReach::kNoDaemon) {
    *told = StopAllOutcome::kNothingRunning;
    fmt::print("merovaned: daemon not serving - nothing was running\n");
    std::fflush(stdout);
    co_return;
  }
  if (reached.reach == LocalReach::kNotFollowed) {
    fmt::print(stderr, "merovaned pause: stop not delivered ({}) - running jobs go on\n",
               reached.why);
    co_return;
  }
  if (reached.reach != LocalReach::kWelcomed) {
    fmt::print(stderr, "merovaned pause: stop not delivered - running jobs go on\n");
    co_return;
  }
  LocalConnection& conn = *reached.connection;
  // The daemon's first heartbeat follows its welcome at once and counts what runs: a stop with
  // nothing to stop is told as one. The switch was written before, so no job starts meanwhile.
  std::optional<std::uint32_t> running;
  {
    asio::steady_timer watchdog(ex);
    watchdog.expires_after(limit);
    watchdog.async_wait(StopAllWatchdog{conn.stream});
    while (!running) {
      std::optional<core::wire::ControlItem> item = co_await conn.incoming.control.receive();
      if (!item || !*item) break;
      if (const auto* hb = std::get_if<ctl::Heartbeat>(&**item)) running = hb->jobs_running;
    }
    watchdog.cancel();
  }
  if (!running) {
    fmt::print(stderr, "merovaned pause: stop not delivered - running jobs go on\n");
    co_return;
  }
  ctl::JobStopAll stop;
  stop.reason = std::move(reason);
  ctl::Control message(std::move(stop));
  // The client never reads the daemon's answer, so a message that could not be queued (the
  // connection already gone) ends the same way as one the daemon refused.
  co_await conn.mux.send_control(std::move(message));
  // The writer runs on this thread while the client waits: this is what delivers the message.
  asio::steady_timer wait(ex);
  wait.expires_after(kStopAllSendWait);
  co_await wait.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  if (*running == 0) {
    fmt::print("merovaned: no job was running - nothing to stop\n");
    *told = StopAllOutcome::kIdle;
  } else {
    fmt::print("merovaned: running jobs told to stop (each ends without a verdict, never with a "
               "false pass or fail)\n");
    *told = StopAllOutcome::kTold;
  }
  std::fflush(stdout);
  conn.stream->close();
}

}  // namespace

std::chrono::milliseconds stop_all_handshake_limit() {
  const auto ms =
      core::test_override_ms(core::test_env::kStopAllHandshakeMs, kStopAllHandshakeLimit);
  return ms.count() > 0 ? ms : kStopAllHandshakeLimit;
}

std::string stop_all_client_id() { return local_client_id("merovaned-pause"); }

StopAllOutcome run_stop_all_client(const std::filesystem::path& socket, const std::string& reason,
                                   std::chrono::milliseconds handshake_limit,
                                   const UnreachedWhy& unreached, std::optional<pid_t> daemon) {
  StopAllOutcome told = StopAllOutcome::kNotDelivered;
  try {
    asio::io_context io(1);
    auto strand = asio::make_strand(io);
    asio::co_spawn(strand,
                   stop_all_body(socket.string(), reason, handshake_limit, &unreached, daemon, &told),
                   asio::detached);
    io.run();
  } catch (...) {
    // A runtime that cannot be built or run: the stop is skipped, as when nothing answers.
  }
  return told;
}

}  // namespace merovane::agent::verbs
