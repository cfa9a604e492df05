#pragma once
// `merovaned uninstall` removes nothing itself: the worker leaves with its package. It says how,
// and names the folders the user keeps afterwards, as this user's environment resolves them.

#include <string>

#include "core/paths.h"

namespace merovane::agent::verbs {

/// The verb's text for the home layout `paths` (the platform's words, folders filled in).
std::string uninstall_text(const core::paths::Paths& paths);

/// Prints the text on standard error; always 70. A home that does not resolve (neither
/// MEROVANE_HOME nor HOME set) is named by its usual place under "~".
int uninstall_cmd();

}  // namespace merovane::agent::verbs
