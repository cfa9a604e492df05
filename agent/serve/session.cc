#include "agent/serve/session.h"
#include "agent/serve/log_target.h"

#include <unistd.h>

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/serve/heartbeat.h"
#include "agent/serve/members_book.h"
#include "agent/serve/orphan_watch.h"
#include "agent/serve/pool_queue.h"
#include "core/log/log.h"
#include "core/wire/asio_stream.h"
#include "core/wire/handshake.h"
#include "proto/version.h"

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;
namespace hs = core::wire::handshake;

}  // namespace

void Session::start(std::shared_ptr<ServeShared> shared, Socket socket,
                    const asio::any_io_executor& ex) {
  // Each connection's tasks share one strand, so its reader, ticker, loop and streams never run
  // at once.
  asio::any_io_executor strand = asio::make_strand(ex);
  auto session = std::make_shared<Session>(std::move(shared), std::move(socket), strand);
  asio::co_spawn(strand, run(std::move(session)), core::telemetry::log_panics());
}

Session::Session(std::shared_ptr<ServeShared> shared, Socket socket,
                 asio::any_io_executor executor)
    : shared_(std::move(shared)),
      executor_(std::move(executor)),
      socket_(std::move(socket)),
      ctx_{shared_, shared_->audit},
      ticker_(executor_) {}

Session::~Session() {
  try {
    teardown();
  } catch (const std::exception& e) {
    MV_WARN(kTarget, "connection teardown failed", {{"error", std::string(e.what())}});
  }
}

void Session::teardown() {
  if (!serving_) return;  // refused or failed before the handshake ended: nothing was started
  // Jobs this connection left waiting are withdrawn; a resubmission of the same id by a newer
  // connection of the client keeps its own records.
  for (const auto& q : conn_.queued) withdraw_queued(*shared_->registry, q.job_id, q.token);
  // Its streams stop; the jobs it leaves unwatched are stopped after the grace unless someone
  // attaches meanwhile.
  std::vector<std::shared_ptr<jobs::JobEntry>> released = conn_.release_streams();
  if (!released.empty()) {
    start_orphan_watches(executor_, released, shared_->jobs, ctx_.audit, peer_.client_id,
                         orphan_grace_ms_from_env());
  }
}

asio::awaitable<void> Session::run(std::shared_ptr<Session> self) {
  // However the body leaves, a return or a throw out of a handler, the helper tasks end and
  // with them the last hold on the session: its destructor tears the connection down.
  struct StopOnExit {
    Session* session;
    ~StopOnExit() { session->stop(); }
  } guard{self.get()};
  if (!co_await self->open()) co_return;
  co_await self->serve();
}

asio::awaitable<bool> Session::open() {
  // No connection answers before the census has published (or given up).
  std::optional<host::Census> census;
  while (true) {
    std::uint64_t seen = shared_->census->version();
    census = shared_->census->get();
    if (census || shared_->census->closed()) break;
    co_await shared_->census->wait_change(seen);
  }
  std::vector<std::string> caps = welcome_caps(census, shared_->fabric_enabled);

  auto cred = peer_credentials(socket_->native_handle());
  if (auto refusal = peer_refusal(cred, ::getuid())) {
    MV_WARN(kTarget, "connection refused before the handshake", {{"why", *refusal}});
    asio::error_code ignored;
    socket_->close(ignored);
    MV_WARN(kTarget, "relay connection ended with error", {{"error", *refusal}});
    co_return false;
  }
  ctx_.audit.peer = peer_text(*cred);

  auto stream = std::make_shared<core::wire::SocketStream<Socket>>(std::move(*socket_));
  socket_.reset();
  auto [mux, incoming] = core::wire::mux::spawn(std::move(stream));
  mux_.emplace(std::move(mux));
  incoming_ = std::move(incoming);

  ctl::Welcome welcome = server_info(shared_->simulated, std::move(caps));
  hs::HelloCheck check = oversize_hello;
  auto hello = co_await hs::server_hello(*mux_, incoming_, proto::version::kSpoken,
                                         std::move(welcome), std::move(check));
  if (!hello) {
    MV_WARN(kTarget, "relay connection ended with error", {{"error", hello.error().text()}});
    co_return false;
  }

  std::shared_ptr<const core::roster::Book> book = co_await members_book(*shared_);
  peer_ = peer_after_hello(hello->client_id, hello->air_id, hello->gate_member, hello->prefaced,
                           *book);
  ctx_.audit.air_id = peer_.air_id;
  MV_INFO(kTarget, "relay handshake complete",
          {{"version", hello->version},
           {"client", hello->client_id},
           {"principal",
            hello->air_id ? fmt::format("Some(\"{}\")", *hello->air_id) : std::string("None")}});
  serving_ = true;
  co_return true;
}

