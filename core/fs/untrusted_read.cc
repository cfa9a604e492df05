/*
 * Opens a path read-only and judges the object by the opened descriptor's own status, so a name
 * swapped after the open cannot change the verdict. The check that decides between directory,
 * other kinds and size also serves callers that hold only a stat. Reading builds on opening and
 * applies the size cap a second time, because the file may grow in between. Failures travel as one
 * error type whose wording is made in a single place, and the last functions turn that type into
 * the general system error.
 */
#include "core/fs/untrusted_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

namespace merovane::core::fs {

namespace {

using Kind = UntrustedReadError::Kind;

// The io kind leaves the switch to be worded by `code`. ELOOP means a refused link only while
// following is off; with it on, the path ran through too many links and the system's text fits.
std::string refusal_reason(Kind kind, int code, const UntrustedReadOptions &options) {
  switch (kind) {
  case Kind::directory:
    return "a directory";
  case Kind::not_regular:
    return "not a regular file (a FIFO, socket or device)";
  case Kind::too_large:
    return fmt::format("larger than {} bytes", options.max_bytes);
  case Kind::io:
    break;
  }
  if (code == ELOOP && !options.follow_last_link)
    return "a symbolic link, not followed";
  return sys::errno_text(code);
}

// Returning `tl::unexpected` rather than an `expected` lets functions with different success types
// return the same call directly.
tl::unexpected<UntrustedReadError> refused(Kind kind, int code,
                                           const UntrustedReadOptions &options,
                                           std::optional<struct stat> st = std::nullopt) {
  return tl::unexpected(
      UntrustedReadError{kind, code, refusal_reason(kind, code, options), st});
}

} // namespace

// The order matters: the link test comes first, and the size is compared only once the object is
// known to be a regular file. A size equal to `max_bytes` passes. A link's own status, when links
// are followed, falls to `not_regular`, so such callers need the target's status.
std::optional<UntrustedReadError>
untrusted_refusal(const struct stat &st, const UntrustedReadOptions &options) {
  std::optional<Kind> kind;
  int code = 0;
  if (S_ISLNK(st.st_mode) && !options.follow_last_link) {
    kind = Kind::io;
    code = ELOOP;
  } else if (S_ISDIR(st.st_mode)) {
    kind = Kind::directory;
  } else if (!S_ISREG(st.st_mode)) {
    kind = Kind::not_regular;
  } else if (static_cast<std::uint64_t>(st.st_size) > options.max_bytes) {
    kind = Kind::too_large;
  }
  if (!kind)
    return std::nullopt;
  UntrustedReadError error = refused(*kind, code, options, st).value();
  // Named for what it is: the system's own word for opening one ("No such device or address")
  // sends a reader looking for a device.
  if (S_ISSOCK(st.st_mode))
    error.reason = "a socket";
  return error;
}

tl::expected<UntrustedOpen, UntrustedReadError>
open_untrusted_at(int dirfd, const std::filesystem::path &path,
                  const UntrustedReadOptions &options) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!options.follow_last_link)
    flags |= O_NOFOLLOW;
  UntrustedOpen out;
  out.fd.reset(::openat(dirfd, path.c_str(), flags));
  if (!out.fd) {
    // Saved at once, since the `fstatat` below may overwrite errno.
    const int code = errno;
    struct stat st {};
    // Follows or spares the last link as the open did, so both look at the same object.
    const int at = options.follow_last_link ? 0 : AT_SYMLINK_NOFOLLOW;
    // A socket cannot be opened at all: what it is comes from a look at the name.
    if (code == ENXIO && ::fstatat(dirfd, path.c_str(), &st, at) == 0) {
      if (auto refusal = untrusted_refusal(st, options))
        return tl::unexpected(std::move(*refusal));
    }
    // Also reached when the second look fails or finds an acceptable file by then; the open's own
    // error is what gets reported.
    return refused(Kind::io, code, options);
  }
  if (::fstat(out.fd.get(), &out.stat) != 0)
    return refused(Kind::io, errno, options);
  if (auto refusal = untrusted_refusal(out.stat, options))
    return tl::unexpected(std::move(*refusal));
  return out;
}

tl::expected<UntrustedOpen, UntrustedReadError>
open_untrusted(const std::filesystem::path &path,
               const UntrustedReadOptions &options) {
  return open_untrusted_at(AT_FDCWD, path, options);
}

tl::expected<UntrustedFile, UntrustedReadError>
read_untrusted_at(int dirfd, const std::filesystem::path &path,
                  const UntrustedReadOptions &options) {
  auto opened = open_untrusted_at(dirfd, path, options);
  if (!opened)
    return tl::unexpected(std::move(opened.error()));
  UntrustedFile out;
  out.stat = opened->stat;
  std::string &bytes = out.bytes;
  // The open has already refused sizes above the cap, so a huge file cannot cause a huge
  // reservation here.
  bytes.reserve(static_cast<std::size_t>(out.stat.st_size) + 1);
  char buf[16384];
  // Reads up to one byte past the cap, which tells a full file from an oversized one. With a cap
  // of 10, the first read asks for 11 bytes: a 10-byte file gives 10 and then 0, and is accepted;
  // one grown to 12 gives 11, which ends the loop and is refused.
  while (bytes.size() <= options.max_bytes) {
    const std::size_t want =
        std::min(sizeof buf, options.max_bytes + 1 - bytes.size());
    const ssize_t n = ::read(opened->fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return refused(Kind::io, errno, options, out.stat);
    }
    if (n == 0)
      break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > options.max_bytes)
    return refused(Kind::too_large, 0, options, out.stat);
  return out;
}

tl::expected<UntrustedFile, UntrustedReadError>
read_untrusted(const std::filesystem::path &path,
               const UntrustedReadOptions &options) {
  return read_untrusted_at(AT_FDCWD, path, options);
}

tl::expected<std::string, UntrustedReadError>
read_untrusted_file(const std::filesystem::path &path,
                    const UntrustedReadOptions &options) {
  auto file = read_untrusted(path, options);
  if (!file)
    return tl::unexpected(std::move(file.error()));
  return std::move(file->bytes);
}

// The kinds other than io mostly carry code 0, so each gets an errno of its own here.
sys::SysError untrusted_read_error(const std::filesystem::path &path,
                                   const UntrustedReadError &error) {
  int code = error.code;
  switch (error.kind) {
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
  return sys::SysError{"read", path.string(), code, error.reason};
}

sys::SysResult<std::string>
read_untrusted_or_error(const std::filesystem::path &path,
                        const UntrustedReadOptions &options) {
  auto bytes = read_untrusted_file(path, options);
  if (bytes)
    return std::move(*bytes);
  return tl::unexpected(untrusted_read_error(path, bytes.error()));
}

sys::SysResult<std::string> read_home_file(const std::filesystem::path &path,
                                           const HomeFileKind &kind) {
  UntrustedReadOptions options;
  options.max_bytes = kind.max_bytes;
  options.follow_last_link = kind.hand_written;
  return read_untrusted_or_error(path, options);
}

} // namespace merovane::core::fs
