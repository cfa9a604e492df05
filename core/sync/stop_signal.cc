#include "core/sync/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace merovane::core::sync {

StopSignal::StopSignal()
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), notifier_(std::make_unique<Notifier>()) {}

void StopSignal::stop() {
  if (stopped()) return;
  if (fd_) {
    // Never read back: the counter stays above zero, so every later poll sees it readable.
    const std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
  }
  // Closed first, so a listener the bump calls finds the signal set.
  notifier_->close();
  notifier_->notify();
}

bool StopSignal::stopped() const { return notifier_->closed(); }

}  // namespace merovane::core::sync
