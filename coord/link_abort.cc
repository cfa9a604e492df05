/*
 * Ends one supervised task from any thread: the first abort wins and posts the cancellation, then
 * the closers, to the task's strand.
 */
#include "coord/link_abort.h"

#include <vector>

#include <asio/post.hpp>

namespace merovane::coord {

void LinkAbort::abort(std::function<void()> last) {
  if (aborted_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(strand_, [self = shared_from_this(), last = std::move(last)] {
    self->signal_.emit(asio::cancellation_type::terminal);
    // Moved out first, so a closer that calls `forget` does not change the map while it is walked.
    std::vector<std::function<void()>> run;
    for (auto& [key, fn] : self->closers_) run.push_back(std::move(fn));
    self->closers_.clear();
    for (auto& fn : run) fn();
    if (last) last();
  });
}

std::uint64_t LinkAbort::on_abort(std::function<void()> fn) {
  const std::uint64_t key = ++next_key_;
  if (aborted()) {
    fn();
    return key;
  }
  closers_.emplace(key, std::move(fn));
  return key;
}

void LinkAbort::forget(std::uint64_t key) { closers_.erase(key); }

}  // namespace merovane::coord
