#include "coord/fabric_session.h"

#include <sys/utsname.h>

#include <algorithm>
#include <optional>
#include <span>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "coord/log_targets.h"
#include "coord/channel_watchdog.h"
#include "coord/fabric_forwards.h"
#include "coord/live_map.h"
#include "core/build.h"
#include "core/log/log.h"
#include "core/sync/blocking.h"
#include "core/text/utf8.h"
#include "core/wire/dial.h"
#include "core/wire/handshake.h"
#include "core/wire/mux.h"
#include "core/wire/mux_client.h"
#include "proto/version.h"

namespace merovane::coord {
namespace {

constexpr std::string_view kFabricSessionTarget = log_targets::kRoot;
/// The capability of a worker that takes fabric offers; nothing else counts.
constexpr std::string_view kFabricCap = "fabric:1";

namespace ctl = proto::control;

/// The fleet key's air id; a file read, so it runs on the blocking pool.
struct FabricAirIdCall {
  std::filesystem::path home;
  std::optional<std::string> operator()() const { return core::fabric::air_id(home); }
};

/// The next control message, or none when the channel ended, failed or its limit passed.
asio::awaitable<std::optional<ctl::Control>> next_message(core::wire::IncomingChannels& incoming,
                                                          ChannelWatchdog& dog,
                                                          std::chrono::milliseconds limit) {
  dog.arm(limit);
  std::optional<core::wire::ControlItem> item = co_await incoming.control.receive();
  if (!item || !*item) co_return std::nullopt;
  co_return std::move(**item);
}

bool has_fabric_cap(const ctl::Welcome& welcome) {
  return std::find(welcome.caps.begin(), welcome.caps.end(), kFabricCap) != welcome.caps.end();
}

const core::fabric::ServiceDecl* offered_named(const std::vector<core::fabric::ServiceDecl>& list,
                                               const std::string& name) {
  for (const auto& s : list) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

}  // namespace

std::string fabric_client_id() {
  struct utsname u {};
  std::string node;
  if (::uname(&u) == 0) node = core::text::utf8_lossy(u.nodename);
  return "merovane-fabric@" + node;
}

asio::awaitable<bool> fabric_session(core::paths::Paths paths, core::config::WorkerEntry row,
                                     std::vector<core::fabric::ServiceDecl> services,
                                     std::shared_ptr<LinkAbort> abort,
                                     FabricSessionSettings settings) {
  using namespace asio::experimental::awaitable_operators;
  if (!row.host) co_return false;
  FabricAirIdCall air_call{paths.home};
  std::optional<std::string> air = co_await core::sync::run_blocking(std::move(air_call));
  if (!air) {
    MV_WARN(kFabricSessionTarget, "no fleet pubkey - cannot derive air_id; fabric idle", {});
    co_return false;
  }

  auto ex = co_await asio::this_coro::executor;
  // Unquoted, as the mirror link passes it: the dial puts a plain path on the remote command
  // line as it is and quotes anything else, so nothing in the roster runs as shell code.
  std::string program = row.remote_merovaned.value_or("merovaned");
  core::wire::Dial dial = *core::wire::Dial::to_worker(row);
  // The forwards go to the master this link rides, whatever the mirror link of the row does.
  const auto control_socket = dial.control_socket(paths);
  asio::steady_timer limit(ex, settings.connect_limit);
  auto connect = core::wire::SshWire::connect_dial(std::move(program), dial, paths, settings.ssh);
  auto expiry = limit.async_wait(asio::use_awaitable);
  auto raced = co_await (std::move(connect) || std::move(expiry));
  if (raced.index() == 1) co_return false;
  auto& wire = std::get<0>(raced);
  if (!wire) co_return false;

  // From here on the link came up.
  std::shared_ptr<core::wire::ByteStream> stream(std::move(*wire));
  auto [mux, incoming] = core::wire::mux::spawn(std::move(stream));
  auto dog = ChannelWatchdog::start(ex, incoming, settings.handshake_limit);
  // Whatever it still holds when the session goes (an abort, a throw) is cancelled in the
  // background; the ordinary ends cancel in order before they return.
  FabricForwards forwards(ex, control_socket);
  struct Teardown {
    std::shared_ptr<ChannelWatchdog> dog;
    core::wire::IncomingChannels* incoming;
    ~Teardown() {
      dog->end();
      incoming->control.close();
    }
  } teardown{dog, &incoming};
  // A pointer taken, not the binding captured: clang 14 cannot capture a structured binding.
  AbortScope on_abort(abort, [dog, channels = &incoming] {
    dog->release();
    channels->control.close();
  });

  const proto::version::ProtoRange ours{1, 1};
  std::string client_id = fabric_client_id();
  std::string client_version = core::build::build_id().semver;
  std::optional<std::string> hello_air = air;
  auto hello = co_await core::wire::handshake::client_hello(
      mux, incoming, std::move(client_id), std::move(client_version), std::move(hello_air), ours);
  if (!hello) co_return true;

  if (!has_fabric_cap(hello->welcome)) {
    MV_INFO(kFabricSessionTarget, "worker has no fabric cap - link idle", {{"worker", row.id}});
    for (;;) {
      auto message = co_await next_message(incoming, *dog, settings.idle_limit);
      if (!message) co_return true;
    }
  }

  ctl::FabricOffer offer;
  offer.air_id = *air;
  for (const auto& s : services) offer.services.push_back(s.to_wire());
  ctl::Control offer_message = std::move(offer);
  if (!co_await mux.send_control(offer_message)) co_return true;

  std::vector<proto::fabric::FabricEntry> bindings;
  dog->arm(settings.reply_limit);
  for (;;) {
    // One limit for the whole reply: pongs and heartbeats do not extend it.
    std::optional<core::wire::ControlItem> item = co_await incoming.control.receive();
    if (!item || !*item) co_return true;
    ctl::Control& message = **item;
    if (std::holds_alternative<ctl::Pong>(message) ||
        std::holds_alternative<ctl::Heartbeat>(message)) {
      continue;
    }
    if (auto* refused = std::get_if<ctl::FabricRefused>(&message)) {
      MV_WARN(kFabricSessionTarget, "fabric offer refused",
              {{"worker", row.id}, {"reason", shown_text(refused->reason)}});
      co_return true;
    }
    auto* assigned = std::get_if<ctl::FabricAssigned>(&message);
    if (assigned == nullptr) co_return true;
    bindings = std::move(assigned->bindings);
    break;
  }

  // The forward requests have no limit of their own; the worker's silence meanwhile is not the
  // session's end.
  dog->disarm();
  std::vector<std::string> names;
  for (const auto& binding : bindings) {
    const core::fabric::ServiceDecl* service = offered_named(services, binding.name);
    if (service == nullptr) continue;
    auto target = service->air_host_port();
    if (!target) continue;
    core::wire::mux::RemoteForward fwd{"127.0.0.1", binding.port, target->first, target->second};
    auto opened = co_await forwards.open(std::move(fwd));
    if (opened) {
      names.push_back(binding.name);
    } else {
      MV_WARN(kFabricSessionTarget, "forward request failed - NOT reporting this service up",
              {{"worker", row.id},
               {"service", binding.name},
               {"port", static_cast<std::uint64_t>(binding.port)},
               {"error", opened.error()}});
    }
  }

  ctl::FabricUp up;
  up.air_id = *air;
  up.names = names;
  ctl::Control up_message = std::move(up);
  if (!co_await mux.send_control(up_message)) {
    co_await forwards.cancel_all();
    co_return true;
  }
  MV_INFO(kFabricSessionTarget, "fabric forwards established",
          {{"worker", row.id},
           {"services", static_cast<std::uint64_t>(names.size())},
           {"names", joined(names)}});

  for (;;) {
    auto message = co_await next_message(incoming, *dog, settings.watch_limit);
    if (!message) break;
    auto* hb = std::get_if<ctl::Heartbeat>(&*message);
    if (hb == nullptr) continue;
    // The worker's words go into the log: as many entries and as much of each as the live map
    // keeps.
    const std::size_t shown = std::min(hb->fabric.size(), kWorkerListRows);
    for (const auto& entry : std::span(hb->fabric).first(shown)) {
      if (entry.state != proto::fabric::FabricLinkState::down) continue;
      MV_WARN(kFabricSessionTarget, "fabric service DOWN",
              {{"worker", row.id},
               {"service", shown_text(entry.name)},
               {"reason", shown_text(entry.reason.value_or("-"))}});
    }
  }
  co_await forwards.cancel_all();
  co_return true;
}

FabricSessionFn fabric_session_fn(FabricSessionSettings settings) {
  return [settings](core::paths::Paths paths, core::config::WorkerEntry row,
                    std::vector<core::fabric::ServiceDecl> services,
                    std::shared_ptr<LinkAbort> abort) {
    return fabric_session(std::move(paths), std::move(row), std::move(services),
                          std::move(abort), settings);
  };
}

}  // namespace merovane::coord
