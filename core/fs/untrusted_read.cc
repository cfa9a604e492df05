#include "core/fs/untrusted_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "core/sys/unique_fd.h"

namespace merovane::core::fs {

tl::expected<std::string, UntrustedReadError>
read_untrusted_file(const std::filesystem::path &path,
                    const UntrustedReadOptions &options) {
  using Kind = UntrustedReadError::Kind;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!options.follow_last_link)
    flags |= O_NOFOLLOW;
  sys::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd)
    return tl::unexpected(UntrustedReadError{Kind::io, errno});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return tl::unexpected(UntrustedReadError{Kind::io, errno});
  if (S_ISDIR(st.st_mode))
    return tl::unexpected(UntrustedReadError{Kind::directory, 0});
  if (!S_ISREG(st.st_mode))
    return tl::unexpected(UntrustedReadError{Kind::not_regular, 0});
  if (static_cast<std::uint64_t>(st.st_size) > options.max_bytes) {
    return tl::unexpected(UntrustedReadError{Kind::too_large, 0});
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[16384];
  while (bytes.size() <= options.max_bytes) {
    const std::size_t want =
        std::min(sizeof buf, options.max_bytes + 1 - bytes.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return tl::unexpected(UntrustedReadError{Kind::io, errno});
    }
    if (n == 0)
      break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > options.max_bytes)
    return tl::unexpected(UntrustedReadError{Kind::too_large, 0});
  return bytes;
}

std::string untrusted_read_reason(const UntrustedReadError &error,
                                  const UntrustedReadOptions &options) {
  using Kind = UntrustedReadError::Kind;
  switch (error.kind) {
  case Kind::directory:
    return "a directory";
  case Kind::not_regular:
    return "not a regular file (a FIFO, socket or device)";
  case Kind::too_large:
    return fmt::format("larger than {} bytes", options.max_bytes);
  case Kind::io:
    break;
  }
  if (error.code == ELOOP && !options.follow_last_link)
    return "a symbolic link, not followed";
  return sys::errno_text(error.code);
}

sys::SysResult<std::string>
read_untrusted_or_error(const std::filesystem::path &path,
                        const UntrustedReadOptions &options) {
  using Kind = UntrustedReadError::Kind;
  auto bytes = read_untrusted_file(path, options);
  if (bytes)
    return std::move(*bytes);
  const UntrustedReadError &e = bytes.error();
  int code = e.code;
  switch (e.kind) {
  case Kind::directory:
    code = EISDIR;
    break;
  case Kind::not_regular:
    code = EINVAL;
    break;
  case Kind::too_large:
    code = EFBIG;
    break;
  case Kind::io:
    break;
  }
  std::string why;
  if (e.kind != Kind::io || (code == ELOOP && !options.follow_last_link))
    why = untrusted_read_reason(e, options);
  return tl::unexpected(sys::SysError{"read", path.string(), code, std::move(why)});
}

sys::SysResult<std::string> read_home_file(const std::filesystem::path &path,
                                           const HomeFileKind &kind) {
  UntrustedReadOptions options;
  options.max_bytes = kind.max_bytes;
  options.follow_last_link = kind.hand_written;
  return read_untrusted_or_error(path, options);
}

} // namespace merovane::core::fs
