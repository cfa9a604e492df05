#pragma once

// Stand-in for the shared log formatter until it lands: the daemon's events go to standard
// error as "LEVEL target: message key=value ...".
#include <initializer_list>
#include <string_view>
#include <utility>

namespace merovane::agent::util {

using LogField = std::pair<std::string_view, std::string_view>;

void log_event(std::string_view level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

inline void log_info(std::string_view target, std::string_view message,
                     std::initializer_list<LogField> fields = {}) {
  log_event("INFO", target, message, fields);
}
inline void log_warn(std::string_view target, std::string_view message,
                     std::initializer_list<LogField> fields = {}) {
  log_event("WARN", target, message, fields);
}

/// Turns logging on (only `serve` logs; every other verb runs silent).
void enable_logging();

}  // namespace merovane::agent::util
