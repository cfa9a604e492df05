#include "core/state/home_files.h"

#include "core/text/clip.h"

namespace merovane::core::state {
namespace {

/// No valid member name or air id comes near this; an edit that made one longer is cut, as
/// every stored text is, since both come back in rosters, queue replies and job lists.
constexpr std::size_t kMaxServedBookText = 256;

roster::Book served_book(const std::filesystem::path& home) {
  roster::Book book = roster::load_book_or_empty(home);
  auto cut = [](std::string& t) {
    if (text::needs_clip(t, kMaxServedBookText)) t = text::clip_text(t, kMaxServedBookText);
  };
  for (auto& member : book.members_in_order) {
    cut(member.name);
    for (auto& air : member.air_ids) cut(air);
  }
  return book;
}

}  // namespace

HomeFiles::HomeFiles(const paths::Paths& paths)
    : config(paths.config_toml(),
             [paths]() -> std::optional<config::ConfigFile> {
               auto loaded = config::load(paths);
               if (!loaded) return std::nullopt;
               return std::move(*loaded);
             }),
      switch_state(paths.home / paths::kStateJson, [paths] { return load(paths).state; }),
      book(roster::book_path(paths.home),
           [home = paths.home] { return served_book(home); }),
      runtime(paths.home / paths::kRuntimeJson, [paths] { return load_runtime(paths); }) {}

}  // namespace merovane::core::state
