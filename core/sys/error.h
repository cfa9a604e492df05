#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace merovane::core::sys {

/// The system's description of an errno value: "No such file or directory". Straight from the C
/// library rather than through std::error_category: this runs when every descriptor is taken,
/// and clang's check of a virtual call's object needs a descriptor of its own to look at memory.
inline std::string errno_text(int code) {
  char buf[256];
  return ::strerror_r(code, buf, sizeof buf);
}

/// A failed system call: which call, on what, and the errno it gave.
struct SysError {
  std::string call;    ///< e.g. "open", "flock"
  std::string target;  ///< path or other object the call was about; may be empty
  int code = 0;        ///< errno
  /// The reason in our own words when the refusal was ours, not the system's (a FIFO where a
  /// file should be, a file over its size limit); empty: the system's text for `code`.
  std::string why = {};

  /// "open /x/y: No such file or directory"
  std::string text() const {
    std::string reason = this->reason();
    if (target.empty()) return fmt::format("{}: {}", call, reason);
    return fmt::format("{} {}: {}", call, target, reason);
  }
  /// "/x/y: No such file or directory": the object and the reason, without the call.
  std::string target_text() const { return fmt::format("{}: {}", target, reason()); }
  /// `why`, else the system's text for `code`.
  std::string reason() const { return why.empty() ? errno_text(code) : why; }
};

template <class T>
using SysResult = tl::expected<T, SysError>;

/// The error of the call that just failed, from errno.
inline tl::unexpected<SysError> last_error(std::string call, std::string target = {}) {
  return tl::unexpected(SysError{std::move(call), std::move(target), errno});
}

}  // namespace merovane::core::sys
