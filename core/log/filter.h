#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.h"

namespace merovane::core::telemetry {

/// A per-component level filter: a default level and target prefixes with their own levels; the
/// longest prefix that a target begins with decides.
class Filter {
 public:
  /// Parses a comma-separated filter text. Entries: a level word ("trace", "debug", "info", "warn",
  /// "error", "off", any case, or 0 to 5) sets the default; "target=level" sets every target that
  /// begins with "target"; a bare target enables all its levels. Blanks around entries and empty
  /// entries are ignored. Without a bare level unmatched targets are off. nullopt when any entry
  /// does not parse.
  static std::optional<Filter> parse(std::string_view text);
  /// kDefaultFilter.
  static Filter default_filter();

  bool enabled(Level level, std::string_view target) const;
  /// The most verbose level any entry lets through (0 when everything is off).
  int max_level() const { return max_level_; }

 private:
  struct Entry {
    std::string prefix;
    int level;  // 0 off .. 5 trace
  };
  int default_level_ = 0;
  std::vector<Entry> entries_;  // longest prefix first
  int max_level_ = 0;
};

}  // namespace merovane::core::telemetry
