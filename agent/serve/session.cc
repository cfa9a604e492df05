#include "agent/serve/session.h"
#include "agent/serve/log_target.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/serve/heartbeat.h"
#include "agent/serve/members_book.h"
#include "agent/serve/orphan_watch.h"
#include "agent/serve/pool_queue.h"
#include "agent/serve/submit/admission.h"
#include "agent/jobs/job_start.h"
#include "core/log/log.h"
#include "core/text/escape.h"
#include "core/test_overrides.h"
#include "core/wire/asio_stream.h"
#include "core/wire/handshake.h"
#include "core/wire/wire_error.h"
#include "proto/version.h"

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;
namespace hs = core::wire::handshake;

constexpr std::string_view kReadingEnded = "the connection's reading side ended";

/// A client id as the log names its connection: behind the gate it is only a claim, so it is
/// quoted (a claim of "x by=bob" must not read as fields of the line) and the member stands
/// beside it.
std::string claimed(const Peer& peer, std::string_view text) {
  if (!peer.gated) return std::string(text);
  return fmt::format("\"{}\"", core::text::escape_controls(text, true));
}

void log_ended(const Peer& peer, const std::string& why, bool goodbye) {
  if (peer.gated) {
    const std::string member = peer.member.value_or("");
    if (goodbye) {
      MV_INFO(kTarget, "relay connection ended",
              {{"client", claimed(peer, peer.client_id)}, {"member", member}, {"why", why}});
    } else {
      MV_WARN(kTarget, "relay connection ended",
              {{"client", claimed(peer, peer.client_id)}, {"member", member}, {"why", why}});
    }
  } else if (goodbye) {
    MV_INFO(kTarget, "relay connection ended", {{"client", peer.client_id}, {"why", why}});
  } else {
    MV_WARN(kTarget, "relay connection ended", {{"client", peer.client_id}, {"why", why}});
  }
}

}  // namespace

std::chrono::milliseconds heartbeat_period_from_env() {
  // Shorter than this and the heartbeats alone would keep a connection's strand busy.
  constexpr std::chrono::milliseconds kShortest{20};
  return std::max(core::test_override_ms(core::test_env::kHeartbeatMs, std::chrono::seconds(1)),
                  kShortest);
}

void Session::start(std::shared_ptr<ServeShared> shared, Socket socket,
                    const asio::any_io_executor& ex) {
  // Each connection's tasks share one strand, so its reader, ticker, loop and streams never run
  // at once.
  asio::any_io_executor strand = asio::make_strand(ex);
  auto session = std::make_shared<Session>(std::move(shared), std::move(socket), strand);
  std::weak_ptr<Session> weak = session;
  session->last_answers_id_ =
      session->shared_->last_answers->add([weak, strand](TasksInFlight::Ticket ticket) {
        if (std::shared_ptr<Session> alive = weak.lock()) {
          asio::co_spawn(strand, answer_before_exit(std::move(alive), std::move(ticket)),
                         core::telemetry::log_panics());
        }
      });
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
  if (last_answers_id_ != 0) shared_->last_answers->remove(last_answers_id_);
  conn_.gone->stop();
  if (!serving_) return;  // refused or failed before the handshake ended: nothing was started
  // Jobs this connection left waiting are withdrawn; a resubmission of the same id by a newer
  // connection of the client keeps its own records.
  for (const auto& q : conn_.queued) (void)shared_->registry->withdraw(q.job_id, q.token);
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
    ~StopOnExit() {
      session->stop();
      session->opened_.close();
      session->body_ended_.close();
    }
  } guard{self.get()};
  const bool opened = co_await self->open();
  self->opened_.close();
  if (!opened) co_return;
  const std::string why = co_await self->serve();
  // A peer that says goodbye is the common end, and so is a stopping daemon's own end of the
  // reading; anything else is worth a look.
  const bool goodbye = why == core::wire::WireError::closed().text() ||
                       (why == kReadingEnded && self->shared_->jobs->restarting.load());
  log_ended(self->peer_, why, goodbye);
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

  std::shared_ptr<const core::roster::Book> book = co_await members_book(shared_->files);
  peer_ = peer_after_hello(hello->client_id, hello->air_id, hello->gate_member, hello->prefaced,
                           *book);
  ctx_.audit.air_id = peer_.air_id;
  // A gated hello's ids are claims: its lines name the member its key is.
  if (peer_.gated) ctx_.audit.member = peer_.member;
  // The air id the client sent, quoted as a claim behind the gate; "none" without one.
  const std::string air_id =
      hello->air_id ? (peer_.gated ? claimed(peer_, *hello->air_id) : *hello->air_id)
                    : std::string("none");
  if (peer_.gated) {
    MV_INFO(kTarget, "relay handshake complete",
            {{"version", hello->version},
             {"client", claimed(peer_, hello->client_id)},
             {"air_id", air_id},
             {"member", peer_.member.value_or("")}});
  } else {
    MV_INFO(kTarget, "relay handshake complete",
            {{"version", hello->version}, {"client", hello->client_id}, {"air_id", air_id}});
  }
  serving_ = true;
  co_return true;
}

