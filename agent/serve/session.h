#pragma once
// One connection of the accept loop, from the census wait to the teardown:
//
//   Session::start(shared, std::move(socket));   // runs on a strand of its own
//
// The session waits for the start-up census, checks the peer's user, runs the server half of the
// handshake over the multiplexer, then serves: its own loop takes the peer's control messages one
// at a time, each handled whole before the next is read, while a ticker beside it sends a
// heartbeat every period (a second), also while a request waits on a probe, git, a lease or the blocking
// pool. Every task of the session holds it; when the last one ends (the peer went away, a reply
// could not be queued, a handler threw), the destructor tears the connection down: the jobs it
// left waiting are withdrawn, its streams stop, and the jobs nobody watches any more get their
// orphan watch. Every end is logged with its reason.

#include <chrono>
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
#include "core/sync/notifier.h"
#include "core/wire/mux.h"

namespace merovane::agent::serve {

/// The heartbeat period: MEROVANE_HEARTBEAT_MS (at least 20 ms), else a second.
std::chrono::milliseconds heartbeat_period_from_env();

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
  /// Census, peer check, handshake; false when the connection ends before serving.
  asio::awaitable<bool> open();
  /// Heartbeat 1, the data reader and the ticker, then one control message at a time until the
  /// end; the reason of the end.
  asio::awaitable<std::string> serve();
  /// Ends the data reader and the ticker: they let go of the session, whose teardown follows.
  void stop();
  void teardown();

  /// The stopping daemon's last answers on this connection (see LastAnswers): reads nothing
  /// more, lets the control loop answer what was read, tells the jobs left queued, and holds
  /// `ticket` until those answers have left.
  static asio::awaitable<void> answer_before_exit(std::shared_ptr<Session> self,
                                                  TasksInFlight::Ticket ticket);
  static asio::awaitable<void> read_data(std::shared_ptr<Session> self);
  static asio::awaitable<void> tick(std::shared_ptr<Session> self);
  asio::awaitable<bool> send_heartbeat();

  std::shared_ptr<ServeShared> shared_;
  asio::any_io_executor executor_;
  std::optional<Socket> socket_;  ///< until the multiplexer takes it
  DispatchContext ctx_;
  std::optional<MuxHandle> mux_;
  IncomingChannels incoming_;
  asio::steady_timer ticker_;
  std::uint64_t seq_ = 0;  ///< the last heartbeat's number
  bool heartbeat_cut_logged_ = false;  ///< one log line per connection for a cut heartbeat
  Peer peer_;
  ConnJobs conn_;
  bool serving_ = false;  ///< the handshake completed: there may be something to tear down
  bool stopped_ = false;
  /// Closed once the session's body has ended: every request it read has been handled.
  core::sync::Notifier body_ended_;
  /// Closed once the opening (the census wait, the peer check, the handshake) is over, however
  /// it ended.
  core::sync::Notifier opened_;
  std::uint64_t last_answers_id_ = 0;  ///< its place in the LastAnswers book
};

}  // namespace merovane::agent::serve
