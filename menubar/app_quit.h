#pragma once
// Quitting the window app before its bundle is replaced: every running copy whose executable
// lies in the host bundle being updated is asked to quit, given a grace period, and the ones
// still running then are killed. Copies running from another place are left alone, and so are
// processes whose executable cannot be read (they may be anything).
//
// Each copy's process descriptor is opened when the copies are listed, and every signal goes
// through it: a copy that ends and whose pid is reused by a stranger during the wait is never
// signalled.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/unique_fd.h"
#include "menubar/main_loop.h"

namespace merovane::menubar {

struct RunningCopy {
  pid_t pid = 0;
  std::string path;
  /// Open from the listing on; readable once the process has ended.
  core::sys::UniqueFd pidfd;
};

/// Processes whose executable path starts with `prefix` (the host's "Contents/MacOS/") and
/// whose bundle carries `bundle_id`, each with its process descriptor.
std::vector<RunningCopy> list_copies(
    std::string_view bundle_id, std::string_view prefix,
    const std::function<std::string(std::string_view)>& id_of,
    const std::filesystem::path& proc_root = "/proc");
std::vector<RunningCopy> list_copies(std::string_view bundle_id, std::string_view prefix);

struct QuitTimings {
  /// How long the copies may take to quit before they are killed.
  BootDuration grace = std::chrono::seconds(4);
  /// How often the wait looks whether they have ended.
  BootDuration slice = std::chrono::milliseconds(100);
};

/// Whether the process behind `pidfd` has ended; never blocks.
bool has_ended(int pidfd);

/// Sends SIGTERM to each copy, waits on `loop` (never blocking it) until all have ended or the
/// grace period passed, sends SIGKILL to the ones still running, then calls `done` with the
/// pids that were killed.
void quit_copies(MainLoop& loop, std::vector<RunningCopy> copies, QuitTimings timings,
                 std::function<void(std::vector<pid_t> killed)> done);

}  // namespace merovane::menubar
