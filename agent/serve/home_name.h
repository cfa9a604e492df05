#pragma once
// The name a daemon holds for its home as long as it lives, outside the home's own tree: a
// listening socket in the kernel's abstract namespace, named after the home's path. Removing or
// moving the home takes the folders and their lock files with it, but not this name: a second
// daemon started on the same path meanwhile finds it held, and so do the verbs. It goes with the
// process, however the process ends.
//
//   auto name = take_home_name(paths.home);   // the daemon, at start-up
//   if (!name) ... name.error(): who holds it, when the system tells
//   auto holder = home_name_holder(paths.home);  // a verb: who holds it now

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "core/sys/unique_fd.h"

namespace merovane::agent::serve {

/// The process behind the name, as the kernel tells the one that connects.
struct HomeNameHolder {
  pid_t pid = 0;
  uid_t uid = 0;
};

/// The name of `home` in the abstract namespace (its first byte is the namespace's NUL): the
/// same for every spelling of one path (relative, with "." or "..", repeated separators, links
/// in its parents), and for the path of a home removed since.
std::string home_name(const std::filesystem::path& home);

/// Why the name could not be taken.
struct HomeNameTaken {
  /// Who holds it; none when the system does not say (it is bound and does not listen).
  std::optional<HomeNameHolder> holder;
  /// A failure of the daemon's own (no socket to be had): the system's text. Empty when the name
  /// is held.
  std::string error;
};

/// Binds and listens on the name of `home`: the listener (close-on-exec, non-blocking), or who
/// holds it.
tl::expected<core::sys::UniqueFd, HomeNameTaken> take_home_name(const std::filesystem::path& home);

/// Who holds the name of `home` now; none when nobody listens on it.
std::optional<HomeNameHolder> home_name_holder(const std::filesystem::path& home);

}  // namespace merovane::agent::serve
