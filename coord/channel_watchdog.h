#pragma once
// The limit on a link's wait for its worker's next control message.

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "core/wire/mux.h"

namespace merovane::coord {

/// Ends a wait on a link's incoming control channel when its limit passes. Asio cannot cancel
/// that wait, so the watchdog closes the channel: the session reads the closed channel as its end
/// and `fired()` as the reason. Every use runs on the session's strand.
class ChannelWatchdog {
 public:
  /// Starts the watchdog's task on `ex` with `first` as the limit of the first wait. The channels
  /// must outlive the watchdog or be let go of with `release` / `end` first.
  static std::shared_ptr<ChannelWatchdog> start(asio::any_io_executor ex,
                                                core::wire::IncomingChannels& incoming,
                                                std::chrono::milliseconds first);

  explicit ChannelWatchdog(asio::any_io_executor ex);

  /// The next wait may last `limit` from now.
  void arm(std::chrono::milliseconds limit);
  /// No limit until the next `arm`.
  void disarm();
  /// The limit passed and the channel was closed for it.
  bool fired() const { return fired_; }
  /// Forgets the channels without closing them (their owner is closing them itself).
  void release() { incoming_ = nullptr; }
  /// Ends the task and closes the control channel: the session's teardown.
  void end();

 private:
  using Clock = std::chrono::steady_clock;
  static asio::awaitable<void> run(std::shared_ptr<ChannelWatchdog> self);

  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool fired_ = false;
  bool done_ = false;
  core::wire::IncomingChannels* incoming_ = nullptr;
};

}  // namespace merovane::coord
