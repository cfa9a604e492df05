#include "coord/link_session.h"

#include <signal.h>
#include <sys/utsname.h>

#include <chrono>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "coord/log_targets.h"
#include "coord/channel_watchdog.h"
#include "core/build.h"
#include "core/fabric_offers.h"
#include "core/log/log.h"
#include "core/state/incident.h"
#include "core/sync/blocking.h"
#include "core/text/utf8.h"
#include "core/wire/dial.h"
#include "core/wire/exec_wire.h"
#include "core/wire/handshake.h"
#include "core/wire/mux.h"
#include "proto/version.h"

namespace merovane::coord {
namespace {

constexpr std::string_view kLinkTarget = log_targets::kLink;

namespace ctl = proto::control;
using core::wire::TransportFault;
using proto::version::ProtoRange;

/// Reads the open latches and appends what the first heartbeat of a session resolves. File
/// work with a lock: runs on the blocking pool.
struct FirstHeartbeatLedger {
  core::paths::Paths paths;
  std::string worker;
  bool lan = false;

  bool operator()() const {
    auto latches = core::incident::open_latches(paths);
    const std::string daemon_key = "daemon:" + worker;
    const std::string host_key = "host-key:" + worker;
    bool daemon_open = false, network_open = false, host_key_open = false;
    for (const auto& l : latches) {
      daemon_open = daemon_open || l.key == daemon_key;
      network_open = network_open || l.key == "local-network:this-mac";
      host_key_open = host_key_open || l.key == host_key;
    }
    if (daemon_open) core::incident::append(paths, core::incident::daemon_serving_again(worker));
    if (host_key_open) core::incident::append(paths, core::incident::host_key_accepted(worker));
    if (lan && !latches.empty() && network_open) {
      core::incident::append(paths, core::incident::local_network_answers_again(worker));
    }
    return daemon_open;
  }
};

struct Stream {
  std::shared_ptr<core::wire::ByteStream> stream;
  std::shared_ptr<core::wire::RelayWords> words;
  /// The local relay child, kept only weakly: the session never keeps it alive by itself.
  std::weak_ptr<core::wire::ExecWire> child;
};

asio::awaitable<std::variant<Stream, LinkEnd>> open_stream(const LinkContext& ctx,
                                                           const core::config::WorkerEntry& row) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  if (row.transport == "ssh") {
    if (!row.host) co_return LinkEnd::spoken("no host in the registry row");
    // Unquoted: the dial puts a plain path on the remote command line as it is and quotes
    // anything else, so nothing in the roster runs on the worker as shell code.
    std::string program = row.remote_merovaned.value_or("merovaned");
    std::optional<core::wire::Dial> dial = core::wire::Dial::to_worker(row);
    if (!dial) dial = core::wire::Dial::direct(*row.host);
    asio::steady_timer limit(ex, ctx.timing.connect_limit);
    auto connect = core::wire::SshWire::connect_dial(std::move(program), *dial, ctx.paths, ctx.ssh);
    auto expiry = limit.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(connect) || std::move(expiry));
    if (raced.index() == 1) co_return LinkEnd::ordinary("connect timed out (20s)");
    auto& wire = std::get<0>(raced);
    if (!wire) {
      const TransportFault& f = wire.error();
      co_return LinkEnd{fmt::format("connect: {}", f.text()), kind_of_fault(f.cls),
                        f.cls == TransportFault::kHostKey};
    }
    Stream s;
    s.words = (*wire)->words();
    s.stream = std::shared_ptr<core::wire::ByteStream>(std::move(*wire));
    co_return s;
  }
  if (row.transport == "exec") {
    const std::string program = row.merovaned.value_or("merovaned");
    core::wire::ExecWire::Env env;
    if (row.home) env.emplace_back("MEROVANE_HOME", *row.home);
    auto child = core::wire::ExecWire::spawn(ex, program, {"relay-stdio"}, env);
    if (!child) {
      const auto& e = child.error();
      const std::string why =
          e.kind == core::wire::WireError::Kind::Io ? e.io.message() : e.text();
      co_return LinkEnd::ordinary(fmt::format("spawn {}: {}", program, why));
    }
    std::shared_ptr<core::wire::ExecWire> owned(std::move(*child));
    Stream s;
    s.words = owned->words();
    s.child = owned;
    s.stream = std::move(owned);
    co_return s;
  }
  co_return LinkEnd::spoken(fmt::format("unknown transport '{}'", row.transport));
}

