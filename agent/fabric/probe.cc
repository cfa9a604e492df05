/*
 * Tells whether something live answers on a loopback port by connecting, exchanging a few bytes in
 * the service's protocol and judging the reply. A pass gets its slots from FabricState::take_due,
 * spawns run_owned for those it owns, then waits on the flight of every due slot. run_owned goes
 * through probe_bounded, which races probe_service against the time limit, and hands the outcome
 * to FabricState::record, which closes the flight. The table inside FabricState is the state that
 * passes share.
 */
#include "agent/fabric/probe.h"

#include <array>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "core/log/log.h"
#include "core/state/clock.h"
#include "core/text/utf8.h"

namespace merovane::agent::fabric {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
// Errors come back as values in a tuple instead of being thrown, so a refused connection or a
// reset becomes a failure text.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

ProbeOutcome failed(std::string reason) {
  ProbeOutcome o;
  o.reason = std::move(reason);
  return o;
}

ProbeOutcome alive() {
  ProbeOutcome o;
  o.ok = true;
  return o;
}

std::string_view trim_view(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Plain tcp gives nothing to ask, and many servers wait for the client to speak first, so a first
// byte and a full wait without one both count as alive; a close or an error within the wait fails.
asio::awaitable<ProbeOutcome> probe_tcp(tcp::socket& sock, std::chrono::milliseconds silence) {
  auto ex = co_await asio::this_coro::executor;
  std::array<char, 1> byte{};
  asio::mutable_buffer buf = asio::buffer(byte);
  asio::steady_timer timer(ex, silence);
  // The first to finish cancels the other. A read that ends in an error also counts as finished,
  // because kTuple keeps it from throwing; otherwise the timer would win and a closed connection
  // would pass for a silent one.
  auto which = co_await (sock.async_read_some(buf, kTuple) || timer.async_wait(kTuple));
  if (which.index() == 1) co_return alive();  // silence with the connection still open
  auto [ec, n] = std::get<0>(which);
  if (!ec && n > 0) co_return alive();
  if (!ec || ec == asio::error::eof) {
    co_return failed("accepted then closed (dead behind the forward?)");
  }
  co_return failed(fmt::format("tcp: {}", ec.message()));
}

asio::awaitable<ProbeOutcome> probe_postgres(tcp::socket& sock) {
  // The protocol's SSLRequest: any live server answers it with one byte.
  static constexpr std::array<unsigned char, 8> kSslRequest = {0x00, 0x00, 0x00, 0x08,
                                                               0x04, 0xd2, 0x16, 0x2f};
  asio::const_buffer out = asio::buffer(kSslRequest);
  auto [wec, written] = co_await asio::async_write(sock, out, kTuple);
  if (wec) co_return failed(fmt::format("pg write: {}", wec.message()));
  std::array<unsigned char, 1> byte{};
  asio::mutable_buffer in = asio::buffer(byte);
  auto [rec, n] = co_await asio::async_read(sock, in, kTuple);
  if (rec == asio::error::eof || (!rec && n == 0)) co_return failed("pg read: early eof");
  if (rec) co_return failed(fmt::format("pg read: {}", rec.message()));
  // 'S' accepts TLS and 'N' declines it; either shows a server that understood the request.
  // Another byte fails with its value, so an 'E' gives "pg: unexpected byte 0x45".
  if (byte[0] == 'S' || byte[0] == 'N') co_return alive();
  co_return failed(fmt::format("pg: unexpected byte 0x{:02x}", byte[0]));
}

asio::awaitable<ProbeOutcome> probe_redis(tcp::socket& sock) {
  static constexpr std::string_view kPing = "PING\r\n";
  asio::const_buffer out = asio::buffer(kPing.data(), kPing.size());
  auto [wec, written] = co_await asio::async_write(sock, out, kTuple);
  if (wec) co_return failed(fmt::format("redis write: {}", wec.message()));
  std::array<char, 16> reply{};
  asio::mutable_buffer in = asio::buffer(reply);
  auto [rec, n] = co_await sock.async_read_some(in, kTuple);
  if (rec && rec != asio::error::eof) co_return failed(fmt::format("redis read: {}", rec.message()));
  // A stream that ended brings no reply, so the reason has no text after "redis: ".
  if (rec) n = 0;
  // A simple string (PONG) or an error reply (NOAUTH) both prove a live server.
  if (n > 0 && (reply[0] == '+' || reply[0] == '-')) co_return alive();
  std::string text = core::text::utf8_lossy(std::string_view(reply.data(), n));
  co_return failed(fmt::format("redis: {}", trim_view(text)));
}

// The path goes into the request line unchanged, which relies on offers with a control character
// in an http path having been refused. Any status will do, 500 included, since only the start of
// the status line is compared.
asio::awaitable<ProbeOutcome> probe_http(tcp::socket& sock, const std::string& path) {
  const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", path);
  asio::const_buffer out = asio::buffer(request);
  auto [wec, written] = co_await asio::async_write(sock, out, kTuple);
  if (wec) co_return failed(fmt::format("http write: {}", wec.message()));
  // The status line may come in pieces: read until it can be judged, the stream ends or the
  // buffer is full.
  std::array<char, 64> reply{};
  std::size_t got = 0;
  // Seven bytes are the length of "HTTP/1.", the least that can be judged: pieces of 3 and 9 bytes
  // take got to 3, then 12, and the loop ends.
  while (got < 7) {
    asio::mutable_buffer in = asio::buffer(reply.data() + got, reply.size() - got);
    auto [rec, n] = co_await sock.async_read_some(in, kTuple);
    if (rec == asio::error::eof) break;
    if (rec) co_return failed(fmt::format("http read: {}", rec.message()));
    if (n == 0) break;
    got += n;
  }
  if (got >= 7 && std::string_view(reply.data(), 7) == "HTTP/1.") co_return alive();
  co_return failed("http: no status line");
}

/// One owned probe of a pass: run, record, and wake whoever waits for it, on every way out.
asio::awaitable<void> run_owned(std::shared_ptr<FabricState> state, DueProbe due) {
  // Recording from the destructor covers an exception or a coroutine destroyed midway, where a
  // flight left open would keep its waiters waiting. The references hold because a coroutine's
  // parameters outlive its locals.
  struct Recorder {
    FabricState& state;
    const DueProbe& due;
    std::optional<ProbeOutcome> outcome;
    ~Recorder() {
      ProbeOutcome o = outcome ? std::move(*outcome) : failed("probe ended without an outcome");
      state.record(due, o, core::state::now_ms());
    }
  } recorder{*state, due, std::nullopt};
  const std::uint16_t port = due.port;
  FabricProbe kind = due.probe;
  ProbeLimits limits = state->limits();
  recorder.outcome = co_await probe_bounded(port, std::move(kind), limits);
}

}  // namespace

// The remainder is padded to three digits, then loses its trailing zeros: 2050 ms gives "050",
// "05" and "2.05s". Whole seconds return earlier, so the stripping always meets a non-zero digit.
// A negative limit reads "0ms".
std::string short_duration(std::chrono::milliseconds limit) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(limit.count(), 0));
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

