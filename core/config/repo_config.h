#pragma once
// A repository's own configuration, `.merovane.toml` at the root of its tree, and the helpers
// the daemon applies to environment values that come from repositories:
//
//   auto cfg = merovane::core::config::load_repo_config(worktree);   // blocking: run off the loop
//   if (cfg) excludes.insert(excludes.end(), cfg->excludes.begin(), cfg->excludes.end());
//   // a failed load: cfg.error().text() is "cannot read P: ..." or "cannot parse P: ...\n"
//
//   if (is_reserved_env_key("LD_PRELOAD")) ...                      // true: never from a repo
//   expand_path_template("{tree}/t-{jobs}", tree, pool, state, 4);   // "<tree>/t-4"
//
// Every key of the file is read and checked, and a writer's mistake is named with the path of
// keys that leads to it; the daemon itself acts only on `excludes`. The file comes from a tree
// that jobs write, so the loader trusts nothing about it: only a regular file of at most
// kRepoConfigMaxBytes is read, without blocking on FIFOs or devices, and the document is parsed
// on a thread whose stack holds the deepest nesting such a file can describe.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "core/config/config.h"

namespace merovane::core::config {

/// The file's name in a worktree.
inline constexpr std::string_view kRepoConfigFile = ".merovane.toml";
/// The largest file the loader reads; a larger one is refused as unreadable.
inline constexpr std::size_t kRepoConfigMaxBytes = std::size_t{1} << 20;
/// The highest `schema` of the file this build knows.
inline constexpr std::uint32_t kRepoConfigKnownSchema = 1;

// --- records (named tables are std::map: keys in byte order) ---

/// `[classes]`: which classes run where, and the requirements declared per name.
struct ClassesSection {
  std::vector<std::string> local;
  std::vector<std::string> local_env;
  std::vector<std::string> macos;
  std::vector<std::string> linux_;  ///< the key `linux`
  std::vector<std::string> gpu;
  std::map<std::string, std::vector<std::string>> requires_;  ///< the key `requires`
  std::vector<std::string> any;
  bool operator==(const ClassesSection&) const = default;
};

/// One `[class.<name>]` table.
struct ClassTable {
  std::optional<std::string> route;
  std::optional<std::string> cwd;
  std::vector<std::string> warm;
  std::vector<std::string> returns;
  std::vector<std::string> prepare;
  std::vector<std::string> requires_;  ///< the key `requires`
  bool operator==(const ClassTable&) const = default;
};

/// One `[[prepare]]` rule. `run` is an argv: a line in the file is split on white space.
struct PrepareRule {
  std::string name;
  std::optional<std::string> cwd;
  std::vector<std::string> fingerprint;
  std::optional<std::string> tool;
  std::vector<std::string> run;
  std::vector<std::string> warm;
  bool operator==(const PrepareRule&) const = default;
};

/// How a parity answer is judged: the words "exact" and "floor".
enum class CompareKind : std::uint8_t { Exact = 0, Floor = 1 };

/// Where a floor value is read from.
struct FloorReader {
  std::string file;
  std::optional<std::string> after;
  std::optional<std::string> json;
  bool whole = false;
  bool operator==(const FloorReader&) const = default;
};

/// One `[parity.<name>]` rule. `probe` is an argv, as `PrepareRule::run`.
struct ParityRule {
  std::vector<std::string> probe;
  std::vector<std::string> pinned_by;
  std::vector<std::string> when;
  CompareKind compare = CompareKind::Exact;
  std::optional<FloorReader> floor;
  bool operator==(const ParityRule&) const = default;
};

/// One `[cache.<name>]` table.
struct CacheTable {
  std::map<std::string, std::string> env;
  std::vector<std::string> jobs_env;
  bool operator==(const CacheTable&) const = default;
};

/// `[gate]`: literal environment values (no render token survives a load).
struct GateSection {
  std::map<std::string, std::string> env;
  bool operator==(const GateSection&) const = default;
};

/// How a declared fabric service is probed: a kind word ("tcp", "postgres", any word), or an
/// HTTP path from a table `{ http = "/path" }`.
struct ProbeDecl {
  enum class Form : std::uint8_t { Kind, Http };
  Form form = Form::Kind;
  std::string value = "tcp";  ///< Kind: the word; Http: the path
  bool operator==(const ProbeDecl&) const = default;
};

/// One `[fabric.services.<name>]` entry.
struct FabricServiceDecl {
  std::string air;
  ProbeDecl probe;
  bool required = false;
  bool operator==(const FabricServiceDecl&) const = default;
};

/// One `[fabric.datastores.<key>]` entry.
struct DatastoreDecl {
  std::string kind;
  std::string name;
  std::optional<std::string> seed;
  std::optional<std::string> migrations;
  std::optional<std::string> service;
  bool seed_cumulative = false;
  bool adopt = false;
  bool operator==(const DatastoreDecl&) const = default;
};

/// One element of `[[fabric.forbid]]`.
struct EnvForbidRule {
  std::map<std::string, std::string> when;
  std::vector<std::string> then_absent;
  std::string reason;
  bool operator==(const EnvForbidRule&) const = default;
};

/// `[fabric]` of the repository (not the machine's `[fabric]` of config.toml).
struct FabricRepoSection {
  std::map<std::string, FabricServiceDecl> services;
  std::optional<std::string> worker_token;
  std::map<std::string, std::string> env;  ///< may carry render tokens
  std::vector<EnvForbidRule> forbid;       ///< file order
  std::map<std::string, DatastoreDecl> datastores;
  bool operator==(const FabricRepoSection&) const = default;
};

/// The file's `platform`: "any", "macos", "linux" (the roster's Platform has no "any").
enum class RepoPlatform : std::uint8_t { Any = 0, Macos = 1, Linux = 2 };

/// The whole file; a missing file reads as RepoConfig{}.
struct RepoConfig {
  std::optional<std::string> ident;
  std::map<std::string, ClassTable> class_;  ///< the key `class`
  std::vector<PrepareRule> prepare;
  std::map<std::string, ParityRule> parity;
  std::map<std::string, CacheTable> cache;
  std::uint32_t schema = 0;
  /// Paths of the tree left out of a captured snapshot, each matched as a whole path (never a
  /// glob: the loader refuses `*`, `?` and `[`).
  std::vector<std::string> excludes;
  std::vector<std::string> provision;
  std::vector<std::string> allow_tracked_env;
  ClassesSection classes;
  FabricRepoSection fabric;
  GateSection gate;
  std::optional<RepoPlatform> platform;  ///< none is not `Any`
  bool operator==(const RepoConfig&) const = default;
};

// --- loading ---

/// Unknown top-level keys that a file let through by declaring a newer schema.
struct NewerSchemaKeys {
  std::vector<std::string> keys;  ///< byte order
  std::uint32_t declared = 0;
};
using NewerSchemaHook = std::function<void(const NewerSchemaKeys&)>;

/// Reads `dir`/.merovane.toml. A missing file gives RepoConfig{} and logs nothing. Anything but
/// a regular file of at most kRepoConfigMaxBytes of UTF-8, or a read failure, is ConfigError Io;
/// a syntax error, an unknown top-level key (unless `schema` is 2 or more: then one warning,
/// target merovane_core::config), a value of the wrong form, a glob in `excludes` or a render
/// token in `[gate.env]` is ConfigError Parse, whose message ends with a line break. Blocks on
/// file input and on the parsing thread.
tl::expected<RepoConfig, ConfigError> load_repo_config(const std::filesystem::path& dir);

/// The loader's work after reading the file: parse `text` (named `path` in errors), check the
/// top-level keys, read the record, check `excludes` and `[gate.env]`. `on_newer` is called once,
/// on the parsing thread before the record is read, when unknown keys are let through by a newer
/// schema (the loader then logs the warning on its own thread). Runs on a
/// thread of its own with a stack large enough for any document of kRepoConfigMaxBytes (deep
/// nesting recurses in the TOML library), and joins it; Io when that thread cannot start.
tl::expected<RepoConfig, ConfigError> parse_repo_config(std::string_view text,
                                                        const std::string& path,
                                                        const NewerSchemaHook& on_newer = {});

/// The loader's last check: the first `[gate.env]` value (keys in byte order) holding "{" or
/// "}" is a Parse error naming `path`; otherwise `cfg` unchanged.
tl::expected<RepoConfig, ConfigError> check_gate_env_literal(RepoConfig cfg,
                                                             const std::string& path);

// --- environment values from repositories ---

/// True for HOME, USER, SHELL, TMPDIR, LOGNAME and every key beginning with DYLD_, LD_,
/// MEROVANE_ or _MEROVANE_ (a bare prefix included). Byte-exact and case-sensitive.
bool is_reserved_env_key(std::string_view key);

/// is_reserved_env_key, or exactly CARGO_INCREMENTAL or CARGO_TARGET_DIR: keys a job's cache
/// environment owns.
bool is_reserved_cache_env_key(std::string_view key);

/// Replaces every "{tree}", then in that result every "{pool}", then every "{state}", then every
/// "{jobs}" (decimal). A replacement holding a later token gets it replaced too; other braces
/// stay. Never fails.
std::string expand_path_template(std::string_view text, const std::filesystem::path& tree,
                                 const std::filesystem::path& pool,
                                 const std::filesystem::path& state, unsigned jobs);

}  // namespace merovane::core::config
