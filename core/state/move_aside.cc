#include "core/state/move_aside.h"

#include <fmt/format.h>

#include "core/fs/atomic_file.h"

namespace merovane::core::state {

sys::SysResult<std::string> move_aside(const std::filesystem::path& from,
                                       const std::filesystem::path& path, std::uint64_t now) {
  const std::string base = fmt::format("{}.corrupt-{}", path.string(), now);
  for (int n = 0;; ++n) {
    std::string target = n == 0 ? base : fmt::format("{}.{}", base, n);
    auto moved = fs::rename_no_replace(from, target);
    if (moved) return target;
    // Give up after a bounded search; a thousand copies in one second means something is wrong.
    if (moved.error().code != EEXIST || n == 999) return tl::unexpected(moved.error());
  }
}

}  // namespace merovane::core::state