asio::awaitable<bool> Session::send_heartbeat() {
  presence::PresenceState p =
      shared_->presence ? shared_->presence->get() : presence::initial_presence_state();
  HeartbeatInputs inputs =
      heartbeat_inputs(*shared_->registry, shared_->fabric.get(), *shared_->gauges);
  ctl::Heartbeat beat = build_heartbeat(++seq_, *shared_->jobs, p, std::move(inputs),
                                        shared_->slots);
  const HeartbeatCut cut = fit_heartbeat(beat);
  if (cut.any() && !heartbeat_cut_logged_) {
    // Once per connection: the same stored texts would be cut again every second.
    heartbeat_cut_logged_ = true;
    MV_WARN(kTarget, "heartbeat cut to fit one frame",
            {{"fabric_left_out", std::uint64_t{cut.fabric_left_out}},
             {"repos_left_out", std::uint64_t{cut.repos_left_out}}});
  }
  ctl::Control message = std::move(beat);
  auto sent = co_await mux_->send_control(std::move(message));
  co_return sent.has_value();
}

asio::awaitable<std::string> Session::serve() {
  if (!co_await send_heartbeat()) co_return "heartbeat 1 could not be queued: the writer ended";
  auto self = shared_from_this();
  asio::co_spawn(executor_, read_data(self), core::telemetry::log_panics());
  asio::co_spawn(executor_, tick(std::move(self)), core::telemetry::log_panics());
  // Requests are handled strictly one after another; a message that arrives meanwhile waits in
  // the multiplexer's incoming queue and is served next, in order. The ticker does not wait.
  while (true) {
    std::optional<core::wire::ControlItem> item = co_await incoming_.control.receive();
    if (!item) co_return std::string(kReadingEnded);
    if (!*item) co_return item->error().text();
    ctl::Control message = std::move(**item);
    if (!co_await dispatch_control(std::move(message), *mux_, ctx_, peer_, conn_)) {
      co_return "the request closed the connection (a late gate preface, or a reply the writer "
                "no longer takes)";
    }
  }
}

void Session::stop() {
  if (stopped_) return;
  stopped_ = true;
  ticker_.cancel();
  incoming_.control.close();
  incoming_.data.close();
}

asio::awaitable<void> Session::answer_before_exit(std::shared_ptr<Session> self,
                                                  TasksInFlight::Ticket ticket) {
  // A connection accepted while the census runs waits for it to end (a stop ends it at once),
  // then is welcomed: what it sent with its hello is read and answered like any other
  // connection's, rather than left without a word when the process ends.
  if (!self->opened_.closed()) {
    const LastAnswers::OpeningWait waiting = self->shared_->last_answers->wait_on_opening();
    co_await self->opened_.wait_change(self->opened_.version());
  }
  // Refused before the handshake: nothing of the peer's was read.
  if (!self->mux_) co_return;
  const MuxHandle mux = *self->mux_;
  // What the peer sent before this is still read and handled (a new job gets the restarting
  // refusal); what it sends after is not read at all, so no request the daemon read is left
  // without its answer when the process ends.
  mux.stop_reading();
  co_await self->body_ended_.wait_change(self->body_ended_.version());
  // Jobs it left queued for a pool will not start here: their clients hear it rather than
  // nothing (a resubmission after job_dequeued went through the body above).
  if (self->serving_) {
    const std::optional<jobs::StartRefusal> closed = jobs::restarting_refusal(*self->shared_->jobs);
    const std::vector<ConnJobs::Queued> queued = self->conn_.queued;
    for (const ConnJobs::Queued& q : queued) {
      if (!closed || !self->shared_->registry->withdraw(q.job_id, q.token)) continue;
      proto::control::Control message = rejection(q.job_id, Refusal{closed->code, closed->message});
      if (!co_await send_reply(mux, std::move(message))) break;
    }
  }
  co_await mux.control_barrier();
  ticket = TasksInFlight::Ticket();
}

asio::awaitable<void> Session::read_data(std::shared_ptr<Session> self) {
  // Bytes a client sends on job lanes are read and dropped: the worker feeds no job input. The
  // end of the stream reaches the control loop as the last control item.
  while (true) {
    std::optional<core::wire::DataItem> item = co_await self->incoming_.data.receive();
    if (!item) break;
  }
  // The reading side ended: the client is gone even while a request of its own still waits.
  self->conn_.gone->stop();
}

asio::awaitable<void> Session::tick(std::shared_ptr<Session> self) {
  // One heartbeat per period, the first at once; a late one moves the next, so late ticks are
  // delayed, never bunched. A heartbeat that cannot be queued means the writer ended: the
  // reading side ends with it and the control loop reports why.
  auto next = std::chrono::steady_clock::now();
  while (!self->stopped_) {
    self->ticker_.expires_at(next);
    co_await self->ticker_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (self->stopped_) break;
    if (!co_await self->send_heartbeat()) break;
    next += self->shared_->heartbeat;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
}

}  // namespace merovane::agent::serve
