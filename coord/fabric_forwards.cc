#include "coord/fabric_forwards.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace merovane::coord {
namespace {

asio::awaitable<void> cancel_forwards(std::filesystem::path socket,
                                      std::vector<core::wire::mux::RemoteForward> forwards) {
  for (auto& fwd : forwards) {
    auto closed = co_await core::wire::mux::close_forward(socket, fwd);
    (void)closed;
  }
}

}  // namespace

FabricForwards::FabricForwards(asio::any_io_executor ex, std::filesystem::path socket)
    : ex_(std::move(ex)), socket_(std::move(socket)) {}

FabricForwards::~FabricForwards() {
  if (open_.empty()) return;
  try {
    asio::co_spawn(ex_, cancel_forwards(socket_, std::move(open_)), asio::detached);
  } catch (...) {
    // A runtime that is shutting down takes the process (and the forwards' use) with it.
  }
}

asio::awaitable<tl::expected<void, std::string>> FabricForwards::open(
    core::wire::mux::RemoteForward fwd) {
  auto opened = co_await core::wire::mux::open_forward(socket_, fwd);
  if (opened) open_.push_back(std::move(fwd));
  co_return opened;
}

asio::awaitable<void> FabricForwards::cancel_all() {
  std::vector<core::wire::mux::RemoteForward> forwards = std::move(open_);
  open_.clear();
  co_await cancel_forwards(socket_, std::move(forwards));
}

}  // namespace merovane::coord
