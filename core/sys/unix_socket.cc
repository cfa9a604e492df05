/*
 * Builds a socket address from a path and tests it with a real connect, so a socket file left
 * behind without a listener counts as unanswered.
 */
#include "core/sys/unix_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/sys/unique_fd.h"

namespace merovane::core::sys {

bool unix_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // An equal size is refused too, because the copy includes the terminating NUL: a 108-byte
  // sun_path takes 107 bytes.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool unix_listener_answers(const std::filesystem::path& path) {
  sockaddr_un addr;
  if (!unix_address(path, addr)) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace merovane::core::sys
