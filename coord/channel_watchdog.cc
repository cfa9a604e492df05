/*
 * Bounds each wait with one coroutine that sleeps on a timer until a movable deadline. The first
 * limit is armed before the coroutine is spawned; later arm or disarm calls move the expiry, which
 * aborts the pending wait and sends the loop back to wait again. The loop ends once a deadline has
 * really passed or end has set done_.
 */
#include "coord/channel_watchdog.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/wire/mux.h"

namespace merovane::coord {

ChannelWatchdog::ChannelWatchdog(asio::any_io_executor ex) : timer_(std::move(ex)) {}

std::shared_ptr<ChannelWatchdog> ChannelWatchdog::start(asio::any_io_executor ex,
                                                        core::wire::IncomingChannels& incoming,
                                                        std::chrono::milliseconds first) {
  auto dog = std::make_shared<ChannelWatchdog>(ex);
  dog->incoming_ = &incoming;
  dog->arm(first);
  asio::co_spawn(ex, run(dog), asio::detached);
  return dog;
}

void ChannelWatchdog::arm(std::chrono::milliseconds limit) {
  deadline_ = Clock::now() + limit;
  timer_.expires_at(deadline_);
}

void ChannelWatchdog::disarm() {
  deadline_ = Clock::time_point::max();
  timer_.expires_at(deadline_);
}

void ChannelWatchdog::end() {
  // The cancel cannot recall a wait that has already completed, so this flag is what stops the
  // loop.
  done_ = true;
  timer_.cancel();
  if (incoming_ != nullptr) incoming_->control.close();
  incoming_ = nullptr;
}

asio::awaitable<void> ChannelWatchdog::run(std::shared_ptr<ChannelWatchdog> self) {
  while (!self->done_) {
    asio::error_code ec;
    co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (self->done_) co_return;
    // The clock decides, not ec, since moving the expiry also wakes the loop.
    if (Clock::now() >= self->deadline_) {
      self->fired_ = true;
      if (self->incoming_ != nullptr) self->incoming_->control.close();
      co_return;
    }
    // Re-armed or disarmed meanwhile: wait for the new deadline.
  }
}

}  // namespace merovane::coord