asio::awaitable<ProbeOutcome> probe_service(std::uint16_t port, FabricProbe probe,
                                            ProbeLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  tcp::endpoint target(asio::ip::address_v4::loopback(), port);
  auto [cec] = co_await sock.async_connect(target, kTuple);
  if (cec) co_return failed(fmt::format("connect: {}", cec.message()));
  // A connection alone proves little, since a forward can accept it with nothing alive behind; the
  // exchange decides.
  ProbeOutcome outcome;
  switch (probe.kind) {
    case FabricProbe::Kind::tcp: outcome = co_await probe_tcp(sock, limits.tcp_silence); break;
    case FabricProbe::Kind::postgres: outcome = co_await probe_postgres(sock); break;
    case FabricProbe::Kind::redis: outcome = co_await probe_redis(sock); break;
    case FabricProbe::Kind::http: outcome = co_await probe_http(sock, probe.path); break;
  }
  asio::error_code ignored;
  sock.close(ignored);
  co_return outcome;
}

asio::awaitable<ProbeOutcome> probe_bounded(std::uint16_t port, FabricProbe probe,
                                            ProbeLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limits.timeout);
  const auto start = std::chrono::steady_clock::now();
  // Connecting happens inside the race, so one limit covers it and the exchange.
  auto which = co_await (probe_service(port, std::move(probe), limits) || timer.async_wait(kTuple));
  if (which.index() == 1) {
    co_return failed(fmt::format("probe timeout after {}", short_duration(limits.timeout)));
  }
  ProbeOutcome outcome = std::move(std::get<0>(which));
  // Failures keep rtt_us at 0. For a silent tcp service the figure includes the silence wait, so
  // the default 300 ms shows as about 300000 or more.
  if (outcome.ok) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    outcome.rtt_us = us > 0 ? static_cast<std::uint64_t>(us) : 0;
  }
  co_return outcome;
}

asio::awaitable<void> probe_with_timeout(std::shared_ptr<FabricState> state, ProbePass pass) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<DueProbe> due = state->take_due(pass.force, core::state::now_ms(), pass.filter);
  for (const DueProbe& d : due) {
    if (!d.owned) continue;
    // Each probe on a strand of its own: it waits on its exchange and its limit at once.
    asio::co_spawn(asio::make_strand(ex), run_owned(state, d), core::telemetry::log_panics());
  }
  // The owned probes are already spawned, so waiting in turn takes about as long as the slowest,
  // not the sum.
  for (const DueProbe& d : due) co_await d.flight->wait_change(0);
}

}  // namespace merovane::agent::fabric
