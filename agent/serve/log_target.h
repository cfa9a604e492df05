#pragma once
// The log target of the daemon's serve code, shared by its files (a unity build puts several of
// them in one translation unit, where each file's own constant would clash).

#include <string_view>

namespace merovane::agent::serve {

inline constexpr std::string_view kTarget = "merovaned::serve";

}  // namespace merovane::agent::serve
