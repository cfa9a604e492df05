/*
 * Serves one accepted Unix-socket connection from the census wait to the teardown. connection_task
 * builds the capability list and hands the socket to handle_connection, which checks the peer's
 * uid, starts the multiplexer, runs the hello/welcome exchange and sends a first heartbeat. Three
 * detached pumps then feed one event queue, and a single loop takes the events in order, sending
 * heartbeats and dispatching control messages one at a time. An end event, a wire error, a failed
 * heartbeat or a dispatcher that returns false leaves the loop, after which the pumps are told to
 * stop and the connection's jobs are released.
 */
#include "agent/serve/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/host/host_probe.h"
#include "agent/serve/dispatch.h"
#include "agent/serve/heartbeat.h"
#include "agent/serve/limits.h"
#include "agent/serve/orphan_watch.h"
#include "agent/serve/serve.h"
#include "core/log/log.h"
#include "core/wire/asio_stream.h"
#include "core/wire/async_queue.h"
#include "core/wire/mux.h"
#include "core/build.h"
#include "proto/version.h"

namespace merovane::agent::serve {
namespace {

constexpr std::string_view kTarget = "merovaned::serve";

}  // namespace

std::optional<PeerCred> peer_credentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // A success with another length would leave part of cred unfilled, so it counts as no
  // credential, which peer_refusal turns into a refusal.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  PeerCred out;
  out.uid = cred.uid;
  // The kernel reports pid 0 for a peer that has no pid in this process's pid namespace. It
  // becomes an absent pid, so uid 1000 is then printed as "1000:-".
  if (cred.pid > 0) out.pid = cred.pid;
  return out;
}

// Only an exact uid match passes: a daemon running as uid 1000 refuses a peer with uid 0 as well.
// A credential that could not be read is refused, never let through.
std::optional<std::string> peer_refusal(const std::optional<PeerCred>& cred, uid_t own_uid) {
  if (!cred) return std::string("the peer's credential could not be read - refused");
  if (cred->uid != own_uid) {
    return fmt::format("peer uid {} is not this daemon's uid {} - refused", cred->uid, own_uid);
  }
  return std::nullopt;
}

std::string peer_text(const PeerCred& cred) {
  if (cred.pid) return fmt::format("{}:{}", cred.uid, *cred.pid);
  return fmt::format("{}:-", cred.uid);
}

std::vector<std::string> welcome_caps(const std::optional<host::Census>& census,
                                      bool fabric_enabled) {
  // Without a census the list starts from "rustc:absent". With fabric enabled the result is then
  // rustc:absent, fabric:1, notes:1, contract:1, roster:1.
  std::vector<std::string> caps =
      census ? census->caps : std::vector<std::string>{"rustc:absent"};
  if (fabric_enabled) caps.push_back("fabric:1");
  for (const char* c : {"notes:1", "contract:1", "roster:1"}) caps.push_back(c);
  return caps;
}

}  // namespace merovane::agent::serve

