#include "agent/serve/home_name.h"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/sys/error.h"

namespace merovane::agent::serve {
namespace {

using core::sys::UniqueFd;

/// The home's path as one text for all who name it: absolute, its links resolved as far as it
/// exists, the rest taken as written.
std::string canonical_home(const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(home, ec);
  if (ec) absolute = home;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) canonical = absolute.lexically_normal();
  std::string text = canonical.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

socklen_t name_address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.data(), std::min(name.size(), sizeof addr.sun_path));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
}

}  // namespace

std::string home_name(const std::filesystem::path& home) {
  const std::string path = canonical_home(home);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(path.data(), path.size(), digest, &len, EVP_sha256(), nullptr);
  std::string name(1, '\0');
  name += "merovaned-home-";
  for (unsigned int i = 0; i < len; ++i) name += fmt::format("{:02x}", digest[i]);
  return name;
}

std::optional<HomeNameHolder> home_name_holder(const std::filesystem::path& home) {
  sockaddr_un addr;
  const socklen_t size = name_address(home_name(home), addr);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::nullopt;
  // Non-blocking: a holder that does not take connections (stopped, say) must not hold the
  // caller; its full backlog makes the connect wait, so it is tried for a moment only.
  for (int tries = 0; tries < 20; ++tries) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), size) == 0 || errno == EINPROGRESS) {
      ucred cred{};
      socklen_t cred_len = sizeof cred;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) {
        return HomeNameHolder{};
      }
      return HomeNameHolder{cred.pid, cred.uid};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::nullopt;
    ::poll(nullptr, 0, 10);
  }
  // A backlog that stays full: someone listens, unnamed.
  return HomeNameHolder{};
}

tl::expected<UniqueFd, HomeNameTaken> take_home_name(const std::filesystem::path& home) {
  sockaddr_un addr;
  const socklen_t size = name_address(home_name(home), addr);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return tl::unexpected(HomeNameTaken{std::nullopt, core::sys::errno_text(errno)});
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), size) != 0) {
    if (errno != EADDRINUSE) {
      return tl::unexpected(HomeNameTaken{std::nullopt, core::sys::errno_text(errno)});
    }
    return tl::unexpected(HomeNameTaken{home_name_holder(home), {}});
  }
  if (::listen(fd.get(), 64) != 0) {
    return tl::unexpected(HomeNameTaken{std::nullopt, core::sys::errno_text(errno)});
  }
  return fd;
}

}  // namespace merovane::agent::serve
