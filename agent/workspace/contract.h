#pragma once
// The pool contract `<work>/<pool>.contract.json`: what the last apply asked of the pool's jobs
// (warm names, cache environment, preparers), one line of compact JSON with sorted keys, read
// back when the pool's maps are empty after a restart.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/workspace/manager.h"
#include "proto/control/workspace_records.h"
#include "core/sys/error.h"
#include "proto/json/value.h"

namespace merovane::agent::workspace {

/// A contract as an apply records it.
struct PoolContract {
  std::vector<std::string> warm;  ///< the full warm list, defaults first
  CacheEnv cache_env;
  std::vector<proto::control::PrepareStep> prepare;
  bool operator==(const PoolContract&) const = default;
};

/// The file's bytes: {"cache_env":[{"key","value"}],"jobs_env":[...],"prepare":[{"cwd",
/// "fingerprint","name","run","tool"}],"warm":[...]}, no spaces, no final newline.
std::string contract_json(const PoolContract& contract);

/// The recorded contract's bytes: a regular file of at most 1 MiB, no link followed.
core::sys::SysResult<std::string> read_contract_text(const std::filesystem::path& path);

/// The parsed file; none when it cannot be read or is not JSON.
std::optional<proto::json::Value> read_contract(const std::filesystem::path& path);

/// The "warm" strings, in order (other elements skipped).
std::vector<std::string> contract_warm(const proto::json::Value& doc);
/// The "cache_env" rows whose key and value are strings, and the "jobs_env" strings.
CacheEnv contract_cache_env(const proto::json::Value& doc);
/// The "prepare" steps; none when it is missing or any element does not decode.
std::optional<std::vector<proto::control::PrepareStep>> contract_prepare(
    const proto::json::Value& doc);

}  // namespace merovane::agent::workspace
