#include "agent/serve/home_files.h"

#include "agent/serve/limits.h"
#include "core/text/clip.h"

namespace merovane::agent::serve {
namespace {

/// The book as the daemon serves it: a name or air id an edit made longer than any valid one
/// comes back in rosters, queue replies and job lists, so it is cut as every stored text is.
core::roster::Book served_book(const std::filesystem::path& home) {
  core::roster::Book book = core::roster::load_book_or_empty(home);
  auto cut = [](std::string& text) {
    if (core::text::needs_clip(text, kMaxPeerNameBytes)) {
      text = core::text::clip_text(text, kMaxPeerNameBytes);
    }
  };
  for (auto& member : book.members_in_order) {
    cut(member.name);
    for (auto& air : member.air_ids) cut(air);
  }
  return book;
}

}  // namespace

HomeFiles::HomeFiles(const core::paths::Paths& paths)
    : config(paths.config_toml(),
             [paths]() -> std::optional<core::config::ConfigFile> {
               auto loaded = core::config::load(paths);
               if (!loaded) return std::nullopt;
               return std::move(*loaded);
             }),
      switch_state(paths.home / core::paths::kStateJson,
                   [paths] { return core::state::load(paths).state; }),
      book(core::roster::book_path(paths.home),
           [home = paths.home] { return served_book(home); }) {}

}  // namespace merovane::agent::serve
