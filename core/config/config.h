#pragma once
// The machine configuration `config.toml` (in the home directory), read afresh at every call:
//
//   auto cfg = merovane::core::config::load(paths);         // paths: core/paths.h
//   if (!cfg) return fail(cfg.error().text());               // "cannot parse /h/config.toml: ..."
//   bool probes = cfg->contract.allow_probes;
//   auto slots = cfg->capacity.effective_slots(std::thread::hardware_concurrency());
//
// A missing file gives ConfigFile{} (every default). The file must name `schema = 1`; keys
// outside the declared set are refused; absent keys and sections take their defaults.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "core/paths.h"

namespace merovane::core::config {

/// The only `schema` of config.toml (and workers.toml) this build reads.
inline constexpr std::uint32_t kSupportedSchema = 1;

// --- general sections ---

struct ClientSection {
  std::string mode = "auto";
  bool shell_shim = true;
  bool json_output = false;
  bool operator==(const ClientSection&) const = default;
};

struct RunSection {
  std::string default_timeout = "45m";  ///< not interpreted
  std::vector<std::string> env_allowlist = {"RUST*", "CC", "CXX", "LANG", "LC_*", "TERM", "ZH_STRICT"};
  bool detach_on_death = false;
  bool operator==(const RunSection&) const = default;
};

struct ProvisionSection {
  bool auto_ = true;  ///< the key `auto`
  bool operator==(const ProvisionSection&) const = default;
};

struct SyncSection {
  std::vector<std::string> extra_excludes;
  bool operator==(const SyncSection&) const = default;
};

struct ShimSection {
  std::vector<std::string> agent_markers = {"CLAUDECODE", "CODEX_"};
  /// Build tools the coordinator's bypass census watches.
  std::vector<std::string> tools = {"cargo", "make", "rustup"};
  bool operator==(const ShimSection&) const = default;
};

struct ContractSection {
  /// false: the worker refuses job requirements that ask it to run a probe.
  bool allow_probes = true;
  bool operator==(const ContractSection&) const = default;
};

struct UpdatesSection {
  /// false: the coordinator's rollout leaves the fleet's builds alone.
  bool fleet_follows_app = true;
  bool operator==(const UpdatesSection&) const = default;
};

// --- machine sections ---

/// What keeps the presence sampler from claiming the worker, beyond its own heat, power and
/// pressure tests. Written as its lower-case name.
enum class PresencePolicy : std::uint8_t { Auto = 0, Share = 1, Strict = 2, Ignore = 3 };
/// "auto", "share", "strict", "ignore".
std::string_view policy_name(PresencePolicy p);

/// A weekly window in which the machine belongs to its owner.
struct ReservedWindow {
  std::string days;                   ///< "mon".."sun", "weekdays", "weekends", "daily"
  std::string hours;                  ///< "H:MM-H:MM", may run past midnight
  std::optional<std::string> reason;  ///< reported name; none: "owner's hours"

  /// True when the window covers `weekday` (1 Monday .. 7 Sunday) at `minute` of the local day
  /// (0..1439). A window whose days or hours cannot be read never matches.
  bool matches(int weekday, int minute) const;
  bool operator==(const ReservedWindow&) const = default;
};

/// The name under which a window without `reason` is reported.
inline constexpr std::string_view kOwnersHours = "owner's hours";

struct PresenceSection {
  PresencePolicy policy = PresencePolicy::Auto;
  std::optional<std::vector<ReservedWindow>> reserved;  ///< an empty list acts as none
  std::optional<std::uint32_t> claim_after_secs;        ///< ordinary quiet time: max(this, 300)

  /// The first window of `reserved`, in list order, that matches; nullptr when none does.
  static const ReservedWindow* current_window(
      const std::optional<std::vector<ReservedWindow>>& reserved, int weekday, int minute);
  const ReservedWindow* current_window(int weekday, int minute) const {
    return current_window(reserved, weekday, minute);
  }
  bool operator==(const PresenceSection&) const = default;
};

/// Concurrent job slots, the one rule the capacity verb and the daemon share: a configured value
/// (0 counts as 1), else 1 below 5 processors, else cpus/5 capped at 6. `cpus` is 0 when the
/// processor count is unknown.
std::uint64_t effective_slots(std::optional<std::uint64_t> slots, std::uint64_t cpus);

struct CapacitySection {
  std::optional<std::uint64_t> slots;  ///< none: derived from the processor count

  /// Concurrent job slots: `slots` (0 counts as 1), else 1 below 5 processors, else cpus/5 capped
  /// at 6. Pass 0 when the processor count is unknown.
  std::uint64_t effective_slots(std::uint64_t cpus) const;
  bool operator==(const CapacitySection&) const = default;
};

struct GcSection {
  bool enabled = true;                       ///< false skips every gc pass
  std::uint64_t disk_floor_gb = 40;
  std::uint64_t disk_target_gb = 50;
  bool incremental = false;                  ///< false: jobs get the incremental-build variable "0"
  std::uint64_t orphan_after_hours = 24;
  std::uint64_t self_cap_gb = 60;
  bool operator==(const GcSection&) const = default;
};

struct FabricMachineSection {
  bool enabled = true;
  /// Low and high port of the band fabric services are assigned from (MEROVANE_FABRIC_BAND
  /// overrides it in the daemon). Not checked for low <= high.
  std::pair<std::uint16_t, std::uint16_t> band = {47100, 47131};
  std::uint64_t probe_timeout_ms = 2000;  ///< the daemon uses at least 100
  std::uint64_t idle_probe_secs = 60;     ///< the daemon uses at least 5
  std::vector<std::string> allow_air_hosts;
  bool operator==(const FabricMachineSection&) const = default;
};

/// The root of config.toml; sections in declaration order.
struct ConfigFile {
  std::uint32_t schema = kSupportedSchema;
  ClientSection client;
  RunSection run;
  ProvisionSection provision;
  SyncSection sync;
  ShimSection shim;
  PresenceSection presence;
  FabricMachineSection fabric;
  CapacitySection capacity;
  GcSection gc;
  ContractSection contract;
  UpdatesSection updates;
  bool operator==(const ConfigFile&) const = default;
};

/// Why config.toml (or workers.toml) could not be loaded.
struct ConfigError {
  enum class Kind : std::uint8_t { Io, Parse, Schema };
  Kind kind = Kind::Io;
  std::string path;   ///< the file's full path
  std::string error;  ///< Io: the system's error text; Parse: the reader's message
  int os_error = 0;   ///< Io: errno (0 when the bytes were not UTF-8)
  std::uint32_t found = 0;                      ///< Schema
  std::uint32_t supported = kSupportedSchema;   ///< Schema

  /// "cannot read {path}: {error}", "cannot parse {path}: {error}" or
  /// "{path}: schema {found} is not supported (this build speaks {supported})".
  std::string text() const;
};

/// Reads config.toml in `paths.home`. Creates nothing, logs nothing.
tl::expected<ConfigFile, ConfigError> load(const paths::Paths& paths);
/// As load(), telling a missing file (none) from one that holds the defaults.
tl::expected<std::optional<ConfigFile>, ConfigError> load_if_present(const paths::Paths& paths);
/// Reads config.toml text as load() does after reading the file; `path` names it in errors.
tl::expected<ConfigFile, ConfigError> parse_config(std::string_view text, const std::string& path);

/// "H:MM" (blanks around it allowed; digits with at most one leading "+") as a minute of the day;
/// nullopt for anything else, 24:00 included.
std::optional<std::uint16_t> parse_clock(std::string_view text);

}  // namespace merovane::core::config
