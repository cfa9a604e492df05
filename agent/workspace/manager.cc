#include "agent/workspace/manager.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "agent/workspace/log_target.h"
#include "core/log/log.h"
#include "core/state/clock.h"

namespace merovane::agent::workspace {

void wipe_string(std::string& s) noexcept {
  if (s.capacity() != 0) ::explicit_bzero(s.data(), s.capacity());
  s.clear();
}

namespace {

/// Whether the entry `name` of the folder held as `dir` is the folder `held` (never through a
/// link).
bool entry_is(int dir, const char* name, const struct stat& held) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == held.st_dev &&
         st.st_ino == held.st_ino;
}

/// Puts the work folder held as `work` back at the entry `name` of the state folder held as
/// `state`, when a job renamed it within the state folder and left something else there: a
/// link is removed (never its target), anything else is moved aside. True when it is back.
bool put_work_folder_back(int state, int work, const std::string& name, const struct stat& held,
                          const std::filesystem::path& shown) {
  char buf[4096];
  const std::string self = fmt::format("/proc/self/fd/{}", work);
  const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string now(buf, static_cast<std::size_t>(n));
  now = now.substr(now.rfind('/') + 1);
  // Only a folder still beside the name, checked by what it is, not by what it is called.
  if (now.empty() || now == name || !entry_is(state, now.c_str(), held)) return false;
  struct stat there {};
  std::string displaced = "nothing";
  if (::fstatat(state, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(there.st_mode)) {
      if (::unlinkat(state, name.c_str(), 0) != 0) return false;
      displaced = "a link (removed)";
    } else {
      const std::string aside = fmt::format("{}.displaced-{}", name, core::state::now_ts());
      if (::renameat(state, name.c_str(), state, aside.c_str()) != 0) return false;
      displaced = "moved aside as " + aside;
    }
  }
  if (::renameat2(state, now.c_str(), state, name.c_str(), RENAME_NOREPLACE) != 0) return false;
  MV_WARN(kTarget, "the work folder was renamed and something else put in its place - put back",
          {{"work", shown.string()}, {"found as", now}, {"in its place", displaced}});
  return true;
}

std::filesystem::path pool_absolute(std::filesystem::path p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.lexically_normal();
}

}  // namespace

WorkspaceManager::WorkspaceManager(std::filesystem::path work_dir, std::filesystem::path env_dir,
                                   std::size_t slots, WorkspaceSettings settings)
    : work_dir_(pool_absolute(std::move(work_dir))),
      env_dir_(pool_absolute(std::move(env_dir))),
      slots_(std::max<std::size_t>(slots, 1)),
      settings_(settings),
      job_permits_(std::make_shared<FifoSemaphore>(slots_)) {}

std::shared_ptr<WorkspaceManager> WorkspaceManager::create(std::filesystem::path work_dir,
                                                           std::filesystem::path env_dir,
                                                           std::size_t slots,
                                                           WorkspaceSettings settings) {
  return std::make_shared<WorkspaceManager>(std::move(work_dir), std::move(env_dir), slots,
                                            settings);
}

std::shared_ptr<WorkspaceManager> WorkspaceManager::for_home(const core::paths::Paths& paths,
                                                             std::size_t slots,
                                                             WorkspaceSettings settings) {
  return create(paths.work_dir(), paths.env_dir(), slots, settings);
}

std::filesystem::path WorkspaceManager::mirror_path(std::string_view pool) const {
  return work_dir_ / fmt::format("{}.git", pool);
}
std::filesystem::path WorkspaceManager::worktree_path(std::string_view pool) const {
  return work_dir_ / std::string(pool);
}
std::filesystem::path WorkspaceManager::contract_path(std::string_view pool) const {
  return work_dir_ / fmt::format("{}.contract.json", pool);
}
std::filesystem::path WorkspaceManager::prepare_dir(std::string_view pool) const {
  return work_dir_ / fmt::format("{}.prepare", pool);
}
std::filesystem::path WorkspaceManager::legacy_env_path(std::string_view pool) const {
  return env_dir_ / fmt::format("{}.env", pool);
}

void WorkspaceManager::hold_work(core::fs::HeldDir state) {
  std::lock_guard lock(work_mu_);
  state_ = std::move(state);
  work_fd_.reset();
}

tl::expected<int, WorkspaceRefusal> WorkspaceManager::work_folder() const {
  std::lock_guard lock(work_mu_);
  if (!state_.held()) return -1;
  struct stat held {};
  if (work_fd_ && (::fstat(work_fd_.get(), &held) != 0 || held.st_nlink == 0)) {
    work_fd_.reset();  // removed (a clean-up of the state folder): made again below
  }
  if (!work_fd_) {
    auto fd = core::fs::open_subdir_at(state_.fd->get(), "work", work_dir_);
    if (!fd) {
      return tl::unexpected(internal_refusal(fmt::format(
          "work folder: {}; nothing of the workspaces is done until it is moved away",
          fd.error().text())));
    }
    work_fd_ = std::move(*fd);
    if (::fstat(work_fd_.get(), &held) != 0) {
      return tl::unexpected(internal_refusal(
          fmt::format("work folder {}: {}", work_dir_.string(), core::sys::errno_text(errno))));
    }
  }
  // The pools' files are reached by path (a client pushes to the mirror by its path, a job
  // starts in its worktree by its path): the path must lead into the held folder, or what the
  // link points at would receive them. A folder a job renamed is put back first.
  auto leads_here = [&] {
    struct stat entry {};
    struct stat named {};
    return ::lstat(work_dir_.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode) &&
           ::stat(work_dir_.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino;
  };
  if (!leads_here() && !(put_work_folder_back(state_.fd->get(), work_fd_.get(),
                                              work_dir_.filename().string(), held, work_dir_) &&
                         leads_here())) {
    return tl::unexpected(internal_refusal(fmt::format(
        "work folder {}: not the folder this worker holds (a link or something else stands in "
        "its place) - not followed; nothing of the workspaces is done until the folder is put "
        "back there or merovaned is restarted",
        work_dir_.string())));
  }
  return work_fd_.get();
}

std::shared_ptr<AsyncRwLock> WorkspaceManager::pool_lease(const std::string& pool) {
  std::lock_guard lock(leases_mu_);
  auto& slot = leases_[pool];
  if (!slot) slot = std::make_shared<AsyncRwLock>();
  return slot;
}

std::shared_ptr<FifoSemaphore> WorkspaceManager::job_slot(const std::string& pool) {
  std::lock_guard lock(slots_mu_);
  auto& slot = job_slots_[pool];
  if (!slot) slot = std::make_shared<FifoSemaphore>(1);
  return slot;
}

}  // namespace merovane::agent::workspace
