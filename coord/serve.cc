/*
 * Starts the coordinator's long-running tasks, then accepts local connections for as long as the
 * accept loop runs. The lock comes first, so a second coordinator gives up before it has spawned a
 * task or touched the socket file. The link context, the rollout and the connection check share
 * one live map, which `serve` creates together with its nudge. Each accepted descriptor passes the
 * uid check in `TakeConnection` before the app's task gets it. A failed step ends the coroutine
 * with its text.
 */
#include "coord/serve.h"

#include "coord/log_targets.h"
#include "coord/link_duties.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "coord/registry.h"
#include "core/fs/file_lock.h"
#include "core/log/log.h"
#include "core/sys/accept_loop.h"
#include "core/sys/error.h"
#include "core/sys/unix_socket.h"

namespace merovane::coord {
namespace {

constexpr std::string_view kServeTarget = log_targets::kServe;
using core::sys::UniqueFd;

/// A listening socket at `path`, owner-only before anyone can connect.
tl::expected<UniqueFd, std::string> bind_owner_only(const std::filesystem::path& path) {
  const std::string p = path.string();
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return tl::unexpected(fmt::format("bind {}: {}", p, core::sys::errno_text(errno)));
  sockaddr_un addr;
  // An address that does not fit sets no errno to rely on here, so the text is made from
  // ENAMETOOLONG.
  if (!core::sys::unix_address(path, addr)) {
    return tl::unexpected(fmt::format("bind {}: {}", p, core::sys::errno_text(ENAMETOOLONG)));
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return tl::unexpected(fmt::format("bind {}: {}", p, core::sys::errno_text(errno)));
  }
  // Until listen() every connect is refused, so no peer meets the socket with the umask's mode.
  if (::chmod(p.c_str(), 0600) != 0) {
    return tl::unexpected(fmt::format("bind {}: {}", p, core::sys::errno_text(errno)));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return tl::unexpected(fmt::format("bind {}: {}", p, core::sys::errno_text(errno)));
  }
  return fd;
}

/// The peer's uid, when the kernel says.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

/// What the accept loop does with a connection: only a peer of our own uid reaches the app's
/// connection task.
struct TakeConnection {
  core::paths::Paths paths;
  LiveMap* map;
  ConnectionTask on_connection;
  uid_t own;
  void operator()(UniqueFd conn) const {
    auto uid = peer_uid(conn.get());
    // A uid the kernel did not give counts as foreign, so a failed query refuses the connection.
    if (!uid || *uid != own) {
      MV_WARN(kServeTarget, "connection of another user closed",
              {{"uid", uid ? std::to_string(*uid) : std::string("unknown")}});
      return;
    }
    // `paths` is this object's member and the map is not owned, both passed by reference: a task
    // that outlives the accept loop must not lean on them.
    if (on_connection) on_connection(std::move(conn), paths, *map);
  }
};

}  // namespace

asio::awaitable<std::string> serve(ServeOptions options) {
  auto paths = core::paths::Paths::resolve_coordinator();
  if (!paths) co_return paths.error().text();
  // Members are built in declaration order: `nudge` must stay above `map`, whose constructor takes
  // it.
  struct Mirror {
    Nudge nudge;
    LiveMap map{nudge};
  };
  auto mirror = std::make_shared<Mirror>();

  std::error_code ec;
  // The result is not checked: without the folder, opening the lock file below fails and returns
  // the reason.
  std::filesystem::create_directories(paths->run, ec);
  const auto lock_path = paths->run / core::paths::kCoordLock;
  auto opened = core::fs::open_lock_file(lock_path);
  if (!opened) co_return fmt::format("coord.lock: {}", opened.error().reason());
  UniqueFd lock = std::move(*opened);
  // LOCK_NB makes a second coordinator return at once instead of waiting. The lock lasts while the
  // descriptor is open, so `lock` stays a local of this coroutine until it ends.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) co_return std::string(kLockHeldText);

  auto ex = co_await asio::this_coro::executor;
  auto ctx = std::make_shared<LinkContext>();
  ctx->paths = *paths;
  ctx->map = &mirror->map;
  // Duties outlive a start that fails after they began; the mirror stays with them.
  ctx->owner = mirror;
  ctx->timing = options.timing;
  ctx->ssh = options.ssh;
  std::shared_ptr<LinkDuties> duties =
      options.duties ? options.duties : std::make_shared<CoordDuties>(ctx);
  auto registry = std::make_shared<RegistryWatcher>(ex, ctx, duties);
  // Each task gets a strand of its own: its steps never overlap one another, while separate tasks
  // may still run side by side.
  asio::co_spawn(asio::make_strand(ex), RegistryWatcher::run(registry),
                 core::telemetry::log_panics());
  {
    FabricSessionSettings session = options.fabric_session;
    session.ssh = options.ssh;
    auto fabric = std::make_shared<FabricRoot>(ex, *paths, fabric_session_fn(session),
                                               options.fabric);
    asio::co_spawn(asio::make_strand(ex), FabricRoot::run(std::move(fabric)),
                   core::telemetry::log_panics());
  }
  if (options.census) {
    asio::co_spawn(asio::make_strand(ex), bypass_census(*paths, *options.census),
                   core::telemetry::log_panics());
  }
  if (options.seal) {
    asio::co_spawn(asio::make_strand(ex), daily_seal(*paths, *options.seal),
                   core::telemetry::log_panics());
  }
  if (options.rollout) {
    // `Rollout` keeps a plain reference to the map, so the mirror has to outlive its task.
    auto rollout = std::make_shared<Rollout>(*paths, mirror->map, *options.rollout);
    asio::co_spawn(asio::make_strand(ex), Rollout::run(std::move(rollout)),
                   core::telemetry::log_panics());
  }

  const auto sock = paths->coordinator_socket();
  // Probe before removing: a listener that answers may belong to a program without the lock, and
  // deleting its path would cut it off from new clients. A leftover file that nobody serves must
  // go, since bind fails on an existing path.
  if (core::sys::unix_listener_answers(sock)) co_return std::string(kLiveListenerText);
  std::filesystem::remove(sock, ec);
  auto listener = bind_owner_only(sock);
  if (!listener) co_return listener.error();
  MV_INFO(kServeTarget, "mirror listening", {{"socket", sock.string()}});

  core::sys::AcceptOptions accepting;
  accepting.retry_pause = options.timing.accept_retry;
  accepting.log_target = kServeTarget;
  TakeConnection take{*paths, &mirror->map, std::move(options.on_connection), ::geteuid()};
  std::string failed =
      co_await core::sys::accept_loop(std::move(*listener), accepting, std::move(take));
  if (!failed.empty()) co_return fmt::format("bind {}: {}", sock.string(), failed);
  // An accept loop that ends without a reason still yields a text, so the caller never gets an
  // empty one from here.
  co_return std::string("accept loop ended");
}

}  // namespace merovane::coord
