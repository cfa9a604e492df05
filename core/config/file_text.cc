/*
 * Reads a configuration file into text and sorts each outcome into three: text, an empty optional
 * for a missing file, or an Io error. Both public readers share one path: the bounded read, then
 * the UTF-8 check on its bytes. Failures with an errno carry it in the error's code; refusals
 * decided without one carry 0.
 */
#include "core/config/file_text.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/fs/atomic_file.h"
#include "core/fs/untrusted_read.h"
#include "core/sys/error.h"
#include "core/text/utf8.h"

namespace merovane::core::config {

namespace {

ConfigError os_failure(const std::filesystem::path& path, int code) {
  return ConfigError{ConfigError::Kind::Io, path.string(),
                     fmt::format("{} (os error {})", sys::errno_text(code), code),
                     code};
}

tl::expected<std::optional<std::string>, ConfigError> checked_text(
    const std::filesystem::path& path, std::string bytes) {
  if (!text::is_valid_utf8(bytes)) {
    return tl::unexpected(ConfigError{ConfigError::Kind::Io, path.string(),
                                      "stream did not contain valid UTF-8", 0});
  }
  // A file that exists yields an engaged optional, so callers can tell it from a missing one.
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

tl::expected<std::optional<std::string>, ConfigError> read_config_text(
    const std::filesystem::path& path) {
  // A hand-written file: a link a user made to it (a dotfiles checkout) is followed, to a
  // regular file within the cap like any other.
  return read_untrusted_config_text(path);
}

tl::expected<std::optional<std::string>, ConfigError> read_untrusted_config_text(
    const std::filesystem::path& path, const UntrustedTextLimits& limits) {
  using Kind = fs::UntrustedReadError::Kind;
  fs::UntrustedReadOptions options;
  options.max_bytes = limits.max_bytes;
  auto bytes = fs::read_untrusted_file(path, options);
  if (bytes) return checked_text(path, std::move(*bytes));
  switch (bytes.error().kind) {
    case Kind::io:
      // Absence is not an error here: the caller decides what a missing file means, as
      // load_repo_config does by returning a default RepoConfig.
      if (bytes.error().code == ENOENT) return std::optional<std::string>();
      return tl::unexpected(os_failure(path, bytes.error().code));
    case Kind::directory:
      // This kind is given the errno text and code of EISDIR, so it reads like an ordinary system
      // failure.
      return tl::unexpected(os_failure(path, EISDIR));
    case Kind::not_regular:
    case Kind::too_large:
      break;
  }
  // Only the two refusals leave the switch; their text is the reader's own reason plus a fixed
  // suffix.
  return tl::unexpected(ConfigError{ConfigError::Kind::Io, path.string(),
                                    bytes.error().reason + " - refused", 0});
}

}  // namespace merovane::core::config
