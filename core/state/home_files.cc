#include "core/state/home_files.h"

namespace merovane::core::state {

HomeFiles::HomeFiles(const paths::Paths& paths)
    : config(paths.config_toml(),
             [paths]() -> std::optional<config::ConfigFile> {
               auto loaded = config::load(paths);
               if (!loaded) return std::nullopt;
               return std::move(*loaded);
             }),
      switch_state(paths.home / paths::kStateJson, [paths] { return load(paths).state; }),
      book(roster::book_path(paths.home),
           [home = paths.home] { return roster::load_book_or_empty(home); }),
      runtime(paths.home / paths::kRuntimeJson, [paths] { return load_runtime(paths); }) {}

}  // namespace merovane::core::state
