/*
 * Turns a filter text into a default level plus target prefixes, then answers whether a record of
 * a given level and target passes. Parsing does the costly work once: it orders the entries so
 * that the first match is the right one, and notes the highest level so that most verbose records
 * can be turned away early. One bad entry rejects the whole text.
 */
#include "core/log/filter.h"

#include <algorithm>
#include <cctype>

namespace merovane::core::telemetry {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// nullopt means "not a level word", which the caller must keep apart from 0, the valid level
// "off".
std::optional<int> parse_level(std::string_view word) {
  std::string lower;
  for (char c : word) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "off" || lower == "0") return 0;
  if (lower == "error" || lower == "1") return 1;
  if (lower == "warn" || lower == "2") return 2;
  if (lower == "info" || lower == "3") return 3;
  if (lower == "debug" || lower == "4") return 4;
  if (lower == "trace" || lower == "5") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isspace(u) || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' || c == '"' ||
        u < 0x20) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::vector<Entry> entries;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view entry = trim(text.substr(0, comma));
    if (!entry.empty()) {
      std::size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        // The level reading wins, so a target called "debug" has to be written with a level, as
        // "debug=trace".
        if (auto lvl = parse_level(entry)) {
          f.default_level_ = *lvl;
        } else if (valid_target(entry)) {
          entries.push_back(Entry{std::string(entry), 5});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(entry.substr(0, eq));
        auto lvl = parse_level(trim(entry.substr(eq + 1)));
        if (!lvl || !valid_target(target)) return std::nullopt;
        entries.push_back(Entry{std::string(target), *lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Longest prefix first; among equal prefixes the later entry wins, so keep it first.
  std::reverse(entries.begin(), entries.end());
  // The sort must be stable to keep the reversed order among equal lengths.
  // "net=info,net::tls=trace,net=off" becomes net::tls=5, net=0, net=3, and the last is never
  // reached.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.prefix.size() > b.prefix.size(); });
  f.entries_ = std::move(entries);
  f.max_level_ = f.default_level_;
  for (const auto& e : f.entries_) f.max_level_ = std::max(f.max_level_, e.level);
  return f;
}

// The result is dereferenced unchecked, so `kDefaultFilter` must always parse.
Filter Filter::default_filter() { return *parse(kDefaultFilter); }

// The first matching entry decides even when the default is more verbose: under "trace,net=warn"
// an Info record of "net::x" is dropped, as 3 > 2. Prefixes are plain text, so "net" also covers
// "network". The numbers of `Level` must agree with those of `parse_level`.
bool Filter::enabled(Level level, std::string_view target) const {
  int want = static_cast<int>(level);
  if (want > max_level_) return false;
  for (const auto& e : entries_) {
    if (target.starts_with(e.prefix)) return want <= e.level;
  }
  return want <= default_level_;
}

}  // namespace merovane::core::telemetry
