/*
 * Estimates the descriptors in use as the last count plus a fixed share for each start admitted
 * since, and refuses a start that would pass the soft limit. admit holds the mutex over both the
 * check and the increment, so two threads cannot both take the last room; recount relies on that
 * lock being held.
 */
#include "agent/jobs/descriptor_reserve.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/sys/descriptors.h"

namespace merovane::agent::jobs {

DescriptorReserve::DescriptorReserve()
    : DescriptorReserve(Sources{
          []() -> std::optional<std::size_t> {
            auto n = core::sys::count_open_descriptors();
            if (!n) return std::nullopt;
            return *n;
          },
          [] { return core::sys::descriptor_soft_limit(); }, [] { return Clock::now(); }}) {}

DescriptorReserve::DescriptorReserve(Sources sources) : sources_(std::move(sources)) {}

DescriptorReserve& DescriptorReserve::process() {
  static DescriptorReserve reserve;
  return reserve;
}

void DescriptorReserve::recount(Clock::time_point now) {
  const std::uint64_t limit = sources_.limit();
  // Not even /proc/self/fd could be opened: the process is at its limit.
  counted_ = sources_.count().value_or(static_cast<std::size_t>(limit));
  counted_at_ = now;
  counted_once_ = true;
  started_since_ = 0;
}

std::optional<std::string> DescriptorReserve::admit(std::size_t running) {
  const std::uint64_t limit = sources_.limit();
  const std::uint64_t need = kStartDescriptors + running * kExitDescriptors;
  const Clock::time_point now = sources_.now();
  std::lock_guard lock(mu_);
  auto in_use = [this] { return counted_ + started_since_ * kRunningDescriptors; };
  if (!counted_once_ || now - counted_at_ >= recount_after) recount(now);
  // A count made just above has age zero, so with the default min_recount it is not repeated here.
  if (in_use() + need > limit && now - counted_at_ >= min_recount) recount(now);
  // With a limit of 1024, 10 jobs running, 980 counted and 1 start since, 980 + 8 + 16 + 20 = 1024
  // still passes; one more start since the count makes 1032, which is refused.
  if (in_use() + need > limit) {
    const std::uint64_t shown = std::min<std::uint64_t>(in_use(), limit);
    return fmt::format("worker at its descriptor limit: {} of {} in use", shown, limit);
  }
  ++started_since_;
  return std::nullopt;
}

}  // namespace merovane::agent::jobs
