#pragma once

#include <string_view>

namespace merovane::core::sys {

/// Writes all of `bytes` to `fd`, retrying short writes and EINTR; false on any failure (errno
/// tells which; a write that took nothing leaves errno 0).
bool write_all(int fd, std::string_view bytes);

}  // namespace merovane::core::sys
