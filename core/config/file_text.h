#pragma once
// Reading a configuration file's text with the loaders' failure rules.

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/config/config.h"

namespace merovane::core::config {

/// The whole file as UTF-8 text; nullopt when it does not exist; ConfigError Io for every other
/// failure (no permission, a directory, bytes that are not UTF-8).
tl::expected<std::optional<std::string>, ConfigError> read_config_text(
    const std::filesystem::path& path);

}  // namespace merovane::core::config