namespace merovane::agent::serve {
namespace {

namespace ctl = proto::control;
using Item = tl::expected<ctl::Control, core::wire::WireError>;

/// What the receive loop of a connection reacts to, in arrival order.
struct Event {
  // A default-made Event is an end; item is filled only for control events.
  enum class Kind { tick, control, end } kind = Kind::end;
  std::optional<Item> item;
};
using EventQueue = core::wire::AsyncQueue<Event>;

struct Handshake {
  std::string client_id;
  std::optional<std::string> air_id;
  std::optional<std::string> gate_member;
  bool prefaced = false;
  std::uint32_t version = 0;
};

// Chosen when the daemon is compiled, so it names the architecture of the build and asks the
// running host nothing.
std::string_view built_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

/// The server half of the hello/welcome exchange, taking at most one gate preface first.
asio::awaitable<tl::expected<Handshake, std::string>> server_hello(
    const MuxHandle& mux, IncomingChannels& incoming,
    ctl::Welcome welcome) {
  Handshake hs;
  bool prefaced = false;
  while (true) {
    std::optional<Item> item = co_await incoming.control.receive();
    if (!item) co_return tl::unexpected(core::wire::WireError::closed().text());
    if (!*item) co_return tl::unexpected((*item).error().text());
    ctl::Control& msg = **item;
    // Only the first gate counts as a preface. A second one fails this test, is no Hello either,
    // and ends the exchange as an unexpected message. The member is copied out because item is
    // gone by the next round.
    if (auto* gate = std::get_if<ctl::Gate>(&msg); gate && !prefaced) {
      prefaced = true;
      hs.prefaced = true;
      hs.gate_member = gate->member;
      continue;
    }
    auto* hello = std::get_if<ctl::Hello>(&msg);
    if (hello == nullptr) co_return tl::unexpected(std::string("unexpected first message from peer"));
    const auto ours = proto::version::kSpoken;
    auto agreed = proto::version::negotiate(ours, hello->proto);
    // No common version, as with ours 2..3 and a peer at 4..5: the client gets an Error naming
    // both ranges before the exchange fails.
    if (!agreed) {
      ctl::Error err;
      err.code = proto::error::MachineCode::proto_mismatch;
      err.message = fmt::format("protocol {}..{} does not intersect worker {}..{}",
                                hello->proto.min, hello->proto.max, ours.min, ours.max);
      auto sent = co_await mux.send_control(std::move(err));
      if (!sent) co_return tl::unexpected(sent.error().text());
      co_return tl::unexpected(fmt::format("protocol ranges do not intersect: ours {}..{}, peer {}..{}",
                                           ours.min, ours.max, hello->proto.min, hello->proto.max));
    }
    // Names the worker keeps for the connection's life and repeats in job rows, meta.json and
    // refusals: a peer may not make them as large as a frame.
    std::optional<std::string> too_long =
        oversize_refusal("the client id", hello->client_id, kMaxPeerNameBytes);
    // Each further check runs only while nothing was refused, so the first oversized name is the
    // one reported.
    if (!too_long && hello->air_id) {
      too_long = oversize_refusal("the air id", *hello->air_id, kMaxPeerNameBytes);
    }
    if (!too_long && hs.gate_member) {
      too_long = oversize_refusal("the gate member name", *hs.gate_member, kMaxPeerNameBytes);
    }
    if (too_long) {
      ctl::Error err;
      err.code = proto::error::MachineCode::payload_too_big;
      // Copied, not moved, since the same text is returned as the result after the send.
      err.message = *too_long;
      auto sent = co_await mux.send_control(std::move(err));
      if (!sent) co_return tl::unexpected(sent.error().text());
      co_return tl::unexpected(std::move(*too_long));
    }
    // The client gets the worker's whole range; the agreed version is kept in the Handshake.
    welcome.proto = ours;
    auto sent = co_await mux.send_control(std::move(welcome));
    if (!sent) co_return tl::unexpected(sent.error().text());
    // hello points into item, which stays alive across the send above. Its strings are moved out
    // last, once nothing reads them there any more.
    hs.client_id = std::move(hello->client_id);
    hs.air_id = std::move(hello->air_id);
    hs.version = *agreed;
    co_return hs;
  }
}

// A wire error is forwarded like a message and left to the receive loop to judge; the end event is
// sent only once the control channel has closed. A send that reports false means nobody takes
// events any more, so the pump leaves without an end event.
asio::awaitable<void> control_pump(core::wire::Receiver<Item> control,
                                   std::shared_ptr<EventQueue> events) {
  while (true) {
    std::optional<Item> item = co_await control.receive();
    if (!item) break;
    Event ev{Event::Kind::control, std::move(item)};
    bool queued = co_await events->send(std::move(ev));
    if (!queued) co_return;
  }
  Event end{Event::Kind::end, std::nullopt};
  co_await events->send(std::move(end));
}

/// Bytes a client sends on job lanes are read and dropped: the worker feeds no job input.
asio::awaitable<void> data_pump(core::wire::Receiver<core::wire::DataItem> data,
                                std::shared_ptr<EventQueue> events) {
  while (true) {
    std::optional<core::wire::DataItem> item = co_await data.receive();
    if (!item) break;
  }
  // The closing of the data channel ends the connection too, even if the control channel is still
  // open.
  Event end{Event::Kind::end, std::nullopt};
  co_await events->send(std::move(end));
}

struct Ticker {
  asio::steady_timer timer;
  core::wire::AsyncEvent sent;  ///< the loop took the last tick
  // Tested after the timer wait as well as at the loop head, because cancelling a timer does
  // nothing to a wait that has already completed.
  bool stopped = false;
  explicit Ticker(asio::any_io_executor ex) : timer(std::move(ex)) {}
};

/// One tick per second, the first at once; a tick waits until the loop took the previous one,
/// so late ticks are delayed, never bunched.
asio::awaitable<void> tick_pump(std::shared_ptr<Ticker> ticker, std::shared_ptr<EventQueue> events) {
  auto next = std::chrono::steady_clock::now();
  while (!ticker->stopped) {
    ticker->timer.expires_at(next);
    // as_tuple hands the cancellation over as a value; with plain use_awaitable the cancel at
    // teardown would throw out of this coroutine.
    co_await ticker->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ticker->stopped) break;
    Event tick{Event::Kind::tick, std::nullopt};
    bool queued = co_await events->send(std::move(tick));
    if (!queued) break;
    co_await ticker->sent.wait();
    next += std::chrono::seconds(1);
    auto now = std::chrono::steady_clock::now();
    // Missed ticks are dropped. If the tick due at 0 s is only taken at 2.5 s, next would be 1 s;
    // it becomes 2.5 s, so one tick fires at once and the following one is due at 3.5 s.
    if (next < now) next = now;
  }
}

ctl::Welcome server_info(bool simulated, std::vector<std::string> caps) {
  ctl::Welcome w;
  auto build = core::build::build_id();
  w.worker_id = fmt::format("w-{}", ::getpid());
  // Read before build is moved into the welcome at the end.
  w.worker_version = build.semver;
  w.caps = std::move(caps);
  w.os = "linux";
  w.arch = std::string(built_arch());
  // 0 tells the client that the core count could not be found.
  w.ncpu = host::core_count().value_or(0);
  w.mem_total = 0;  // memory figures travel in heartbeats
  w.agent_started_at_ms = now_ms();
  w.simulated = simulated;
  w.build = std::move(build);
  return w;
}

asio::awaitable<tl::expected<void, std::string>> handle_connection(
    std::shared_ptr<ServeShared> shared, asio::local::stream_protocol::socket socket,
    std::vector<std::string> caps) {
  // Read while the socket is still held here, since it is moved into the stream below, and before
  // a byte from the peer is parsed.
  auto cred = peer_credentials(socket.native_handle());
  if (auto refusal = peer_refusal(cred, ::getuid())) {
    MV_WARN(kTarget, "connection refused before the handshake", {{"why", *refusal}});
    asio::error_code ignored;
    socket.close(ignored);
    co_return tl::unexpected(*refusal);
  }
  DispatchContext ctx{shared, shared->audit};
  // cred holds a value here, because peer_refusal refuses an empty one.
  ctx.audit.peer = peer_text(*cred);

  auto stream = std::make_shared<core::wire::SocketStream<asio::local::stream_protocol::socket>>(
      std::move(socket));
  auto [mux, incoming] = core::wire::mux::spawn(stream);
  // Drops this coroutine's own reference, so that it does not keep the stream alive for as long as
  // the connection is served.
  stream.reset();

  ctl::Welcome welcome = server_info(shared->simulated, std::move(caps));
  auto hs = co_await server_hello(mux, incoming, std::move(welcome));
  if (!hs) co_return tl::unexpected(hs.error());

  ctx.audit.air_id = hs->air_id;
  Peer peer{hs->client_id, hs->air_id, hs->gate_member, hs->prefaced};
  // Without a gate preface the member comes from the members book, which arrives with
  // membership; until then such a connection has no member.
  MV_INFO(kTarget, "relay handshake complete",
          {{"version", hs->version},
           {"client", hs->client_id},
           {"principal", hs->air_id ? fmt::format("Some(\"{}\")", *hs->air_id) : std::string("None")}});
  ConnJobs conn;

  auto ex = co_await asio::this_coro::executor;
  std::uint64_t seq = 1;
  // Only builds the message; the callers send it. Without a presence source the initial presence
  // state is reported.
  auto send_heartbeat = [&shared](std::uint64_t n) {
    presence::PresenceState p =
        shared->presence ? shared->presence->get() : presence::initial_presence_state();
    return build_heartbeat(n, *shared->jobs, p, heartbeat_inputs(*shared), shared->slots);
  };
  ctl::Control first = send_heartbeat(seq);
  auto first_sent = co_await mux.send_control(std::move(first));
  // If the first heartbeat fails, no pump is started and control falls through to the teardown.
  // The function still returns success: after the handshake, no way of ending counts as an error.
  if (first_sent) {
    // The queue and the ticker are shared with the pumps, which are detached and may resume after
    // this coroutine has returned.
    auto events = std::make_shared<EventQueue>(8);
    auto ticker = std::make_shared<Ticker>(ex);
    asio::co_spawn(ex, control_pump(std::move(incoming.control), events), core::telemetry::log_panics());
    asio::co_spawn(ex, data_pump(std::move(incoming.data), events), core::telemetry::log_panics());
    asio::co_spawn(ex, tick_pump(ticker, events), core::telemetry::log_panics());
    while (true) {
      std::optional<Event> ev = co_await events->receive();
      if (!ev || ev->kind == Event::Kind::end) break;
      if (ev->kind == Event::Kind::tick) {
        // The first heartbeat carried 1, and tick_pump fires its first tick at once, so number 2
        // follows without a second's pause.
        ctl::Control beat = send_heartbeat(++seq);
        auto sent = co_await mux.send_control(std::move(beat));
        bool ok = sent.has_value();
        // Notified after the send, so a slow connection spaces the ticks out, and before the check
        // of ok, so the pump is released even when the send failed.
        ticker->sent.notify();
        if (!ok) break;
        continue;
      }
      if (!*ev->item) break;  // a wire error ends the connection
      ctl::Control message = std::move(**ev->item);
      // Awaited inside the loop: the next message, and any tick, waits until this one is handled.
      // That keeps conn in the hands of one task, but a long handler delays heartbeats.
      bool keep = co_await dispatch_control(std::move(message), mux, ctx, peer, conn);
      if (!keep) break;
    }
    // The pump may be waiting on the timer or on sent, so both are woken, with the flag set first
    // so that it sees it on waking.
    ticker->stopped = true;
    ticker->timer.cancel();
    ticker->sent.notify();
    events->close_receiver();
  }

  // Teardown: jobs this connection left waiting are withdrawn.
  for (const auto& id : conn.queued) {
    {
      std::lock_guard lock(shared->registry->waiting_mu);
      shared->registry->waiting.erase(id);
    }
    std::lock_guard lock(shared->registry->parked_mu);
    shared->registry->parked.erase(id);
  }
  // Its streams stop; the jobs it leaves unwatched are stopped after the grace unless someone
  // attaches meanwhile.
  std::vector<std::shared_ptr<jobs::JobEntry>> released = conn.release_streams();
  // Empty when nothing was being streamed, as after a failed first heartbeat; then no watch is
  // started.
  if (!released.empty()) {
    start_orphan_watches(ex, released, shared->jobs, ctx.audit, peer.client_id,
                         orphan_grace_ms_from_env());
  }
  co_return tl::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<void> connection_task(std::shared_ptr<ServeShared> shared,
                                      asio::local::stream_protocol::socket socket) {
  // No connection answers before the census has published (or given up).
  std::optional<host::Census> census;
  while (true) {
    // The version is read before the value. A census published between the two reads and the wait
    // has already changed the version, so the wait does not sleep through it.
    std::uint64_t seen = shared->census->version();
    census = shared->census->get();
    if (census || shared->census->closed()) break;
    co_await shared->census->wait_change(seen);
  }
  std::vector<std::string> caps = welcome_caps(census, shared->fabric_enabled);
  auto result = co_await handle_connection(shared, std::move(socket), std::move(caps));
  // Reached for a refused peer or a failed handshake.
  if (!result) MV_WARN(kTarget, "relay connection ended with error", {{"error", result.error()}});
}

}  // namespace merovane::agent::serve
