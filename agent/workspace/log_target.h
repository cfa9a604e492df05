#pragma once
// The log target of the workspace files (a unity build puts several of them in one translation
// unit, where each file's own constant would clash).

#include <string_view>

namespace merovane::agent::workspace {

inline constexpr std::string_view kTarget = "merovaned::workspace";

}  // namespace merovane::agent::workspace
