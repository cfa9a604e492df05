/*
 * Finds the reserved window that covers a given weekday and minute of the day. Each window's day
 * word is tested first, then its "HH:MM-HH:MM" text is parsed afresh. Text that does not parse
 * makes the window match nothing and raises no error.
 */
#include "agent/presence/policy_knobs.h"

#include "agent/host/number_text.h"

namespace merovane::agent::presence {

namespace {

// Gives minutes since midnight, so "22:30" becomes 1350. "24:00" is refused because hours stop at
// 23.
std::optional<int> clock_minutes(std::string_view text) {
  text = host::trim_ascii(text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto h = host::parse_decimal<std::uint16_t>(text.substr(0, colon));
  auto m = host::parse_decimal<std::uint16_t>(text.substr(colon + 1));
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

bool matches(const ReservedWindow& w, int day, int minute) {
  bool d = (w.days == "mon" && day == 1) || (w.days == "tue" && day == 2) ||
           (w.days == "wed" && day == 3) || (w.days == "thu" && day == 4) ||
           (w.days == "fri" && day == 5) || (w.days == "sat" && day == 6) ||
           (w.days == "sun" && day == 7) || (w.days == "weekdays" && day <= 5) ||
           (w.days == "weekends" && day >= 6) || w.days == "daily";
  if (!d) return false;
  auto dash = w.hours.find('-');
  if (dash == std::string::npos) return false;
  auto s = clock_minutes(std::string_view(w.hours).substr(0, dash));
  auto e = clock_minutes(std::string_view(w.hours).substr(dash + 1));
  if (!s || !e) return false;
  // The end minute is excluded. A start later than the end wraps past midnight: 22:00-06:00 is
  // 1320 and 360, so 1380 matches and 360 does not.
  if (*s < *e) return *s <= minute && minute < *e;
  if (*e < *s) return minute >= *s || minute < *e;
  return false;
}

}  // namespace

// The first match in list order wins, and the pointer refers into `knobs`.
const ReservedWindow* window_at(const PresenceSection& knobs, std::uint8_t weekday,
                                std::uint16_t minute) {
  if (!knobs.reserved) return nullptr;
  for (const auto& w : *knobs.reserved) {
    if (matches(w, weekday, minute)) return &w;
  }
  return nullptr;
}

}  // namespace merovane::agent::presence
