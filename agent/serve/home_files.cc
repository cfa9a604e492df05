#include "agent/serve/home_files.h"

namespace merovane::agent::serve {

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
           [home = paths.home] { return core::roster::load_book_or_empty(home); }) {}

}  // namespace merovane::agent::serve
