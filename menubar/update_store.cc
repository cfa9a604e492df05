/*
 * Holds the waiting offer and its unseen flag, and does the text work around versions, builds and
 * the environment. found() turns a version and build into the offer's text, and the setters report
 * real changes through on_change. build_number() reads the build back out of such a text so that
 * offer_spent() can compare it with the running one.
 */
#include "menubar/update_store.h"

#include <charconv>

#include "menubar/settings_store.h"

extern char** environ;

namespace merovane::menubar {

// The field is written before on_change runs, so the callback reads the new value.
void UpdateStore::set_available(std::optional<std::string> value) {
  if (value == available_) return;
  available_ = std::move(value);
  if (on_change) on_change();
}

void UpdateStore::set_unseen(bool value) {
  if (value == unseen_) return;
  unseen_ = value;
  if (on_change) on_change();
}

void UpdateStore::found(std::string_view version, std::string_view build) {
  std::string text = offer_text(version, build);
  // This comparison has to come before set_available(), after which the texts would be equal and
  // no offer would count as new.
  if (available_ != text) set_unseen(true);
  set_available(std::move(text));
}

std::string offer_text(std::string_view version, std::string_view build) {
  if (version == build) return std::string(version);
  std::string out(version);
  out += " (";
  out += build;
  out += ")";
  return out;
}

std::optional<std::int64_t> build_number(std::string_view text) {
  auto open = text.rfind('(');
  auto close = text.rfind(')');
  // Requiring "(" before ")" also keeps the length computed below from wrapping around, as it
  // would for ")(".
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) {
    return std::nullopt;
  }
  std::string_view inner = text.substr(open + 1, close - open - 1);
  while (!inner.empty() && (inner.front() == ' ' || inner.front() == '\t')) inner.remove_prefix(1);
  while (!inner.empty() && (inner.back() == ' ' || inner.back() == '\t')) inner.remove_suffix(1);
  if (inner.empty()) return std::nullopt;
  // from_chars takes no "+": drop one, and refuse a sign followed by nothing or another sign.
  bool negative = false;
  if (inner.front() == '+' || inner.front() == '-') {
    negative = inner.front() == '-';
    inner.remove_prefix(1);
  }
  if (inner.empty()) return std::nullopt;
  for (char c : inner) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The minus sign is put back before parsing because the smallest 64-bit value has a magnitude
  // that does not fit without it.
  std::string digits = negative ? "-" + std::string(inner) : std::string(inner);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string bundle_version_text(const std::optional<std::string>& short_version,
                                const std::optional<std::string>& build) {
  return short_version.value_or("?") + " (" + build.value_or("?") + ")";
}

bool offer_spent(std::string_view offer, std::string_view running) {
  auto o = build_number(offer);
  auto r = build_number(running);
  // Builds compare as numbers, so running build 10 has passed an offer of build 9, which a text
  // comparison would deny. If either number is missing, only identical texts count.
  if (o && r) return *r >= *o;
  return offer == running;
}

bool update_schedule_automatic(SettingsStore& store) { return updates_auto(store); }

bool updates_disabled(const std::map<std::string, std::string>& environment,
                      std::string_view public_key) {
  auto is_one = [&](const char* name) {
    auto it = environment.find(name);
    return it != environment.end() && it->second == "1";
  };
  if (is_one("MEROVANE_DISABLE_UPDATER") || is_one("MEROVANE_UI_TESTING")) return true;
  // The null test must stay first: the lookup would otherwise build a std::string from a null
  // pointer.
  if (kUnitTestRunnerVariable != nullptr && environment.count(kUnitTestRunnerVariable) != 0) {
    return true;
  }
  return public_key.empty();
}

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Splitting at the first "=" leaves later ones in the value, and emplace keeps the first entry
    // if a name occurs twice.
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

}  // namespace merovane::menubar
