/*
 * Takes one listing of the work directory and tells which entries are pools. gc_list_work gets a
 * descriptor for the folder and reads the entries through it; gc_pool_of then judges an entry from
 * that listing alone, without touching the disk again. The helpers work relative to a directory
 * descriptor, such as the one the listing carries.
 */
#include "agent/workspace/work_listing.h"

#include <fcntl.h>
#include <unistd.h>

#include "agent/workspace/log_target.h"
#include "agent/workspace/manager.h"
#include "core/log/log.h"
#include "core/fs/dir_reader.h"
#include "core/text/utf8.h"

namespace merovane::agent::workspace {

using core::sys::UniqueFd;

UniqueFd gc_open_dir(int dirfd, const char* name) {
  // With O_NOFOLLOW a link in the last place makes the open fail, even if it leads to a directory.
  return UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

GcClock::time_point gc_mtime(const struct stat& st) {
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return GcClock::time_point(std::chrono::duration_cast<GcClock::duration>(d));
}

std::chrono::seconds gc_age(GcClock::time_point now, GcClock::time_point t) {
  // A file stamped ahead of the clock would otherwise get a negative age.
  if (t >= now) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(now - t);
}

bool gc_lstat(int dirfd, const char* name, struct stat& st) {
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool gc_is_dir_at(int dirfd, const std::string& name) {
  struct stat st {};
  // A failed lstat, as for a missing name, also gives false.
  return gc_lstat(dirfd, name.c_str(), st) && S_ISDIR(st.st_mode);
}

bool gc_ends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first, as the unsigned subtraction would wrap for a shorter `s`.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::optional<GcWorkListing> gc_list_work(const WorkspaceManager& manager) {
  GcWorkListing out;
  auto held = manager.work_folder();
  if (!held) {
    // What stands in the folder's place is not ours: no collector lists or removes through it.
    MV_WARN(kTarget, "gc: the work folder is not usable - pass skipped (nothing touched)",
            {{"error", held.error().reason}});
    return std::nullopt;
  }
  if (*held >= 0) {
    // Duplicated so that the listing owns its descriptor and closing it leaves the manager's open.
    out.fd = UniqueFd(::fcntl(*held, F_DUPFD_CLOEXEC, 0));
  } else {
    out.fd = UniqueFd(::open(manager.work_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!out.fd) return std::nullopt;
  auto dir = core::fs::DirReader::open_at(out.fd.get());
  if (!dir) return std::nullopt;
  while (auto e = dir->next_entry()) {
    if (!core::text::is_valid_utf8(e->name)) continue;
    out.entries.push_back(GcWorkEntry{std::string(e->name), dir->is_dir(*e)});
  }
  return out;
}

std::optional<PoolName> gc_pool_of(const GcWorkEntry& e) {
  // "api.git" stops here, before its name is parsed, and so does a plain file.
  if (!e.is_dir || gc_ends_with(e.name, ".git")) return std::nullopt;
  auto pool = PoolName::parse(e.name);
  if (!pool) return std::nullopt;
  return std::move(*pool);
}

}  // namespace merovane::agent::workspace
