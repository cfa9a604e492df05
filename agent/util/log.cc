/*
 * Writes daemon events to standard error as single lines, dropping them until a process-wide
 * switch is turned on.
 */
#include "agent/util/log.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace merovane::agent::util {
namespace {
std::atomic<bool> g_enabled{false};
}

void enable_logging() { g_enabled = true; }

void log_event(std::string_view level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  if (!g_enabled.load(std::memory_order_relaxed)) return;
  // The line is built whole and written by one fwrite, so events from concurrent threads do not
  // mix.
  std::string line;
  line.append(level).append(" ").append(target).append(": ").append(message);
  for (const auto& [k, v] : fields) line.append(" ").append(k).append("=").append(v);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace merovane::agent::util
