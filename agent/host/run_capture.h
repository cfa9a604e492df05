#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merovane::agent::host {

/// Runs `program` (looked up on PATH) with `args`, standard input and error on the null device,
/// and gives its standard output decoded as UTF-8 (invalid bytes replaced) and trimmed of white
/// space, when the program started, exited normally with status 0 and printed something.
/// Everything else gives none. Blocks until the program ends.
std::optional<std::string> run_capture(const std::string& program,
                                       const std::vector<std::string>& args);

}  // namespace merovane::agent::host
