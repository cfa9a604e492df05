#include "coord/fabric_forwards.h"

#include <map>
#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace merovane::coord {
namespace {

// The worker ports whose forward is being cancelled right now, in this process. A session that
// follows an aborted one (a changed target, a restart) asks for the same port while the
// cancellation of its predecessor may still be on its way to the master: the listener is still
// there, and the new forward would be refused. So an open waits until no cancellation of its
// port is pending.
using PortKey = std::pair<std::string, std::uint32_t>;

struct PendingCancels {
  std::mutex mu;
  std::map<PortKey, int> count;
};

PendingCancels& pending_cancels() {
  static PendingCancels p;
  return p;
}

PortKey port_key(const core::wire::mux::RemoteForward& fwd) {
  return {fwd.listen_host, fwd.listen_port};
}

void mark_pending(const core::wire::mux::RemoteForward& fwd) {
  auto& p = pending_cancels();
  std::lock_guard lock(p.mu);
  ++p.count[port_key(fwd)];
}

void unmark_pending(const core::wire::mux::RemoteForward& fwd) {
  auto& p = pending_cancels();
  std::lock_guard lock(p.mu);
  auto it = p.count.find(port_key(fwd));
  if (it != p.count.end() && --it->second <= 0) p.count.erase(it);
}

bool cancel_pending(const core::wire::mux::RemoteForward& fwd) {
  auto& p = pending_cancels();
  std::lock_guard lock(p.mu);
  return p.count.count(port_key(fwd)) != 0;
}

/// How often an open looks again at a port whose cancellation is on its way: one round trip to
/// a master takes a few milliseconds.
constexpr std::chrono::milliseconds kPendingPoll{10};

/// Unmarks one forward when its cancellation is over, however it ends.
struct PendingMark {
  core::wire::mux::RemoteForward fwd;
  bool armed = true;
  explicit PendingMark(core::wire::mux::RemoteForward f) : fwd(std::move(f)) { mark_pending(fwd); }
  PendingMark(PendingMark&& o) noexcept : fwd(std::move(o.fwd)), armed(o.armed) { o.armed = false; }
  PendingMark(const PendingMark&) = delete;
  PendingMark& operator=(const PendingMark&) = delete;
  PendingMark& operator=(PendingMark&&) = delete;
  ~PendingMark() {
    if (armed) unmark_pending(fwd);
  }
};

asio::awaitable<void> cancel_marked(std::filesystem::path socket, std::vector<PendingMark> marks) {
  for (auto& mark : marks) {
    auto closed = co_await core::wire::mux::close_forward(socket, mark.fwd);
    (void)closed;
  }
}

}  // namespace

FabricForwards::FabricForwards(asio::any_io_executor ex, std::filesystem::path socket)
    : ex_(std::move(ex)), socket_(std::move(socket)) {}

FabricForwards::~FabricForwards() {
  if (open_.empty()) return;
  // Marked before anything is spawned, so an open that comes next sees the port as taken.
  std::vector<PendingMark> marks;
  marks.reserve(open_.size());
  for (auto& fwd : open_) marks.emplace_back(std::move(fwd));
  open_.clear();
  try {
    asio::co_spawn(ex_, cancel_marked(socket_, std::move(marks)), asio::detached);
  } catch (...) {
    // A runtime that is shutting down takes the process (and the forwards' use) with it.
  }
}

asio::awaitable<tl::expected<void, std::string>> FabricForwards::open(
    core::wire::mux::RemoteForward fwd) {
  if (cancel_pending(fwd)) {
    asio::steady_timer poll(co_await asio::this_coro::executor);
    while (cancel_pending(fwd)) {
      poll.expires_after(kPendingPoll);
      co_await poll.async_wait(asio::use_awaitable);
    }
  }
  auto opened = co_await core::wire::mux::open_forward(socket_, fwd);
  if (opened) open_.push_back(std::move(fwd));
  co_return opened;
}

asio::awaitable<void> FabricForwards::cancel_all() {
  // One at a time, each forgotten only once its request is done: a cancellation that is itself
  // cut short leaves the rest to the destructor.
  while (!open_.empty()) {
    PendingMark mark(open_.back());
    auto closed = co_await core::wire::mux::close_forward(socket_, mark.fwd);
    (void)closed;
    open_.pop_back();
  }
}

}  // namespace merovane::coord