/// Ends the local relay child if it is still there: a peer that ignores the end of its input
/// would otherwise keep the stream, and so the child, alive. Holding the stream here keeps the
/// child unreaped, so the pid is still its own.
void end_child(const std::weak_ptr<core::wire::ExecWire>& weak) {
  if (auto child = weak.lock()) ::kill(child->pid(), SIGKILL);
}

asio::awaitable<LinkEnd> closed_end(std::string phase, std::shared_ptr<core::wire::RelayWords> words,
                                    Millis grace) {
  std::optional<TransportFault> fault;
  if (words) {
    fault = words->fault();
    if (!fault) {
      asio::steady_timer t(co_await asio::this_coro::executor, grace);
      co_await t.async_wait(asio::use_awaitable);
      fault = words->fault();
    }
  }
  co_return closed_end_from(phase, fault);
}

/// The fleet key's air id; a file read, so it runs on the blocking pool.
struct AirIdCall {
  std::filesystem::path home;
  std::optional<std::string> operator()() const { return core::fabric::air_id(home); }
};

std::string welcome_build(const ctl::Welcome& w) {
  return w.build ? w.build->text() : w.worker_version;
}

}  // namespace

LinkKind kind_of_fault(std::uint8_t cls) {
  switch (cls) {
    case TransportFault::kRefused:
    case TransportFault::kKeyRefused:
    // The ssh layer refuses the host: shown as such, and never taken for a dead daemon.
    case TransportFault::kHostKey: return LinkKind::sshd;
    case TransportFault::kUnreachable:
    case TransportFault::kMasterTimedOut: return LinkKind::away;
    case TransportFault::kDaemonDown: return LinkKind::daemon;
    default: return LinkKind::ordinary;
  }
}

LinkEnd closed_end_from(const std::string& phase, const std::optional<TransportFault>& fault) {
  if (!fault) return LinkEnd::ordinary(fmt::format("{}: peer closed the connection", phase));
  if (fault->cls == TransportFault::kDaemonDown) {
    // The relay's own line already says it, with what to start, behind whatever the programs
    // that passed it on put in front: shown once, from there.
    constexpr std::string_view kRelaySaid = "relay: daemon not reachable";
    if (auto at = fault->line.find(kRelaySaid); at != std::string::npos) {
      return LinkEnd{fault->line.substr(at), LinkKind::daemon};
    }
    return LinkEnd{fmt::format("relay: {}", fault->text()), LinkKind::daemon};
  }
  return LinkEnd{fmt::format("{}: peer closed the connection ({})", phase, fault->text()),
                 kind_of_fault(fault->cls), fault->cls == TransportFault::kHostKey};
}

std::string mirror_client_id() {
  struct utsname u {};
  std::string node;
  if (::uname(&u) == 0) node = core::text::utf8_lossy(u.nodename);
  return "merovane-mirror@" + node;
}

