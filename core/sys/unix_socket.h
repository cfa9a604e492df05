#pragma once
// Unix-domain socket addresses and the one question every home's lock holder asks before it
// takes a socket path over: does something already answer there?

#include <sys/un.h>

#include <filesystem>

namespace merovane::core::sys {

/// Fills `addr` for `path`; false when the path does not fit a socket address (107 bytes).
bool unix_address(const std::filesystem::path& path, sockaddr_un& addr);

/// Whether something accepts connections on `path` now; the probe connection is closed at once.
bool unix_listener_answers(const std::filesystem::path& path);

}  // namespace merovane::core::sys
