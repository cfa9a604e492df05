/*
 * Reads config.toml into a ConfigFile and answers the questions that need more than a field
 * lookup, such as weekly windows and job slots. load goes through load_if_present, which hands the
 * file's text to parse_config; that parses the document, lets read_root fill a default-built
 * ConfigFile section by section, then checks the schema. The section readers are tables of key
 * names and value readers run by tomlread::read_struct. A failure travels up as a Result until
 * parse_config turns it into a ConfigError.
 */
#include "core/config/config.h"

#include <array>

#include <fmt/format.h>

#include "core/config/file_text.h"
#include "core/config/toml_read.h"
#include "core/text/decimal.h"

namespace merovane::core::config {

using tomlread::FieldSpec;
using tomlread::Result;

// The Schema text is built from `found` and `supported`; parse_config leaves `error` empty for
// that kind.
std::string ConfigError::text() const {
  switch (kind) {
    case Kind::Io: return fmt::format("cannot read {}: {}", path, error);
    case Kind::Parse: return fmt::format("cannot parse {}: {}", path, error);
    case Kind::Schema:
      return fmt::format("{}: schema {} is not supported (this build speaks {})", path, found,
                         supported);
  }
  return error;
}

std::string_view policy_name(PresencePolicy p) {
  switch (p) {
    case PresencePolicy::Auto: return "auto";
    case PresencePolicy::Share: return "share";
    case PresencePolicy::Strict: return "strict";
    case PresencePolicy::Ignore: return "ignore";
  }
  return "auto";
}

namespace {

// Must stay in the order of the PresencePolicy enumerators, because read_presence casts an index
// into this list straight to the enum. Swapping two names here would silently swap their policies.
constexpr std::array<std::string_view, 4> kPolicyNames = {"auto", "share", "strict", "ignore"};

// This helper and the three after it return a reader that keeps a reference to the target field,
// so the reader must not outlive the section. The tables below are locals used within the same
// call.
auto str(std::string& out) {
  return [&out](const toml::node& n) { return tomlread::read_string(n, out); };
}
auto boolean(bool& out) {
  return [&out](const toml::node& n) { return tomlread::read_bool(n, out); };
}
auto strings(std::vector<std::string>& out) {
  return [&out](const toml::node& n) { return tomlread::read_string_list(n, out); };
}
auto u64(std::uint64_t& out) {
  return [&out](const toml::node& n) { return tomlread::read_uint(n, out, "u64"); };
}

// The section readers share this pattern: a key that is absent leaves its member as it was, which
// is how the default from the struct's initializer survives. A new config key needs both a member
// and a row in its table, or the file that names it is refused.
Result read_client(const toml::node& n, ClientSection& s) {
  const FieldSpec f[] = {{"mode", str(s.mode)},
                         {"shell_shim", boolean(s.shell_shim)},
                         {"json_output", boolean(s.json_output)}};
  return tomlread::read_struct(n, "ClientSection", f);
}

Result read_run(const toml::node& n, RunSection& s) {
  const FieldSpec f[] = {{"default_timeout", str(s.default_timeout)},
                         {"env_allowlist", strings(s.env_allowlist)},
                         {"detach_on_death", boolean(s.detach_on_death)}};
  return tomlread::read_struct(n, "RunSection", f);
}

Result read_provision(const toml::node& n, ProvisionSection& s) {
  const FieldSpec f[] = {{"auto", boolean(s.auto_)}};
  return tomlread::read_struct(n, "ProvisionSection", f);
}

Result read_sync(const toml::node& n, SyncSection& s) {
  const FieldSpec f[] = {{"extra_excludes", strings(s.extra_excludes)}};
  return tomlread::read_struct(n, "SyncSection", f);
}

Result read_shim(const toml::node& n, ShimSection& s) {
  const FieldSpec f[] = {{"agent_markers", strings(s.agent_markers)}, {"tools", strings(s.tools)}};
  return tomlread::read_struct(n, "ShimSection", f);
}

Result read_contract(const toml::node& n, ContractSection& s) {
  const FieldSpec f[] = {{"allow_probes", boolean(s.allow_probes)}};
  return tomlread::read_struct(n, "ContractSection", f);
}

Result read_updates(const toml::node& n, UpdatesSection& s) {
  const FieldSpec f[] = {{"fleet_follows_app", boolean(s.fleet_follows_app)}};
  return tomlread::read_struct(n, "UpdatesSection", f);
}

// The `true` in a row marks the key as required: a window needs days and hours, while reason may
// be missing. The texts are stored unchecked here; whether they can be read shows only in
// ReservedWindow::matches.
Result read_window(const toml::node& n, ReservedWindow& w) {
  const FieldSpec f[] = {
      {"days", str(w.days), true},
      {"hours", str(w.hours), true},
      {"reason",
       [&w](const toml::node& v) -> Result {
         std::string s;
         if (auto r = tomlread::read_string(v, s); !r) return r;
         w.reason = std::move(s);
         return {};
       }},
  };
  return tomlread::read_struct(n, "ReservedWindow", f, /*seq_required=*/2);
}

Result read_presence(const toml::node& n, PresenceSection& s) {
  const FieldSpec f[] = {
      {"policy",
       [&s](const toml::node& v) -> Result {
         std::size_t idx = 0;
         if (auto r = tomlread::read_unit_enum(v, kPolicyNames, idx); !r) return r;
         // Valid because idx is a position in kPolicyNames, which mirrors the enum's values from 0
         // up.
         s.policy = static_cast<PresencePolicy>(idx);
         return {};
       }},
      {"reserved",
       [&s](const toml::node& v) -> Result {
         auto arr = v.as_array();
         if (!arr) return tomlread::fail_at(v, read::invalid_type(tomlread::unexpected(v), "a sequence"));
         // Collected aside and moved in after the last element was read, so a bad window leaves
         // `reserved` untouched. An empty array still sets the optional, to an empty list.
         std::vector<ReservedWindow> windows;
         for (const toml::node& el : *arr) {
           ReservedWindow w;
           if (auto r = read_window(el, w); !r) return r;
           windows.push_back(std::move(w));
         }
         s.reserved = std::move(windows);
         return {};
       }},
      {"claim_after_secs",
       [&s](const toml::node& v) -> Result {
         std::uint32_t secs = 0;
         if (auto r = tomlread::read_uint(v, secs, "u32"); !r) return r;
         s.claim_after_secs = secs;
         return {};
       }},
  };
  return tomlread::read_struct(n, "PresenceSection", f);
}

Result read_capacity(const toml::node& n, CapacitySection& s) {
  // Read through a local because the field is optional: it is set only once a number was read,
  // which keeps "not configured" apart from a configured 0.
  const FieldSpec f[] = {{"slots", [&s](const toml::node& v) -> Result {
                            std::uint64_t slots = 0;
                            if (auto r = tomlread::read_uint(v, slots, "u64"); !r) return r;
                            s.slots = slots;
                            return {};
                          }}};
  return tomlread::read_struct(n, "CapacitySection", f);
}

Result read_gc(const toml::node& n, GcSection& s) {
  const FieldSpec f[] = {{"enabled", boolean(s.enabled)},
                         {"disk_floor_gb", u64(s.disk_floor_gb)},
                         {"disk_target_gb", u64(s.disk_target_gb)},
                         {"incremental", boolean(s.incremental)},
                         {"orphan_after_hours", u64(s.orphan_after_hours)},
                         {"self_cap_gb", u64(s.self_cap_gb)}};
  return tomlread::read_struct(n, "GcSection", f);
}

Result read_band(const toml::node& n, std::pair<std::uint16_t, std::uint16_t>& band) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  auto arr = n.as_array();
  if (!arr) return tomlread::fail_at(n, read::invalid_type(tomlread::unexpected(n), kExpected));
  std::uint16_t ports[2] = {0, 0};
  for (std::size_t i = 0; i < 2; ++i) {
    // Checked inside the loop, so elements are read in order and a short array fails where the
    // missing one is due: with one valid port, the second turn reports length 1.
    if (i >= arr->size()) return tomlread::fail_at(n, read::invalid_length(arr->size(), kExpected));
    if (auto r = tomlread::read_uint(*arr->get(i), ports[i], "u16"); !r) return r;
  }
  // Assigned only when both ports were read, so a failure keeps the former band.
  band = {ports[0], ports[1]};
  return {};
}

Result read_fabric(const toml::node& n, FabricMachineSection& s) {
  const FieldSpec f[] = {{"enabled", boolean(s.enabled)},
                         {"band", [&s](const toml::node& v) { return read_band(v, s.band); }},
                         {"probe_timeout_ms", u64(s.probe_timeout_ms)},
                         {"idle_probe_secs", u64(s.idle_probe_secs)},
                         {"allow_air_hosts", strings(s.allow_air_hosts)}};
  return tomlread::read_struct(n, "FabricMachineSection", f);
}

// `schema` is the one required key at this level; a file holding nothing else yields the defaults
// for every section.
Result read_root(const toml::table& root, ConfigFile& c) {
  const FieldSpec f[] = {
      {"schema", [&c](const toml::node& v) { return tomlread::read_uint(v, c.schema, "u32"); },
       true},
      {"client", [&c](const toml::node& v) { return read_client(v, c.client); }},
      {"run", [&c](const toml::node& v) { return read_run(v, c.run); }},
      {"provision", [&c](const toml::node& v) { return read_provision(v, c.provision); }},
      {"sync", [&c](const toml::node& v) { return read_sync(v, c.sync); }},
      {"shim", [&c](const toml::node& v) { return read_shim(v, c.shim); }},
      {"presence", [&c](const toml::node& v) { return read_presence(v, c.presence); }},
      {"fabric", [&c](const toml::node& v) { return read_fabric(v, c.fabric); }},
      {"capacity", [&c](const toml::node& v) { return read_capacity(v, c.capacity); }},
      {"gc", [&c](const toml::node& v) { return read_gc(v, c.gc); }},
      {"contract", [&c](const toml::node& v) { return read_contract(v, c.contract); }},
      {"updates", [&c](const toml::node& v) { return read_updates(v, c.updates); }},
  };
  return tomlread::read_struct(root, "ConfigFile", f);
}

// Unicode white space, as trimmed around a clock text.
bool is_space_at(std::string_view s, std::size_t& len) {
  static constexpr std::string_view kSpaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  // `len` is written only on a match, so callers may read it only after a true result.
  for (std::string_view sp : kSpaces) {
    if (s.starts_with(sp)) {
      len = sp.size();
      return true;
    }
  }
  return false;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && is_space_at(s, len)) s.remove_prefix(len);
  while (!s.empty()) {
    bool trimmed = false;
    // The listed spaces are one to three bytes long, so trying the last one, two and three bytes
    // finds any that ends the text.
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      std::string_view tail = s.substr(s.size() - back);
      // The length must equal the whole tail: for " 9" the match is the leading blank with length
      // 1, and without this test both bytes, digit included, would be cut.
      if (is_space_at(tail, len) && len == back) {
        s.remove_suffix(back);
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return s;
}

// Names are compared exactly, in lower case. An unknown name covers no day, so a misspelt window
// never applies instead of applying daily.
bool day_covered(std::string_view days, int weekday) {
  static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  for (int i = 0; i < 7; ++i) {
    if (days == kDays[i]) return weekday == i + 1;
  }
  if (days == "weekdays") return weekday >= 1 && weekday <= 5;
  if (days == "weekends") return weekday == 6 || weekday == 7;
  if (days == "daily") return weekday >= 1 && weekday <= 7;
  return false;
}

}  // namespace

std::optional<std::uint16_t> parse_clock(std::string_view text) {
  text = trim_unicode(text);
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hour = core::text::parse_decimal<std::uint16_t>(text.substr(0, colon));
  auto minute = core::text::parse_decimal<std::uint16_t>(text.substr(colon + 1));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  // "7:05" gives 7 * 60 + 5 = 425; the largest result, for "23:59", is 1439.
  return static_cast<std::uint16_t>(*hour * 60 + *minute);
}

bool ReservedWindow::matches(int weekday, int minute) const {
  if (!day_covered(days, weekday)) return false;
  std::string_view h = hours;
  std::size_t dash = h.find('-');
  if (dash == std::string_view::npos) return false;
  // parse_clock trims each half, so blanks around the dash are accepted.
  auto start = parse_clock(h.substr(0, dash));
  auto end = parse_clock(h.substr(dash + 1));
  if (!start || !end) return false;
  // The start is included and the end is not, so equal times cover nothing.
  if (*start <= *end) return *start <= minute && minute < *end;
  // The window wraps at midnight: "22:00-6:00" is 1320 and 360, matching 1380 (23:00) and 359
  // (5:59) but not 360. A window up to midnight is written with the end "0:00", as parse_clock
  // refuses 24:00.
  return minute >= *start || minute < *end;
}

// The result points into `reserved`, so it is valid only while that list lives unchanged.
const ReservedWindow* PresenceSection::current_window(
    const std::optional<std::vector<ReservedWindow>>& reserved, int weekday, int minute) {
  if (!reserved) return nullptr;
  for (const auto& w : *reserved) {
    if (w.matches(weekday, minute)) return &w;
  }
  return nullptr;
}

std::uint64_t effective_slots(std::optional<std::uint64_t> slots, std::uint64_t cpus) {
  // A configured count is taken as it is, without the cap of 6 that applies to derived ones.
  if (slots) return *slots == 0 ? 1 : *slots;
  if (cpus < 5) return 1;
  // 12 processors give 2 slots, 30 give 6, and 64 would give 12 but are held at 6. The check above
  // keeps the quotient from being 0.
  return std::min<std::uint64_t>(cpus / 5, 6);
}

std::uint64_t CapacitySection::effective_slots(std::uint64_t cpus) const {
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // free function.
  return config::effective_slots(slots, cpus);
}

tl::expected<ConfigFile, ConfigError> parse_config(std::string_view text, const std::string& path) {
  auto parse_error = [&](const tomlread::Error& e) {
    return tl::unexpected(
        ConfigError{ConfigError::Kind::Parse, path, tomlread::render(text, e), 0});
  };
  auto doc = tomlread::parse_document(text);
  if (!doc) return parse_error(doc.error());
  ConfigFile cfg;
  if (auto r = read_root(*doc, cfg); !r) return parse_error(r.error());
  // Compared after the whole root was read, so a file with another schema number and a key this
  // build does not know is reported as a parse error, not as a schema one.
  if (cfg.schema != kSupportedSchema) {
    ConfigError e{ConfigError::Kind::Schema, path, {}, 0};
    e.found = cfg.schema;
    return tl::unexpected(std::move(e));
  }
  return cfg;
}

tl::expected<std::optional<ConfigFile>, ConfigError> load_if_present(const paths::Paths& paths) {
  auto path = paths.home / paths::kConfigToml;
  auto text = read_config_text(path);
  if (!text) return tl::unexpected(std::move(text.error()));
  // Only a missing file ends here. An empty one has a text, goes on to parse_config and fails
  // there for want of `schema`.
  if (!*text) return std::nullopt;
  return parse_config(**text, path.string());
}

tl::expected<ConfigFile, ConfigError> load(const paths::Paths& paths) {
  // map touches only the success case, so read, parse and schema errors pass through and are never
  // replaced by defaults.
  return load_if_present(paths).map(
      [](std::optional<ConfigFile>&& file) { return std::move(file).value_or(ConfigFile{}); });
}

}  // namespace merovane::core::config
