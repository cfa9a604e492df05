#include "core/config/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/fs/atomic_file.h"
#include "core/sys/unique_fd.h"
#include "core/text/utf8.h"

namespace merovane::core::config {

namespace {

ConfigError os_failure(const std::filesystem::path& path, int code) {
  return ConfigError{ConfigError::Kind::Io, path.string(),
                     fmt::format("{} (os error {})", std::generic_category().message(code), code),
                     code};
}

tl::expected<std::optional<std::string>, ConfigError> checked_text(
    const std::filesystem::path& path, std::string bytes) {
  if (!text::is_valid_utf8(bytes)) {
    return tl::unexpected(ConfigError{ConfigError::Kind::Io, path.string(),
                                      "stream did not contain valid UTF-8", 0});
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

tl::expected<std::optional<std::string>, ConfigError> read_config_text(
    const std::filesystem::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) {
    int code = bytes.error().code;
    if (code == ENOENT) return std::optional<std::string>();
    return tl::unexpected(os_failure(path, code));
  }
  return checked_text(path, std::move(*bytes));
}

tl::expected<std::optional<std::string>, ConfigError> read_untrusted_config_text(
    const std::filesystem::path& path, const UntrustedTextLimits& limits) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int code = errno;
    if (code == ENOENT) return std::optional<std::string>();
    return tl::unexpected(os_failure(path, code));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(os_failure(path, errno));
  if (S_ISDIR(st.st_mode)) return tl::unexpected(os_failure(path, EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return tl::unexpected(ConfigError{ConfigError::Kind::Io, path.string(),
                                      "not a regular file (a FIFO, socket or device) - refused",
                                      0});
  }
  auto too_large = [&] {
    return tl::unexpected(ConfigError{
        ConfigError::Kind::Io, path.string(),
        fmt::format("larger than {} bytes - refused", limits.max_bytes), 0});
  };
  if (static_cast<std::uint64_t>(st.st_size) > limits.max_bytes) return too_large();
  // The file may grow while it is read: read at most one byte past the limit to see that.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[16384];
  while (bytes.size() <= limits.max_bytes) {
    const std::size_t want = std::min(sizeof buf, limits.max_bytes + 1 - bytes.size());
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(os_failure(path, errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (bytes.size() > limits.max_bytes) return too_large();
  return checked_text(path, std::move(bytes));
}

}  // namespace merovane::core::config
