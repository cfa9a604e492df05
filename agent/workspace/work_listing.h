#pragma once
// The work directory as the collectors see it: opened once per pass, its entries listed with
// whether each is a directory itself, and the small at-a-directory helpers they share. Nothing
// here follows a symbolic link.

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/workspace/pool_name.h"
#include "core/sys/unique_fd.h"

namespace merovane::agent::workspace {

class WorkspaceManager;

using GcClock = std::chrono::system_clock;

/// The directory `name` below `dirfd`, opened without following a link; empty when it is none.
core::sys::UniqueFd gc_open_dir(int dirfd, const char* name);

GcClock::time_point gc_mtime(const struct stat& st);

/// Time since `t`; 0 when `t` lies in the future.
std::chrono::seconds gc_age(GcClock::time_point now, GcClock::time_point t);

/// lstat of `name` below `dirfd`.
bool gc_lstat(int dirfd, const char* name, struct stat& st);

/// Whether `name` below `dirfd` is a directory itself (not a link to one).
bool gc_is_dir_at(int dirfd, const std::string& name);

bool gc_ends_with(std::string_view s, std::string_view suffix);

struct GcWorkEntry {
  std::string name;
  bool is_dir = false;
};

/// The work directory, opened once per pass; its entries as valid text names, with whether each
/// is a directory itself (never through a link).
struct GcWorkListing {
  core::sys::UniqueFd fd;
  std::vector<GcWorkEntry> entries;
};

std::optional<GcWorkListing> gc_list_work(const WorkspaceManager& manager);

/// The pool whose worktree the entry is: a directory that is no mirror, no link and a name a
/// pool may have (side files and moved-aside leftovers are not pools); none otherwise.
std::optional<PoolName> gc_pool_of(const GcWorkEntry& e);

}  // namespace merovane::agent::workspace
