#pragma once
// The log target of the fabric's files and state, shared by their files.

#include <string_view>

namespace merovane::agent::fabric {

inline constexpr std::string_view kFabricTarget = "merovaned::fabric";

}  // namespace merovane::agent::fabric
