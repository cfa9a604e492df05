#pragma once
// Reading a configuration file's text with the loaders' failure rules.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/config/config.h"

namespace merovane::core::config {

/// The whole file as UTF-8 text; nullopt when it does not exist; ConfigError Io for every other
/// failure (no permission, a directory, bytes that are not UTF-8). Read as
/// read_untrusted_config_text with its default limit: a FIFO, a device or a huge file in the
/// home never stalls or floods the program.
tl::expected<std::optional<std::string>, ConfigError> read_config_text(
    const std::filesystem::path& path);

/// How far a file from an untrusted tree is read.
struct UntrustedTextLimits {
  /// A larger file is refused without reading it.
  std::size_t max_bytes = std::size_t{1} << 20;
};

/// As read_config_text, for a file that others may have put in place of the configuration: the
/// file is opened without blocking (a FIFO or a device never stalls the reader) and only a
/// regular file of at most `limits.max_bytes` is read; anything else is ConfigError Io.
tl::expected<std::optional<std::string>, ConfigError> read_untrusted_config_text(
    const std::filesystem::path& path, const UntrustedTextLimits& limits = {});

}  // namespace merovane::core::config
