/*
 * Turns the text of workers.toml into a list of WorkerEntry rows. load_workers reads the file and
 * passes its text to parse_workers, which parses the document, reads the root record and, through
 * read_row, each row, and only then judges unknown row keys and the schema number. That order
 * decides which error is seen: a bad value is reported before unknown keys, and unknown keys
 * before a schema of 0. The field readers hold references to their targets, so those must outlive
 * the read_struct call that uses them. canonical_id stands apart and shortens a host text.
 */
#include "core/config/workers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/config/file_text.h"
#include "core/config/toml_read.h"
#include "core/log/log.h"

namespace merovane::core::config {

namespace {

constexpr std::string_view kTarget = "merovane_core::config";

// Must list the same names as the field table in read_row: a key added only there would be read
// and then still be reported as unknown.
constexpr std::array<std::string_view, 19> kRowKeys = {
    "id",          "machine_key", "lane",     "host",
    "transport",   "enabled",     "role",     "merovaned",
    "home",        "remote_merovaned",        "provisional",
    "respect_eligibility",        "platform", "fabric",
    "port",        "proxy_jump",  "pool",     "address",
    "key_from"};

// The order follows the Platform values, because read_row casts the index found here straight to
// the enum: "linux" is index 1 and Platform::Linux is 1.
constexpr std::array<std::string_view, 2> kPlatforms = {"macos", "linux"};

using tomlread::FieldSpec;
using tomlread::Result;

// The text goes through a local string, so a failed read leaves out as it was. An absent key does
// not call the reader at all, which keeps "not given" (nullopt) apart from an empty string.
template <class T>
auto opt_string(std::optional<T>& out) {
  return [&out](const toml::node& n) -> Result {
    std::string s;
    if (auto r = tomlread::read_string(n, s); !r) return r;
    out = std::move(s);
    return {};
  };
}

auto opt_bool(std::optional<bool>& out) {
  return [&out](const toml::node& n) -> Result {
    bool b = false;
    if (auto r = tomlread::read_bool(n, b); !r) return r;
    out = b;
    return {};
  };
}

auto opt_u16(std::optional<std::uint16_t>& out) {
  return [&out](const toml::node& n) -> Result {
    std::uint16_t v = 0;
    if (auto r = tomlread::read_uint(n, v, "u16"); !r) return r;
    out = v;
    return {};
  };
}

Result read_row(const toml::node& n, WorkerEntry& w) {
  auto str = [](std::string& out) {
    return [&out](const toml::node& v) { return tomlread::read_string(v, out); };
  };
  auto boolean = [](bool& out) {
    return [&out](const toml::node& v) { return tomlread::read_bool(v, out); };
  };
  auto strings = [](std::vector<std::string>& out) {
    return [&out](const toml::node& v) { return tomlread::read_string_list(v, out); };
  };
  // This is also the order of the values in a row written as an array, so a field inserted in the
  // middle would shift the meaning of such rows. The five leading entries reach up to transport,
  // the last required key.
  const FieldSpec f[] = {
      {"id", str(w.id), true},
      {"machine_key", opt_string(w.machine_key)},
      {"lane", opt_u16(w.lane)},
      {"host", opt_string(w.host)},
      {"transport", str(w.transport), true},
      {"enabled", boolean(w.enabled)},
      {"role", str(w.role)},
      {"merovaned", opt_string(w.merovaned)},
      {"home", opt_string(w.home)},
      {"remote_merovaned", opt_string(w.remote_merovaned)},
      {"provisional", boolean(w.provisional)},
      {"respect_eligibility", opt_bool(w.respect_eligibility)},
      {"platform",
       [&w](const toml::node& v) -> Result {
         std::size_t idx = 0;
         if (auto r = tomlread::read_unit_enum(v, kPlatforms, idx); !r) return r;
         w.platform = static_cast<Platform>(idx);
         return {};
       }},
      {"fabric", opt_bool(w.fabric)},
      {"port", opt_u16(w.port)},
      {"proxy_jump", opt_string(w.proxy_jump)},
      {"pool", opt_string(w.pool)},
      {"address", strings(w.address)},
      {"key_from", strings(w.key_from)},
  };
  // Rows skip keys they do not know: the unknown-key check decides about those afterwards.
  return tomlread::read_struct(n, "WorkerEntry", f, /*seq_required=*/5,
                               tomlread::UnknownKeys::kSkip);
}

// The keys of every row table that name no field, row by row, each row's keys in byte order.
std::vector<std::string> unknown_row_keys(const toml::table& doc) {
  std::vector<std::string> out;
  auto rows = doc.get_as<toml::array>("worker");
  if (rows == nullptr) return out;
  for (const toml::node& row : *rows) {
    auto table = row.as_table();
    // Rows written as arrays have no keys to check.
    if (table == nullptr) continue;
    std::vector<std::string> keys;
    for (auto it = table->begin(); it != table->end(); ++it) {
      std::string_view k = it->first.str();
      if (std::find(kRowKeys.begin(), kRowKeys.end(), k) == kRowKeys.end()) keys.emplace_back(k);
    }
    std::sort(keys.begin(), keys.end());
    out.insert(out.end(), keys.begin(), keys.end());
  }
  return out;
}

// Octets of a dotted-quad IPv4 address: four decimal parts of 0 to 255 without leading zeros.
bool is_ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool is_ipv6(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  // inet_pton needs a terminated string, which a string_view does not promise; buf only receives
  // the 16 address bytes.
  std::string text(s);
  unsigned char buf[16];
  return ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change, whatever the locale; bytes of other letters stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view platform_name(Platform p) { return p == Platform::Linux ? "linux" : "macos"; }

std::string default_role() { return "worker"; }

tl::expected<std::vector<WorkerEntry>, ConfigError> parse_workers(std::string_view text,
                                                                  const std::string& path) {
  auto parse_error = [&](std::string message) {
    return tl::unexpected(ConfigError{ConfigError::Kind::Parse, path, std::move(message), 0});
  };
  auto doc = tomlread::parse_document(text);
  if (!doc) return parse_error(tomlread::render(text, doc.error()));

  std::uint32_t schema = 0;
  std::vector<WorkerEntry> rows;
  const FieldSpec root[] = {
      {"schema", [&](const toml::node& v) { return tomlread::read_uint(v, schema, "u32"); }, true},
      {"worker",
       [&](const toml::node& v) -> Result {
         auto arr = v.as_array();
         if (!arr) return tomlread::fail_at(v, read::invalid_type(tomlread::unexpected(v), "a sequence"));
         for (const toml::node& el : *arr) {
           WorkerEntry w;
           // One bad row fails the whole file, and the rows gathered so far are dropped with it.
           if (auto r = read_row(el, w); !r) return r;
           rows.push_back(std::move(w));
         }
         return {};
       }},
  };
  if (auto r = tomlread::read_struct(*doc, "WorkersFile", root); !r) {
    return parse_error(tomlread::render(text, r.error()));
  }

  auto unknown = unknown_row_keys(*doc);
  if (!unknown.empty()) {
    // A misspelt key such as "hots" is an error at schema 1; at schema 2 it only logs a warning,
    // and its row is kept without it.
    if (schema < 2) {
      return parse_error(fmt::format(
          "unknown worker key(s) {} at schema {} - fix the typo, or raise `schema` if this file "
          "was written by a newer merovane",
          read::quoted_list(unknown), schema));
    }
    MV_WARN(kTarget, "workers.toml carries keys from a newer merovane - ignored",
            {{"path", path},
             {"keys", telemetry::Formatted{read::quoted_list(unknown)}},
             {"declared", schema},
             {"known", kSupportedSchema}});
  }
  // A schema left out has already failed as a missing field, so this is a 0 written in the file.
  if (schema == 0) {
    ConfigError e{ConfigError::Kind::Schema, path, {}, 0};
    e.found = 0;
    return tl::unexpected(std::move(e));
  }
  if (schema > kSupportedSchema) {
    MV_WARN(kTarget, "workers.toml was written by a newer merovane - reading what this build understands",
            {{"path", path}, {"found", schema}, {"known", kSupportedSchema}});
  }
  return rows;
}

tl::expected<std::vector<WorkerEntry>, ConfigError> load_workers(const paths::Paths& paths) {
  auto path = paths.home / paths::kWorkersToml;
  auto text = read_config_text(path);
  if (!text) return tl::unexpected(std::move(text.error()));
  // The outer value carries a read error, the inner one the text; no text means an empty roster,
  // not a failure.
  if (!*text) return std::vector<WorkerEntry>{};
  return parse_workers(**text, path.string());
}

std::string canonical_id(std::string_view host) {
  std::size_t at = host.rfind('@');
  std::string_view t = at == std::string_view::npos ? host : host.substr(at + 1);
  std::string_view a = t;
  while (!a.empty() && a.front() == '[') a.remove_prefix(1);
  while (!a.empty() && a.back() == ']') a.remove_suffix(1);
  if (is_ipv4(a) || is_ipv6(a)) return ascii_lower(a);
  return ascii_lower(t.substr(0, t.find('.')));
}

}  // namespace merovane::core::config
