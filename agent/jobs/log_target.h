#pragma once
// The log target of the job table's files (a unity build puts several of them in one
// translation unit, where each file's own constant would clash).

#include <string_view>

namespace merovane::agent::jobs {

inline constexpr std::string_view kTarget = "merovaned::jobs::table";

}  // namespace merovane::agent::jobs
