#pragma once
// One connection of the accept loop, from the census wait to the teardown:
//
//   Session::start(shared, std::move(socket));   // runs on a strand of its own
//
// The session waits for the start-up census, checks the peer's user, runs the server half of the
// handshake over the multiplexer, then serves: a reader takes the peer's control messages, a
// ticker asks for a heartbeat every second, and the session's own loop answers both one at a
// time, so heartbeats wait while a message is handled. Every task of the session holds it; when
// the last one ends (the peer went away, a reply could not be queued, a handler threw), the
// destructor tears the connection down: the jobs it left waiting are withdrawn, its streams
// stop, and the jobs nobody watches any more get their orphan watch.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>

#include "agent/serve/conn_jobs.h"
#include "agent/serve/context.h"
#include "agent/serve/dispatch.h"
#include "agent/serve/peer.h"
#include "core/wire/async_queue.h"
#include "core/wire/mux.h"

namespace merovane::agent::serve {

class Session : public std::enable_shared_from_this<Session> {
 public:
  using Socket = asio::local::stream_protocol::socket;

  /// Starts the session of an accepted connection on a new strand of `ex`.
  static void start(std::shared_ptr<ServeShared> shared, Socket socket,
                    const asio::any_io_executor& ex);

  /// `executor` runs every task of the session: a strand.
  Session(std::shared_ptr<ServeShared> shared, Socket socket, asio::any_io_executor executor);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  /// The teardown, on every way a session ends.
  ~Session();

  /// The session's body; the other tasks it starts hold the session too.
  static asio::awaitable<void> run(std::shared_ptr<Session> self);

 private:
  /// What the serving loop reacts to, in arrival order.
  struct Event {
    enum class Kind { tick, control, end } kind = Kind::end;
    std::optional<core::wire::ControlItem> item;
  };
  using EventQueue = core::wire::AsyncQueue<Event>;

  /// Census, peer check, handshake; false when the connection ends before serving.
  asio::awaitable<bool> open();
  /// Heartbeat 1, the reader and ticker tasks, then one event at a time until the end.
  asio::awaitable<void> serve();
  /// Ends the reader and ticker tasks: they let go of the session, whose teardown follows.
  void stop();
  void teardown();

  static asio::awaitable<void> read_control(std::shared_ptr<Session> self);
  static asio::awaitable<void> read_data(std::shared_ptr<Session> self);
  static asio::awaitable<void> tick(std::shared_ptr<Session> self);
  asio::awaitable<bool> send_heartbeat();

  std::shared_ptr<ServeShared> shared_;
  asio::any_io_executor executor_;
  std::optional<Socket> socket_;  ///< until the multiplexer takes it
  DispatchContext ctx_;
  std::optional<MuxHandle> mux_;
  IncomingChannels incoming_;
  std::shared_ptr<EventQueue> events_;
  asio::steady_timer ticker_;
  core::wire::AsyncEvent tick_taken_;  ///< the loop took the last tick
  std::uint64_t seq_ = 0;              ///< the last heartbeat's number
  Peer peer_;
  ConnJobs conn_;
  bool serving_ = false;  ///< the handshake completed: there may be something to tear down
  bool stopped_ = false;
};

}  // namespace merovane::agent::serve
