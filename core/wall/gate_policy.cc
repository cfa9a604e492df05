#include "core/wall/gate_policy.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "core/roster/roster.h"

namespace merovane::core::wall {
namespace {

// Decodes one code point of valid UTF-8 at `i`, advancing `i`.
char32_t gate_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : 4;
  if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += static_cast<std::size_t>(len);
  return cp;
}

bool gate_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

bool gate_meta(char32_t c) {
  constexpr std::string_view kMeta = "$&();<>\\`|";
  return c < 0x80 && kMeta.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trim_requested(std::string_view s) {
  // Leading and trailing whitespace, Unicode included, as the splitter sees it.
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t j = begin;
    if (!gate_space(gate_code_point(s, j))) break;
    begin = j;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    if (!gate_space(gate_code_point(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string not_fleet_text(std::string_view member, std::string_view trimmed) {
  return fmt::format(
      "{}: '{}' is not a fleet verb - the key runs the relay and the machine verbs only", member,
      trimmed);
}

bool gate_word_in(std::string_view word, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

}  // namespace

std::optional<std::vector<std::string>> split_command_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool begun = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = gate_code_point(text, i);
    if (gate_space(c)) {
      if (begun) words.push_back(std::move(word));
      word.clear();
      begun = false;
    } else if (c == '\'' || c == '"') {
      const std::size_t close = text.find(static_cast<char>(c), i);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i, close - i));
      i = close + 1;
      begun = true;
    } else if (gate_meta(c)) {
      return std::nullopt;
    } else {
      word.append(text.substr(at, i - at));
      begun = true;
    }
  }
  if (begun) words.push_back(std::move(word));
  return words;
}

GateDecision gate_policy(std::string_view member, const std::optional<std::string>& requested,
                         std::string_view home, const GateFacts& facts) {
  GateDecision refuse;
  // The name travels into a file name, a key-line prefix and the daemon's records: a key line
  // that names something else is refused as a whole.
  if (!roster::valid_member_name(member)) {
    refuse.text = fmt::format(
        "'{}' is not a member name (lowercase letters, digits, . _ -; 1 to 32 characters, "
        "starting with a letter or digit) - fix the key line",
        member);
    return refuse;
  }
  const std::string_view trimmed = requested ? trim_requested(*requested) : std::string_view();
  if (trimmed.empty()) {
    refuse.text = fmt::format(
        "{}: the fleet key opens no shell - it runs the relay and the machine verbs only", member);
    return refuse;
  }
  refuse.text = not_fleet_text(member, trimmed);
  auto split = split_command_words(trimmed);
  if (!split) return refuse;
  std::vector<std::string> words = std::move(*split);
  if (!words.empty() && words[0].size() >= 6 && words[0].starts_with("$HOME/")) {
    std::string_view h = home;
    while (!h.empty() && h.back() == '/') h.remove_suffix(1);
    words[0] = fmt::format("{}/{}", h, std::string_view(words[0]).substr(6));
  }
  if (words.size() < 2) return refuse;
  // Only the shape is checked: whatever program the client named, the gate runs its own.
  if (std::filesystem::path(words[0]).filename() != "merovaned") return refuse;

  const std::string& verb = words[1];
  const std::vector<std::string> rest(words.begin() + 2, words.end());
  GateDecision run;
  run.kind = GateDecision::Kind::Run;
  auto held_by_member = [&](const std::string& id) {
    return std::find(facts.member_air_ids.begin(), facts.member_air_ids.end(), id) !=
           facts.member_air_ids.end();
  };

  if (verb == "relay-stdio") {
    GateDecision relay;
    relay.kind = GateDecision::Kind::Relay;
    return relay;
  }
  if (verb == "status") {
    if (!(rest.empty() || (rest.size() == 1 && rest[0] == "--porcelain"))) return refuse;
  } else if (gate_word_in(verb, {"doctor", "gc", "capacity", "presence", "roster"})) {
    // Bare: with an argument these edit the owner's configuration or book.
    if (!rest.empty()) return refuse;
  } else if (verb == "pause") {
    // A duration only: `--now` would stop every job of the machine.
    if (rest.size() > 1 || (rest.size() == 1 && (rest[0].empty() || rest[0][0] == '-'))) {
      return refuse;
    }
    // The member's own pause, never the machine's: it names the member, and the member lifts it.
    run.args = {"pause"};
    run.args.insert(run.args.end(), rest.begin(), rest.end());
    run.args.insert(run.args.end(), {"--member", std::string(member)});
    return run;
  } else if (verb == "resume") {
    // The member's own pauses, as its pause is its own: the machine's switch is the owner's.
    if (!rest.empty()) return refuse;
    run.args = {"resume", "--member", std::string(member)};
    return run;
  } else if (verb == "ceremony") {
    const bool shape =
        (rest.size() == 3 || (rest.size() == 5 && rest[3] == "--host")) &&
        gate_word_in(rest[0], {"take", "refresh", "release"}) && rest[1] == "--principal";
    if (!shape) return refuse;
    if (!held_by_member(rest[2])) {
      refuse.text = fmt::format(
          "{}: '{}' is not one of your client ids in this machine's members book - a ceremony "
          "is claimed under your own air id",
          member, rest[2]);
      return refuse;
    }
  } else if (verb == "wall") {
    if (rest.empty() || !gate_word_in(rest[0], {"open", "close"})) return refuse;
    if (rest[0] == "open" &&
        !(facts.lease_principal && held_by_member(*facts.lease_principal))) {
      refuse.text = fmt::format(
          "{}: the wall opens only while one of your client ids holds the ceremony lease - "
          "take it first (merovaned ceremony take --principal <air_id>)",
          member);
      return refuse;
    }
    // Further words are dropped: a member opens or closes its own wall only.
    run.args = {"wall", rest[0], "--member", std::string(member)};
    return run;
  } else {
    return refuse;
  }
  run.args.assign(words.begin() + 1, words.end());
  return run;
}

}  // namespace merovane::core::wall