asio::awaitable<bool> Session::send_heartbeat() {
  presence::PresenceState p =
      shared_->presence ? shared_->presence->get() : presence::initial_presence_state();
  ctl::Control beat = build_heartbeat(++seq_, *shared_->jobs, p, heartbeat_inputs(*shared_),
                                      shared_->slots);
  auto sent = co_await mux_->send_control(std::move(beat));
  co_return sent.has_value();
}

asio::awaitable<void> Session::serve() {
  if (!co_await send_heartbeat()) co_return;
  events_ = std::make_shared<EventQueue>(8);
  auto self = shared_from_this();
  asio::co_spawn(executor_, read_control(self), core::telemetry::log_panics());
  asio::co_spawn(executor_, read_data(self), core::telemetry::log_panics());
  asio::co_spawn(executor_, tick(std::move(self)), core::telemetry::log_panics());
  while (true) {
    std::optional<Event> ev = co_await events_->receive();
    if (!ev || ev->kind == Event::Kind::end) co_return;
    if (ev->kind == Event::Kind::tick) {
      const bool sent = co_await send_heartbeat();
      tick_taken_.notify();
      if (!sent) co_return;
      continue;
    }
    if (!*ev->item) co_return;  // a wire error ends the connection
    ctl::Control message = std::move(**ev->item);
    if (!co_await dispatch_control(std::move(message), *mux_, ctx_, peer_, conn_)) co_return;
  }
}

void Session::stop() {
  if (stopped_) return;
  stopped_ = true;
  ticker_.cancel();
  tick_taken_.notify();
  if (events_) events_->close_receiver();
  incoming_.control.close();
  incoming_.data.close();
}

asio::awaitable<void> Session::read_control(std::shared_ptr<Session> self) {
  while (true) {
    std::optional<core::wire::ControlItem> item = co_await self->incoming_.control.receive();
    if (!item) break;
    Event ev{Event::Kind::control, std::move(item)};
    if (!co_await self->events_->send(std::move(ev))) co_return;
  }
  Event end{Event::Kind::end, std::nullopt};
  co_await self->events_->send(std::move(end));
}

asio::awaitable<void> Session::read_data(std::shared_ptr<Session> self) {
  // Bytes a client sends on job lanes are read and dropped: the worker feeds no job input.
  while (true) {
    std::optional<core::wire::DataItem> item = co_await self->incoming_.data.receive();
    if (!item) break;
  }
  Event end{Event::Kind::end, std::nullopt};
  co_await self->events_->send(std::move(end));
}

asio::awaitable<void> Session::tick(std::shared_ptr<Session> self) {
  // One tick per second, the first at once; a tick waits until the loop took the previous one,
  // so late ticks are delayed, never bunched.
  auto next = std::chrono::steady_clock::now();
  while (!self->stopped_) {
    self->ticker_.expires_at(next);
    co_await self->ticker_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (self->stopped_) break;
    Event ev{Event::Kind::tick, std::nullopt};
    if (!co_await self->events_->send(std::move(ev))) break;
    co_await self->tick_taken_.wait();
    next += std::chrono::seconds(1);
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
}

}  // namespace merovane::agent::serve
