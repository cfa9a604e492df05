/*
 * Each query reads one small /proc file and turns a failed read or unusable content into none.
 */
#include "core/sys/process_state.h"

#include <string>

#include <fmt/format.h>

#include "core/fs/untrusted_read.h"

namespace merovane::core::sys {

std::optional<char> process_state(pid_t pid) {
  fs::UntrustedReadOptions small;
  small.max_bytes = 1024;
  auto stat = fs::read_untrusted_file(fmt::format("/proc/{}/stat", pid), small);
  if (!stat) return std::nullopt;
  // "pid (name) S ...": the name may hold blanks and parentheses itself.
  const auto close = stat->rfind(')');
  // In "7 (a) b) S 1" the last parenthesis is at 7 and the state at 9, which must lie inside the
  // text.
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

std::optional<std::string> process_name(pid_t pid) {
  fs::UntrustedReadOptions small;
  small.max_bytes = 64;
  auto comm = fs::read_untrusted_file(fmt::format("/proc/{}/comm", pid), small);
  if (!comm || comm->empty()) return std::nullopt;
  // Only the final newline goes; a lone newline gives an empty name, not none.
  if (comm->back() == '\n') comm->pop_back();
  return std::move(*comm);
}

}  // namespace merovane::core::sys
