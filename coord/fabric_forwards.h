#pragma once
// The remote forwards one fabric session made on its worker's ControlMaster. They belong to the
// session: when it ends (the link ended or the supervisor aborted it) every one is cancelled, so
// a changed target gets its port back for the next session and a withdrawn service stops being
// reachable. The master itself is left alone: the worker's mirror link may ride it.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/wire/mux_client.h"

namespace merovane::coord {

class FabricForwards {
 public:
  /// Forwards on the master listening on `socket`; `ex` runs the cancellations of a drop.
  FabricForwards(asio::any_io_executor ex, std::filesystem::path socket);
  FabricForwards(const FabricForwards&) = delete;
  FabricForwards& operator=(const FabricForwards&) = delete;
  /// Cancels what is still open, in the background.
  ~FabricForwards();

  /// Opens the forward and keeps it; the error text of the master or the connection otherwise.
  /// Waits first while this process is still cancelling a forward of the same worker port (a
  /// session that came before), so the port is free when the master asks for it.
  asio::awaitable<tl::expected<void, std::string>> open(core::wire::mux::RemoteForward fwd);
  /// Cancels every kept forward (errors are nothing to act on: a master that is gone took its
  /// forwards with it) and forgets each once its request is done.
  asio::awaitable<void> cancel_all();

  const std::vector<core::wire::mux::RemoteForward>& open_forwards() const { return open_; }

 private:
  asio::any_io_executor ex_;
  std::filesystem::path socket_;
  std::vector<core::wire::mux::RemoteForward> open_;
};

}  // namespace merovane::coord
