#pragma once
// One running copy per bundle identifier: among copies of the menu-bar app whose bundles carry
// the same identifier, the one started first stays; equal or unknown start times leave the
// lower pid running; a copy whose bundle carries another identifier never makes this one quit.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "menubar/process_scan.h"

namespace merovane::menubar {

/// The identifier of the bundle an executable path lies in: the part before the last
/// "/Contents/MacOS/", when it ends in ".app" and its Info.json names an identifier; else "".
std::string bundle_id_of_executable_path(std::string_view path);

/// Whether `own` must give way to one of `others` (entries with the own pid are skipped).
bool yields_to(const AgentInstance& own, const std::vector<AgentInstance>& others);

/// The whole rule over a process list: false when the list is empty or lacks `own_pid`.
/// `id_of` gives the identifier of another entry's executable path.
bool should_yield_to_an_earlier_instance(
    pid_t own_pid, const std::string& own_bundle_id, const std::vector<ProcessEntry>& running,
    const std::function<std::string(std::string_view)>& id_of = bundle_id_of_executable_path);

/// The rule for this process over the running copies in /proc.
bool should_yield_to_an_earlier_instance();

}  // namespace merovane::menubar