asio::awaitable<LinkEnd> watch_one(std::optional<Outage> outage,
                                   std::shared_ptr<const LinkContext> ctx,
                                   core::config::WorkerEntry row,
                                   std::shared_ptr<LinkAbort> abort) {
  auto ex = co_await asio::this_coro::executor;
  const auto began = Clock::now();
  auto opened = co_await open_stream(*ctx, row);
  if (auto* end = std::get_if<LinkEnd>(&opened)) co_return std::move(*end);
  Stream stream = std::move(std::get<Stream>(opened));
  auto words = stream.words;
  const std::weak_ptr<core::wire::ExecWire> child = stream.child;

  auto [mux, incoming] = core::wire::mux::spawn(std::move(stream.stream));
  auto dog = ChannelWatchdog::start(ex, incoming, ctx->timing.handshake_limit);
  // Every exit below ends the watchdog, the channels and the local child.
  struct Teardown {
    std::shared_ptr<ChannelWatchdog> dog;
    core::wire::IncomingChannels* incoming;
    std::weak_ptr<core::wire::ExecWire> child;
    ~Teardown() {
      dog->end();
      incoming->control.close();
      end_child(child);
    }
  } teardown{dog, &incoming, child};
  // A pointer taken, not the binding captured: clang 14 cannot capture a structured binding.
  AbortScope on_abort(abort, [dog, channels = &incoming] {
    dog->release();
    channels->control.close();
  });

  const ProtoRange ours{1, 1};
  AirIdCall air_call{ctx->paths.home};
  std::optional<std::string> air = co_await core::sync::run_blocking(std::move(air_call));
  std::string client_id = mirror_client_id();
  // The mirror announces its own build's version.
  std::string client_version = core::build::build_id().semver;
  auto hello = co_await core::wire::handshake::client_hello(
      mux, incoming, std::move(client_id), std::move(client_version), std::move(air), ours);
  if (dog->fired()) co_return LinkEnd::ordinary("handshake timed out (10s)");
  if (!hello) {
    using Kind = core::wire::handshake::HandshakeError::Kind;
    const auto& e = hello.error();
    switch (e.kind) {
      case Kind::NoOverlap: {
        auto verdict = proto::version::accept_worker(ours, e.peer);
        co_return LinkEnd::spoken(
            fmt::format("proto skew: {}", verdict ? e.text() : verdict.error()));
      }
      case Kind::PeerRefused: co_return LinkEnd::spoken(fmt::format("handshake: {}", e.text()));
      case Kind::Wire:
        if (e.wire.kind == core::wire::WireError::Kind::Closed) {
          std::string phase = "handshake";
          co_return co_await closed_end(std::move(phase), words, ctx->timing.relay_words_grace);
        }
        co_return LinkEnd::ordinary(fmt::format("handshake: {}", e.text()));
      default: co_return LinkEnd::ordinary(fmt::format("handshake: {}", e.text()));
    }
  }
  // What this link takes to reach its worker, for the bounds of the supervisor and the repair.
  const Clock::duration reached_in = Clock::now() - began;
  if (auto verdict = proto::version::accept_worker(ours, hello->welcome.proto); !verdict) {
    LinkEnd skew = LinkEnd::spoken(fmt::format("proto skew: {}", verdict.error()));
    skew.reached_in = reached_in;
    co_return skew;
  }
  const std::string build = welcome_build(hello->welcome);
  const std::string os = hello->welcome.os;
  LiveMap& map = *ctx->map;

  ctl::Control ask = ctl::JobList{};
  (void)co_await mux.send_control(ask);
  Clock::time_point last_job_list = Clock::now();
  bool first = true;

  for (;;) {
    dog->arm(ctx->timing.silence_limit);
    std::optional<core::wire::ControlItem> item = co_await incoming.control.receive();
    if (!item || !*item) {
      LinkEnd silent = LinkEnd::ordinary("heartbeat silence or channel closed");
      silent.reached_in = reached_in;
      co_return silent;
    }
    ctl::Control& message = **item;
    // Checked on the strand right before writing: a pruned link never writes its worker back.
    if (abort && abort->aborted()) {
      LinkEnd aborted = LinkEnd::ordinary("link aborted");
      aborted.reached_in = reached_in;
      co_return aborted;
    }
    if (auto* hb = std::get_if<ctl::Heartbeat>(&message)) {
      const std::size_t held = map.running_count(row.id);
      map.apply_heartbeat(row.id, *hb, build, os);
      if (first) {
        first = false;
        map.nudge().raise();
        FirstHeartbeatLedger ledger{ctx->paths, row.id,
                                    row.host && core::wire::is_lan_host(*row.host)};
        co_await core::sync::run_blocking(std::move(ledger));
        if (outage) {
          const auto blind = std::chrono::duration_cast<std::chrono::milliseconds>(
              Clock::now() - outage->since);
          MV_INFO(kLinkTarget, "mirror link up",
                  {{"worker", row.id},
                   {"blind_ms", static_cast<std::uint64_t>(blind.count())},
                   {"class", outage->cls},
                   {"attempts", outage->attempts}});
        }
      }
      const auto now = Clock::now();
      if (held != hb->jobs_running ||
          (hb->jobs_running != 0 && now - last_job_list > ctx->timing.job_list_refresh)) {
        ctl::Control again = ctl::JobList{};
        (void)co_await mux.send_control(again);
        last_job_list = now;
      }
    } else if (auto* listed = std::get_if<ctl::JobListed>(&message)) {
      map.apply_job_listed(row.id, listed->jobs);
    }
  }
}

}  // namespace merovane::coord
