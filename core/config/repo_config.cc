#include "core/config/repo_config.h"

#include <optional>

#include <fmt/format.h>

#include "core/config/file_text.h"
#include "core/config/read_helpers.h"
#include "core/log/log.h"

namespace merovane::core::config {

namespace {

constexpr std::string_view kRepoTarget = "merovane_core::config";

}  // namespace

tl::expected<RepoConfig, ConfigError> load_repo_config(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kRepoConfigFile;
  UntrustedTextLimits limits;
  limits.max_bytes = kRepoConfigMaxBytes;
  auto text = read_untrusted_config_text(file, limits);
  if (!text) return tl::unexpected(std::move(text.error()));
  if (!*text) return RepoConfig{};
  const std::string path = file.string();
  // The hook runs on the parsing thread; the warning is logged here, after the join, so that it
  // carries the caller's spans.
  std::optional<NewerSchemaKeys> newer;
  NewerSchemaHook keep = [&newer](const NewerSchemaKeys& k) { newer = k; };
  auto cfg = parse_repo_config(**text, path, keep);
  if (newer) {
    MV_WARN(kRepoTarget, "newer-schema keys ignored by this binary - not refused (C17)",
            {{"path", path},
             {"keys", telemetry::Formatted{read::quoted_list(newer->keys)}},
             {"declared", newer->declared},
             {"known", kRepoConfigKnownSchema}});
  }
  return cfg;
}

}  // namespace merovane::core::config
