#pragma once
// For tests: captures every record written while it lives, instead of standard output.
//
//   merovane::core::telemetry::ScopedCapture cap("merovane_core=trace", /*json=*/true);
//   ... code that logs ...
//   auto lines = cap.lines();     // whole lines, newline included
//
// Only one capture should be live at a time; the previous subscriber is restored at the end.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/subscriber.h"

namespace merovane::core::telemetry {

class ScopedCapture {
 public:
  /// `filter` in the MEROVANE_LOG syntax (an unparsable text means "trace"); `fixed_time` pins the
  /// time written on every line.
  explicit ScopedCapture(std::string_view filter = "trace", bool json = false,
                         std::optional<std::chrono::system_clock::time_point> fixed_time = {}) {
    sub_.filter = Filter::parse(filter).value_or(*Filter::parse("trace"));
    sub_.json = json;
    sub_.write = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    };
    if (fixed_time) sub_.clock = [t = *fixed_time] { return t; };
    prev_ = swap_subscriber(&sub_);
  }
  ~ScopedCapture() { swap_subscriber(prev_); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  Subscriber sub_;
  const Subscriber* prev_ = nullptr;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace merovane::core::telemetry
