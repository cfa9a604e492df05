#pragma once
// One running copy per bundle identifier: among copies of the menu-bar app whose bundles carry
// the same identifier, the one started first stays; equal or unknown start times leave the
// lower pid running; a copy whose bundle carries another identifier never makes this one quit.
// Copies are counted within one login, as a desktop counts them: a flock on a file under the
// login's $XDG_RUNTIME_DIR, held for the copy's lifetime, so the user's own app elsewhere (another
// login, a test's session with its own runtime folder) never makes this one quit. Without that
// folder the running processes of the whole user are compared instead.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/file_lock.h"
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

/// The lock file that one login's copies with identifier `bundle_id` contend for, in the login's
/// runtime folder `runtime_dir`. Bytes other than letters, digits, '.', '_' and '-' are written
/// as "%XX", so distinct identifiers never share a file.
std::filesystem::path instance_lock_path(const std::filesystem::path& runtime_dir,
                                         std::string_view bundle_id);

/// The start-up check of this process: either it runs, holding the claim that later copies of
/// its login give way to, or it yields.
struct InstanceClaim {
  bool yield = false;
  /// Held until the process ends; none when it yields or the process list decided.
  std::optional<core::fs::FileLock> lock;
};

/// The claim of this copy: the lock under $XDG_RUNTIME_DIR when that is an absolute path and the
/// lock file can be used; otherwise the rule over the running copies in /proc.
InstanceClaim claim_single_instance();

}  // namespace merovane::menubar
