/*
 * Fills the platform's uninstall wording with the resolved folders and prints it, deleting
 * nothing.
 */
#include "agent/verbs/uninstall_cmd.h"

#include <cstdio>

#include <fmt/format.h>

#include "agent/exit_status.h"
#include "core/platform_words.h"

namespace merovane::agent::verbs {

std::string uninstall_text(const core::paths::Paths& paths) {
  // The wording is parsed at run time, so a placeholder other than {home} or {state} throws here.
  return fmt::format(fmt::runtime(core::platform::kPlatform.worker_uninstall_text),
                     fmt::arg("home", paths.home.string()),
                     fmt::arg("state", paths.state.string()));
}

int uninstall_cmd() {
  auto paths = core::paths::Paths::resolve_daemon();
  // Must yield a value: the next line dereferences it unchecked.
  if (!paths) paths = core::paths::Paths::resolve_daemon_from(std::nullopt, "~", std::nullopt);
  fmt::print(stderr, "{}", uninstall_text(*paths));
  return kExitSoftware;
}

}  // namespace merovane::agent::verbs
