// libFuzzer target over the `.merovane.toml` reader: any text of at most the loader's size limit
// must give a record or an error, never a crash or a sanitizer report, and reading the same text
// twice must give the same outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config/repo_config.h"

namespace {

using merovane::core::config::ConfigError;

bool same_error(const ConfigError& a, const ConfigError& b) {
  return a.kind == b.kind && a.path == b.path && a.error == b.error && a.os_error == b.os_error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace config = merovane::core::config;
  if (size > config::kRepoConfigMaxBytes) return 0;  // the loader never reads such a file
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = "/w/.merovane.toml";
  int newer_calls = 0;
  config::NewerSchemaHook hook = [&newer_calls](const config::NewerSchemaKeys& k) {
    if (k.keys.empty() || k.declared < 2) std::abort();
    ++newer_calls;
  };
  auto first = config::parse_repo_config(text, path, hook);
  auto second = config::parse_repo_config(text, path, hook);
  if (newer_calls != 0 && newer_calls != 2) std::abort();
  if (first.has_value() != second.has_value()) std::abort();
  if (first) {
    if (!(*first == *second)) std::abort();
    // A record that loads passed the loader's own checks.
    for (const auto& e : first->excludes) {
      if (e.find_first_of("*?[") != std::string::npos) std::abort();
    }
    if (!config::check_gate_env_literal(*first, path)) std::abort();
  } else {
    if (!same_error(first.error(), second.error())) std::abort();
    if (first.error().kind == ConfigError::Kind::Parse &&
        (first.error().error.empty() || first.error().error.back() != '\n')) {
      std::abort();  // every reading message ends with a line break
    }
  }
  return 0;
}
