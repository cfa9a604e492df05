#pragma once
// A signal that something waited for on behalf of someone is no longer wanted (its connection
// went away): set once, never cleared, watched by tasks and by blocking work alike. Blocking
// work polls `fd()` beside its own descriptors; tasks subscribe to `notifier()`.
//
//   auto gone = std::make_shared<sync::StopSignal>();
//   opts.stop_fd = gone->fd();            // a child run ends at once when it is set
//   gone->stop();                         // from any thread, any number of times

#include <memory>

#include "core/sync/notifier.h"
#include "core/sys/unique_fd.h"

namespace merovane::core::sync {

class StopSignal {
 public:
  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  /// Sets the signal: the descriptor turns readable for good and the notifier is bumped.
  void stop();
  bool stopped() const;

  /// Readable once stopped; -1 when no descriptor could be made (a poll then ignores it, and
  /// only `stopped()` tells).
  int fd() const { return fd_.get(); }
  /// Bumped once, when the signal is set.
  Notifier& notifier() const { return *notifier_; }

 private:
  sys::UniqueFd fd_;
  std::unique_ptr<Notifier> notifier_;
};

}  // namespace merovane::core::sync
