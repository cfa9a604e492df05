#include "agent/workspace/pool_name.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text/clip.h"
#include "core/text/escape.h"

namespace merovane::agent::workspace {
namespace {

bool pool_ends_with_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  return std::equal(text.begin(), text.end(), suffix.begin(), [](char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
  });
}

bool pool_contains_nocase(std::string_view text, std::string_view part) {
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (pool_ends_with_nocase(text.substr(0, i + part.size()), part)) return true;
  }
  return false;
}

bool pool_name_holds(std::string_view pool) {
  if (pool.empty() || pool == "." || pool == "..") return false;
  if (pool.size() > PoolName::kMaxBytes) return false;
  if (pool.size() == 4 && pool_ends_with_nocase(pool, ".git")) return false;
  for (char c : pool) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  // Names of another pool's mirror ("a.git" is a's), side files and moved-aside leftovers: a
  // pool of that name would share or destroy them.
  for (std::string_view suffix : {".git", ".prepare", ".contract.json"}) {
    if (pool_ends_with_nocase(pool, suffix)) return false;
  }
  for (std::string_view part : {".shell-", ".git.broken-"}) {
    if (pool_contains_nocase(pool, part)) return false;
  }
  return true;
}

}  // namespace

tl::expected<PoolName, WorkspaceRefusal> PoolName::parse(std::string_view text) {
  if (pool_name_holds(text)) return PoolName(std::string(text));
  // The refusal repeats the name: a long one is cut, so the answer still fits one frame, and
  // its controls are written out, since the name is whatever the client sent.
  return tl::unexpected(internal_refusal(fmt::format(
      "invalid repo name '{}'",
      core::text::clip_text(core::text::escape_controls(text), kMaxEchoBytes))));
}

}  // namespace merovane::agent::workspace
